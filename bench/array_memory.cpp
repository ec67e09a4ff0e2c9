// array_memory.cpp: peak resident memory of large array round trips against the caller's buffers.
//
// A 64 MiB byte array and a 16 Mi-element int array go to a scripted Java
// side and back.  The peer runs in this process and streams too (it checks
// what it reads and generates what it sends piece by piece), so the peak
// resident set shows what the library itself holds beyond the caller's
// buffers.  Prints the figures; exits 1 when a round trip is wrong.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peloNativeBridge.h"

namespace {

// Both counts fit the int32_t that the library's array calls take: 67,108,864 bytes, and
// 16,777,216 ints of 4 bytes, which is 64 MiB again. The caller's buffers therefore add up to 128
// MiB.
constexpr int32_t kBytes = 64 * 1024 * 1024;
constexpr int32_t kInts = 16 * 1024 * 1024;

// Looks for the line that starts with key. strtol skips the blanks after the key and stops at the
// unit, so "VmRSS:   1234 kB" gives 1234. The result is -1 when the file cannot be read or has no
// such line.
long residentKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return -1;
}

// Both sides compute an element from its index alone, so neither needs a second copy of the array,
// which would spoil the measurement. Index 0 gives 3, index 1 gives 10, and the values repeat
// after 256 bytes.
unsigned char bytePattern(size_t i) { return static_cast<unsigned char>(i * 7 + 3); }
uint32_t intPattern(size_t i) { return static_cast<uint32_t>(i * 2654435761u); }

// The Java side, reading and writing in pieces of a fixed size.
struct Peer {
    int fd;
    // Cleared on the first failed transfer or mismatch and never set again. The peer's thread
    // writes it and main reads it only after join, so it needs no lock.
    bool ok = true;

    // A stream socket may hand over fewer bytes than asked for, so this loops until n is used up.
    // End of stream counts as a failure too, and then the rest of the buffer keeps its old
    // content.
    void readExactly(void* to, size_t n) {
        auto* p = static_cast<unsigned char*>(to);
        while (n > 0) {
            ssize_t r = read(fd, p, n);
            if (r <= 0) {
                ok = false;
                return;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
    }
    void writeExactly(const void* from, size_t n) {
        auto* p = static_cast<const unsigned char*>(from);
        while (n > 0) {
            ssize_t w = write(fd, p, n);
            if (w <= 0) {
                ok = false;
                return;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    uint32_t readU32() {
        unsigned char b[4] = {};
        readExactly(b, 4);
        // The most significant byte comes first: 0, 0, 1, 0 gives 256.
        return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    }
    static void putU32(unsigned char* at, uint32_t v) {
        at[0] = static_cast<unsigned char>(v >> 24);
        at[1] = static_cast<unsigned char>(v >> 16);
        at[2] = static_cast<unsigned char>(v >> 8);
        at[3] = static_cast<unsigned char>(v);
    }
    // Reads a request header and the array payload's name, start and length.
    uint16_t readArrayRequest(uint32_t* id, uint32_t* length) {
        // Byte 0 is not looked at; bytes 1 to 4 hold the id and bytes 5 and 6 the request code.
        unsigned char header[7] = {};
        readExactly(header, 7);
        *id = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 8) | header[4];
        unsigned char count[2] = {};
        readExactly(count, 2);
        // The name is read only to move the stream past it; its text is not compared.
        std::vector<unsigned char> name((count[0] << 8) | count[1]);
        readExactly(name.data(), name.size());
        readU32();  // start
        *length = readU32();
        return static_cast<uint16_t>((header[5] << 8) | header[6]);
    }
    void respondHeader(uint32_t id) {
        // Nine bytes: a 2, the id copied from the request, and four zero bytes. For a set this is
        // the whole answer, while serveGet sends the count and the elements after it.
        unsigned char head[9] = {2};
        putU32(head + 1, id);
        putU32(head + 5, 0);
        writeExactly(head, sizeof head);
    }

    // Set request: check each element as it streams past.
    void serveSet(size_t width) {
        uint32_t id, length;
        uint16_t code = readArrayRequest(&id, &length);
        unsigned char piece[65536];
        // left counts bytes and at counts elements. The piece size is a multiple of both widths,
        // so an int never straddles two pieces.
        size_t left = length * width, at = 0;
        while (ok && left > 0) {
            size_t n = left < sizeof piece ? left : sizeof piece;
            readExactly(piece, n);
            for (size_t i = 0; i < n; i += width, at++) {
                if (width == 1 ? piece[i] != bytePattern(at)
                               : ((uint32_t{piece[i]} << 24) | (uint32_t{piece[i + 1]} << 16) |
                                  (uint32_t{piece[i + 2]} << 8) | piece[i + 3]) != intPattern(at)) {
                    ok = false;
                }
            }
            left -= n;
        }
        if (code != (width == 1 ? 42 : 40)) ok = false;
        respondHeader(id);
    }

    // Get request: generate the elements piece by piece.
    void serveGet(size_t width) {
        uint32_t id, length;
        uint16_t code = readArrayRequest(&id, &length);
        if (code != (width == 1 ? 32 : 30)) ok = false;
        respondHeader(id);
        unsigned char count[4];
        putU32(count, length);
        writeExactly(count, 4);
        unsigned char piece[65536];
        size_t at = 0;
        while (ok && at < length) {
            size_t n = 0;
            // Packs whole elements only: up to 65536 bytes or 16384 ints a piece, and fewer in the
            // last one if the length does not divide evenly.
            for (; n + width <= sizeof piece && at < length; n += width, ++at) {
                if (width == 1) {
                    piece[n] = bytePattern(at);
                } else {
                    putU32(piece + n, intPattern(at));
                }
            }
            writeExactly(piece, n);
        }
    }
};

}  // namespace

int main() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
    if (xnbInitializeNativeBridge(fds[0], 0) != 0) return 1;
    Peer peer{fds[1]};
    // Each call serves exactly one request, so this order must match the order of the library
    // calls below.
    std::thread java([&] {
        peer.serveSet(1);
        peer.serveGet(1);
        peer.serveSet(4);
        peer.serveGet(4);
    });

    // Taken once the connection and the peer's thread exist, so their memory is not charged to the
    // transfers.
    long baseline = residentKiB("VmRSS:");
    auto* bytes = static_cast<signed char*>(std::malloc(kBytes));
    auto* ints = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * kInts));
    if (!bytes || !ints) return 1;
    // Writing every element also makes the buffers' pages resident; malloc alone would leave most
    // of them out of the next figure.
    for (size_t i = 0; i < static_cast<size_t>(kBytes); ++i) bytes[i] = static_cast<signed char>(bytePattern(i));
    for (size_t i = 0; i < static_cast<size_t>(kInts); ++i) ints[i] = static_cast<int32_t>(intPattern(i));
    long withBuffers = residentKiB("VmRSS:");

    bool right = true;
    // The &= evaluates the call even when right is already false, so the peer still receives each
    // request it waits for.
    right &= xnbSetByteArrayElements("bytes", 0, kBytes, bytes) == 0;
    // Wiped so that a get that fills in nothing cannot pass on the values left from the set.
    std::memset(bytes, 0, kBytes);
    right &= xnbGetByteArrayElements("bytes", 0, kBytes, bytes) == 0;
    for (size_t i = 0; right && i < static_cast<size_t>(kBytes); ++i) {
        right = bytes[i] == static_cast<signed char>(bytePattern(i));
    }
    right &= xnbSetIntArrayElements("ints", 0, kInts, ints) == 0;
    std::memset(ints, 0, sizeof(int32_t) * kInts);
    right &= xnbGetIntArrayElements("ints", 0, kInts, ints) == 0;
    for (size_t i = 0; right && i < static_cast<size_t>(kInts); ++i) {
        right = ints[i] == static_cast<int32_t>(intPattern(i));
    }
    // The join must come before peer.ok is read.
    java.join();
    right &= peer.ok;

    // VmHWM is the high-water mark of the whole process, so one reading at the end covers all four
    // transfers.
    long peak = residentKiB("VmHWM:");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    long buffersKiB = (kBytes + static_cast<long>(sizeof(int32_t)) * kInts) / 1024;
    std::printf("caller's buffers:        %8ld KiB (64 MiB bytes + 16 Mi ints)\n", buffersKiB);
    std::printf("resident before buffers: %8ld KiB\n", baseline);
    std::printf("resident with buffers:   %8ld KiB\n", withBuffers);
    std::printf("peak resident (VmHWM):   %8ld KiB (ru_maxrss %ld KiB)\n", peak, usage.ru_maxrss);
    // With a baseline of 4000 KiB, a peak of 136000 KiB and 131072 KiB of buffers, this prints
    // 928.
    std::printf("peak beyond buffers:     %8ld KiB\n", peak - baseline - buffersKiB);
    std::printf("round trips:             %s\n", right ? "correct" : "WRONG");
    xnbCloseNativeBridgeConnection();
    std::free(bytes);
    std::free(ints);
    return right ? 0 : 1;
}
