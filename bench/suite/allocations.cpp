// allocations.cpp: counts the library's allocations by standing in front of its allocator.
//
// The program exports these two symbols, so the library's calls bind to
// them before the platform library's; each counts and passes the block on.
// The text copy is done here through the counted allocation, so a copy
// counts once whether or not the platform's own copy calls its allocation
// through the symbol table.
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "allocations.h"
#include "peloPlatform.h"

namespace {

std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> allocatedBytes{0};

using Allocate = void* (*)(size_t, const char*, int);

Allocate platformAllocate() {
    static Allocate next = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "pelomemdebug_malloc"));
    if (next == nullptr) abort();
    return next;
}

}  // namespace

uint64_t bench::allocationsSoFar() { return allocations.load(std::memory_order_relaxed); }
uint64_t bench::allocatedBytesSoFar() { return allocatedBytes.load(std::memory_order_relaxed); }

extern "C" void* pelomemdebug_malloc(size_t size, const char* file, int line) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    return platformAllocate()(size, file, line);
}

extern "C" char* pelomemdebug_strdup(const char* text, const char* file, int line) {
    if (text == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(pelomemdebug_malloc(size, file, line));
    if (copy != nullptr) memcpy(copy, text, size);
    return copy;
}
