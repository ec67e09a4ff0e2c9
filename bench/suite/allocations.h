// allocations.h: how many blocks the library has taken from its allocator.
#pragma once

#include <cstdint>

namespace bench {

// Every block the memory-debugging allocator handed out in this process.
uint64_t allocationsSoFar();
// The bytes those blocks asked for.
uint64_t allocatedBytesSoFar();

}  // namespace bench
