// locks.h: the library's mutexes, and the guard that holds one for a scope.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace pnb {

// Connection state (making and ending the connection) and the registry of
// native functions.
extern pthread_mutex_t nativeBridgeLock;
// Serialises packets: held only while one packet is built and written, so
// a thread waiting for its response never holds it.
extern pthread_mutex_t packetWriteLock;

// Holds a mutex for a scope.  Failing to lock or unlock a mutex we own is a
// broken program, not a condition to report: abort.  Each guard counts
// itself for its thread, so an exit handler that runs while the exiting
// thread holds one of these knows not to wait for anything.
class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t& mutex);
    // Waits for the mutex until deadline (monotonicNanoseconds()) at most;
    // 0 waits as long as it takes.  held() says whether it was taken.
    ScopedLock(pthread_mutex_t& mutex, int64_t deadline);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    bool held() const { return held_; }

private:
    pthread_mutex_t& mutex_;
    bool held_ = true;
};

class BridgeLock : public ScopedLock {
public:
    BridgeLock() : ScopedLock(nativeBridgeLock) {}
};

class PacketLock : public ScopedLock {
public:
    PacketLock() : ScopedLock(packetWriteLock) {}
    explicit PacketLock(int64_t deadline) : ScopedLock(packetWriteLock, deadline) {}
};

// Number of ScopedLocks the calling thread holds now.
int locksHeldByThisThread();

}  // namespace pnb
