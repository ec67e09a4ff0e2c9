// fixture_plugin.cpp: a shared object that announces itself from its initialiser.
#include "peloNativeBridge.h"

namespace {

int announced(RequestToInvokeFunction* handle) { return xnbSetIntResult(handle, 6); }

// Runs inside the open, while the library resolves the request that
// loaded this object.
__attribute__((constructor)) void announce() {
#ifdef FIXTURE_ASKS_JAVA
    xnbReleaseObjectReference("plugin setup");
#endif
    xnbRegisterNativeFunction("plugin announced", announced);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pluginEntry(RequestToInvokeFunction* handle) {
    return xnbSetIntResult(handle, 7);
}
