// fault_native_program.cpp: the native program that Java launches to be killed mid-call and to be worn out.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "peloNativeBridge.h"

namespace {

constexpr const char* kFaults = "pelo.nativebridge.e2e.FaultCallbacks";

// Creates n strings on the Java side and keeps their names, so the
// connection holds objects that only its end can release.
int makeObjects(RequestToInvokeFunction* h) {
    int32_t n = 0;
    if (int rc = xnbGetIntArgument(h, &n)) return rc;
    for (int32_t i = 0; i < n; ++i) {
        std::string text = "kept " + std::to_string(i);
        char* name = nullptr;
        if (int rc = XNB_HANDOFF(xnbCreateStringFromUTF8I(text.data(), static_cast<int64_t>(text.size()), &name))) {
            return rc;
        }
    }
    return xnbSetVoidResult(h);
}

// Tells Java it has begun, then waits far longer than any test: only the
// end of the process ends the call.
int stayInside(RequestToInvokeFunction* h) {
    if (int rc = xnbCallStaticVoidMethod(kFaults, "arrivedInside", "")) return rc;
    sleep(600);
    return xnbSetVoidResult(h);
}

// Calls back into Java, which keeps the callback until the test lets it go.
int callBackAndWait(RequestToInvokeFunction* h) {
    if (int rc = xnbCallStaticVoidMethod(kFaults, "holdCallback", "")) return rc;
    return xnbSetVoidResult(h);
}

int square(RequestToInvokeFunction* h) {
    int32_t x = 0;
    if (int rc = xnbGetIntArgument(h, &x)) return rc;
    return xnbSetIntResult(h, x * x);
}

// Opens a descriptor and gives it back at once: whether one can be had.
int openDescriptor(RequestToInvokeFunction* h) {
    int fd = dup(0);
    if (fd < 0) {
        xnbSetNativeFunctionError(h, "dup: %s", strerror(errno));
        return XNB_STATUS_NATIVE_FUNCTION_ERROR;
    }
    close(fd);
    return xnbSetVoidResult(h);
}

}  // namespace

int main() {
    if (int rc = mainPreSetup()) return rc;
    const struct {
        const char* name;
        NativeFunction function;
    } functions[] = {
        {"makeObjects", makeObjects}, {"stayInside", stayInside},         {"callBackAndWait", callBackAndWait},
        {"square", square},           {"openDescriptor", openDescriptor},
    };
    for (const auto& f : functions) {
        if (int rc = xnbRegisterNativeFunction(f.name, f.function)) {
            fprintf(stderr, "fault_native_program: registering %s: %s\n", f.name, xnbGetLastErrorMessage());
            return rc;
        }
    }
    mainPostSetup();
    fprintf(stderr, "fault_native_program: mainPostSetup returned\n");
    return 1;
}
