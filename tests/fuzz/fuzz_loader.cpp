// fuzz_loader.cpp: the dynamic-loading service of the fuzz builds, which opens one made-up shared object only.
//
// Names in a fuzzed stream are hostile: a real loader would open whatever
// library of the machine they name and run its initialisers.  Here one name
// opens, and its symbols are whatever the fuzz target offers.
#include <cstring>

#include "fuzz_support.h"
#include "peloPlatform.h"

namespace {

char theObject;
thread_local const char* lastError = nullptr;

}  // namespace

// A target that offers no functions links without defining this.
extern "C" __attribute__((weak)) void* peloFuzzSymbol(const char*) { return nullptr; }

extern "C" PELO_PLATFORM_API void* loaderOpen(const char* file, int) {
    if (file && std::strcmp(file, pelofuzz::kSharedObjectFile) == 0) return &theObject;
    lastError = "no such file (the fuzz loader opens one object only)";
    return nullptr;
}

extern "C" PELO_PLATFORM_API void* loaderLookup(void* handle, const char* symbol) {
    void* found = handle == &theObject && symbol ? peloFuzzSymbol(symbol) : nullptr;
    if (!found) lastError = "undefined symbol";
    return found;
}

extern "C" PELO_PLATFORM_API const char* loaderError(void) {
    const char* text = lastError;
    lastError = nullptr;
    return text;
}
