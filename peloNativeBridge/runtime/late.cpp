// late.cpp: reading and dropping responses nobody waits for any more, by their request's code.
#include "runtime/late.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "runtime/exchange.h"
#include "runtime/java_types.h"
#include "runtime/memory.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

// The type index of code within a family starting at base, or -1.
int typeIn(uint16_t code, uint16_t base, int types) {
    // The upper bound is exclusive: passing kTypeObject as types matches the eight primitives
    // only, kTypeObject + 1 matches objects too.
    return code >= base && code < base + types ? code - base : -1;
}

int releaseLateName() {
    char* name = nullptr;
    if (int rc = readUTF(&name)) return rc;
    // Owned from here on, the block is freed on both returns, in the second case only after
    // releaseWithoutWaiting() has returned.
    Owned<char> owned(name);
    if (strcmp(name, "null") == 0) return 0;
    return releaseWithoutWaiting(name);
}

struct Request {
    uint16_t first;
    int family;
    const char* text;  // a family's names its type where it says %s
};
#define PNB_REQUEST_ROW(constant, first, family, text) {first, family, text},
constexpr Request requests[] = {PNB_REQUESTS_TO_JAVA(PNB_REQUEST_ROW)};
#undef PNB_REQUEST_ROW
// Keeps requestName() within kJavaTypeNames: typeIn() yields less than family, and there are ten
// names.
static_assert(std::all_of(std::begin(requests), std::end(requests),
                          [](const Request& r) { return r.family <= int(std::size(kJavaTypeNames)); }),
              "a family of request codes runs through the Java types, void last");

}  // namespace

// A family's name is built in a per-thread buffer that the thread's next such call overwrites; a
// single request's text is static.
const char* requestName(uint16_t code) {
    static thread_local char name[40];
    for (const Request& r : requests) {
        int type = typeIn(code, r.first, r.family);
        if (type < 0) continue;
        if (r.family == 1) return r.text;
        snprintf(name, sizeof name, r.text, kJavaTypeNames[type]);
        return name;
    }
    return "unknown request";
}

int dropLatePayload(uint16_t code) {
    // The match stops before kTypeObject because kPrimitiveWidths has no entry for it. For
    // example, kGetField + 5 is a long, so 8 bytes are skipped.
    if (int type = typeIn(code, kGetField, kTypeObject); type >= 0) return skipBytes(kPrimitiveWidths[type]);
    if (int type = typeIn(code, kCallMethod, kTypeObject); type >= 0) return skipBytes(kPrimitiveWidths[type]);
    if (code == kGetField + kTypeObject || code == kCallMethod + kTypeObject || code == kCreateStringUtf8 ||
        code == kCreateStringEbcdic || code == kCreateArray || code == kInstantiateObject) {
        return releaseLateName();
    }
    if (int type = typeIn(code, kGetArray, kTypeObject + 1); type >= 0) {
        int32_t count;
        if (int rc = readInt(&count)) return rc;
        // Refused before the cast to uint64_t, which would turn -1 into a skip of 2^64 - 1
        // elements.
        if (count < 0) {
            return failWith(XNB_STATUS_INTERNAL_ERROR, "A late response sent an element count of %ld, below 0",
                            static_cast<long>(count));
        }
        // The product needs 64 bits: 2147483647 longs take 17179869176 bytes.
        if (type != kTypeObject) return skipBytes(static_cast<uint64_t>(count) * kPrimitiveWidths[type]);
        // Names vary in length and each needs its own release, so they are read one by one; the
        // first failure leaves the rest unread.
        for (int32_t i = 0; i < count; ++i) {
            if (int rc = releaseLateName()) return rc;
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

}  // namespace pnb
