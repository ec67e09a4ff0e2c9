// locks.h: the library's mutexes, and the guard that holds one for a scope.
#pragma once

#include <pthread.h>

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
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    pthread_mutex_t& mutex_;
};

class BridgeLock : public ScopedLock {
public:
    BridgeLock() : ScopedLock(nativeBridgeLock) {}
};

class PacketLock : public ScopedLock {
public:
    PacketLock() : ScopedLock(packetWriteLock) {}
};

// Number of ScopedLocks the calling thread holds now.
int locksHeldByThisThread();

}  // namespace pnb
