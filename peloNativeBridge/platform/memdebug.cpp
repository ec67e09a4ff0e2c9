// memdebug.cpp: the memory-debugging allocator, which remembers the file and line of every live block.
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "append_line.h"
#include "peloPlatform.h"

namespace {

// In front of every payload.  A multiple of 16 bytes, so the payload keeps
// the alignment malloc gave the whole block.
struct alignas(16) BlockHeader {
    uintptr_t previous;  // scrambled links, see toLink()
    uintptr_t next;
    const char* file;
    size_t size;
    int line;
    uint32_t shard;
    uint64_t magic;
};
static_assert(sizeof(BlockHeader) % 16 == 0);

constexpr uint64_t liveMagic = 0x70656c6f6c697665;   // "pelolive"
constexpr uint64_t freedMagic = 0x70656c6f66726565;  // "pelofree"

// The lists hold their links scrambled: LeakSanitizer finds leaks by looking
// for blocks no memory points to, and plain links would make every block we
// track look reachable.
constexpr uintptr_t linkScramble = 0x5a5a5a5a5a5a5a5a;
constexpr uintptr_t noLink = linkScramble;  // a scrambled null
uintptr_t toLink(BlockHeader* block) { return reinterpret_cast<uintptr_t>(block) ^ linkScramble; }
BlockHeader* fromLink(uintptr_t value) { return reinterpret_cast<BlockHeader*>(value ^ linkScramble); }

// Threads allocate on shards of their own, so they rarely meet on a lock.
constexpr uint32_t shardCount = 16;
struct alignas(64) Shard {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    uintptr_t first = noLink;
    uint64_t live = 0;
};
Shard shards[shardCount];

class ShardLock {
public:
    explicit ShardLock(Shard& shard) : shard_(shard) {
        if (pthread_mutex_lock(&shard_.lock) != 0) abort();
    }
    ~ShardLock() {
        if (pthread_mutex_unlock(&shard_.lock) != 0) abort();
    }
    ShardLock(const ShardLock&) = delete;
    ShardLock& operator=(const ShardLock&) = delete;

private:
    Shard& shard_;
};

uint32_t shardOfThisThread() {
    // pthread_self() is an address spaced by whole stacks; mixing spreads it.
    uint64_t self = static_cast<uint64_t>(pthread_self());
    return static_cast<uint32_t>((self * 0x9e3779b97f4a7c15ULL) >> 60) % shardCount;
}

// Allocations left before every allocation fails; negative when none fail.
std::atomic<int64_t> allocationsBeforeFailure{-1};

bool allocationAllowed() {
    int64_t left = allocationsBeforeFailure.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (left == 0) return false;
        if (allocationsBeforeFailure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    }
    return true;
}

[[noreturn]] void badFree(const void* block, const char* file, int line) {
    peloPlatform::appendLine(STDERR_FILENO, "pelomemdebug: %s:%d frees %p, which is not a live block",
                             file != nullptr ? file : "(null)", line, block);
    abort();
}

// Runs after the program's exit handlers and the destructors of the
// libraries loaded after this one, so what it lists was really left behind.
__attribute__((destructor)) void reportLiveBlocks() {
    if (getenv("PELO_MEMDEBUG_REPORT") == nullptr) return;
    uint64_t total = 0;
    for (Shard& shard : shards) {
        ShardLock guard(shard);
        total += shard.live;
    }
    if (total == 0) return;
    peloPlatform::appendLine(STDERR_FILENO, "pelomemdebug: %llu blocks still live at exit",
                             static_cast<unsigned long long>(total));
    for (Shard& shard : shards) {
        ShardLock guard(shard);
        for (BlockHeader* block = fromLink(shard.first); block != nullptr; block = fromLink(block->next))
            peloPlatform::appendLine(STDERR_FILENO, "pelomemdebug: %zu bytes allocated at %s:%d", block->size,
                                     block->file != nullptr ? block->file : "(null)", block->line);
    }
}

}  // namespace

extern "C" PELO_PLATFORM_API void* pelomemdebug_malloc(size_t size, const char* file, int line) {
    if (size > SIZE_MAX - sizeof(BlockHeader) || !allocationAllowed()) {
        errno = ENOMEM;
        return nullptr;
    }
    auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (block == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    block->file = file;
    block->size = size;
    block->line = line;
    block->shard = shardOfThisThread();
    block->magic = liveMagic;
    block->previous = noLink;

    Shard& shard = shards[block->shard];
    ShardLock guard(shard);
    block->next = shard.first;
    if (BlockHeader* first = fromLink(shard.first)) first->previous = toLink(block);
    shard.first = toLink(block);
    ++shard.live;
    return block + 1;
}

extern "C" PELO_PLATFORM_API void pelomemdebug_free(void* payload, const char* file, int line) {
    if (payload == nullptr) return;
    BlockHeader* block = static_cast<BlockHeader*>(payload) - 1;
    if (block->magic != liveMagic || block->shard >= shardCount) badFree(payload, file, line);
    {
        Shard& shard = shards[block->shard];
        ShardLock guard(shard);
        BlockHeader* previous = fromLink(block->previous);
        BlockHeader* next = fromLink(block->next);
        if (previous != nullptr)
            previous->next = block->next;
        else
            shard.first = block->next;
        if (next != nullptr) next->previous = block->previous;
        --shard.live;
        // Caught by the check above if the same block comes back.
        block->magic = freedMagic;
    }
    std::free(block);
}

extern "C" PELO_PLATFORM_API char* pelomemdebug_strdup(const char* text, const char* file, int line) {
    if (text == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(pelomemdebug_malloc(size, file, line));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

extern "C" PELO_PLATFORM_API uint64_t pelomemdebug_outstanding(void) {
    uint64_t total = 0;
    for (Shard& shard : shards) {
        ShardLock guard(shard);
        total += shard.live;
    }
    return total;
}

extern "C" PELO_PLATFORM_API void pelomemdebug_fail_after(int64_t n) {
    allocationsBeforeFailure.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}
