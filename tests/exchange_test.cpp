// exchange_test.cpp: requests in flight, responses matched by id, the reader's failures.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstring>

#include "runtime/connection.h"
#include "runtime/exchange.h"
#include "runtime/status.h"
#include "runtime/wire.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// A request of code 1 with a one-int answer, made through the envelope
// itself, so these tests depend on nothing but the runtime.
int askInt(const char* object, const char* field, int32_t* out) {
    return pnb::exchangeOn(
        object, 1,
        [&] {
            int rc = pnb::writeObjectName(object);
            return rc ? rc : pnb::writeUTF(field);
        },
        [&] { return pnb::readInt(out); });
}

struct Answer {
    int rc;
    int32_t value;
    std::string error;
};

std::future<Answer> askInBackground(std::string object) {
    return inBackground([object] {
        int32_t v = -1;
        int rc = askInt(object.c_str(), "f", &v);
        return Answer{rc, v, lastError()};
    });
}

// Reads one request of askInt and returns its id and object name.
std::pair<int32_t, std::string> takeRequest(ScriptedPeer& peer) {
    auto h = peer.readRequest(1);
    std::string object = peer.readUTF();
    EXPECT_EQ(peer.readUTF(), "f");
    return {h.id, object};
}

TEST(Exchange, RequestBytesAreHeaderThenPayload) {
    ScriptedPeer peer;
    auto call = askInBackground("obj");
    peer.expect(Bytes().u8(1).i32(0).u16(1).utf("obj").utf("f"));
    peer.respond(0, Bytes().i32(41));
    Answer a = waitFor(call);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.value, 41);
}

// Java's requests on a connection of the test's own go to the handler it
// was started with.
std::atomic<int32_t> servedRequest{-1};
int serveByRecording(pnb::Connection& connection, int32_t requestId) {
    int32_t code;
    pnb::UsingWire reading(connection.wire());
    if (int rc = pnb::readUnsignedShort(&code)) return rc;
    servedRequest.store(requestId * 100 + code);
    return 0;
}

// A connection is an object of its own: one built on a socket pair serves
// its requests, its own ids counted from 0, its reader handing Java's
// requests to its handler, while the process's connection stays unmade.
TEST(Exchange, AConnectionOfItsOwnServesItsOwnRequests) {
    ScriptedPeer peer(false);
    auto own = std::make_unique<pnb::Connection>();
    {
        pnb::ScopedLock lock(own->stateLock());
        ASSERT_EQ(own->start(peer.nativeFd(), 0, serveByRecording), 0) << lastError();
    }
    for (int32_t round = 0; round < 2; ++round) {
        auto call = inBackground([&] {
            int32_t v = -1;
            int rc = pnb::exchangeOver(
                *own, "obj", nullptr, 1, [] { return pnb::writeObjectName("obj"); }, [&] { return pnb::readInt(&v); });
            return Answer{rc, v, lastError()};
        });
        peer.expect(Bytes().u8(1).i32(round).u16(1).utf("obj"));
        peer.respond(round, Bytes().i32(40 + round));
        Answer a = waitFor(call);
        EXPECT_EQ(a.rc, 0) << a.error;
        EXPECT_EQ(a.value, 40 + round);
    }
    EXPECT_EQ(pnb::connection().wire().fd(), -1);
    peer.send(Bytes().u8(1).i32(7).u16(2));
    for (int i = 0; i < 500 && servedRequest.load() == -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(servedRequest.load(), 702);
    own->terminate();
    EXPECT_TRUE(peer.closedByLibrary());
}

TEST(Exchange, EachThreadGetsItsOwnAnswerWhenAnsweredInReverse) {
    ScriptedPeer peer;
    auto first = askInBackground("first");
    auto [firstId, firstName] = takeRequest(peer);
    auto second = askInBackground("second");
    auto [secondId, secondName] = takeRequest(peer);
    EXPECT_EQ(firstName, "first");
    EXPECT_EQ(secondName, "second");
    EXPECT_NE(firstId, secondId);
    peer.respond(secondId, Bytes().i32(2));
    peer.respond(firstId, Bytes().i32(1));
    EXPECT_EQ(waitFor(first).value, 1);
    EXPECT_EQ(waitFor(second).value, 2);
}

TEST(Exchange, JavaStatusBecomesTheTextOfItsPattern) {
    struct Case {
        int32_t status;
        const char* message;
        const char* text;
    } cases[] = {
        {2, "count", "No such field name: count"},
        {12, "s#1", "Object \"s#1\" is not a string"},
        {21, "ignored", "Unexpected Internal Error"},
        {99, "whatever", "Unknown error code"},
    };
    ScriptedPeer peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto call = askInBackground("o");
        auto [id, name] = takeRequest(peer);
        peer.respondError(id, c.status, c.message);
        Answer a = waitFor(call);
        EXPECT_EQ(a.rc, c.status);
        EXPECT_EQ(a.value, -1) << "no payload is read for a failed request";
        EXPECT_EQ(a.error, c.text);
    }
}

TEST(Exchange, NullTargetIsRefusedBeforeAnythingIsWritten) {
    ScriptedPeer peer;
    int32_t v = 5;
    EXPECT_EQ(askInt(nullptr, "f", &v), XNB_STATUS_NULL_OBJECT);
    EXPECT_EQ(lastError(), "Attempting to dereference a null object reference");
    EXPECT_EQ(v, 5);
    EXPECT_TRUE(peer.quiet());
}

TEST(Exchange, FailedPayloadWriterSendsNoHalfRequest) {
    ScriptedPeer peer;
    std::string tooLong(70000, 'n');
    int rc = pnb::exchange(1, [&] {
        int w = pnb::writeUTF("fine");
        return w ? w : pnb::writeUTF(tooLong.c_str());
    });
    EXPECT_EQ(rc, XNB_STATUS_BAD_ARGUMENT);
    // The next request is the first thing on the wire.
    auto call = askInBackground("next");
    auto [id, name] = takeRequest(peer);
    EXPECT_EQ(name, "next");
    peer.respond(id, Bytes().i32(3));
    EXPECT_EQ(waitFor(call).value, 3);
}

TEST(Exchange, ErrorResponseToUnknownIdIsDroppedAndReadingGoesOn) {
    ScriptedPeer peer;
    peer.respondError(12345, 2, "nobody asked");
    auto call = askInBackground("o");
    auto [id, name] = takeRequest(peer);
    peer.respond(id, Bytes().i32(8));
    EXPECT_EQ(waitFor(call).value, 8);
}

TEST(Exchange, SuccessResponseToUnknownIdEndsTheConnection) {
    ScriptedPeer peer;
    auto call = askInBackground("o");
    takeRequest(peer);
    peer.respond(777, Bytes().i32(1));
    Answer a = waitFor(call);
    EXPECT_EQ(a.rc, XNB_STATUS_CONNECTION_CLOSED);
    EXPECT_EQ(a.error, "Native bridge connection was closed");
    EXPECT_TRUE(peer.closedByLibrary());
}

TEST(Exchange, UnknownPacketTypeEndsTheConnection) {
    ScriptedPeer peer;
    auto call = askInBackground("o");
    takeRequest(peer);
    peer.send(Bytes().u8(7).i32(0));
    EXPECT_EQ(waitFor(call).rc, XNB_STATUS_CONNECTION_CLOSED);
    EXPECT_TRUE(peer.closedByLibrary());
}

TEST(Exchange, TruncatedPayloadFailsItsRequesterAndEndsTheConnection) {
    ScriptedPeer peer;
    auto call = askInBackground("o");
    auto [id, name] = takeRequest(peer);
    peer.send(Bytes().u8(2).i32(id).i32(0).u8(0xAB).u8(0xCD));
    peer.close();
    Answer a = waitFor(call);
    EXPECT_EQ(a.rc, XNB_STATUS_SYSTEM_CALL_FAILED);
    EXPECT_EQ(a.error, "Error calling read(): Unexpected end-of-file");
    // The reader did not stay waiting: the connection is gone and a new one can be made.
    for (int i = 0; i < 200 && pnb::connection().wire().fd() != -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ScriptedPeer again;
}

TEST(Exchange, PartlyReadPayloadIsNeverTakenForAnotherThreadsResponse) {
    ScriptedPeer peer;
    auto waiting = askInBackground("waiting");
    auto [waitingId, waitingName] = takeRequest(peer);

    // The second requester's payload is a text whose bytes look like a
    // success response to the first; its reader gives up after the count,
    // as one does when the text's buffer cannot be allocated.
    auto failing = inBackground([&] {
        return pnb::exchange(
            50, [] { return pnb::writeUTF("s"); },
            [&] {
                int32_t count = 0;
                if (int r = pnb::readInt(&count)) return r;
                return pnb::errorInSystemCall("malloc", ENOMEM);
            });
    });
    auto h = peer.readRequest(50);
    EXPECT_EQ(peer.readUTF(), "s");
    Bytes forged = Bytes().u8(2).i32(waitingId).i32(0).i32(666);
    peer.send(Bytes().u8(2).i32(h.id).i32(0).i32(static_cast<int32_t>(forged.size())).raw(forged.data()));

    EXPECT_EQ(waitFor(failing), XNB_STATUS_SYSTEM_CALL_FAILED);
    Answer a = waitFor(waiting);
    EXPECT_EQ(a.rc, XNB_STATUS_CONNECTION_CLOSED) << "took the forged value " << a.value;
}

TEST(Exchange, ClosingWakesEveryWaiterWith28AndANewConnectionWorks) {
    auto peer = std::make_unique<ScriptedPeer>();
    std::vector<std::future<Answer>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(askInBackground("o" + std::to_string(i)));
        takeRequest(*peer);
    }
    EXPECT_EQ(xnbCloseNativeBridgeConnection(), 0);
    for (auto& c : calls) {
        Answer a = waitFor(c);
        EXPECT_EQ(a.rc, XNB_STATUS_CONNECTION_CLOSED);
        EXPECT_EQ(a.error, "Native bridge connection was closed");
    }
    peer.reset();
    ScriptedPeer second;
    auto call = askInBackground("after");
    auto [id, name] = takeRequest(second);
    second.respond(id, Bytes().i32(11));
    EXPECT_EQ(waitFor(call).value, 11);
}

TEST(Exchange, CloseLetsAPayloadBeingReadFinishFirst) {
    ScriptedPeer peer;
    std::promise<void> reading;
    std::promise<void> mayFinish;
    auto call = inBackground([&] {
        int32_t v = -1;
        int rc = pnb::exchange(
            1, [] { return pnb::writeUTF("o"); },
            [&] {
                reading.set_value();
                mayFinish.get_future().wait();
                return pnb::readInt(&v);
            });
        return Answer{rc, v, lastError()};
    });
    auto h = peer.readRequest(1);
    peer.readUTF();
    peer.respond(h.id, Bytes().i32(123));
    reading.get_future().wait();
    // The reader sits inside the response, waiting for its requester.
    auto closing = inBackground([] { return xnbCloseNativeBridgeConnection(); });
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    mayFinish.set_value();
    Answer a = waitFor(call);
    EXPECT_EQ(a.rc, 0) << a.error;
    EXPECT_EQ(a.value, 123);
    EXPECT_EQ(waitFor(closing), 0);
    EXPECT_TRUE(peer.closedByLibrary());
}

TEST(Exchange, CloseStopsAReaderWaitingForAPacketAtOnce) {
    ScriptedPeer peer;
    auto closing = inBackground([] { return xnbCloseNativeBridgeConnection(); });
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(peer.closedByLibrary());
}

TEST(Exchange, PeerClosingWakesWaitersWith28) {
    ScriptedPeer peer;
    auto call = askInBackground("o");
    takeRequest(peer);
    peer.close();
    EXPECT_EQ(waitFor(call).rc, XNB_STATUS_CONNECTION_CLOSED);
}

TEST(Exchange, UnknownRequestFromJavaIsAnsweredAndReadingGoesOn) {
    ScriptedPeer peer;
    peer.send(Bytes().u8(1).i32(9).u16(9));
    peer.expect(Bytes().u8(2).i32(9).i32(21).utf("Unknown request code received by C code").i32(-1).i32(-1));
    auto call = askInBackground("o");
    auto [id, name] = takeRequest(peer);
    peer.respond(id, Bytes().i32(4));
    EXPECT_EQ(waitFor(call).value, 4);
}

// Runs body in a child process and returns its exit status, or -1 when it
// has not ended within the bound (it is then killed): a hang fails the
// test instead of blocking it.
int exitStatusOfChild(const std::function<void()>& body) {
    pid_t child = fork();
    if (child == 0) {
        body();
        _exit(99);
    }
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

// In a child: the library attached to one end of a socketpair, the other
// end returned for the child to play the peer on.  Returns once the reader
// serves (it has answered a request), so its exit handler is in place.
int attachInChild(int* nativeEnd = nullptr) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) _exit(97);
    if (xnbInitializeNativeBridge(fds[0], 0) != 0) _exit(98);
    Bytes unknown = Bytes().u8(1).i32(9).u16(9);
    if (send(fds[1], unknown.data().data(), unknown.size(), MSG_NOSIGNAL) < 0) _exit(97);
    // type, id, status 21, its text, two codes
    const size_t answerSize = 9 + 2 + strlen("Unknown request code received by C code") + 8;
    std::vector<char> answer(answerSize);
    if (recv(fds[1], answer.data(), answerSize, MSG_WAITALL) != static_cast<ssize_t>(answerSize)) _exit(97);
    if (nativeEnd) *nativeEnd = fds[0];
    return fds[1];
}

// Returns once the reader has taken every byte sent to the library's end,
// so it is blocked inside whatever packet those bytes began.
void waitUntilTaken(int nativeEnd) {
    int unread = 0;
    for (int i = 0; i < 10000 && ioctl(nativeEnd, FIONREAD, &unread) == 0 && unread > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// When no error text can be allocated the process ends with 150, also from
// a thread that holds one of the library's locks: the exit handler must
// not wait for that lock, nor for the reader.
TEST(ExchangeLifecycle, Exit150FromInsideARequestEndsTheProcess) {
    const struct {
        const char* name;
        std::function<void()> failInside;
    } cases[] = {
        {"refused payload, packet lock held",
         [] {
             std::string tooLong(70000, 'n');
             pnb::exchange(1, [&] { return pnb::writeUTF(tooLong.c_str()); });
         }},
        {"refused second connection, connection lock held", [] { xnbCreateNativeBridgeConnection("/tmp/none", 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exitStatusOfChild([&] {
                      attachInChild();
                      pnb::getThreadLocalStorage();
                      pelomemdebug_fail_after(0);
                      c.failInside();
                  }),
                  150);
    }
}

// A peer that stops in the middle of a packet: closing and exiting both
// end the reader wherever it waits, and every waiter gets 28.
struct Stall {
    const char* name;
    // What the peer sends of the response to the request with this id.
    std::function<Bytes(int32_t)> partly;
};
const Stall stalls[] = {
    {"half a header", [](int32_t id) { return Bytes().u8(2).i16(static_cast<int16_t>(id >> 16)); }},
    {"a status-0 header and half its payload", [](int32_t id) { return Bytes().u8(2).i32(id).i32(0).u8(0).u8(0); }},
};

TEST(ExchangeLifecycle, CloseEndsAReaderStalledMidPacket) {
    for (const auto& stall : stalls) {
        SCOPED_TRACE(stall.name);
        ScriptedPeer peer;
        auto call = askInBackground("o");
        auto [id, name] = takeRequest(peer);
        peer.send(stall.partly(id));
        waitUntilTaken(peer.nativeFd());
        auto closing = inBackground([] { return xnbCloseNativeBridgeConnection(); });
        EXPECT_EQ(waitFor(closing), 0);
        Answer a = waitFor(call);
        EXPECT_EQ(a.rc, XNB_STATUS_CONNECTION_CLOSED);
        EXPECT_EQ(a.error, "Native bridge connection was closed");
        EXPECT_TRUE(peer.closedByLibrary());
    }
}

TEST(ExchangeLifecycle, ExitEndsAProcessWhoseReaderIsStalledMidPacket) {
    for (const auto& stall : stalls) {
        SCOPED_TRACE(stall.name);
        EXPECT_EQ(exitStatusOfChild([&] {
                      int native = -1;
                      int java = attachInChild(&native);
                      std::thread([] {
                          int32_t v;
                          askInt("o", "f", &v);
                      }).detach();
                      unsigned char header[7];
                      if (recv(java, header, sizeof header, MSG_WAITALL) != 7) _exit(96);
                      int32_t id = (header[1] << 24) | (header[2] << 16) | (header[3] << 8) | header[4];
                      Bytes partly = stall.partly(id);
                      if (send(java, partly.data().data(), partly.size(), MSG_NOSIGNAL) < 0) _exit(95);
                      waitUntilTaken(native);
                      exit(0);
                  }),
                  0);
    }
}

// 32 threads, 2,000 requests each, answered in shuffled order: every
// thread gets exactly its own answers.
TEST(ExchangeStress, ShuffledAnswersReachTheirOwnThreads) {
    constexpr int kThreads = 32;
    constexpr int kRequests = 2000;
    ScriptedPeer peer;
    {
        // One round trip first, so the reader's own record exists already.
        auto call = askInBackground("warm");
        auto [id, name] = takeRequest(peer);
        peer.respond(id, Bytes().i32(0));
        waitFor(call);
    }
    uint64_t before = outstandingBlocks();

    std::thread javaSide([&] {
        std::mt19937 random(7);
        std::vector<std::pair<int32_t, int32_t>> pending;  // id, answer
        int answered = 0;
        while (answered < kThreads * kRequests) {
            do {
                auto h = peer.readRequest(1);
                std::string object = peer.readUTF();
                std::string field = peer.readUTF();
                // object "t<thread>", field "<sequence>": the answer encodes both.
                int32_t answer = std::stoi(object.substr(1)) * 100000 + std::stoi(field);
                pending.emplace_back(h.id, answer);
            } while (!peer.quiet(std::chrono::milliseconds(0)));
            std::shuffle(pending.begin(), pending.end(), random);
            Bytes batch;
            for (auto [id, answer] : pending) batch.u8(2).i32(id).i32(0).i32(answer);
            peer.send(batch);
            answered += static_cast<int>(pending.size());
            pending.clear();
        }
    });

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            std::string object = "t" + std::to_string(t);
            for (int i = 0; i < kRequests; ++i) {
                int32_t v = -1;
                std::string field = std::to_string(i);
                int rc = askInt(object.c_str(), field.c_str(), &v);
                if (rc != 0 || v != t * 100000 + i) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    javaSide.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(outstandingBlocks(), before);
}

}  // namespace
