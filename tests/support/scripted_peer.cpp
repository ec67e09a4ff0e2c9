// scripted_peer.cpp: the Java side of a socketpair, played by the test.
#include "scripted_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "peloNativeBridge.h"
#include "peloPlatform.h"

namespace pnbtest {

namespace {

template <class U>
U getBE(const std::vector<uint8_t>& bytes) {
    U bits = 0;
    // Each byte moves the earlier ones up by eight bits: 00 00 01 02 becomes 258. The caller must
    // pass exactly as many bytes as U holds, or the leading ones are shifted out.
    for (uint8_t b : bytes) bits = static_cast<U>((bits << 8) | b);
    return bits;
}

}  // namespace

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Room for a space, two digits and the final NUL.
    char cell[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(cell, sizeof cell, i ? " %02X" : "%02X", bytes[i]);
        out += cell;
    }
    return out;
}

// If no socket pair can be made, both descriptors stay -1 and the test is marked as failed.
// Without attach the native end stays with the caller, who must close it.
ScriptedPeer::ScriptedPeer(bool attach, int exitOnError) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        return;
    }
    nativeFd_ = fds[0];
    peerFd_ = fds[1];
    if (attach) {
        int rc = xnbInitializeNativeBridge(nativeFd_, exitOnError);
        EXPECT_EQ(rc, 0) << lastError();
    }
}

ScriptedPeer::~ScriptedPeer() {
    // The library owns (and closes) its end once attached.
    xnbCloseNativeBridgeConnection();
    close();
}

// Can be called again at no cost, since the descriptor is -1 afterwards; the destructor relies on
// this when a test has closed the peer itself.
void ScriptedPeer::close() {
    if (peerFd_ >= 0) ::close(peerFd_);
    peerFd_ = -1;
}

// Collects pieces until n bytes are there, under one deadline for the whole read rather than one
// for each piece. A timeout or end of file both records a failure and throws, so no caller goes on
// with half a value.
std::vector<uint8_t> ScriptedPeer::read(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watch = {peerFd_, POLLIN, 0};
        // With no time left poll() is skipped, and the 0 is handled as a timeout.
        int ready = left.count() > 0 ? poll(&watch, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            ADD_FAILURE() << "peer: timed out waiting for " << n << " bytes, got " << got;
            out.resize(got);
            throw std::runtime_error("peer read timed out");
        }
        ssize_t r = ::read(peerFd_, out.data() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ADD_FAILURE() << "peer: end of stream after " << got << " of " << n << " bytes";
            throw std::runtime_error("peer read hit end of stream");
        }
        got += static_cast<size_t>(r);
    }
    return out;
}

uint8_t ScriptedPeer::readU8() { return read(1)[0]; }
int16_t ScriptedPeer::readI16() { return static_cast<int16_t>(getBE<uint16_t>(read(2))); }
uint16_t ScriptedPeer::readU16() { return getBE<uint16_t>(read(2)); }
int32_t ScriptedPeer::readI32() { return static_cast<int32_t>(getBE<uint32_t>(read(4))); }
int64_t ScriptedPeer::readI64() { return static_cast<int64_t>(getBE<uint64_t>(read(8))); }
float ScriptedPeer::readF32() { return std::bit_cast<float>(getBE<uint32_t>(read(4))); }
double ScriptedPeer::readF64() { return std::bit_cast<double>(getBE<uint64_t>(read(8))); }

std::string ScriptedPeer::readUTF() {
    uint16_t n = readU16();
    auto bytes = read(n);
    return std::string(bytes.begin(), bytes.end());
}

std::string ScriptedPeer::readBin() {
    int32_t n = readI32();
    auto bytes = read(static_cast<size_t>(n));
    return std::string(bytes.begin(), bytes.end());
}

// Takes the 7 header bytes (type, id, code) and leaves the payload in the stream. A mismatch is
// recorded but the header is still returned, so the test can go on and answer the id.
RequestHeader ScriptedPeer::readRequest(int expectedCode) {
    RequestHeader h;
    h.type = readU8();
    h.id = readI32();
    h.code = readU16();
    EXPECT_EQ(h.type, 1) << "packet type";
    if (expectedCode >= 0) {
        EXPECT_EQ(h.code, expectedCode) << "request code";
    }
    return h;
}

// Reads only as many bytes as expected, so surplus bytes stay in the stream for the next read to
// trip over.
void ScriptedPeer::expect(const Bytes& expected) {
    auto got = read(expected.size());
    EXPECT_EQ(hex(got), hex(expected.data()));
}

bool ScriptedPeer::quiet(std::chrono::milliseconds wait) {
    pollfd watch = {peerFd_, POLLIN, 0};
    int ready = poll(&watch, 1, static_cast<int>(wait.count()));
    if (ready <= 0) return true;
    char byte;
    // MSG_PEEK leaves the byte in place for a later read.
    return recv(peerFd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;  // end of file is quiet too
}

bool ScriptedPeer::closedByLibrary(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watch = {peerFd_, POLLIN, 0};
        if (poll(&watch, 1, 50) > 0) {
            char byte;
            // Takes bytes off the stream, unlike quiet(), because end of file shows only after
            // everything sent before it. ECONNRESET also counts as closed: the other end can go
            // away with bytes still unread.
            ssize_t r = recv(peerFd_, &byte, 1, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
        }
    }
    return false;
}

void ScriptedPeer::send(const Bytes& bytes) {
    const auto& data = bytes.data();
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a closed far end into an error here instead of a SIGPIPE that would
        // end the test program.
        ssize_t w = ::send(peerFd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ADD_FAILURE() << "peer: send failed: " << strerror(errno);
            return;
        }
        sent += static_cast<size_t>(w);
    }
}

void ScriptedPeer::respond(int32_t id, const Bytes& payload) { send(pelowire::answerHead(id).raw(payload)); }

void ScriptedPeer::respondError(int32_t id, int32_t status, std::string_view message) {
    send(pelowire::errorAnswer(id, status, message));
}

uint64_t outstandingBlocks() { return pelomemdebug_outstanding(); }

bool blocksReturnTo(uint64_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for equality, so a count that ends up too low fails as well as one too high.
    while (outstandingBlocks() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void PeerTest::TearDown() {
    // Must come before the count, since the socket-reading thread keeps its record until the
    // connection ends.
    xnbCloseNativeBridgeConnection();
    EXPECT_TRUE(blocksReturnTo(blocksAtStart)) << outstandingBlocks() << " blocks, " << blocksAtStart << " at start";
}

std::string lastError() {
    const char* text = xnbGetLastErrorMessage();
    return text ? text : "";
}

std::string takeFile(const std::string& path) {
    std::string all;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) all.append(chunk, n);
        fclose(f);
    }
    unlink(path.c_str());
    return all;
}

// Drops each line's prefix up to its first "] " and keeps the newline: "t [7] Call" leaves "Call".
// Later brackets in the record stay.
std::string traceRecords(const std::string& lines) {
    std::string records;
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        end = end == std::string::npos ? lines.size() : end + 1;
        // "...Z [tid] " ends the prefix.
        size_t start = lines.find("] ", at);
        // The search may run on into a following line or find nothing; in both cases start is not
        // below end, and the line is kept whole.
        start = start < end ? start + 2 : at;
        records.append(lines, start, end - start);
        at = end;
    }
    return records;
}

}  // namespace pnbtest
