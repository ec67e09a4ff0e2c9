// request.h: the invocation record that carries one Java request to its native function.
#pragma once

#include <cstdint>

#include "peloNativeBridge.h"
#include "runtime/invocation_threads.h"

namespace pnb {
class Connection;
}

// Built by the socket-reading thread, then owned by the invocation thread,
// which releases it once the response has been written.  Its address is
// the handle a native function receives.  Every pointer is an allocator
// block owned by the record.
struct RequestToInvokeFunction {
    // First, so that the invocation thread gets the record back from it.
    pnb::InvocationWork work;
    pnb::Connection* connection;  // the connection the request came on, which gets the answer
    int32_t requestId;
    int32_t bySymbol;            // 1: targetName is a shared object, symbolName the function
    char* targetName;            // shared-object name, or the registered function name
    char* symbolName;            // null for a registered function
    int32_t argumentsRetrieved;  // the argument cursor
    int32_t argumentCount;
    char* argumentTypes;    // one native type letter per argument
    void** argumentValues;  // name text for "O", null for "N", an 8-byte cell otherwise
    char* errorMessage;
    int32_t systemCode;
    int32_t componentCode;
    void* resultValue;
    int32_t resultType;  // a native type letter, -1 while no result is set
};
