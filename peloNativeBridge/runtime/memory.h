// memory.h: every allocation of the library goes through the memory-debugging allocator.
#pragma once

#include <memory>

#include "peloPlatform.h"

// The call site's file and line travel with each block, so a leak report
// names the line that allocated it.
#define PNB_MALLOC(size) pelomemdebug_malloc((size), __FILE_NAME__, __LINE__)
#define PNB_FREE(block) pelomemdebug_free((block), __FILE_NAME__, __LINE__)
#define PNB_STRDUP(text) pelomemdebug_strdup((text), __FILE_NAME__, __LINE__)

namespace pnb {

struct AllocatorFree {
    void operator()(void* block) const { PNB_FREE(block); }
};

// Owner of one allocator block (a text read from the wire, a buffer).
template <class T>
using Owned = std::unique_ptr<T, AllocatorFree>;

}  // namespace pnb
