// connection.cpp: a connection's start, its socket-reading thread, and its end.
#include "runtime/connection.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "peloNativeBridge.h"
#include "peloPlatform.h"
#include "runtime/process.h"
#include "runtime/registration.h"
#include "runtime/responses.h"
#include "runtime/status.h"
#include "runtime/threads.h"
#include "runtime/waiting.h"

namespace pnb {

constinit NoDestructor<Connection> theConnection;

namespace {

// Connections started so far, by every Connection of the process.
std::atomic<uint64_t> connectionsStarted{0};

void endAtExit(bool orderly) {
    Connection& c = connection();
    if (orderly) {
        xnbCloseNativeBridgeConnection();
    } else if (c.wire().fd() != -1) {
        // The exiting thread holds a lock that an orderly close (and the
        // reader, to finish) would wait for.  The lock it holds keeps the
        // descriptor open, so it can still tell the peer and the reader
        // that the connection is over; the process ends without waiting.
        c.wire().requestStop();
    }
}

void readerEnding(KivRegistration& registration) {
    dmsg(1, "Native bridge socket reading thread is ending\n");
    registration.unset();
    if (ThreadRecord* record = findThreadLocalStorage()) record->kivRegistration = nullptr;
}

}  // namespace

int Connection::start(int fd, int exitOnError, IncomingRequestHandler serve) {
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
    readerRunning_ = false;
    serve_ = serve;
    {
        // An invocation thread of an earlier connection may still be
        // writing its last packet to the buffers.
        ScopedLock lock(wire_.packetLock());
        wire_.attach(fd, static_cast<Descriptor&&>(wake));
        id_.store(connectionsStarted.fetch_add(1) + 1);
    }
    exitOnError_ = exitOnError;

    // reader_ is set before the reader can look at it: the reader checks it
    // under stateLock_, which our caller holds.
    if (int rc = startThread(&reader_, false, readerMain, this)) {
        ScopedLock lock(wire_.packetLock());
        wire_.release();  // still the caller's
        id_.store(0);
        return rc;
    }
    return 0;
}

bool Connection::isReader() const { return pthread_equal(pthread_self(), reader_) != 0; }

void Connection::waitForReader() {
    ScopedLock lock(stateLock_);
    while (!readerRunning_) lock.wait(readerRunningChanged_);
}

void Connection::releaseReader() {
    if (isReader()) {
        dmsg(2, "Detaching ourselves, since we are the socket-reading thread\n");
        pthread_detach(pthread_self());
        return;
    }
    dmsg(2, "Waiting for the socket-reading thread to end\n");
    if (int rc = pthread_join(reader_, nullptr)) {
        dmsg(2, "pthread_join() failed with errno %d: %s", rc, strerror(rc));
    } else {
        dmsg(2, "The socket-reading thread has ended\n");
    }
}

void* Connection::readerMain(void* self) {
    static_cast<Connection*>(self)->readPackets();
    return nullptr;
}

void Connection::readPackets() {
    dmsg(1, "Reading native bridge requests for pid==%ld on fd==%d\n", static_cast<long>(getpid()), wire_.fd());
    // This thread is never cancelled; it is stopped through its descriptor.
    int previous;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    bool current;
    int fd;
    {
        ScopedLock lock(stateLock_);
        readerRunning_ = true;
        pthread_cond_broadcast(&readerRunningChanged_);
        fd = wire_.fd();
        current = fd != -1 && pthread_equal(reader_, pthread_self());
    }
    readerThreadId_.store(static_cast<int>(gettid()), std::memory_order_relaxed);
    if (!current) {
        dmsg(1,
             "Bailing from the socket read thread, since it appears we are not the current "
             "thread.  fd==%d\n",
             fd);
        return;
    }

    // Lives as long as this thread reads; a request to exit unsets it
    // through the thread's record.
    KivRegistration registration;
    const KivSettings& kiv = kivSettings();
    if (kiv.enabled && registration.setup(static_cast<uint16_t>(kiv.mode | 0x8000)) == 0) {
        getThreadLocalStorage()->kivRegistration = &registration;
        registration.tag("Native Bridge socket reader");
    }
    registerExitHandler(endAtExit);

    {
        UsingWire reading(wire_);
        for (;;) {
            int32_t type;
            if (readByte(&type) != 0) break;
            int32_t requestId;
            if (readInt(&requestId) != 0) break;
            int rc;
            if (type == kPacketRequest) {
                // Without a service for them, Java's requests cannot even be skipped.
                rc = serve_ ? serve_(*this, requestId)
                            : failWith(XNB_STATUS_INTERNAL_ERROR, "No service handles requests from Java code");
            } else if (type == kPacketResponse) {
                rc = processIncomingResponse(wire_, outstanding_, requestId);
            } else {
                dmsg(1, "Unknown packet type of %d encountered\n", type);
                break;
            }
            if (rc != 0) break;
        }
    }
    // Unset before the end: ending the connection may end the process.
    readerEnding(registration);
    terminate();
}

void Connection::terminate() {
    dmsg(1, "Terminating native bridge on fd==%d\n", wire_.fd());
    {
        ScopedLock lock(stateLock_);
        if (wire_.fd() == -1 || terminating_) {
            dmsg(1, "Not ending the connection again, since fd==%d and ending==%d\n", wire_.fd(), terminating_ ? 1 : 0);
            return;
        }
        terminating_ = true;
        // The reader ending the connection itself needs no wake-up; the peer
        // then sees the end when the descriptor closes.
        if (!isReader()) wire_.requestStop();
    }
    releaseReader();
    int exitOnError;
    OutstandingRequest* waiting;
    {
        ScopedLock lock(stateLock_);
        {
            ScopedLock packets(wire_.packetLock());
            wire_.close();
            id_.store(0);
        }
        terminating_ = false;
        // The reader is gone and no request can join the list any more:
        // every request left in it waits in vain.
        waiting = outstanding_.takeAll();
        exitOnError = exitOnError_;
    }
    endOutstandingRequests(waiting);
    releaseCallingThreadRecord();
    if (exitOnError && !processIsExiting()) {
        dmsg(1, "Exiting due to native bridge I/O error\n");
        exit(1);
    }
}

int createDefaultConnection() {
    if (connection().wire().fd() != -1) return 0;
    char directory[FILE_LOCATION_BUFFER_SIZE] = {};
    unsigned char status[KIV_STATUS_AREA_SIZE] = {};
    if (queryFileLocation("domainsocket", directory, status) != 0) {
        snprintf(directory, sizeof directory, "%s", kDefaultSocketDirectory);
    }
    directory[sizeof directory - 1] = '\0';
    char path[sizeof directory + 32];
    snprintf(path, sizeof path, "%s%s", directory, kDefaultServerFileName);
    dmsg(1, "Creating default Native Bridge connection to path \"%s\"\n", path);
    int rc = xnbCreateNativeBridgeConnection(path, 0);
    // Another thread connected meanwhile: that connection serves us too.
    if (rc == XNB_STATUS_ALREADY_CONNECTED && connection().wire().fd() != -1) return 0;
    return rc;
}

}  // namespace pnb
