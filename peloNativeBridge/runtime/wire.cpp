// wire.cpp: big-endian primitives over the connection's bounded buffers.
#include "runtime/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <type_traits>
#include <utility>

#include "runtime/connection.h"
#include "runtime/exchange.h"
#include "runtime/memory.h"
#include "runtime/status.h"
#include "runtime/waiting.h"

namespace pnb {
namespace {

// Big enough that a request leaves in one write and an array streams in
// large pieces; bounded, so no array is ever copied whole.
constexpr size_t kBufferSize = 64 * 1024;

// A run that is put in wire form leaves in pieces of this many bytes: small
// against what the socket holds, so that the peer takes in one piece while
// the next is made.  Larger pieces make the two ends wait for each other.
constexpr size_t kRunPiece = 32 * 1024;

// Written only under packetWriteLock.
struct OutputBuffer {
    unsigned char bytes[kBufferSize];
    size_t used;
    // Where the open packet's bytes begin: what lies before it are whole
    // packets left for a later flush, which a failed packet must not take
    // with it.
    size_t packetStart;
    bool packetOpen;
    bool packetPartlySent;
    int64_t deadline;  // of the open packet; 0: none
};
OutputBuffer output;

// Read only by the socket-reading thread (or a test in its place).
struct InputBuffer {
    unsigned char bytes[kBufferSize];
    size_t start;
    size_t end;
    bool responseJustRead;
};
InputBuffer input;

// The connection is beyond repair once a write failed or a packet went out
// in part: shutting it down makes the socket-reading thread end it.
void breakConnection() {
    int fd = bridgeFd.load(std::memory_order_relaxed);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Waits until the socket takes bytes again: 0, or 29 at the deadline.
int awaitRoom(int fd, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - monotonicNanoseconds();
        if (left <= 0) return XNB_STATUS_TIMED_OUT;
        // Rounded up: waking just before the deadline would only poll again.
        int64_t milliseconds = (left + 999'999) / 1'000'000;
        pollfd watch = {fd, POLLOUT, 0};
        int ready = poll(&watch, 1, milliseconds < INT_MAX ? static_cast<int>(milliseconds) : INT_MAX);
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) {
            int err = errno;
            breakConnection();
            return errorInSystemCall("poll", err);
        }
    }
}

int sendAll(const unsigned char* bytes, size_t count) {
    int fd = bridgeFd.load(std::memory_order_relaxed);
    // A packet with a deadline never blocks inside send(), where nothing
    // would end the wait: it waits for room in awaitRoom() instead.  Only
    // a full socket costs the extra call.
    const int64_t deadline = output.deadline;
    const int flags = deadline != 0 ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
    while (count > 0) {
        // MSG_NOSIGNAL: a peer that went away must give a status, not SIGPIPE.
        ssize_t sent = send(fd, bytes, count, flags);
        if (sent < 0 && errno == ENOTSOCK) sent = write(fd, bytes, count);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && deadline != 0 && wouldBlock(errno)) {
            if (int rc = awaitRoom(fd, deadline)) return rc;
            continue;
        }
        if (sent < 1) {
            int err = sent < 0 ? errno : EIO;
            breakConnection();
            // Named by what the stream does, whichever of send() and write() did it.
            return errorInSystemCall("write", err);
        }
        if (output.packetOpen) output.packetPartlySent = true;
        bytes += sent;
        count -= static_cast<size_t>(sent);
    }
    return 0;
}

// 28 once the connection is closed, before anything is buffered.
int refuseWhenClosed() {
    if (bridgeFd.load(std::memory_order_relaxed) != -1) return 0;
    return failWith(XNB_STATUS_CONNECTION_CLOSED, "The Native Bridge was closed");
}

int flushOutput() {
    size_t count = output.used;
    output.used = 0;
    output.packetStart = 0;
    return sendAll(output.bytes, count);
}

int endOfFile() { return failWith(XNB_STATUS_SYSTEM_CALL_FAILED, "Error calling read(): Unexpected end-of-file"); }

std::atomic<uint64_t> readerParkings{0};

// Waits for the socket's bytes in poll() for input rather than in a
// blocking recv(): a thread blocked in recv() is also woken each time the
// peer takes bytes off the socket and write space comes free (each request
// the peer reads), only to find nothing and sleep again, while poll()
// // sleeps through those.  A stop's shutdown() ends the poll at once, with
// the end of the stream to read.  Polling first costs a call where bytes
// wait already, but the reader mostly comes here having just read all that
// the socket had.
ssize_t receiveWhenReady(int fd, unsigned char* bytes, size_t count) {
    for (;;) {
        readerParkings.fetch_add(1, std::memory_order_relaxed);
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
int readSome(unsigned char* bytes, size_t count, size_t* got) {
    int fd = bridgeFd.load(std::memory_order_relaxed);
    Connection& c = connection();
    for (;;) {
        ssize_t r = -1;
        if (c.hasWakeDescriptor()) {
            if (int rc = c.waitForInput()) return rc;
            r = read(fd, bytes, count);
        } else {
            bool due = responsesAwaited() || std::exchange(input.responseJustRead, false);
            bool polled = due && spinUntil(Spinner::reader, [&] {
                r = recv(fd, bytes, count, MSG_DONTWAIT);
                return !(r < 0 && wouldBlock(errno));
            });
            if (!polled) r = receiveWhenReady(fd, bytes, count);
            // Not a socket (the primitives may be tested over any descriptor).
            if (r < 0 && errno == ENOTSOCK) r = read(fd, bytes, count);
        }
        if (r > 0) {
            *got = static_cast<size_t>(r);
            return 0;
        }
        if (r < 0 && errno == EINTR) continue;
        // The end of the stream after a stop is the stop, not the peer's doing.
        if (c.stopRequested()) return XNB_STATUS_CONNECTION_CLOSED;
        if (r == 0) return endOfFile();
        // Named by what the stream does, whichever of recv() and read() did it.
        return errorInSystemCall("read", errno);
    }
}

template <class T>
int putBE(T value) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    unsigned char bytes[sizeof(T)];
    U bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[sizeof(T) - 1 - i] = static_cast<unsigned char>(bits & 0xFF);
        bits = static_cast<U>(bits >> 8);
    }
    return writeFully(bytes, sizeof bytes);
}

template <class T>
int getBE(T* out) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    unsigned char bytes[sizeof(T)];
    if (int rc = readFully(bytes, sizeof bytes)) return rc;
    U bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) bits = static_cast<U>((bits << 8) | bytes[i]);
    *out = static_cast<T>(bits);
    return 0;
}

// A text read into a new block of count + 1 bytes; nothing handed over on failure.
int readCounted(size_t count, char** out) {
    *out = nullptr;
    char* text = nullptr;
    if (int rc = PNB_ALLOCATE(text, malloc, count + 1)) return rc;
    Owned<char> owned(text);
    if (int rc = readFully(text, count)) return rc;
    text[count] = '\0';
    *out = owned.release();
    return 0;
}

}  // namespace

void resetWireBuffers() {
    output.used = 0;
    output.packetStart = 0;
    output.packetOpen = false;
    output.packetPartlySent = false;
    output.deadline = 0;
    input.start = input.end = 0;
    input.responseJustRead = false;
}

void responseHandled() { input.responseJustRead = true; }

uint64_t readerParkingsForTest() { return readerParkings.load(std::memory_order_relaxed); }

void beginPacket(int64_t deadline) {
    output.packetStart = output.used;
    output.packetOpen = true;
    output.packetPartlySent = false;
    output.deadline = deadline;
}

int endPacket() {
    int rc = flushOutput();
    output.packetOpen = false;
    output.deadline = 0;
    return rc;
}

int endPacketUnsent() {
    output.packetOpen = false;
    output.deadline = 0;
    return 0;
}

int sendUnsentPackets(int64_t deadline) {
    if (output.used == 0) return 0;
    output.packetStart = 0;
    output.packetOpen = true;
    output.packetPartlySent = false;
    output.deadline = deadline;
    int rc = flushOutput();
    // Unsent, the packets' requests would wait for answers that never come.
    if (rc != 0) breakConnection();
    output.packetOpen = false;
    output.packetPartlySent = false;
    output.deadline = 0;
    return rc;
}

bool abandonPacket() {
    bool cut = output.packetPartlySent;
    output.used = cut ? 0 : output.packetStart;
    output.packetStart = 0;
    if (cut) breakConnection();
    output.packetOpen = false;
    output.packetPartlySent = false;
    output.deadline = 0;
    return cut;
}

int writeFully(const void* bytes, size_t count) {
    if (int rc = refuseWhenClosed()) return rc;
    if (count == 0) return 0;
    auto* from = static_cast<const unsigned char*>(bytes);
    if (count <= kBufferSize - output.used) {
        memcpy(output.bytes + output.used, from, count);
        output.used += count;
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
    memcpy(output.bytes, from + count - tail, tail);
    output.used = tail;
    return 0;
}

int writeRun(size_t count, size_t width, RunFiller fill) {
    if (int rc = refuseWhenClosed()) return rc;
    size_t done = 0;
    while (done < count) {
        size_t room = output.used < kRunPiece ? (kRunPiece - output.used) / width : 0;
        if (room == 0) {
            if (int rc = flushOutput()) return rc;
            continue;
        }
        size_t n = room < count - done ? room : count - done;
        fill(output.bytes + output.used, done, n);
        output.used += n * width;
        done += n;
    }
    return 0;
}

int readFully(void* bytes, size_t count) {
    auto* to = static_cast<unsigned char*>(bytes);
    size_t buffered = input.end - input.start;
    if (buffered >= count) {
        memcpy(to, input.bytes + input.start, count);
        input.start += count;
        return 0;
    }
    memcpy(to, input.bytes + input.start, buffered);
    input.start = input.end = 0;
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
        if (int rc = readSome(input.bytes, kBufferSize, &got)) return rc;
        size_t take = got < count ? got : count;
        memcpy(to, input.bytes, take);
        to += take;
        count -= take;
        input.start = take;
        input.end = got;
    }
    return 0;
}

int writeByte(int value) { return putBE(static_cast<uint8_t>(value)); }

int readByte(int32_t* out) {
    uint8_t byte;
    if (int rc = getBE(&byte)) return rc;
    *out = byte;
    return 0;
}

int readByte(signed char* out) {
    uint8_t byte;
    if (int rc = getBE(&byte)) return rc;
    *out = static_cast<signed char>(byte);
    return 0;
}

int writeBoolean(int value) { return putBE(static_cast<uint8_t>((value & 0xFF) == 1 ? 1 : 0)); }

int readBoolean(unsigned char* out) {
    uint8_t byte;
    if (int rc = getBE(&byte)) return rc;
    *out = byte != 0 ? 1 : 0;
    return 0;
}

int writeShort(int value) { return putBE(static_cast<uint16_t>(value)); }
int readShort(int16_t* out) { return getBE(out); }

int readUnsignedShort(int32_t* out) {
    uint16_t value;
    if (int rc = getBE(&value)) return rc;
    *out = value;
    return 0;
}

int writeChar(int value) { return putBE(static_cast<uint16_t>(value)); }
int readChar(uint16_t* out) { return getBE(out); }
int writeInt(int32_t value) { return putBE(value); }
int readInt(int32_t* out) { return getBE(out); }
int writeLong(int64_t value) { return putBE(value); }
int readLong(int64_t* out) { return getBE(out); }
int writeFloat(float value) { return putBE(std::bit_cast<uint32_t>(value)); }

int readFloat(float* out) {
    uint32_t bits;
    if (int rc = getBE(&bits)) return rc;
    *out = std::bit_cast<float>(bits);
    return 0;
}

int writeDouble(double value) { return putBE(std::bit_cast<uint64_t>(value)); }

int readDouble(double* out) {
    uint64_t bits;
    if (int rc = getBE(&bits)) return rc;
    *out = std::bit_cast<double>(bits);
    return 0;
}

int writeUTF(const char* text) {
    size_t length = strlen(text);
    if (length > kMaxUTFLength) {
        return failWith(XNB_STATUS_BAD_ARGUMENT,
                        "A text of %zu bytes is longer than the %zu bytes a UTF text can carry",
                        length, kMaxUTFLength);
    }
    if (int rc = putBE(static_cast<uint16_t>(length))) return rc;
    return writeFully(text, length);
}

int readUTF(char** out) {
    *out = nullptr;
    uint16_t count;
    if (int rc = getBE(&count)) return rc;
    return readCounted(count, out);
}

int writeBinaryData(const void* bytes, int32_t count) {
    if (int rc = putBE(count)) return rc;
    return writeFully(bytes, static_cast<size_t>(count));
}

int readBinaryData(char** out, int64_t* count) {
    *out = nullptr;
    int32_t received;
    if (int rc = getBE(&received)) return rc;
    // A negative count cannot be honoured: nothing after it can be trusted.
    if (received < 0) {
        return failWith(XNB_STATUS_INTERNAL_ERROR, "Received a binary data count of %ld, below 0",
                        static_cast<long>(received));
    }
    if (int rc = readCounted(static_cast<size_t>(received), out)) return rc;
    *count = received;
    return 0;
}

int skipBytes(uint64_t count) {
    unsigned char scratch[8 * 1024];
    while (count > 0) {
        size_t n = count < sizeof scratch ? static_cast<size_t>(count) : sizeof scratch;
        if (int rc = readFully(scratch, n)) return rc;
        count -= n;
    }
    return 0;
}

int writeObjectName(const char* name) { return writeUTF(name ? name : "null"); }

}  // namespace pnb
