// answers.h: the native side's responses to Java's requests, in their two forms.
#pragma once

#include <cstdint>

#include "nativefunctions/request.h"

namespace pnb {

class Wire;

// The success form: status 0, the result's letter and its value.  0, or
// the write's status (the packet abandoned).
int sendResult(Wire& wire, const RequestToInvokeFunction* request);
// The error form: the status, its message (cut to what a UTF text
// carries, since Java waits for an answer), and the two codes.
int sendErrorResponse(Wire& wire, int32_t requestId, int32_t status, const char* message, int32_t systemCode,
                      int32_t componentCode);

}  // namespace pnb
