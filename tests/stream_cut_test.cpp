// stream_cut_test.cpp: the Java side ends the connection at every byte of a response or of a request to run a function.
//
// For each kind of response the peer sends the first n bytes of the answer
// to one request, for every n short of the whole, and then ends the
// connection, while two more requests wait for answers that never come.
// Every waiter must return: the one whose answer was cut with 20 and
// "Error calling read(): Unexpected end-of-file" once its payload had
// begun (the payload is read on its behalf; "Connection reset by peer"
// when the peer ended with our request unread), every other with 28 and
// "Native bridge connection was closed"; nothing may stay behind.  With
// exit on error the process must end with exit status 1 instead.  The
// same holds for a request to run a function cut anywhere: no function
// runs and no invocation record is left.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "invoke_support.h"
#include "joined_call.h"
#include "peloNativeBridge.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

constexpr const char* kEndOfFile = "Error calling read(): Unexpected end-of-file";
// A peer that ends with bytes of ours unread resets the connection instead.
constexpr const char* kReset = "Error calling read(): Connection reset by peer";
constexpr const char* kClosed = "Native bridge connection was closed";
// The type byte, the request id and the status come before any payload.
constexpr size_t kResponseHeader = 9;

// One kind of response: the call that asks for it (true when it got the
// whole answer right) and the response's bytes after the header.
struct ResponseKind {
    const char* name;
    std::function<bool(int* rc)> call;
    Bytes payload;
    int32_t status = 0;  // nonzero: the error form, payload being its message
};

template <class T, class Get>
std::function<bool(int*)> field(Get get, T expected) {
    return [get, expected](int* rc) {
        T value{};
        *rc = get("o", "f", &value);
        return value == expected;
    };
}

const std::vector<ResponseKind>& responseKinds() {
    static const std::vector<ResponseKind> kinds = {
        {"int field", field<int32_t>(xnbGetIntField, -2), Bytes().i32(-2)},
        {"boolean field", field<unsigned char>(xnbGetBooleanField, 1), Bytes().u8(1)},
        {"byte field", field<signed char>(xnbGetByteField, -7), Bytes().u8(0xF9)},
        {"char field", field<uint16_t>(xnbGetCharField, 0x20AC), Bytes().u16(0x20AC)},
        {"short field", field<int16_t>(xnbGetShortField, -300), Bytes().i16(-300)},
        {"long field", field<int64_t>(xnbGetLongField, int64_t{1} << 40), Bytes().i64(int64_t{1} << 40)},
        {"float field", field<float>(xnbGetFloatField, 1.5f), Bytes().f32(1.5f)},
        {"double field", field<double>(xnbGetDoubleField, -0.25), Bytes().f64(-0.25)},
        {"object name through the hand-off",
         [](int* rc) {
             char* name = nullptr;
             *rc = XNB_HANDOFF(xnbGetObjectFieldI("o", "f", &name));
             return name && strcmp(name, "java.lang.Object#12") == 0;
         },
         Bytes().utf("java.lang.Object#12")},
        {"no payload", [](int* rc) { return (*rc = xnbSetIntField("o", "f", 5)) == 0; }, Bytes()},
        {"string bytes",
         [](int* rc) {
             char* bytes = nullptr;
             int64_t count = 0;
             *rc = xnbGetStringAsUTF8("o", &bytes, &count);
             bool right = *rc == 0 && count == 6 && memcmp(bytes, "h\xc3\xa9llo", 6) == 0;
             if (*rc == 0) xnbReleaseString(bytes);
             return right;
         },
         Bytes().bin("h\xc3\xa9llo")},
        {"object names",
         [](int* rc) {
             char* names[3] = {};
             *rc = XNB_HANDOFF(xnbGetObjectArrayElementsI("o", 0, 3, names));
             return names[0] && strcmp(names[0], "a") == 0 && !names[1] && names[2] && strcmp(names[2], "c#3") == 0;
         },
         Bytes().i32(3).utf("a").utf("null").utf("c#3")},
        {"int elements",
         [](int* rc) {
             int32_t v[3] = {};
             *rc = xnbGetIntArrayElements("o", 0, 3, v);
             return v[0] == 1 && v[1] == -1 && v[2] == 1 << 20;
         },
         Bytes().i32(3).i32(1).i32(-1).i32(1 << 20)},
        {"byte elements",
         [](int* rc) {
             signed char v[3] = {};
             *rc = xnbGetByteArrayElements("o", 0, 3, v);
             return v[0] == 1 && v[1] == -1 && v[2] == 127;
         },
         Bytes().i32(3).u8(1).u8(0xFF).u8(127)},
        {"double elements",
         [](int* rc) {
             double v[2] = {};
             *rc = xnbGetDoubleArrayElements("o", 0, 2, v);
             return v[0] == 0.5 && v[1] == -2.0;
         },
         Bytes().i32(2).f64(0.5).f64(-2.0)},
        {"error with its message",
         [](int* rc) {
             int32_t v = 0;
             *rc = xnbGetIntField("o", "count", &v);
             return std::string(xnbGetLastErrorMessage()) == "No such field name: count";
         },
         Bytes().utf("count"), XNB_STATUS_NO_SUCH_FIELD},
    };
    return kinds;
}

// Reads the rest of a request whose header has been read: a packet leaves
// in one write, so what is there belongs to it; left unread, it would make
// ending the connection a reset rather than an end of file.
void drainRequest(ScriptedPeer& peer) {
    char scratch[4096];
    for (;;) {
        while (recv(peer.fd(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {}
        pollfd watch = {peer.fd(), POLLIN, 0};
        if (poll(&watch, 1, 2) <= 0) return;
    }
}

struct Waiter {
    JoinedCall<Outcome> call;
    int32_t id;
};

// A request whose answer never comes: only the connection's end ends it.
Waiter startWaiter(ScriptedPeer& peer) {
    Waiter w{run([] {
                 int32_t v = 0;
                 return xnbGetIntField("waiting", "f", &v);
             }),
             0};
    w.id = peer.readRequest(1).id;
    drainRequest(peer);
    return w;
}

// What the cut call is expected to return when its answer is cut after n bytes.
std::pair<int, const char*> expectedAfterCut(const ResponseKind& kind, size_t n, bool reset) {
    if (kind.status == 0 && n >= kResponseHeader) return {XNB_STATUS_SYSTEM_CALL_FAILED, reset ? kReset : kEndOfFile};
    return {XNB_STATUS_CONNECTION_CLOSED, kClosed};
}

Bytes fullResponse(const ResponseKind& kind, int32_t id) {
    return Bytes().u8(2).i32(id).i32(kind.status).raw(kind.payload.data());
}

// The slowest return of a waiter after the connection's end, for the figures.
double slowestReturnMs = 0;

// Both waiters end with 28 once the connection has ended at cutAt.
void expectClosedFor(Waiter& first, Waiter& second, std::chrono::steady_clock::time_point cutAt) {
    for (Waiter* w : {&first, &second}) {
        Outcome o = w->call.get();
        EXPECT_EQ(o.rc, XNB_STATUS_CONNECTION_CLOSED);
        EXPECT_EQ(o.error, kClosed);
    }
    slowestReturnMs = std::max(
        slowestReturnMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cutAt).count());
}

// Figures line: kind, cuts made, slowest waiter's return.
void reportCuts(const char* what, size_t cuts) {
    printf("CUTS %s cuts=%zu slowest-return=%.1fms\n", what, cuts, slowestReturnMs);
    slowestReturnMs = 0;
}

TEST(StreamCut, EveryWaiterReturnsWhenAResponseIsCutAnywhere) {
    size_t cuts = 0;
    for (const ResponseKind& kind : responseKinds()) {
        const size_t whole = kResponseHeader + kind.payload.size();
        for (bool reset : {false, true}) {
            for (size_t n = 0; n < whole; ++n) {
                SCOPED_TRACE(std::string(kind.name) + ", cut after " + std::to_string(n) + " of " +
                             std::to_string(whole) + " bytes" + (reset ? ", request unread" : ""));
                const uint64_t before = outstandingBlocks();
                {
                    ScriptedPeer peer;
                    Waiter first = startWaiter(peer);
                    Waiter second = startWaiter(peer);
                    auto cutCall = run([&kind] {
                        int rc = -1;
                        kind.call(&rc);
                        return rc;
                    });
                    int32_t id = peer.readRequest().id;
                    if (!reset) drainRequest(peer);
                    Bytes response = fullResponse(kind, id);
                    peer.send(Bytes().raw(std::vector<uint8_t>(response.data().begin(), response.data().begin() + n)));
                    auto cutAt = std::chrono::steady_clock::now();
                    peer.close();
                    Outcome cut = cutCall.get();
                    auto [status, text] = expectedAfterCut(kind, n, reset);
                    EXPECT_EQ(cut.rc, status);
                    EXPECT_EQ(cut.error, text);
                    expectClosedFor(first, second, cutAt);
                    ++cuts;
                }
                EXPECT_TRUE(blocksReturnTo(before)) << outstandingBlocks() - before << " blocks left behind";
            }
        }
        // The whole answer, and the end right after it: the call has its answer.
        const uint64_t before = outstandingBlocks();
        {
            ScriptedPeer peer;
            auto call = runJoined([&kind] {
                int rc = -1;
                bool right = kind.call(&rc);
                return std::make_pair(rc, right);
            });
            int32_t id = peer.readRequest().id;
            drainRequest(peer);
            peer.send(fullResponse(kind, id));
            auto [rc, right] = call.get();
            peer.close();
            EXPECT_EQ(rc, kind.status) << kind.name;
            EXPECT_TRUE(right) << kind.name;
        }
        // The reader may still be ending the connection it saw end.
        EXPECT_TRUE(blocksReturnTo(before)) << kind.name;
    }
    reportCuts("responses", cuts);
}

// A request to run a function, with an argument of every letter.
Bytes invocationRequest(bool bySymbolName) {
    Args args = Args().b(-1).c(0xE9).s(-300).i(7).j(int64_t{1} << 40).f(1.5f).d(-0.25).z(1).o("java.lang.Object#1").n();
    return bySymbolName ? bySymbol(77, "libnothing.so", "cut", args) : byName(77, "cut", args);
}

std::atomic<int> functionRuns{0};

int countRun(RequestToInvokeFunction* h) {
    ++functionRuns;
    return xnbSetVoidResult(h);
}

TEST(StreamCut, ARequestToRunAFunctionCutAnywhereRunsNothingAndLeavesNothing) {
    ASSERT_EQ(xnbRegisterNativeFunction("cut", countRun), 0);
    size_t cuts = 0;
    for (bool bySymbolName : {false, true}) {
        Bytes request = invocationRequest(bySymbolName);
        for (size_t n = 0; n < request.size(); ++n) {
            SCOPED_TRACE(std::string(bySymbolName ? "by symbol" : "by name") + ", cut after " + std::to_string(n) +
                         " of " + std::to_string(request.size()) + " bytes");
            const uint64_t before = outstandingBlocks();
            {
                ScriptedPeer peer;
                Waiter first = startWaiter(peer);
                Waiter second = startWaiter(peer);
                peer.send(Bytes().raw(std::vector<uint8_t>(request.data().begin(), request.data().begin() + n)));
                auto cutAt = std::chrono::steady_clock::now();
                peer.close();
                expectClosedFor(first, second, cutAt);
                ++cuts;
            }
            EXPECT_TRUE(blocksReturnTo(before)) << outstandingBlocks() - before << " blocks left behind";
        }
    }
    EXPECT_EQ(functionRuns.load(), 0);
    // The whole request does run the function: the cuts above were real
    // cuts.  It reads none of its ten arguments, which its answer says.
    ScriptedPeer peer;
    peer.send(invocationRequest(false));
    Response r = readResponse(peer);
    EXPECT_EQ(r.status, XNB_STATUS_NATIVE_FUNCTION_MISUSE);
    EXPECT_EQ(r.message, "Native function retrieved 0 arguments, but 10 arguments were provided");
    EXPECT_EQ(functionRuns.load(), 1);
    reportCuts("requests to run a function", cuts);
}

// ---- With exit on error, each cut ends the process with exit status 1 ----

constexpr auto kChildBound = std::chrono::seconds(60);

// In a child: attached with exit on error, a peer thread plays the cut
// while the main thread waits.  The call may return first (its payload's
// reader hands over its failure before ending the connection), but the
// process must end soon after.
void cutInChild(const std::function<void(ScriptedPeer&)>& play, const std::function<void()>& wait) {
    faults::endWithExitStatus();
    ScriptedPeer peer(true, 1);
    std::thread playing([&] { play(peer); });
    wait();
    playing.join();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    faults::childFailure("the process went on after the connection ended");
}

TEST(StreamCut, WithExitOnErrorEveryCutEndsTheProcessWithStatus1) {
    size_t cuts = 0;
    std::string failures;
    auto expectExit1 = [&](const std::string& what, const faults::ChildEnd& end) {
        ++cuts;
        if (end.exitedWith(1)) return;
        failures += "\n" + what + ": " + end.describe();
        for (const auto& line : end.lines) failures += "\n  " + line;
    };
    for (const ResponseKind& kind : responseKinds()) {
        const size_t whole = kResponseHeader + kind.payload.size();
        for (size_t n = 0; n < whole; ++n) {
            auto end = faults::runInChild(
                [&] {
                    cutInChild(
                        [&](ScriptedPeer& peer) {
                            int32_t id = peer.readRequest().id;
                            drainRequest(peer);
                            Bytes response = fullResponse(kind, id);
                            peer.send(Bytes().raw(
                                std::vector<uint8_t>(response.data().begin(), response.data().begin() + n)));
                            peer.close();
                        },
                        [&] {
                            int rc;
                            kind.call(&rc);
                        });
                },
                kChildBound);
            expectExit1(std::string(kind.name) + " cut after " + std::to_string(n), end);
        }
    }
    for (bool bySymbolName : {false, true}) {
        Bytes request = invocationRequest(bySymbolName);
        for (size_t n = 0; n < request.size(); ++n) {
            auto end = faults::runInChild(
                [&] {
                    cutInChild(
                        [&](ScriptedPeer& peer) {
                            peer.readRequest();
                            drainRequest(peer);
                            peer.send(
                                Bytes().raw(std::vector<uint8_t>(request.data().begin(), request.data().begin() + n)));
                            peer.close();
                        },
                        [] {
                            int32_t v;
                            xnbGetIntField("waiting", "f", &v);
                        });
                },
                kChildBound);
            expectExit1(std::string(bySymbolName ? "by symbol" : "by name") + " request cut after " + std::to_string(n),
                        end);
        }
    }
    EXPECT_EQ(failures, "");
    printf("CUTS exit-on-error cuts=%zu\n", cuts);
}

}  // namespace
