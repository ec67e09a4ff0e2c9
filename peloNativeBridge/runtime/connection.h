// connection.h: a connection and everything it has: its stream, its requests in flight, its invocation threads, its reader.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/invocation_threads.h"
#include "runtime/locks.h"
#include "runtime/no_destructor.h"
#include "runtime/outstanding.h"
#include "runtime/wire.h"

namespace pnb {

class Connection;

// What the socket-reading thread does with a request of the Java side (a
// packet of type 1) once its id has been read.  The set-up code hands the
// service that serves those requests to the connection as it starts; the
// runtime knows nothing of them.  0 lets the reader go on; anything else
// ends the connection.
using IncomingRequestHandler = int (*)(Connection& connection, int32_t requestId);

// A connection: its stream, the requests waiting for its responses, the
// threads that run Java's invocations, and the thread that reads it.  The
// reader is stopped, not cancelled: a socket is shut down, which ends a
// read wherever it is blocked (between packets or inside one); any other
// descriptor is watched together with a wake-up descriptor.
class Connection {
public:
    constexpr Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Attaches to a connected descriptor and starts the reader, which
    // hands Java's requests to serve; stateLock() held.  On success the
    // descriptor belongs to the connection; on failure it stays the
    // caller's.
    int start(int fd, int exitOnError, IncomingRequestHandler serve);
    // Ends the connection: stops the reader, closes the stream, ends every
    // wait with 28.  Once the connection is over, exits the process when
    // it was started to (exitOnError) and the process is not exiting
    // already.
    void terminate();
    // True on the connection's socket-reading thread.
    bool isReader() const;
    // The connection's number while it is open, 0 otherwise: each start
    // gives one that no earlier connection of the process had, so a name can
    // be told to belong to a connection that has ended.  Changed with the
    // descriptor, under the packet lock.
    uint64_t id() const { return id_.load(); }
    // Returns once the reader has started to run (it may have ended since).
    void waitForReader();

    // Guards making and ending the connection.
    Lock& stateLock() { return stateLock_; }
    // Whether the end of the connection ends the process; stateLock() held.
    void setExitOnError(int exitOnError) { exitOnError_ = exitOnError; }
    Wire& wire() { return wire_; }
    OutstandingRequests& outstanding() { return outstanding_; }
    InvocationThreads& invocationThreads() { return invocationThreads_; }

    // For tests: the kernel's id of the running reader's thread, 0 before
    // it runs.
    int readerThreadIdForTest() const { return readerThreadId_.load(std::memory_order_relaxed); }

private:
    static void* readerMain(void* self);
    void readPackets();
    // Detaches the reader when called on it, else waits for it to end.
    void releaseReader();

    OutstandingRequests outstanding_;
    Wire wire_{&outstanding_.count()};
    InvocationThreads invocationThreads_;
    Lock stateLock_{LockRank::connection};
    IncomingRequestHandler serve_ = nullptr;
    pthread_t reader_{};
    std::atomic<int> readerThreadId_{0};
    std::atomic<uint64_t> id_{0};
    // Set and broadcast (with stateLock_) once the reader runs.
    bool readerRunning_ = false;
    pthread_cond_t readerRunningChanged_ = PTHREAD_COND_INITIALIZER;
    bool terminating_ = false;
    int exitOnError_ = 0;
};

// The process's connection: the library serves one connection at a time.
extern NoDestructor<Connection> theConnection;
inline Connection& connection() { return theConnection.value; }

// The default server path's file name, after the socket directory.
inline constexpr const char* kDefaultServerFileName = "NativeBridgeServer";
inline constexpr const char* kDefaultSocketDirectory = "/tmp/console/";

// Step 1 of every request: connects to the default server path unless a
// connection exists.
int createDefaultConnection();

}  // namespace pnb
