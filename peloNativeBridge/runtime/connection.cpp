// connection.cpp: the connection object, its socket-reading thread, and ending it.
#include "runtime/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "peloNativeBridge.h"
#include "peloPlatform.h"
#include "runtime/exchange.h"
#include "runtime/locks.h"
#include "runtime/registration.h"
#include "runtime/status.h"
#include "runtime/threads.h"
#include "runtime/waiting.h"
#include "runtime/wire.h"

namespace pnb {

std::atomic<int> bridgeFd{-1};
std::atomic<uint64_t> connectionId{0};
int terminatingBridge = 0;
int processShouldExitOnError = 0;
std::atomic<int> processIsExiting{0};
int readThreadRunning = 0;
pthread_cond_t readThreadRunningCV = PTHREAD_COND_INITIALIZER;
KivInfo kivInfo = {1, 0, 0};
constinit NoDestructor<Connection> theConnection;

namespace {

std::atomic<IncomingRequestHandler> incomingRequestHandler{nullptr};
std::atomic<uint64_t> connectionsMade{0};

void readThreadCancellationCleanup(KivRegistration& registration) {
    dmsg(1, "Native bridge socket reading thread was cancelled or is ending\n");
    registration.unset();
    if (ThreadRecord* record = findThreadLocalStorage()) record->kivRegistration = nullptr;
}

int processIncomingRequest(int32_t requestId) {
    IncomingRequestHandler handler = incomingRequestHandler.load(std::memory_order_acquire);
    // Without a service for them, Java's requests cannot even be skipped.
    if (!handler) return failWith(XNB_STATUS_INTERNAL_ERROR, "No service handles requests from Java code");
    return handler(requestId);
}

}  // namespace

void installIncomingRequestHandler(IncomingRequestHandler handler) {
    incomingRequestHandler.store(handler, std::memory_order_release);
}

int Connection::start(int fd, int exitOnError) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return failWith(XNB_STATUS_BAD_ARGUMENT, "Failure opening native bridge connection on fd==%d.  Fd is not open.",
                        fd);
    }
    int flags = 0;
    if (int rc = PNB_SYSCALL_INTO(flags, fcntl, fd, F_GETFD)) return rc;
    if (int rc = PNB_SYSCALL(fcntl, fd, F_SETFD, flags | FD_CLOEXEC)) return rc;
    Descriptor wake;
    if (!S_ISSOCK(st.st_mode)) {
        int wakeFd = -1;
        if (int rc = PNB_SYSCALL_INTO(wakeFd, eventfd, 0, EFD_CLOEXEC | EFD_NONBLOCK)) return rc;
        wake.reset(wakeFd);
    }

    configureSpinning();
    stopping_.store(false, std::memory_order_release);
    readThreadRunning = 0;
    wake_ = static_cast<Descriptor&&>(wake);
    {
        // An invocation thread of an earlier connection may still be
        // writing its last packet to the buffers.
        PacketLock lock;
        resetWireBuffers();
        socket_.reset(fd);
        connectionId.store(connectionsMade.fetch_add(1) + 1);
        bridgeFd.store(fd);
    }
    processShouldExitOnError = exitOnError;

    // reader_ is set before the reader can look at it: the reader checks it
    // under nativeBridgeLock, which our caller holds.
    if (int rc = startThread(&reader_, false, readerMain, this)) {
        PacketLock lock;
        bridgeFd.store(-1);
        connectionId.store(0);
        socket_.release();  // still the caller's
        wake_.reset();
        return rc;
    }
    return 0;
}

void Connection::requestStop() {
    stopping_.store(true, std::memory_order_release);
    if (!wake_) {
        // shutdown(), not close(): close would not wake a thread already in
        // read(), and the descriptor must stay ours until the reader is gone.
        if (shutdown(bridgeFd.load(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
            dmsg(2, "shutdown() failed with errno %d: %s", errno, strerror(errno));
        }
        return;
    }
    uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) < 0 && errno != EAGAIN) {
        dmsg(2, "write() failed with errno %d: %s", errno, strerror(errno));
    }
}

bool Connection::isReader() const { return pthread_equal(pthread_self(), reader_) != 0; }

void Connection::stopReader() {
    if (isReader()) {
        dmsg(2, "Detaching ourselves, since we are the socket-reading thread\n");
        pthread_detach(pthread_self());
        return;
    }
    dmsg(2, "Cancelling socket-reading thread\n");
    dmsg(2, "Issuing pthread_join() to wait for socket-reading thread to end\n");
    if (int rc = pthread_join(reader_, nullptr)) {
        dmsg(2, "pthread_join() failed with errno %d: %s", rc, strerror(rc));
    } else {
        dmsg(2, "The socket-reading thread has ended\n");
    }
}

void Connection::close() {
    socket_.reset();
    wake_.reset();
    bridgeFd.store(-1);
    connectionId.store(0);
}

int Connection::waitForInput() {
    pollfd watch[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (int rc = PNB_SYSCALL(poll, watch, 2, -1)) return rc;
    if (watch[1].revents != 0 || stopRequested()) return XNB_STATUS_CONNECTION_CLOSED;
    return 0;
}

void* Connection::readerMain(void* self) {
    static_cast<Connection*>(self)->readPackets();
    return nullptr;
}

void Connection::readPackets() {
    dmsg(1, "Reading native bridge requests for pid==%ld on fd==%d\n", static_cast<long>(getpid()),
         bridgeFd.load());
    // This thread is never cancelled; it is stopped through its descriptor.
    int previous;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    bool current;
    int fd;
    {
        BridgeLock lock;
        readThreadRunning = 1;
        pthread_cond_broadcast(&readThreadRunningCV);
        fd = bridgeFd.load();
        current = fd != -1 && pthread_equal(reader_, pthread_self());
    }
    readerThreadId_.store(static_cast<int>(gettid()), std::memory_order_relaxed);
    if (!current) {
        dmsg(1,
             "Bailing from the socket read thread, since it appears we are not the current "
             "thread.  bridgeFd==%d\n",
             fd);
        return;
    }

    // Lives as long as this thread reads; a request to exit unsets it
    // through the thread's record.
    KivRegistration registration;
    if (kivInfo.enabled && registration.setup(static_cast<uint16_t>(kivInfo.mode | 0x8000)) == 0) {
        getThreadLocalStorage()->kivRegistration = &registration;
        registration.tag("Native Bridge socket reader");
    }
    atexit(nbProcessExit);

    for (;;) {
        int32_t type;
        if (readByte(&type) != 0) break;
        int32_t requestId;
        if (readInt(&requestId) != 0) break;
        int rc;
        if (type == kPacketRequest) {
            rc = processIncomingRequest(requestId);
        } else if (type == kPacketResponse) {
            rc = processIncomingResponse(requestId);
        } else {
            dmsg(1, "Unknown packet type of %d encountered\n", type);
            break;
        }
        if (rc != 0) break;
    }
    // Unset before the end: ending the connection may end the process.
    readThreadCancellationCleanup(registration);
    terminateNativeBridge();
}

void cancelSocketReadingThread() { connection().stopReader(); }

void terminateNativeBridge() {
    dmsg(1, "Terminating native bridge on fd==%d\n", bridgeFd.load());
    {
        BridgeLock lock;
        if (bridgeFd.load() == -1 || terminatingBridge) {
            dmsg(1, "Ignoring terminateNativeBridge() call, since bridgeFd==%d and terminatingBridge==%d\n",
                 bridgeFd.load(), terminatingBridge);
            return;
        }
        terminatingBridge = 1;
        // The reader ending the connection itself needs no wake-up; the peer
        // then sees the end when the descriptor closes, together with
        // bridgeFd going back to -1.
        if (!connection().isReader()) connection().requestStop();
    }
    cancelSocketReadingThread();
    int exitOnError;
    OutstandingRequest* waiting;
    {
        BridgeLock lock;
        {
            PacketLock packets;
            connection().close();
        }
        terminatingBridge = 0;
        // The reader is gone and no request can join the list any more:
        // every request left in it waits in vain.
        waiting = dequeueAllOutstandingRequests();
        exitOnError = processShouldExitOnError;
    }
    endOutstandingRequests(waiting);
    releaseCallingThreadRecord();
    if (exitOnError && !processIsExiting.load()) {
        dmsg(1, "Exiting due to native bridge I/O error\n");
        exit(1);
    }
}

void nbProcessExit() {
    dmsg(1, "atexit() handler running.\n");
    if (kivInfo.enabled) {
        if (locksHeldByThisThread() == 0) {
            xnbCloseNativeBridgeConnection();
        } else if (bridgeFd.load() != -1) {
            // The exiting thread holds a lock that an orderly close (and the
            // reader, to finish) would wait for.  The lock it holds keeps the
            // descriptor open, so it can still tell the peer and the reader
            // that the connection is over; the process ends without waiting.
            connection().requestStop();
        }
    }
    processIsExiting.store(1);
}

}  // namespace pnb
