// locks.cpp: taking and letting go of the library's locks, their order, and the per-thread count of those held.
#include "runtime/locks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace pnb {

namespace {

// What the calling thread holds: how many guards, and (for the order
// check) which ranks, one bit each.
struct HeldLocks {
    int count;
    uint32_t ranks;
};
thread_local HeldLocks heldLocks = {0, 0};

// On with assertions; PELO_CHECK_LOCK_ORDER turns it on in any build.
#if !defined(NDEBUG) || defined(PELO_CHECK_LOCK_ORDER)
constexpr bool kCheckOrder = true;
#else
constexpr bool kCheckOrder = false;
#endif

uint32_t bitOf(LockRank rank) { return uint32_t{1} << static_cast<unsigned>(rank); }

// The highest rank held, for the text of a broken order.
LockRank highestHeld() {
    unsigned rank = 31;
    while (rank > 0 && (heldLocks.ranks & (uint32_t{1} << rank)) == 0) --rank;
    return static_cast<LockRank>(rank);
}

void checkOrder(LockRank taking) {
    if (!kCheckOrder) return;
    // Every rank held must lie below the one being taken.
    if (heldLocks.ranks < bitOf(taking)) return;
    fprintf(stderr, "peloNativeBridge: lock order broken: taking the %s lock while holding the %s lock\n",
            lockRankName(taking), lockRankName(highestHeld()));
    abort();
}

int64_t monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The mutex's timed wait takes a time of the wall clock, which may be set
// back meanwhile: it waits in slices, so such a change delays giving up by
// one slice at most.
constexpr int64_t kLockSliceNanoseconds = 100'000'000;

bool lockUntil(pthread_mutex_t* mutex, int64_t deadline) {
    int rc = pthread_mutex_trylock(mutex);
    while (rc == EBUSY) {
        int64_t left = deadline - monotonicNow();
        if (left <= 0) return false;
        int64_t slice = left < kLockSliceNanoseconds ? left : kLockSliceNanoseconds;
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        int64_t end = static_cast<int64_t>(until.tv_nsec) + slice;
        until.tv_sec += static_cast<time_t>(end / 1'000'000'000);
        until.tv_nsec = static_cast<long>(end % 1'000'000'000);
        rc = pthread_mutex_timedlock(mutex, &until);
        if (rc == ETIMEDOUT) rc = EBUSY;
    }
    if (rc != 0) abort();
    return true;
}

}  // namespace

const char* lockRankName(LockRank rank) {
    switch (rank) {
    case LockRank::loadedObjects: return "loaded objects";
    case LockRank::registry: return "registry";
    case LockRank::connection: return "connection";
    case LockRank::packet: return "packet";
    case LockRank::outstanding: return "outstanding requests";
    case LockRank::answers: return "answers";
    case LockRank::idleThreads: return "idle threads";
    case LockRank::traceHandler: return "trace handler";
    }
    return "unknown";
}

ScopedLock::ScopedLock(Lock& lock) : ScopedLock(lock, 0) {}

ScopedLock::ScopedLock(Lock& lock, int64_t deadline) : lock_(lock) {
    checkOrder(lock_.rank());
    if (deadline == 0) {
        if (pthread_mutex_lock(lock_.native()) != 0) abort();
    } else {
        held_ = lockUntil(lock_.native(), deadline);
        if (!held_) return;
    }
    ++heldLocks.count;
    heldLocks.ranks |= bitOf(lock_.rank());
}

ScopedLock::~ScopedLock() {
    if (!held_) return;
    --heldLocks.count;
    heldLocks.ranks &= ~bitOf(lock_.rank());
    if (pthread_mutex_unlock(lock_.native()) != 0) abort();
}

void ScopedLock::wait(pthread_cond_t& condition) {
    if (pthread_cond_wait(&condition, lock_.native()) != 0) abort();
}

int locksHeldByThisThread() { return heldLocks.count; }

}  // namespace pnb
