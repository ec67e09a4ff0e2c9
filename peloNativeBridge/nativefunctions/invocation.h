// invocation.h: Java's requests to the native process, read on the socket-reading thread.
#pragma once

#include <cstdint>

namespace pnb {

// Handles a packet of type 1 once its id has been read.  0 lets the
// socket-reading thread go on; anything else makes it end the connection.
int processIncomingRequest(int32_t requestId);

// Writes the error form of a response as one packet.
int sendErrorResponse(int32_t requestId, int32_t status, const char* message, int32_t systemCode,
                      int32_t componentCode);

}  // namespace pnb
