// wire.h: a connection's descriptor and bounded buffers, the primitives over them, packet framing and request codes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/bridge_codes.h"
#include "runtime/descriptor.h"
#include "runtime/function_ref.h"
#include "runtime/locks.h"

namespace pnb {

// Packet types.
inline constexpr int kPacketRequest = 1;
inline constexpr int kPacketResponse = 2;

// Request codes, both ways.  A family's first code is its base: the code
// of a type is the base plus the type's index in the table of Java types
// (java_types.h).
#define PNB_REQUEST_CODE(name, code, family, text) inline constexpr uint16_t name = code;
PNB_REQUESTS_TO_JAVA(PNB_REQUEST_CODE)
PNB_REQUESTS_TO_NATIVE(PNB_REQUEST_CODE)
#undef PNB_REQUEST_CODE

// Longest text the UTF form can carry.
inline constexpr size_t kMaxUTFLength = 65535;

// Big enough that a request leaves in one write and an array streams in
// large pieces; bounded, so no array is ever copied whole.
inline constexpr size_t kWireBufferSize = 64 * 1024;

// Puts n elements, starting with element first of a run, in wire form at to.
using RunFiller = FunctionRef<void(unsigned char* to, size_t first, size_t n)>;

// One connection's stream: its descriptor (and, for a descriptor that is
// not a socket, the wake-up descriptor a stop writes to), its output
// buffer, written only under packetLock(), and its input buffer, read only
// by the connection's socket-reading thread (or a test in its place).
// Every I/O call returns 0 or a status, with the last error text set.
class Wire {
public:
    // awaited counts the requests waiting for responses: while some do, a
    // response is due and the reader polls before it blocks.
    explicit constexpr Wire(const std::atomic<int>* awaited) : awaited_(awaited) {}
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Takes fd, and the wake-up descriptor wake (none for a socket), for a
    // new stream with empty buffers; packetLock() held.
    void attach(int fd, Descriptor wake);
    // Gives fd back to its owner without closing it; packetLock() held.
    void release();
    // Closes the descriptors; packetLock() held.
    void close();
    // -1 while there is no stream.  Changed only under packetLock(), so a
    // writer holding it sees it steady; read without a lock elsewhere.
    int fd() const { return fd_.load(); }
    Lock& packetLock() { return packetLock_; }

    // Makes a read stop wherever it is blocked; the peer sees the end of
    // the stream.  Needs no lock, but the descriptor must stay open
    // meanwhile.
    void requestStop();
    bool stopRequested() const { return stopping_.load(std::memory_order_acquire); }
    bool hasWakeDescriptor() const { return static_cast<bool>(wake_); }
    // For a descriptor with a wake-up descriptor: blocks until it has
    // input (0) or the stream is stopping (28, no text).
    int waitForInput();

    int writeFully(const void* bytes, size_t count);
    int readFully(void* bytes, size_t count);
    // Writes a run of count elements of width bytes each, which fill puts
    // in wire form straight into the output buffer, sending it piece by
    // piece.
    int writeRun(size_t count, size_t width, RunFiller fill);
    // Reads count bytes and drops them.
    int skipBytes(uint64_t count);

    // Packet framing over the output buffer.  beginPacket() marks where a
    // packet starts; endPacket() sends everything buffered; abandonPacket()
    // drops a failed packet's unsent bytes and, when some of it already
    // left, shuts the socket down, since the peer can no longer find the
    // next packet: then it returns true.
    // A packet begun with a deadline (monotonicNanoseconds(); 0: none)
    // never waits for the socket beyond it: a write of the packet that
    // still finds no room for its bytes then returns 29 with no text set,
    // for the caller to name the packet.  A descriptor that is not a
    // socket is written as without a deadline.
    void beginPacket(int64_t deadline = 0);
    int endPacket();
    bool abandonPacket();
    // Ends a whole packet without sending it: it leaves with the next
    // packet sent, or with sendUnsentPackets(), so that requests made one
    // after the other go out together.  Always 0.
    int endPacketUnsent();
    // Sends the packets left unsent, waiting for the socket until deadline
    // at most (0: no limit); packetLock() held.  A failure, 29 at the
    // deadline included, ends the stream: requests listed for those
    // packets would otherwise wait for answers that never come.
    int sendUnsentPackets(int64_t deadline);

    // Reader side: a response was just handed over.  The reader then polls
    // the socket once for a bounded time before it blocks, since a
    // requester that got its answer usually sends its next request at once.
    void responseHandled() { input_.responseJustRead = true; }
    // For tests: how often the reader has parked to wait for the socket
    // (each wake-up that brings it back counts again).
    uint64_t readerParkingsForTest() const { return readerParkings_.load(std::memory_order_relaxed); }

private:
    struct OutputBuffer {
        unsigned char bytes[kWireBufferSize];
        size_t used;
        // Where the open packet's bytes begin: what lies before it are
        // whole packets left for a later flush, which a failed packet must
        // not take with it.
        size_t packetStart;
        bool packetOpen;
        bool packetPartlySent;
        int64_t deadline;  // of the open packet; 0: none
    };
    struct InputBuffer {
        unsigned char bytes[kWireBufferSize];
        size_t start;
        size_t end;
        bool responseJustRead;
    };

    void breakStream();
    int awaitRoom(int64_t deadline);
    int sendAll(const unsigned char* bytes, size_t count);
    int refuseWhenClosed();
    int flushOutput();
    ssize_t receiveWhenReady(unsigned char* bytes, size_t count);
    int readSome(unsigned char* bytes, size_t count, size_t* got);

    Lock packetLock_{LockRank::packet};
    std::atomic<int> fd_{-1};
    Descriptor socket_;
    Descriptor wake_;  // eventfd, for descriptors that are not sockets
    std::atomic<bool> stopping_{false};
    const std::atomic<int>* awaited_;
    std::atomic<uint64_t> readerParkings_{0};
    OutputBuffer output_{};
    InputBuffer input_{};
};

// The primitives below act on the wire of the calling thread's scope of
// UsingWire: a requester's while it writes its packet, the reader's for as
// long as it reads, an invocation thread's while it answers.
class UsingWire {
public:
    explicit UsingWire(Wire& wire);
    ~UsingWire();
    UsingWire(const UsingWire&) = delete;
    UsingWire& operator=(const UsingWire&) = delete;

private:
    Wire* previous_;
};
Wire& activeWire();

inline int writeFully(const void* bytes, size_t count) { return activeWire().writeFully(bytes, count); }
inline int readFully(void* bytes, size_t count) { return activeWire().readFully(bytes, count); }
inline int writeRun(size_t count, size_t width, RunFiller fill) { return activeWire().writeRun(count, width, fill); }
inline int skipBytes(uint64_t count) { return activeWire().skipBytes(count); }
inline void beginPacket(int64_t deadline = 0) { activeWire().beginPacket(deadline); }
inline int endPacket() { return activeWire().endPacket(); }
inline bool abandonPacket() { return activeWire().abandonPacket(); }
inline int endPacketUnsent() { return activeWire().endPacketUnsent(); }

int writeByte(int value);
int readByte(int32_t* out);
int readByte(signed char* out);  // exactly one byte of the caller's storage is written
int writeBoolean(int value);     // 1 only when the low 8 bits are 1
int readBoolean(unsigned char* out);
int writeShort(int value);
int readShort(int16_t* out);
int readUnsignedShort(int32_t* out);
int writeChar(int value);
int readChar(uint16_t* out);
int writeInt(int32_t value);
int readInt(int32_t* out);
int writeLong(int64_t value);
int readLong(int64_t* out);
int writeFloat(float value);
int readFloat(float* out);
int writeDouble(double value);
int readDouble(double* out);
// A text of more than 65535 bytes is refused with 24, nothing written.
int writeUTF(const char* text);
// *out receives a new allocator buffer of n + 1 bytes ending in NUL
// (null on failure); the caller owns it.
int readUTF(char** out);
int writeBinaryData(const void* bytes, int32_t count);
int readBinaryData(char** out, int64_t* count);
// A null name goes as "null".
int writeObjectName(const char* name);

// A packet's header: its type, its id, then a request's code or a
// response's status.  Every packet starts here, after beginPacket().
int writeRequestHeader(int32_t requestId, uint16_t code);
int writeResponseHeader(int32_t requestId, int32_t status);

}  // namespace pnb
