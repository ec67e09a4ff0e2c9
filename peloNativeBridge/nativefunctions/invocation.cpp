// invocation.cpp: Java's requests to the native process.
#include "nativefunctions/invocation.h"

#include "peloNativeBridge.h"
#include "runtime/exchange.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

int sendErrorResponse(int32_t requestId, int32_t status, const char* message, int32_t systemCode,
                      int32_t componentCode) {
    BridgeLock lock;
    dmsg(1, "Sending error response to Java request (id==%ld).  Code==%ld.  Msg=\"%s\"\n",
         static_cast<long>(requestId), static_cast<long>(status), orNull(message));
    beginPacket();
    int rc = writeByte(kPacketResponse);
    if (rc == 0) rc = writeInt(requestId);
    if (rc == 0) rc = writeInt(status);
    if (rc == 0) rc = writeUTF(message ? message : "");
    if (rc == 0) rc = writeInt(systemCode);
    if (rc == 0) rc = writeInt(componentCode);
    if (rc == 0) rc = endPacket();
    if (rc != 0) abandonPacket();
    return rc;
}

int processIncomingRequest(int32_t requestId) {
    int32_t code;
    if (int rc = readUnsignedShort(&code)) return rc;
    dmsg(1, "Got an incoming request (id==%ld) from Java code.  Code is %ld\n", static_cast<long>(requestId),
         static_cast<long>(code));
    return sendErrorResponse(requestId, XNB_STATUS_INTERNAL, "Unknown request code received by C code", -1, -1);
}

}  // namespace pnb
