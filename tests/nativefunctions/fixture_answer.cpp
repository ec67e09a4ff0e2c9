// fixture_answer.cpp: a shared object whose function answers with the value it was built with.
#include "peloNativeBridge.h"

// Which file answered tells the test which name form opened.
extern "C" __attribute__((visibility("default"))) int answer(RequestToInvokeFunction* handle) {
    return xnbSetIntResult(handle, FIXTURE_VALUE);
}
