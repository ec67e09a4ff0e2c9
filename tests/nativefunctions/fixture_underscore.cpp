// fixture_underscore.cpp: a shared object exporting its function only with a leading underscore.
#include "peloNativeBridge.h"

extern "C" __attribute__((visibility("default"))) int _sym(RequestToInvokeFunction* handle) {
    return xnbSetIntResult(handle, 5);
}
