// late.cpp: reading and dropping responses nobody waits for any more, by their request's code.
#include "runtime/late.h"

#include <cstdio>
#include <cstring>

#include "runtime/exchange.h"
#include "runtime/java_types.h"
#include "runtime/memory.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

// The type index of code within a family starting at base, or -1.
int typeIn(uint16_t code, uint16_t base, int types) {
    return code >= base && code < base + types ? code - base : -1;
}

int releaseLateName() {
    char* name = nullptr;
    if (int rc = readUTF(&name)) return rc;
    Owned<char> owned(name);
    if (strcmp(name, "null") == 0) return 0;
    return releaseWithoutWaiting(name);
}

}  // namespace

const char* requestName(uint16_t code) {
    static thread_local char name[40];
    struct Family {
        uint16_t base;
        int types;
        const char* pattern;
    };
    static const Family families[] = {
        {kGetFieldBase, kTypeObject + 1, "get %s field"},
        {kSetFieldBase, kTypeObject + 1, "set %s field"},
        {kCallMethodBase, kTypeVoid + 1, "call %s method"},
        {kGetArrayBase, kTypeObject + 1, "get %s array elements"},
        {kSetArrayBase, kTypeObject + 1, "set %s array elements"},
    };
    for (const Family& f : families) {
        int type = typeIn(code, f.base, f.types);
        if (type >= 0) {
            snprintf(name, sizeof name, f.pattern, kJavaTypeNames[type]);
            return name;
        }
    }
    switch (code) {
    case kGetStringUTF8: return "get string as UTF-8";
    case kGetStringEBCDIC: return "get string as EBCDIC";
    case kCreateNamedStringUTF8: return "create named string from UTF-8";
    case kCreateStringUTF8: return "create string from UTF-8";
    case kCreateNamedStringEBCDIC: return "create named string from EBCDIC";
    case kCreateStringEBCDIC: return "create string from EBCDIC";
    case kCreateNamedArray: return "create named array";
    case kCreateArray: return "create array";
    case kGetArrayLength: return "get array length";
    case kReleaseObject: return "release object reference";
    case kInstantiateObject: return "instantiate object";
    default: return "unknown request";
    }
}

int dropLatePayload(uint16_t code) {
    if (int type = typeIn(code, kGetFieldBase, kTypeObject); type >= 0) return skipBytes(kPrimitiveWidths[type]);
    if (int type = typeIn(code, kCallMethodBase, kTypeObject); type >= 0) return skipBytes(kPrimitiveWidths[type]);
    if (code == kGetFieldBase + kTypeObject || code == kCallMethodBase + kTypeObject || code == kCreateStringUTF8 ||
        code == kCreateStringEBCDIC || code == kCreateArray || code == kInstantiateObject) {
        return releaseLateName();
    }
    if (int type = typeIn(code, kGetArrayBase, kTypeObject + 1); type >= 0) {
        int32_t count;
        if (int rc = readInt(&count)) return rc;
        if (count < 0) {
            return failWith(XNB_STATUS_INTERNAL, "A late response sent an element count of %ld, below 0",
                            static_cast<long>(count));
        }
        if (type != kTypeObject) return skipBytes(static_cast<uint64_t>(count) * kPrimitiveWidths[type]);
        for (int32_t i = 0; i < count; ++i) {
            if (int rc = releaseLateName()) return rc;
        }
        return 0;
    }
    if (code == kGetStringUTF8 || code == kGetStringEBCDIC) {
        int32_t count;
        if (int rc = readInt(&count)) return rc;
        if (count < 0) {
            return failWith(XNB_STATUS_INTERNAL, "A late response sent a binary data count of %ld, below 0",
                            static_cast<long>(count));
        }
        return skipBytes(static_cast<uint64_t>(count));
    }
    if (code == kGetArrayLength) return skipBytes(4);
    // Everything else answers with no payload (sets, releases, named creations, void calls).
    return 0;
}

}  // namespace pnb
