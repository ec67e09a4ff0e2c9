// scripted_peer.h: the test plays the Java side of a socketpair, byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peloNativeBridge.h"
#include "peloPlatform.h"
#include "wire.h"

namespace pnbtest {

// The one byte builder of the tests, the fuzz targets and the benchmarks.
using pelowire::Bytes;

// Hex dump for failure messages: "01 00 00 00 07".
std::string hex(const std::vector<uint8_t>& bytes);

// The header of a request the library sent.
struct RequestHeader {
    uint8_t type = 0;
    int32_t id = 0;
    uint16_t code = 0;
};

inline constexpr std::chrono::milliseconds kPeerTimeout{10000};

// One end of a socketpair; the library is attached to the other end with
// xnbInitializeNativeBridge() unless attach is false.  Every read waits at
// most kPeerTimeout and fails the test instead of hanging.
class ScriptedPeer {
public:
    explicit ScriptedPeer(bool attach = true, int exitOnError = 0);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int fd() const { return peerFd_; }
    int nativeFd() const { return nativeFd_; }

    // Exactly n bytes (fails the test on timeout or end of file).
    std::vector<uint8_t> read(size_t n);
    uint8_t readU8();
    int16_t readI16();
    uint16_t readU16();
    int32_t readI32();
    int64_t readI64();
    float readF32();
    double readF64();
    std::string readUTF();
    std::string readBin();

    // Reads a request header and checks type 1 and, when given, the code.
    RequestHeader readRequest(int expectedCode = -1);
    // Reads exactly the bytes expected, comparing them.
    void expect(const Bytes& expected);
    // True when no byte arrives within the wait.
    bool quiet(std::chrono::milliseconds wait = std::chrono::milliseconds(100));
    // True once the library closed its end (end of file on our side).
    bool closedByLibrary(std::chrono::milliseconds wait = kPeerTimeout);

    void send(const Bytes& bytes);
    // Response of status 0 with a payload.
    void respond(int32_t id, const Bytes& payload = Bytes());
    // Response with a nonzero status and its message.
    void respondError(int32_t id, int32_t status, std::string_view message);
    // Closes the peer's end.
    void close();

private:
    int peerFd_ = -1;
    int nativeFd_ = -1;
};

// Runs f on a thread of its own; get() waits at most kPeerTimeout.
template <class F>
auto inBackground(F f) {
    return std::async(std::launch::async, std::move(f));
}

template <class T>
T waitFor(std::future<T>& f) {
    if (f.wait_for(kPeerTimeout) != std::future_status::ready) {
        ADD_FAILURE() << "call did not return";
        std::abort();
    }
    return f.get();
}

// Blocks allocated by the library and not yet freed.
uint64_t outstandingBlocks();

// A thread of the library that ends by itself (a reader that closed the
// connection, an invocation thread after its response) frees its record
// unobserved: waits up to 10 s for the count to come back.
bool blocksReturnTo(uint64_t count);

// Runs f on a thread of its own and waits for it.  Results are gathered with
// braces, which fix the order of evaluation: lastError() comes after the call.
template <class F>
auto onOwnThread(F f) {
    auto call = inBackground(std::move(f));
    return waitFor(call);
}

// A test against one attached peer whose calls run on threads of their own,
// so their records (error texts, pending names) go with their thread before
// the leak check; closing the connection ends the socket-reading thread and
// frees its record.
class PeerTest : public ::testing::Test {
protected:
    uint64_t blocksAtStart = outstandingBlocks();
    ScriptedPeer peer;
    void TearDown() override;
};

// A test against one attached peer that checks for leaks where it chooses.
// The socket-reading thread keeps a record of its own while it runs, so
// blocks are counted before the connection starts and once it has ended.
class ClosingPeerTest : public ::testing::Test {
protected:
    uint64_t blocksAfterClose() {
        connection.reset();
        return outstandingBlocks();
    }
    const uint64_t before = outstandingBlocks();
    std::unique_ptr<ScriptedPeer> connection = std::make_unique<ScriptedPeer>();
    ScriptedPeer& peer = *connection;
};

// The calling thread's last error text, "" when none.
std::string lastError();

// The whole of a file (a trace a process wrote), which is then removed.
std::string takeFile(const std::string& path);

// Trace lines without the time and thread id that lead each one: the
// records as the library wrote them.
std::string traceRecords(const std::string& lines);

}  // namespace pnbtest
