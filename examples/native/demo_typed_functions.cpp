// demo_typed_functions.cpp: the shared object whose function the demo's Java side finds by symbol, typed.
#include <cstdio>
#include <string_view>

#include "peloNativeBridge.hpp"

// A small checksum (sum of the UTF-8 bytes times their position) of a text.
extern "C" int demoChecksum(RequestToInvokeFunction* h) {
    return pelo::runFunction(h, [](std::string_view text) {
        int32_t sum = 0;
        for (size_t k = 0; k < text.size(); ++k)
            sum += static_cast<int32_t>((k + 1) * static_cast<unsigned char>(text[k]));
        std::printf("native | demoChecksum(): %zu bytes of UTF-8, checksum %d\n", text.size(), sum);
        std::fflush(stdout);
        return sum;
    });
}
