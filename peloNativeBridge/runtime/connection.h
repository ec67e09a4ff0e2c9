// connection.h: the one connection: its descriptor, its socket-reading thread, set-up and tear-down.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/descriptor.h"

namespace pnb {

// The connection's descriptor, -1 while there is none.  Changed with both
// nativeBridgeLock and packetWriteLock held, so a writer holding either
// sees it steady; read without a lock by the primitives and by the cheap
// "already connected" test.
extern std::atomic<int> bridgeFd;
// The number of the connection now open, 0 while there is none; each
// connection gets one that no earlier connection of the process had, so a
// name can be told to belong to a connection that has ended.  Changed
// together with bridgeFd.
extern std::atomic<uint64_t> connectionId;
extern int terminatingBridge;
extern int processShouldExitOnError;
extern std::atomic<int> processIsExiting;
// Set and broadcast (with nativeBridgeLock) once the reader runs.
extern int readThreadRunning;
extern pthread_cond_t readThreadRunningCV;

struct KivInfo {
    int32_t enabled;
    uint16_t mode;
    int32_t firstFunctionTagged;
};
extern KivInfo kivInfo;

// What the socket-reading thread does with a request of the Java side
// (a packet of type 1) once its id has been read.  The service that serves
// those requests installs it; the runtime knows nothing of them.  0 lets
// the reader go on; anything else ends the connection.
using IncomingRequestHandler = int (*)(int32_t requestId);
void installIncomingRequestHandler(IncomingRequestHandler handler);

// The one connection of the process: its descriptor, the thread that reads
// it, and how that thread is stopped.  The reader is never cancelled: a
// socket is shut down, which ends a read wherever it is blocked (between
// packets or inside one); any other descriptor is watched together with a
// wake-up descriptor.
class Connection {
public:
    // Attaches to a connected descriptor and starts the reader;
    // nativeBridgeLock held.  On success the descriptor belongs to the
    // connection; on failure it stays the caller's.
    int start(int fd, int exitOnError);
    // Makes the reader stop wherever it is blocked; the peer sees the end
    // of the stream.  Needs no lock, but the caller must keep the
    // descriptor from being closed meanwhile (by holding a library lock).
    void requestStop();
    bool stopRequested() const { return stopping_.load(std::memory_order_acquire); }
    bool isReader() const;
    // Detaches the reader when called on it, else waits for it to end.
    void stopReader();
    // Closes the descriptors; nativeBridgeLock and packetWriteLock held,
    // the reader gone.
    void close();
    // True for a descriptor that is not a socket: its reads wait in
    // waitForInput(), which blocks until it has input (0) or the
    // connection is stopping (28, no text).
    bool hasWakeDescriptor() const { return static_cast<bool>(wake_); }
    int waitForInput();
    // For tests: the kernel's id of the running reader's thread, 0 before
    // it runs.
    int readerThreadIdForTest() const { return readerThreadId_.load(std::memory_order_relaxed); }

private:
    static void* readerMain(void* self);
    void readPackets();

    Descriptor socket_;
    Descriptor wake_;  // eventfd, for descriptors that are not sockets
    pthread_t reader_{};
    std::atomic<bool> stopping_{false};
    std::atomic<int> readerThreadId_{0};
};

extern NoDestructor<Connection> theConnection;
inline Connection& connection() { return theConnection.value; }

// The default server path's file name, after the socket directory.
inline constexpr const char* kDefaultServerFileName = "NativeBridgeServer";
inline constexpr const char* kDefaultSocketDirectory = "/tmp/console/";

// Step 1 of every request: connects to the default server path unless a
// connection exists.
int createDefaultConnection();
// Ends the connection: stops the reader, closes, ends every wait with 28.
void terminateNativeBridge();
void cancelSocketReadingThread();
void nbProcessExit();
void getKIVInfo();

}  // namespace pnb
