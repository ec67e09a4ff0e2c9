// registry.h: registered native functions, shared objects and their symbols.
#pragma once

#include "nativefunctions/request.h"
#include "peloNativeBridge.h"

namespace pnb {

// The flags every shared object is opened with: immediate binding, global
// symbols (RTLD_NOW | RTLD_GLOBAL in the Linux loader's numbering).
inline constexpr int kLoaderOpenFlags = 258;

// The function a request names: a registration (bySymbol 0) or a symbol of
// a shared object (bySymbol 1).  0 with *address set, or 3 or 20 with the
// last error text set.
int findNativeFunctionAddress(const RequestToInvokeFunction* request, NativeFunction* address);

// Opens name, then name.so, then libname.so (as far as each form applies);
// 0 with *handle set, or 20 with a text naming the forms tried, where the
// loader looked and its reason.
int loadSharedObject(const char* name, void** handle);

// symbol, then _symbol, in the object opened for objectName; 0 with
// *address set, or 3 with a text naming both and the loader's reason.
int lookupSharedObjectSymbol(const char* symbol, const char* objectName, void* handle, NativeFunction* address);

// Sets the last error text, on one line: "Error calling CALL() for KIND
// "NAME"" and the context, then the loader's text (or "unknown error").
void preserveLastDLError(const char* call, const char* kind, const char* name, const char* context,
                         const char* loaderText);

}  // namespace pnb
