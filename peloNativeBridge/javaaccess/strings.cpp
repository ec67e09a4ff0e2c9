// strings.cpp: the bytes of Java strings, strings made from bytes, releasing object references.
#include <cstdint>

#include "javaaccess/handoff.h"
#include "peloNativeBridge.h"
#include "runtime/batch.h"
#include "runtime/exchange.h"
#include "runtime/memory.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {
namespace {

// The binary-data form carries a 32-bit signed count, so longer runs (and
// runs the caller has not got) are refused before anything is sent.
int checkBytes(const char* function, const char* bytes, int64_t count) {
    if (count < 0 || count > INT32_MAX) {
        return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the byte count %ld is outside 0 to 2147483647", function,
                        static_cast<long>(count));
    }
    if (!bytes && count != 0) {
        return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the byte pointer is null for a count of %ld", function,
                        static_cast<long>(count));
    }
    return 0;
}

// The bytes go to the caller only once read whole.
struct StringAnswer {
    char** bytes;
    int64_t* count;
    int read() {
        char* received = nullptr;
        int64_t receivedCount = 0;
        int status = readBinaryData(&received, &receivedCount);
        if (status != 0) {
            PNB_FREE(received);
            return status;
        }
        *bytes = received;
        *count = receivedCount;
        return 0;
    }
};

int requestGetString(const char* function, const char* string, char** bytes, int64_t* count, uint16_t code) {
    dmsg(1, "Call to %s() for string object \"%s\"\n", function, orNull(string));
    if (!bytes || !count) {
        return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the out %s is null", function,
                        bytes ? "byte count" : "byte pointer");
    }
    return exchangeQueueable(
        string, nullptr, code, [&] { return writeObjectName(string); }, AnswerReader(StringAnswer{bytes, count}));
}

int requestCreateNamedString(const char* function, const char* name, const char* bytes, int64_t count, uint16_t code) {
    dmsg(1, "Call to %s(), creating string object \"%s\"\n", function, orNull(name));
    if (!name) return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the name of the new string is null", function);
    if (int rc = checkBytes(function, bytes, count)) return rc;
    return exchange(code, [&] {
        if (int rc = writeUTF(name)) return rc;
        return writeBinaryData(bytes, static_cast<int32_t>(count));
    });
}

int requestCreateString(const char* function, const char* bytes, int64_t count, char** out, uint16_t code) {
    dmsg(1, "Call to %s()\n", function);
    if (int rc = checkBytes(function, bytes, count)) return rc;
    if (!out) return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the out object name is null", function);
    return exchange(
        code, [&] { return writeBinaryData(bytes, static_cast<int32_t>(count)); },
        [&] { return readObjectNameForAlloca(out); });
}

// A null object counts as success, so callers may pass on a name they never received.
int releaseObjectReference(const char* function, const char* object) {
    dmsg(1, "Call to %s() for object \"%s\"\n", function, orNull(object));
    // Nothing to release, so no reason to connect.
    if (!object) return 0;
    return exchangeOn(object, kReleaseObject, [&] { return writeObjectName(object); });
}

}  // namespace
}  // namespace pnb

using pnb::requestCreateNamedString;
using pnb::requestCreateString;
using pnb::requestGetString;

extern "C" {

// __func__ is expanded in each exported function, so traces and error messages carry the name the
// caller used, not that of the shared helper.
XNB_API int xnbGetStringAsUTF8(const char* s, char** bytes, int64_t* count) {
    return requestGetString(__func__, s, bytes, count, pnb::kGetStringUtf8);
}
XNB_API int xnbGetStringAsEBCDIC(const char* s, char** bytes, int64_t* count) {
    return requestGetString(__func__, s, bytes, count, pnb::kGetStringEbcdic);
}

// Takes the buffer that a successful get call handed over. It frees local memory only and sends
// nothing to Java, so the string object itself stays referenced.
XNB_API int xnbReleaseString(char* bytes) {
    pnb::dmsg(1, "Call to %s()\n", __func__);
    PNB_FREE(bytes);
    return 0;
}

XNB_API int xnbCreateNamedStringFromUTF8(const char* name, const char* bytes, int64_t count) {
    return requestCreateNamedString(__func__, name, bytes, count, pnb::kCreateNamedStringUtf8);
}
XNB_API int xnbCreateNamedStringFromEBCDIC(const char* name, const char* bytes, int64_t count) {
    return requestCreateNamedString(__func__, name, bytes, count, pnb::kCreateNamedStringEbcdic);
}
XNB_API int xnbCreateStringFromUTF8I(const char* bytes, int64_t count, char** out) {
    return requestCreateString(__func__, bytes, count, out, pnb::kCreateStringUtf8);
}
XNB_API int xnbCreateStringFromEBCDICI(const char* bytes, int64_t count, char** out) {
    return requestCreateString(__func__, bytes, count, out, pnb::kCreateStringEbcdic);
}

XNB_API int xnbReleaseObjectReference(const char* obj) { return pnb::releaseObjectReference(__func__, obj); }

}  // extern "C"
