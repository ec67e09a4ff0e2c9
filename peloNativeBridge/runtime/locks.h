// locks.h: the library's one lock type, the order its locks are taken in, and the guard that holds one.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace pnb {

// Every lock has a rank, and a thread takes locks only in rising rank: a
// thread holding a lock takes none of the same or a lower rank.  Built
// with assertions on, each take checks that order and a take out of order
// aborts, naming both locks; the order is then broken by whoever reached
// that take, however seldom the interleaving that would deadlock.
//
//   loadedObjects  the cache of opened shared objects.  Held across the
//                  open, where a shared object's initialisers may register
//                  functions or send requests to Java: below all others.
//   registry       the registered native functions.
//   connection     making and ending the connection.
//   packet         one packet being built and written; taken with the
//                  connection lock held when a connection starts or ends.
//   outstanding    the requests waiting for responses; taken to list a
//                  request while its packet is written.
//   answers        invocation answers waiting for the socket.
//   idleThreads    invocation threads waiting for their next invocation.
//   traceHandler   replacing the trace handler; the replacement waits for
//                  the writers of records to leave the old one, which hold
//                  no lock for it, so it is taken alone.
enum class LockRank : uint8_t {
    loadedObjects = 1,
    registry,
    connection,
    packet,
    outstanding,
    answers,
    idleThreads,
    traceHandler,
};

// A mutex and its rank.
class Lock {
public:
    explicit constexpr Lock(LockRank rank) : rank_(rank) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    LockRank rank() const { return rank_; }
    pthread_mutex_t* native() { return &mutex_; }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    LockRank rank_;
};

// Holds a lock for a scope.  Failing to lock or unlock a mutex we own is a
// broken program, not a condition to report: abort.  Each guard counts
// itself for its thread, so an exit handler that runs while the exiting
// thread holds a lock knows not to wait for anything.
class ScopedLock {
public:
    explicit ScopedLock(Lock& lock);
    // Waits for the lock until deadline (monotonicNanoseconds()) at most;
    // 0 waits as long as it takes.  held() says whether it was taken.
    ScopedLock(Lock& lock, int64_t deadline);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    bool held() const { return held_; }
    // Waits on condition, the lock let go meanwhile; the thread still
    // counts as holding it, since it takes nothing else while it waits.
    void wait(pthread_cond_t& condition);

private:
    Lock& lock_;
    bool held_ = true;
};

// Number of ScopedLocks the calling thread holds now.
int locksHeldByThisThread();

// A lock's name in the texts of a broken order.
const char* lockRankName(LockRank rank);

}  // namespace pnb
