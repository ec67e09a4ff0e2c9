// answers.cpp: writing the responses to Java's requests: a function's result, or a failure.
#include "nativefunctions/answers.h"

#include <cstring>

#include "nativefunctions/native_types.h"
#include "runtime/locks.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

// A message longer than a UTF text can carry is cut rather than refused:
// Java is waiting for this response and must get one.
int writeMessage(const char* message) {
    size_t length = strlen(message);
    if (length > kMaxUTFLength) length = kMaxUTFLength;
    if (int rc = writeShort(static_cast<int>(length))) return rc;
    return writeFully(message, length);
}

bool isResultLetter(int letter) {
    if (letter == kLetterObject || letter == kLetterNull || letter == kLetterVoid) return true;
    return withPrimitive(letter, false, []<class T>() { return true; });
}

int writeResultValue(const RequestToInvokeFunction* request) {
    int letter = request->resultType;
    if (letter == kLetterNull || letter == kLetterVoid) return 0;
    if (letter == kLetterObject) return writeObjectName(static_cast<const char*>(request->resultValue));
    return withPrimitive(letter, int{XNB_STATUS_INTERNAL_ERROR}, [&]<class T>() {
        T value;
        memcpy(&value, request->resultValue, sizeof(T));
        return JavaType<T>::write(value);
    });
}

}  // namespace

int sendErrorResponse(Wire& wire, int32_t requestId, int32_t status, const char* message, int32_t systemCode,
                      int32_t componentCode) {
    ScopedLock lock(wire.packetLock());
    UsingWire writing(wire);
    dmsg(1, "Sending error response to Java request (id==%ld).  Code==%ld.  Msg=\"%s\"\n", static_cast<long>(requestId),
         static_cast<long>(status), orNull(message));
    beginPacket();
    int rc = writeResponseHeader(requestId, status);
    if (rc == 0) rc = writeMessage(message ? message : "");
    if (rc == 0) rc = writeInt(systemCode);
    if (rc == 0) rc = writeInt(componentCode);
    if (rc == 0) rc = endPacket();
    if (rc != 0) abandonPacket();
    return rc;
}

int sendResult(Wire& wire, const RequestToInvokeFunction* request) {
    int letter = request->resultType;
    if (!isResultLetter(letter)) {
        return failWith(XNB_STATUS_INTERNAL_ERROR, "Unknown type code '%c' found storing result for C function call",
                        letter);
    }
    ScopedLock lock(wire.packetLock());
    UsingWire writing(wire);
    beginPacket();
    int rc = writeResponseHeader(request->requestId, 0);
    if (rc == 0) {
        dmsg(2, " Writing a native function result type of %c\n", letter);
        rc = writeByte(letter);
    }
    if (rc == 0) rc = writeResultValue(request);
    if (rc == 0) rc = endPacket();
    if (rc != 0) abandonPacket();
    return rc;
}

}  // namespace pnb
