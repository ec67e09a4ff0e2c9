// deadline_test.cpp: request timeouts, late responses dropped, requests that cannot leave, deadlines with closing.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/connection.h"
#include "runtime/exchange.h"
#include "runtime/locks.h"
#include "runtime/status.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Reads one field get of an int and returns its id.
int32_t takeIntGet(ScriptedPeer& peer, const char* object) {
    auto h = peer.readRequest(1);
    EXPECT_EQ(peer.readUTF(), object);
    EXPECT_EQ(peer.readUTF(), "f");
    return h.id;
}

struct Answer {
    int rc;
    int32_t value;
    std::string error;
};

Answer getInt(const char* object, int64_t timeoutMs) {
    xnbSetRequestTimeout(timeoutMs);
    int32_t v = -1;
    int rc = xnbGetIntField(object, "f", &v);
    return {rc, v, lastError()};
}

TEST(Deadline, ALateAnswerGives29AndIsDroppedWhenItComes) {
    ScriptedPeer peer;
    std::promise<Answer> first;
    std::promise<void> lateAnswerSent;
    // One thread: its request times out, then its next one is answered.
    auto requester = inBackground([&] {
        first.set_value(getInt("slow", 50));
        lateAnswerSent.get_future().wait();
        return getInt("next", 5000);
    });
    int32_t lateId = takeIntGet(peer, "slow");
    Answer a = first.get_future().get();
    EXPECT_EQ(a.rc, XNB_STATUS_TIMED_OUT);
    EXPECT_EQ(a.value, -1);
    EXPECT_EQ(a.error, "Get int field f of slow (request code 1, id " + std::to_string(lateId) +
                           ") got no response within the request timeout of 50 ms");

    // The answer comes after all and is dropped; the next requests, on
    // another thread and on the timed-out one, get their own answers.
    peer.respond(lateId, Bytes().i32(666));
    auto other = inBackground([] { return getInt("other", 0); });
    peer.respond(takeIntGet(peer, "other"), Bytes().i32(2));
    EXPECT_EQ(waitFor(other).value, 2);
    lateAnswerSent.set_value();
    peer.respond(takeIntGet(peer, "next"), Bytes().i32(3));
    Answer b = waitFor(requester);
    EXPECT_EQ(b.rc, 0) << b.error;
    EXPECT_EQ(b.value, 3);
}

TEST(Deadline, ALateErrorAnswerIsDroppedToo) {
    ScriptedPeer peer;
    auto late = inBackground([] { return getInt("slow", 30); });
    int32_t lateId = takeIntGet(peer, "slow");
    EXPECT_EQ(waitFor(late).rc, XNB_STATUS_TIMED_OUT);
    peer.respondError(lateId, 2, "too late to matter");
    auto next = inBackground([] { return getInt("next", 0); });
    peer.respond(takeIntGet(peer, "next"), Bytes().i32(4));
    EXPECT_EQ(waitFor(next).value, 4);
}

// Every response form that hands names over: each late name is released.
TEST(Deadline, LateObjectNamesAreReleasedOnTheJavaSide) {
    struct Case {
        const char* name;
        std::function<int(char**)> call;
        int code;
        Bytes late;
        std::vector<std::string> released;
    } cases[] = {
        {"object field",
         [](char** out) { return xnbGetObjectFieldI("o", "f", out); },
         9,
         Bytes().utf("Order#7"),
         {"Order#7"}},
        {"object array",
         [](char** out) { return xnbGetObjectArrayElementsI("a", 0, 3, out); },
         38,
         Bytes().i32(3).utf("E#1").utf("null").utf("E#2"),
         {"E#1", "E#2"}},
        {"created string",
         [](char** out) { return xnbCreateStringFromUTF8I("x", 1, out); },
         53,
         Bytes().utf("String#3"),
         {"String#3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        auto call = inBackground([&] {
            xnbSetRequestTimeout(30);
            char* names[3] = {nullptr, nullptr, nullptr};
            int rc = c.call(names);
            // Nothing is pending for the caller to unload.
            return std::make_pair(rc, xnbGetAllocaLen());
        });
        auto h = peer.readRequest(c.code);
        auto [rc, pending] = waitFor(call);
        EXPECT_EQ(rc, XNB_STATUS_TIMED_OUT);
        EXPECT_EQ(pending, 0u);
        // Drain the rest of the request before answering it.
        while (!peer.quiet(std::chrono::milliseconds(20))) peer.read(1);
        peer.respond(h.id, c.late);
        for (const std::string& name : c.released) {
            auto release = peer.readRequest(70);
            EXPECT_EQ(peer.readUTF(), name);
            peer.respond(release.id);
        }
        EXPECT_TRUE(peer.quiet());
        // Still in step: a new request is answered.
        auto next = inBackground([] { return getInt("next", 0); });
        peer.respond(takeIntGet(peer, "next"), Bytes().i32(5));
        EXPECT_EQ(waitFor(next).value, 5);
    }
}

// The caller's buffer is freed right after the 29: ASan reports any write
// into it by the late response.
TEST(Deadline, ALateArrayNeverTouchesTheCallersBuffer) {
    constexpr int32_t kLength = 50000;
    ScriptedPeer peer;
    auto call = inBackground([] {
        xnbSetRequestTimeout(30);
        auto buffer = std::make_unique<int32_t[]>(kLength);
        int rc = xnbGetIntArrayElements("a", 0, kLength, buffer.get());
        buffer.reset();
        return rc;
    });
    auto h = peer.readRequest(30);
    EXPECT_EQ(peer.readUTF(), "a");
    peer.readI32();
    peer.readI32();
    EXPECT_EQ(waitFor(call), XNB_STATUS_TIMED_OUT);
    Bytes elements = Bytes().i32(kLength);
    for (int32_t i = 0; i < kLength; ++i) elements.i32(i);
    peer.respond(h.id, elements);
    std::string text(100000, 's');
    auto next = inBackground([] {
        char* bytes = nullptr;
        int64_t count = 0;
        int rc = xnbGetStringAsUTF8("s", &bytes, &count);
        std::string got = rc == 0 ? std::string(bytes, static_cast<size_t>(count)) : lastError();
        xnbReleaseString(bytes);
        return got;
    });
    auto n = peer.readRequest(50);
    peer.readUTF();
    peer.respond(n.id, Bytes().bin(text));
    EXPECT_EQ(waitFor(next), text);
}

TEST(Deadline, ANegativeTimeoutIsRefused) {
    EXPECT_EQ(xnbSetRequestTimeout(-1), XNB_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(lastError(), "xnbSetRequestTimeout(): the timeout -1 ms is negative");
}

// Read once, at the process's set-up: set before the first call (each
// test case runs in a process of its own).
TEST(Deadline, AThreadThatSetNothingUsesTheProcessDefault) {
    setenv("PELO_REQUEST_TIMEOUT_MS", "40", 1);
    ScriptedPeer peer;
    auto call = inBackground([] {
        int32_t v;
        int rc = xnbGetIntField("o", "f", &v);
        return Answer{rc, v, lastError()};
    });
    takeIntGet(peer, "o");
    Answer a = waitFor(call);
    EXPECT_EQ(a.rc, XNB_STATUS_TIMED_OUT);
    EXPECT_NE(a.error.find("within the request timeout of 40 ms"), std::string::npos) << a.error;
    // Its own setting wins: 0 is no limit.
    auto unlimited = inBackground([] { return getInt("o2", 0); });
    int32_t id = takeIntGet(peer, "o2");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.respond(id, Bytes().i32(8));
    EXPECT_EQ(waitFor(unlimited).value, 8);
}

// A value that cannot be a timeout is said, with what is done instead:
// requests wait without a limit, as with no setting.
TEST(Deadline, AnUnusableProcessDefaultIsSaidAndLeavesRequestsUnlimited) {
    setenv("PELO_REQUEST_TIMEOUT_MS", "250ms", 1);
    ::testing::internal::CaptureStderr();
    xnbGetLastErrorMessage();  // the process's set-up, which reads the setting
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "peloNativeBridge: PELO_REQUEST_TIMEOUT_MS=\"250ms\" cannot be used; it takes a whole number of "
              "milliseconds, 0 for none; requests wait without a limit\n");
    ScriptedPeer peer;
    auto call = inBackground([] {
        int32_t v = -1;
        int rc = xnbGetIntField("o", "f", &v);
        return Answer{rc, v, lastError()};
    });
    int32_t id = takeIntGet(peer, "o");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer.respond(id, Bytes().i32(9));
    EXPECT_EQ(waitFor(call).value, 9);
}

// Fills the socket's buffer towards the peer with bytes of the test's own,
// as a peer that stopped reading leaves it; returns how many.  Once a send
// finds no room, no send of any size finds room until the peer reads.
size_t fillTowardsPeer(ScriptedPeer& peer) {
    std::vector<char> chunk(64 * 1024, 'x');
    size_t total = 0;
    for (;;) {
        ssize_t n = send(peer.nativeFd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            total += static_cast<size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << strerror(errno);
            return total;
        }
    }
}

// Everything the peer receives until the library's end of the stream.
size_t readToEnd(ScriptedPeer& peer) {
    std::vector<char> chunk(64 * 1024);
    size_t total = 0;
    for (;;) {
        pollfd watch = {peer.fd(), POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(kPeerTimeout.count())) <= 0) {
            ADD_FAILURE() << "no end of the stream after " << total << " bytes";
            return total;
        }
        ssize_t n = recv(peer.fd(), chunk.data(), chunk.size(), 0);
        if (n <= 0) return total;
        total += static_cast<size_t>(n);
    }
}

// True once some thread holds the packet lock.
bool packetLockTaken() {
    auto giveUp = std::chrono::steady_clock::now() + kPeerTimeout;
    pthread_mutex_t* packetLock = pnb::connection().wire().packetLock().native();
    while (pthread_mutex_trylock(packetLock) == 0) {
        pthread_mutex_unlock(packetLock);
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

// The text with its request id, which the peer never saw, as "N".
std::string withoutId(std::string text) {
    size_t at = text.find(", id ");
    if (at == std::string::npos) return text;
    at += 5;
    return text.replace(at, text.find_first_not_of("0123456789", at) - at, "N");
}

// A request the peer answers gets its answer: the connection serves.
void expectServed(ScriptedPeer& peer, const char* object, int32_t value, int64_t timeoutMs = 5000) {
    auto call = inBackground([object, timeoutMs] { return getInt(object, timeoutMs); });
    peer.respond(takeIntGet(peer, object), Bytes().i32(value));
    Answer a = waitFor(call);
    EXPECT_EQ(a.rc, 0) << a.error;
    EXPECT_EQ(a.value, value);
}

// What a get of field f of object that could not leave in time says.
std::string notSent(const std::string& object) {
    return "Get int field f of " + object +
           " (request code 1, id N) could not be sent within the request timeout of 50 ms";
}

TEST(SendDeadline, ARequestThatCannotLeaveGives29WithNothingSentAndTheConnectionGoesOn) {
    ScriptedPeer peer;
    size_t filler = fillTowardsPeer(peer);
    Answer a = onOwnThread([] { return getInt("stuck", 50); });
    EXPECT_EQ(a.rc, XNB_STATUS_TIMED_OUT);
    EXPECT_EQ(a.value, -1);
    EXPECT_EQ(withoutId(a.error), notSent("stuck"));
    EXPECT_EQ(pnb::connection().outstanding().count().load(), 0);
    // Behind the filler, nothing of the request.
    peer.read(filler);
    EXPECT_TRUE(peer.quiet());
    expectServed(peer, "next", 7);
}

TEST(SendDeadline, AnUntimedRequestWaitsForThePeerAndATimedOneBehindItGivesUp) {
    ScriptedPeer peer;
    size_t filler = fillTowardsPeer(peer);
    // It holds the packet lock while its bytes wait for room.
    auto untimed = inBackground([] { return getInt("patient", 0); });
    ASSERT_TRUE(packetLockTaken());
    Answer timed = onOwnThread([] { return getInt("hasty", 50); });
    EXPECT_EQ(timed.rc, XNB_STATUS_TIMED_OUT);
    EXPECT_EQ(withoutId(timed.error), notSent("hasty"));
    EXPECT_EQ(untimed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Once the peer reads, the untimed request goes out and is answered;
    // the timed one never went out.
    peer.read(filler);
    peer.respond(takeIntGet(peer, "patient"), Bytes().i32(6));
    Answer a = waitFor(untimed);
    EXPECT_EQ(a.rc, 0) << a.error;
    EXPECT_EQ(a.value, 6);
    EXPECT_TRUE(peer.quiet());
}

TEST(SendDeadline, APacketCutPartWayEndsTheConnectionAndANewOneServes) {
    auto peer = std::make_unique<ScriptedPeer>();
    auto waiting = inBackground([] { return getInt("waiting", 0); });
    takeIntGet(*peer, "waiting");
    // Far more than the socket holds while the peer reads nothing.
    std::string big(4 << 20, 'b');
    auto cut = inBackground([&big] {
        xnbSetRequestTimeout(50);
        int rc = xnbCreateNamedStringFromUTF8("big", big.data(), static_cast<int64_t>(big.size()));
        return std::make_pair(rc, lastError());
    });
    auto [rc, error] = waitFor(cut);
    EXPECT_EQ(rc, XNB_STATUS_TIMED_OUT);
    EXPECT_EQ(withoutId(error),
              "Create named string from UTF-8 (request code 52, id N) was sent only in part within the request "
              "timeout of 50 ms; the connection is ended");
    Answer w = waitFor(waiting);
    EXPECT_EQ(w.rc, XNB_STATUS_CONNECTION_CLOSED);
    EXPECT_EQ(w.error, "Native bridge connection was closed");
    // The peer got the packet's start, then the end of the stream.
    size_t got = readToEnd(*peer);
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, big.size());
    peer.reset();
    ScriptedPeer second;
    expectServed(second, "after", 9);
}

TEST(Deadline, ALimitBeyondWhatTheClockCountsIsNone) {
    ScriptedPeer peer;
    expectServed(peer, "o", 4, INT64_MAX);
}

// A user who decides the peer is gone after a deadline closes the
// connection: every other waiter gets 28 and a new connection works.
TEST(Deadline, ATimeoutThenCloseEndsEveryWaitAndANewConnectionServes) {
    auto peer = std::make_unique<ScriptedPeer>();
    auto waiting = inBackground([] { return getInt("waiting", 0); });
    takeIntGet(*peer, "waiting");
    auto late = inBackground([] { return getInt("stuck", 30); });
    takeIntGet(*peer, "stuck");
    EXPECT_EQ(waitFor(late).rc, XNB_STATUS_TIMED_OUT);
    EXPECT_EQ(xnbCloseNativeBridgeConnection(), 0);
    Answer w = waitFor(waiting);
    EXPECT_EQ(w.rc, XNB_STATUS_CONNECTION_CLOSED);
    EXPECT_EQ(w.error, "Native bridge connection was closed");
    peer.reset();
    ScriptedPeer second;
    auto next = inBackground([] { return getInt("after", 1000); });
    second.respond(takeIntGet(second, "after"), Bytes().i32(9));
    EXPECT_EQ(waitFor(next).value, 9);
}

// Threads with mixed deadlines, the peer answering some in time, some
// late and some never until the end: each thread gets its own answer or 29.
TEST(DeadlineStress, MixedDeadlinesEachGetTheirOwnOutcome) {
    constexpr int kThreads = 16;
    constexpr int kRequests = 150;
    ScriptedPeer peer;
    std::atomic<bool> done{false};
    std::thread javaSide([&] {
        std::mt19937 random(11);
        std::vector<std::pair<int32_t, int32_t>> held;  // answered late, after a few more
        while (!done.load()) {
            if (peer.quiet(std::chrono::milliseconds(5))) {
                for (auto [id, v] : held) peer.respond(id, Bytes().i32(v));
                held.clear();
                continue;
            }
            auto h = peer.readRequest(1);
            std::string object = peer.readUTF();
            int32_t answer = std::stoi(peer.readUTF());
            if (object == "late" && random() % 2 == 0) {
                held.emplace_back(h.id, answer);
            } else {
                peer.respond(h.id, Bytes().i32(answer));
            }
        }
    });
    std::atomic<int> wrong{0};
    std::atomic<int> timedOut{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong, &timedOut] {
            bool strict = t % 2 == 0;
            xnbSetRequestTimeout(strict ? 2 : 0);
            for (int i = 0; i < kRequests; ++i) {
                int32_t v = -1;
                int32_t expected = t * 1000 + i;
                std::string field = std::to_string(expected);
                int rc = xnbGetIntField(strict ? "late" : "prompt", field.c_str(), &v);
                if (rc == XNB_STATUS_TIMED_OUT && strict && v == -1) {
                    ++timedOut;
                } else if (rc != 0 || v != expected) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    done.store(true);
    javaSide.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(timedOut.load(), 0);
}

}  // namespace
