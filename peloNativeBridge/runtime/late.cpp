// late.cpp: reading and dropping responses nobody waits for any more, by their request's code.
#include "runtime/late.h"

#include <cstring>

#include "runtime/java_types.h"
#include "runtime/locks.h"
#include "runtime/memory.h"
#include "runtime/outstanding.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

// The type index of code within a family starting at base, or -1.
int typeIn(uint16_t code, uint16_t base, int types) { return code >= base && code < base + types ? code - base : -1; }

int releaseLateName(Wire& wire, OutstandingRequests& requests) {
    char* name = nullptr;
    if (int rc = readUTF(&name)) return rc;
    Owned<char> owned(name);
    if (strcmp(name, "null") == 0) return 0;
    return releaseWithoutWaiting(wire, requests, name);
}

}  // namespace

int dropLatePayload(Wire& wire, OutstandingRequests& requests, uint16_t code) {
    UsingWire reading(wire);
    if (int type = typeIn(code, kGetField, kTypeObject); type >= 0) return skipBytes(kPrimitiveWidths[type]);
    if (int type = typeIn(code, kCallMethod, kTypeObject); type >= 0) return skipBytes(kPrimitiveWidths[type]);
    if (code == kGetField + kTypeObject || code == kCallMethod + kTypeObject || code == kCreateStringUtf8 ||
        code == kCreateStringEbcdic || code == kCreateArray || code == kInstantiateObject) {
        return releaseLateName(wire, requests);
    }
    if (int type = typeIn(code, kGetArray, kTypeObject + 1); type >= 0) {
        int32_t count;
        if (int rc = readInt(&count)) return rc;
        if (count < 0) {
            return failWith(XNB_STATUS_INTERNAL_ERROR, "A late response sent an element count of %ld, below 0",
                            static_cast<long>(count));
        }
        if (type != kTypeObject) return skipBytes(static_cast<uint64_t>(count) * kPrimitiveWidths[type]);
        for (int32_t i = 0; i < count; ++i) {
            if (int rc = releaseLateName(wire, requests)) return rc;
        }
        return 0;
    }
    if (code == kGetStringUtf8 || code == kGetStringEbcdic) {
        int32_t count;
        if (int rc = readInt(&count)) return rc;
        if (count < 0) {
            return failWith(XNB_STATUS_INTERNAL_ERROR, "A late response sent a binary data count of %ld, below 0",
                            static_cast<long>(count));
        }
        return skipBytes(static_cast<uint64_t>(count));
    }
    if (code == kGetArrayLength) return skipBytes(4);
    // Everything else answers with no payload (sets, releases, named creations, void calls).
    return 0;
}

int releaseWithoutWaiting(Wire& wire, OutstandingRequests& requests, const char* name) {
    OutstandingRequest* late = nullptr;
    int rc;
    {
        ScopedLock lock(wire.packetLock());
        UsingWire writing(wire);
        int32_t requestId = requests.allocateId();
        beginPacket();
        rc = writeRequestHeader(requestId, kReleaseObject);
        if (rc == 0) rc = writeObjectName(name);
        void* block = nullptr;
        if (rc == 0) rc = PNB_ALLOCATE(block, malloc, sizeof(OutstandingRequest));
        if (rc == 0) late = lateRecordIn(block, requestId, kReleaseObject);
        if (rc == 0) {
            requests.enqueue(late);
            rc = endPacket();
            // Not sent: nothing will answer it.
            if (rc != 0 && requests.dequeue(requestId, late)) freeLateRecord(late);
        }
        if (rc != 0) abandonPacket();
    }
    dmsg(1, "Released the late object name \"%s\"\n", name);
    return rc;
}

}  // namespace pnb
