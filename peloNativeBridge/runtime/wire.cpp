// wire.cpp: the big-endian primitives over the active wire, and the packet headers.
#include "runtime/wire.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <type_traits>

#include "runtime/memory.h"
#include "runtime/status.h"

namespace pnb {
namespace {

// Each thread has its own slot, so threads working on different wires at once don't disturb each
// other. It is null outside the scope of a UsingWire.
thread_local Wire* activeWireOfThread = nullptr;

}  // namespace

// Remembers the wire that was active before, so scopes can nest: the inner scope's end brings the
// outer wire back. Scopes must therefore end in reverse order, on the thread that opened them.
UsingWire::UsingWire(Wire& wire) : previous_(activeWireOfThread) { activeWireOfThread = &wire; }

UsingWire::~UsingWire() { activeWireOfThread = previous_; }

Wire& activeWire() {
    // Every primitive runs in the scope of a UsingWire: a packet being
    // written, the reader, or an answer being sent.
    assert(activeWireOfThread);
    return *activeWireOfThread;
}

namespace {

// Fills the array from its last byte backwards, taking the low byte each time, so the result
// doesn't depend on the host's byte order: 0x1234 as 16 bits leaves as 12 34.
template <class T>
int putBE(T value) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    unsigned char bytes[sizeof(T)];
    // Unsigned, so that shifting a negative value brings in zeros rather than copies of its sign.
    U bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[sizeof(T) - 1 - i] = static_cast<unsigned char>(bits & 0xFF);
        bits = static_cast<U>(bits >> 8);
    }
    return writeFully(bytes, sizeof bytes);
}

// The counterpart of putBE(). When the read fails, *out keeps its old value.
template <class T>
int getBE(T* out) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    unsigned char bytes[sizeof(T)];
    if (int rc = readFully(bytes, sizeof bytes)) return rc;
    U bits = 0;
    // The first byte ends up highest: 12 then 34 gives 0x12, then 0x1234.
    for (size_t i = 0; i < sizeof(T); ++i) bits = static_cast<U>((bits << 8) | bytes[i]);
    *out = static_cast<T>(bits);
    return 0;
}

// A text read into a new block of count + 1 bytes; nothing handed over on failure.
int readCounted(size_t count, char** out) {
    *out = nullptr;
    char* text = nullptr;
    // The extra byte holds the NUL, so a count of 0 still yields a valid empty text.
    if (int rc = PNB_ALLOCATE(text, malloc, count + 1)) return rc;
    // Frees the block if the read below fails; release() hands it to the caller on success.
    Owned<char> owned(text);
    if (int rc = readFully(text, count)) return rc;
    text[count] = '\0';
    *out = owned.release();
    return 0;
}

}  // namespace

// Only the low 8 bits travel: -1 goes as 0xFF, 300 as 44.
int writeByte(int value) { return putBE(static_cast<uint8_t>(value)); }

// Widens without a sign: 0xFF reads as 255 here, but as -1 through the signed char overload.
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

// 257 goes as 1 because its low byte is 1, while 2 goes as 0.
int writeBoolean(int value) { return putBE(static_cast<uint8_t>((value & 0xFF) == 1 ? 1 : 0)); }

// Looser than writeBoolean(): a byte of 2 reads as 1.
int readBoolean(unsigned char* out) {
    uint8_t byte;
    if (int rc = getBE(&byte)) return rc;
    *out = byte != 0 ? 1 : 0;
    return 0;
}

int writeShort(int value) { return putBE(static_cast<uint16_t>(value)); }
int readShort(int16_t* out) { return getBE(out); }

// FF FF reads as 65535 here, as -1 through readShort().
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
// The bit pattern travels, not a converted number, so -0.0 keeps its sign.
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

// The length counts bytes, not characters, and text must not be null.
int writeUTF(const char* text) {
    size_t length = strlen(text);
    if (length > kMaxUTFLength) {
        return failWith(XNB_STATUS_BAD_ARGUMENT,
                        "A text of %zu bytes is longer than the %zu bytes a UTF text can carry", length, kMaxUTFLength);
    }
    // Lossless only after the check above: 65536 would be cut to 0, and the peer would take the
    // text for the next field.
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

// The count leaves out the closing NUL, and *count is set only on success.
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

int writeObjectName(const char* name) { return writeUTF(name ? name : "null"); }

// Seven bytes in all: one for the type, four for the id, two for the code. The first failure skips
// the remaining fields and is returned.
int writeRequestHeader(int32_t requestId, uint16_t code) {
    int rc = writeByte(kPacketRequest);
    if (rc == 0) rc = writeInt(requestId);
    if (rc == 0) rc = writeShort(code);
    return rc;
}

// Nine bytes, since the status takes four where a request's code takes two.
int writeResponseHeader(int32_t requestId, int32_t status) {
    int rc = writeByte(kPacketResponse);
    if (rc == 0) rc = writeInt(requestId);
    if (rc == 0) rc = writeInt(status);
    return rc;
}

}  // namespace pnb
