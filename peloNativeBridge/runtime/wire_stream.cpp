// wire_stream.cpp: a connection's stream: its descriptors, its bounded buffers, packet framing, stopping a read.
#include "runtime/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "runtime/status.h"
#include "runtime/waiting.h"

namespace pnb {

namespace {

// A run that is put in wire form leaves in pieces of this many bytes: small
// against what the socket holds, so that the peer takes in one piece while
// the next is made.  Larger pieces make the two ends wait for each other.
constexpr size_t kRunPiece = 32 * 1024;

constexpr size_t kBufferSize = kWireBufferSize;
constexpr size_t kUnsentBytesSentEarly = 8 * 1024;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int endOfFile() { return failWith(XNB_STATUS_SYSTEM_CALL_FAILED, "Error calling read(): Unexpected end-of-file"); }

}  // namespace

void Wire::attach(int fd, Descriptor wake) {
    output_.used = 0;
    output_.packetStart = 0;
    output_.packetOpen = false;
    output_.packetPartlySent = false;
    output_.deadline = 0;
    input_.start = input_.end = 0;
    input_.responseJustRead = false;
    stopping_.store(false, std::memory_order_release);
    wake_ = static_cast<Descriptor&&>(wake);
    socket_.reset(fd);
    fd_.store(fd);
}

void Wire::release() {
    fd_.store(-1);
    socket_.release();
    wake_.reset();
}

void Wire::close() {
    fd_.store(-1);
    socket_.reset();
    wake_.reset();
}

void Wire::requestStop() {
    stopping_.store(true, std::memory_order_release);
    if (!wake_) {
        // shutdown(), not close(): close would not wake a thread already in
        // read(), and the descriptor must stay ours until the reader is gone.
        if (shutdown(fd(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
            dmsg(2, "shutdown() failed with errno %d: %s", errno, strerror(errno));
        }
        return;
    }
    uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) < 0 && errno != EAGAIN) {
        dmsg(2, "write() failed with errno %d: %s", errno, strerror(errno));
    }
}

int Wire::waitForInput() {
    pollfd watch[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (int rc = PNB_SYSCALL(poll, watch, 2, -1)) return rc;
    if (watch[1].revents != 0 || stopRequested()) return XNB_STATUS_CONNECTION_CLOSED;
    return 0;
}

// The stream is beyond repair once a write failed or a packet went out in
// part: shutting it down makes the socket-reading thread end the
// connection.
void Wire::breakStream() {
    int fd = this->fd();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// Waits until the socket takes bytes again: 0, or 29 at the deadline.
int Wire::awaitRoom(int64_t deadline) {
    for (;;) {
        int64_t left = deadline - monotonicNanoseconds();
        if (left <= 0) return XNB_STATUS_TIMED_OUT;
        // Rounded up: waking just before the deadline would only poll again.
        int64_t milliseconds = (left + 999'999) / 1'000'000;
        pollfd watch = {fd(), POLLOUT, 0};
        int ready = poll(&watch, 1, milliseconds < INT_MAX ? static_cast<int>(milliseconds) : INT_MAX);
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) {
            int err = errno;
            breakStream();
            return errorInSystemCall("poll", err);
        }
    }
}

int Wire::sendAll(const unsigned char* bytes, size_t count) {
    int fd = this->fd();
    // A packet with a deadline never blocks inside send(), where nothing
    // would end the wait: it waits for room in awaitRoom() instead.  Only
    // a full socket costs the extra call.
    const int64_t deadline = output_.deadline;
    const int flags = deadline != 0 ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
    while (count > 0) {
        // MSG_NOSIGNAL: a peer that went away must give a status, not SIGPIPE.
        ssize_t sent = send(fd, bytes, count, flags);
        if (sent < 0 && errno == ENOTSOCK) sent = write(fd, bytes, count);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && deadline != 0 && wouldBlock(errno)) {
            if (int rc = awaitRoom(deadline)) return rc;
            continue;
        }
        if (sent < 1) {
            int err = sent < 0 ? errno : EIO;
            breakStream();
            // Named by what the stream does, whichever of send() and write() did it.
            return errorInSystemCall("write", err);
        }
        if (output_.packetOpen) output_.packetPartlySent = true;
        bytes += sent;
        count -= static_cast<size_t>(sent);
    }
    return 0;
}

// 28 once the connection is closed, before anything is buffered.
int Wire::refuseWhenClosed() {
    if (fd() != -1) return 0;
    return failWith(XNB_STATUS_CONNECTION_CLOSED, "The Native Bridge was closed");
}

int Wire::flushOutput() {
    size_t count = output_.used;
    output_.used = 0;
    output_.packetStart = 0;
    return sendAll(output_.bytes, count);
}

// Waits for the socket's bytes in poll() for input rather than in a
// blocking recv(): a thread blocked in recv() is also woken each time the
// peer takes bytes off the socket and write space comes free (each request
// the peer reads), only to find nothing and sleep again, while poll()
// sleeps through those.  A stop's shutdown() ends the poll at once, with
// the end of the stream to read.  Polling first costs a call where bytes
// wait already, but the reader mostly comes here having just read all that
// the socket had.
ssize_t Wire::receiveWhenReady(unsigned char* bytes, size_t count) {
    int fd = this->fd();
    for (;;) {
        readerParkings_.fetch_add(1, std::memory_order_relaxed);
        pollfd watch = {fd, POLLIN, 0};
        if (poll(&watch, 1, -1) < 0) return -1;
        ssize_t r = recv(fd, bytes, count, MSG_DONTWAIT);
        if (!(r < 0 && wouldBlock(errno))) return r;
    }
}

// One read of whatever has arrived, at most count bytes, into bytes.  A
// socket is waited for in receiveWhenReady(), which a stop ends by shutting
// the socket down; while a response is due, the reader first polls it for
// a bounded time, since waking a halted CPU costs more than the answer
// takes.  Any other descriptor is watched together with the stop's
// wake-up.
int Wire::readSome(unsigned char* bytes, size_t count, size_t* got) {
    int fd = this->fd();
    for (;;) {
        ssize_t r = -1;
        if (hasWakeDescriptor()) {
            if (int rc = waitForInput()) return rc;
            r = read(fd, bytes, count);
        } else {
            bool due = (awaited_ && awaited_->load(std::memory_order_relaxed) > 0) ||
                       std::exchange(input_.responseJustRead, false);
            bool polled = due && spinUntil(Spinner::reader, [&] {
                              r = recv(fd, bytes, count, MSG_DONTWAIT);
                              return !(r < 0 && wouldBlock(errno));
                          });
            if (!polled) r = receiveWhenReady(bytes, count);
            // Not a socket (the primitives may be tested over any descriptor).
            if (r < 0 && errno == ENOTSOCK) r = read(fd, bytes, count);
        }
        if (r > 0) {
            *got = static_cast<size_t>(r);
            return 0;
        }
        if (r < 0 && errno == EINTR) continue;
        // The end of the stream after a stop is the stop, not the peer's doing.
        if (stopRequested()) return XNB_STATUS_CONNECTION_CLOSED;
        if (r == 0) return endOfFile();
        // Named by what the stream does, whichever of recv() and read() did it.
        return errorInSystemCall("read", errno);
    }
}

void Wire::beginPacket(int64_t deadline) {
    output_.packetStart = output_.used;
    output_.packetOpen = true;
    output_.packetPartlySent = false;
    output_.deadline = deadline;
}

int Wire::endPacket() {
    int rc = flushOutput();
    output_.packetOpen = false;
    output_.deadline = 0;
    return rc;
}

int Wire::endPacketUnsent() {
    const int64_t deadline = output_.deadline;
    output_.packetOpen = false;
    output_.deadline = 0;
    // Requests made back to back leave a few kilobytes at a time rather
    // than all at the end, so the peer serves the first while the rest are
    // made.
    if (output_.used >= kUnsentBytesSentEarly) return sendUnsentPackets(deadline);
    return 0;
}

int Wire::sendUnsentPackets(int64_t deadline) {
    if (output_.used == 0) return 0;
    output_.packetStart = 0;
    output_.packetOpen = true;
    output_.packetPartlySent = false;
    output_.deadline = deadline;
    int rc = flushOutput();
    // Unsent, the packets' requests would wait for answers that never come.
    if (rc != 0) breakStream();
    output_.packetOpen = false;
    output_.packetPartlySent = false;
    output_.deadline = 0;
    return rc;
}

bool Wire::abandonPacket() {
    bool cut = output_.packetPartlySent;
    output_.used = cut ? 0 : output_.packetStart;
    output_.packetStart = 0;
    if (cut) breakStream();
    output_.packetOpen = false;
    output_.packetPartlySent = false;
    output_.deadline = 0;
    return cut;
}

int Wire::writeFully(const void* bytes, size_t count) {
    if (int rc = refuseWhenClosed()) return rc;
    if (count == 0) return 0;
    auto* from = static_cast<const unsigned char*>(bytes);
    if (count <= kBufferSize - output_.used) {
        memcpy(output_.bytes + output_.used, from, count);
        output_.used += count;
        return 0;
    }
    if (int rc = flushOutput()) return rc;
    // A large block goes straight out but for its tail, which stays
    // buffered: a packet's last bytes must leave only at endPacket(), once
    // the requester has listed its record, or a peer that answers at once
    // could find it not yet there.
    size_t tail = count % kBufferSize != 0 ? count % kBufferSize : kBufferSize;
    if (count > tail) {
        if (int rc = sendAll(from, count - tail)) return rc;
    }
    memcpy(output_.bytes, from + count - tail, tail);
    output_.used = tail;
    return 0;
}

int Wire::writeRun(size_t count, size_t width, RunFiller fill) {
    if (int rc = refuseWhenClosed()) return rc;
    size_t done = 0;
    while (done < count) {
        size_t room = output_.used < kRunPiece ? (kRunPiece - output_.used) / width : 0;
        if (room == 0) {
            if (int rc = flushOutput()) return rc;
            continue;
        }
        size_t n = room < count - done ? room : count - done;
        fill(output_.bytes + output_.used, done, n);
        output_.used += n * width;
        done += n;
    }
    return 0;
}

int Wire::readFully(void* bytes, size_t count) {
    auto* to = static_cast<unsigned char*>(bytes);
    size_t buffered = input_.end - input_.start;
    if (buffered >= count) {
        memcpy(to, input_.bytes + input_.start, count);
        input_.start += count;
        return 0;
    }
    memcpy(to, input_.bytes + input_.start, buffered);
    input_.start = input_.end = 0;
    to += buffered;
    count -= buffered;
    while (count > 0) {
        size_t got = 0;
        if (count >= kBufferSize) {
            // Large blocks go straight into the caller's memory.
            if (int rc = readSome(to, count, &got)) return rc;
            to += got;
            count -= got;
            continue;
        }
        if (int rc = readSome(input_.bytes, kBufferSize, &got)) return rc;
        size_t take = got < count ? got : count;
        memcpy(to, input_.bytes, take);
        to += take;
        count -= take;
        input_.start = take;
        input_.end = got;
    }
    return 0;
}

int Wire::skipBytes(uint64_t count) {
    unsigned char scratch[8 * 1024];
    while (count > 0) {
        size_t n = count < sizeof scratch ? static_cast<size_t>(count) : sizeof scratch;
        if (int rc = readFully(scratch, n)) return rc;
        count -= n;
    }
    return 0;
}

}  // namespace pnb
