// loader.cpp: the dynamic-loading wrappers, passing straight through to the system loader.
#include <dlfcn.h>

#include "peloPlatform.h"

extern "C" PELO_PLATFORM_API void* loaderOpen(const char* file, int flags) { return dlopen(file, flags); }

extern "C" PELO_PLATFORM_API void* loaderLookup(void* handle, const char* symbol) { return dlsym(handle, symbol); }

// The loader keeps its error text per thread, so this is safe from any thread.
extern "C" PELO_PLATFORM_API const char* loaderError(void) { return dlerror(); }
