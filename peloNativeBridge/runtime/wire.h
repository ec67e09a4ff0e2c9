// wire.h: the wire primitives over bridgeFd, packet framing and request codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/bridge_codes.h"
#include "runtime/function_ref.h"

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

// Every primitive returns 0 or a status, with the last error text set.
// Writes go to the connection's output buffer (under nativeBridgeLock);
// reads come from its input buffer (one reader at a time).
int writeFully(const void* bytes, size_t count);
int readFully(void* bytes, size_t count);

// Puts n elements, starting with element first of a run, in wire form at to.
using RunFiller = FunctionRef<void(unsigned char* to, size_t first, size_t n)>;
// Writes a run of count elements of width bytes each, which fill puts in
// wire form straight into the output buffer, sending it piece by piece.
int writeRun(size_t count, size_t width, RunFiller fill);

int writeByte(int value);
int readByte(int32_t* out);
int readByte(signed char* out);  // exactly one byte of the caller's storage is written
int writeBoolean(int value);  // 1 only when the low 8 bits are 1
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
// Reads count bytes and drops them.
int skipBytes(uint64_t count);
// A null name goes as "null".
int writeObjectName(const char* name);

// Packet framing over the output buffer.  beginPacket() marks where a
// packet starts; endPacket() sends everything buffered; abandonPacket()
// drops a failed packet's unsent bytes and, when some of it already left,
// shuts the socket down, since the peer can no longer find the next
// packet: then it returns true.
// A packet begun with a deadline (monotonicNanoseconds(); 0: none) never
// waits for the socket beyond it: a write of the packet that still finds
// no room for its bytes then returns 29 with no text set, for the caller
// to name the packet.  A descriptor that is not a socket is written as
// without a deadline.
void beginPacket(int64_t deadline = 0);
int endPacket();
bool abandonPacket();
// Ends a whole packet without sending it: it leaves with the next packet
// sent, or with sendUnsentPackets(), so that requests made one after the
// other go out together.  Always 0.
int endPacketUnsent();
// Sends the packets left unsent, waiting for the socket until deadline at
// most (0: no limit).  A failure, 29 at the deadline included, ends the
// connection: requests listed for those packets would otherwise wait for
// answers that never come.
int sendUnsentPackets(int64_t deadline);

// Reader side: a response was just handed over.  The reader then polls the
// socket once for a bounded time before it blocks, since a requester that
// got its answer usually sends its next request at once.
void responseHandled();

// For tests: how often the socket-reading thread has parked to wait for
// the socket (each wake-up that brings it back counts again).
uint64_t readerParkingsForTest();

// A new connection starts with empty buffers.
void resetWireBuffers();

}  // namespace pnb
