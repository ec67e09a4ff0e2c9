// invocation.h: Java's requests to the native process, read on the socket-reading thread.
#pragma once

#include <cstdint>

#include "nativefunctions/request.h"

namespace pnb {

// Handles a packet of type 1 once its id has been read.  0 lets the
// socket-reading thread go on; anything else makes it end the connection.
int processIncomingRequest(int32_t requestId);

// Writes the error form of a response as one packet.
int sendErrorResponse(int32_t requestId, int32_t status, const char* message, int32_t systemCode,
                      int32_t componentCode);

// Read the rest of a request to run a function (by symbol, code 1; by
// registered name, code 2) into a new record and start its thread.
int processInvokeNativeFunctionBySymbol(int32_t requestId);
int processInvokeNativeFunctionByName(int32_t requestId);

// Reads the argument list into request.
int readNativeFunctionArguments(RequestToInvokeFunction* request);

// Starts the detached thread that runs, answers and releases request.
int createThreadForFunctionCall(RequestToInvokeFunction* request);

// Body of an invocation thread: resolves, calls, answers, releases.
void invokeNativeFunction(RequestToInvokeFunction* request);

// Frees the record and everything it owns; null is ignored.
void releaseRequestToInvokeFunction(RequestToInvokeFunction* request);

// Ends the process with status 0; nothing is sent to Java.
[[noreturn]] void processRequestToExit(int32_t requestId);

}  // namespace pnb
