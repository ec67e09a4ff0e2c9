// request_reading.h: the invocation record's life: read off the wire, released once answered.
#pragma once

#include <cstdint>
#include <memory>

#include "nativefunctions/request.h"

namespace pnb {

// Frees an invocation record and everything it owns; null is ignored.
void releaseRequestToInvokeFunction(RequestToInvokeFunction* request);

struct ReleaseRequest {
    void operator()(RequestToInvokeFunction* request) const { releaseRequestToInvokeFunction(request); }
};
using OwnedRequest = std::unique_ptr<RequestToInvokeFunction, ReleaseRequest>;

// Reads the rest of a request to run a function (the names, then the
// arguments) from the active wire into a new record; 0 with *out set, or
// a status with nothing handed over.  A failure leaves the stream out of
// step.
int readRequestToInvokeFunction(int32_t requestId, int32_t bySymbol, OwnedRequest* out);

}  // namespace pnb
