// invocation.h: Java's requests to the native process, read on the socket-reading thread.
#pragma once

#include "nativefunctions/request.h"

namespace pnb {

// Frees an invocation record and everything it owns; null is ignored.
void releaseRequestToInvokeFunction(RequestToInvokeFunction* request);

}  // namespace pnb
