// demo_functions.cpp: a shared object whose function the demo's Java side finds by symbol.
#include <cstdio>

#include "peloNativeBridge.h"

extern "C" {

// A small checksum (sum of the UTF-8 bytes times their position) of a text.
int demoChecksum(RequestToInvokeFunction* h) {
    char* text = nullptr;
    int64_t length = 0;
    if (int rc = xnbGetStringArgumentAsUTF8(h, &text, &length, 0)) return rc;
    int32_t sum = 0;
    for (int64_t k = 0; k < length; ++k) sum += static_cast<int32_t>((k + 1) * static_cast<unsigned char>(text[k]));
    printf("native | demoChecksum(): %lld bytes of UTF-8, checksum %d\n", static_cast<long long>(length), sum);
    fflush(stdout);
    xnbReleaseString(text);
    return xnbSetIntResult(h, sum);
}

}  // extern "C"
