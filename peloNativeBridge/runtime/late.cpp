// late.cpp: reading and dropping responses nobody waits for any more, by the shape of their request's answer.
#include "runtime/late.h"

#include <cstring>

#include "runtime/bridge_shapes.h"
#include "runtime/java_types.h"
#include "runtime/locks.h"
#include "runtime/memory.h"
#include "runtime/outstanding.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

using shapes::Form;

// A late answer is read with nothing but the wire's own primitives: a
// native type letter (tagged, result) or a signature (arguments) would
// need the layers above to follow, and the answers to our requests carry
// neither.  A shape that gives one to such an answer stops the build here
// rather than putting the stream out of step at run time.
constexpr bool answersTakeOnlyWireForms() {
    for (const shapes::Shape& s : shapes::kShapes) {
        if (!s.toJava) continue;
        for (size_t i = 0; i < s.responseParts; ++i) {
            Form f = s.response[i].form;
            if (f == Form::Arguments || f == Form::Tagged || f == Form::Result) return false;
        }
    }
    return true;
}
static_assert(answersTakeOnlyWireForms(),
              "an answer to a request of ours holds arguments, tagged values or a result, which late.cpp cannot skip");

int releaseLateName(Wire& wire, OutstandingRequests& requests) {
    char* name = nullptr;
    if (int rc = readUTF(&name)) return rc;
    Owned<char> owned(name);
    if (strcmp(name, "null") == 0) return 0;
    return releaseWithoutWaiting(wire, requests, name);
}

// count values of the family's type: a primitive's bytes are skipped in one
// go, each object name is released.
int dropValues(Wire& wire, OutstandingRequests& requests, int type, int32_t count) {
    if (type < kTypeObject) return skipBytes(static_cast<uint64_t>(count) * kPrimitiveWidths[type]);
    if (type > kTypeObject) return 0;  // void
    for (int32_t i = 0; i < count; ++i) {
        if (int rc = releaseLateName(wire, requests)) return rc;
    }
    return 0;
}

}  // namespace

int dropLatePayload(Wire& wire, OutstandingRequests& requests, uint16_t code) {
    UsingWire reading(wire);
    const shapes::Shape* shape = shapes::shapeOf(true, code);
    // Only requests we sent are waited for, so every code has a shape.
    if (!shape)
        return failWith(XNB_STATUS_INTERNAL_ERROR, "A late response came to request code %u, which has no answer shape",
                        static_cast<unsigned>(code));
    const int type = code - shape->first;
    int32_t count = 0;  // the last I32, which counts the Values after it
    for (size_t i = 0; i < shape->responseParts; ++i) {
        int rc = 0;
        switch (shape->response[i].form) {
        case Form::U8: rc = skipBytes(1); break;
        case Form::U16: rc = skipBytes(2); break;
        case Form::I32: rc = readInt(&count); break;
        case Form::Utf: {
            int32_t length;
            rc = readUnsignedShort(&length);
            if (rc == 0) rc = skipBytes(static_cast<uint64_t>(length));
            break;
        }
        case Form::Bin: {
            int32_t length;
            if ((rc = readInt(&length))) break;
            if (length < 0) {
                return failWith(XNB_STATUS_INTERNAL_ERROR, "A late response sent a binary data count of %ld, below 0",
                                static_cast<long>(length));
            }
            rc = skipBytes(static_cast<uint64_t>(length));
            break;
        }
        case Form::Name: rc = releaseLateName(wire, requests); break;
        case Form::Value: rc = dropValues(wire, requests, type, 1); break;
        case Form::Values:
            if (count < 0) {
                return failWith(XNB_STATUS_INTERNAL_ERROR, "A late response sent an element count of %ld, below 0",
                                static_cast<long>(count));
            }
            rc = dropValues(wire, requests, type, count);
            break;
        case Form::Arguments:
        case Form::Tagged:
        case Form::Result: break;  // ruled out above
        }
        if (rc) return rc;
    }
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
