// registry.h: registered native functions, shared objects and their symbols.
#pragma once

#include "nativefunctions/request.h"
#include "peloNativeBridge.h"

namespace pnb {

// The function a request names: a registration (bySymbol 0) or a symbol of
// a shared object (bySymbol 1).  0 with *address set, or 3 or 20 with the
// last error text set.
int findNativeFunctionAddress(const RequestToInvokeFunction* request, NativeFunction* address);

// Opens name, then name.so, then libname.so (as far as each form applies);
// 0 with *handle set, or 20 with a text naming the forms tried, where the
// loader looked and its reason.
int loadSharedObject(const char* name, void** handle);

}  // namespace pnb
