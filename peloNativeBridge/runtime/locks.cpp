// locks.cpp: the library's mutexes and the per-thread count of those held.
#include "runtime/locks.h"

#include <cstdlib>

namespace pnb {

pthread_mutex_t nativeBridgeLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t packetWriteLock = PTHREAD_MUTEX_INITIALIZER;

namespace {
thread_local int locksHeld = 0;
}  // namespace

ScopedLock::ScopedLock(pthread_mutex_t& mutex) : mutex_(mutex) {
    if (pthread_mutex_lock(&mutex_) != 0) abort();
    ++locksHeld;
}

ScopedLock::~ScopedLock() {
    --locksHeld;
    if (pthread_mutex_unlock(&mutex_) != 0) abort();
}

int locksHeldByThisThread() { return locksHeld; }

}  // namespace pnb
