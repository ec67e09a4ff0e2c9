// started_program.cpp: a native program as Java starts it, with its connection on descriptor 3.
#include <cstdio>

#include "peloNativeBridge.h"

namespace {

int answer(RequestToInvokeFunction* handle) { return xnbSetIntResult(handle, 42); }

}  // namespace

int main() {
    if (int rc = mainPreSetup()) return rc;
    xnbRegisterNativeFunction("answer", answer);
    mainPostSetup();
    fprintf(stderr, "started_program: mainPostSetup returned\n");
    return 6;
}
