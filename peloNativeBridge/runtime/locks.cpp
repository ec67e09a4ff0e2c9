// locks.cpp: the library's mutexes and the per-thread count of those held.
#include "runtime/locks.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "runtime/waiting.h"

namespace pnb {

pthread_mutex_t nativeBridgeLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t packetWriteLock = PTHREAD_MUTEX_INITIALIZER;

namespace {
thread_local int locksHeld = 0;

// The mutex's timed wait takes a time of the wall clock, which may be set
// back meanwhile: it waits in slices, so such a change delays giving up by
// one slice at most.
constexpr int64_t kLockSliceNanoseconds = 100'000'000;

bool lockUntil(pthread_mutex_t& mutex, int64_t deadline) {
    int rc = pthread_mutex_trylock(&mutex);
    while (rc == EBUSY) {
        int64_t left = deadline - monotonicNanoseconds();
        if (left <= 0) return false;
        int64_t slice = left < kLockSliceNanoseconds ? left : kLockSliceNanoseconds;
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        int64_t end = static_cast<int64_t>(until.tv_nsec) + slice;
        until.tv_sec += static_cast<time_t>(end / 1'000'000'000);
        until.tv_nsec = static_cast<long>(end % 1'000'000'000);
        rc = pthread_mutex_timedlock(&mutex, &until);
        if (rc == ETIMEDOUT) rc = EBUSY;
    }
    if (rc != 0) abort();
    return true;
}

}  // namespace

ScopedLock::ScopedLock(pthread_mutex_t& mutex) : ScopedLock(mutex, 0) {}

ScopedLock::ScopedLock(pthread_mutex_t& mutex, int64_t deadline) : mutex_(mutex) {
    if (deadline == 0) {
        if (pthread_mutex_lock(&mutex_) != 0) abort();
    } else {
        held_ = lockUntil(mutex_, deadline);
        if (!held_) return;
    }
    ++locksHeld;
}

ScopedLock::~ScopedLock() {
    if (!held_) return;
    --locksHeld;
    if (pthread_mutex_unlock(&mutex_) != 0) abort();
}

int locksHeldByThisThread() { return locksHeld; }

}  // namespace pnb
