// waiting_test.cpp: what requesters learn about spinning, and the reader parked between packets.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/connection.h"
#include "runtime/exchange.h"
#include "runtime/late.h"
#include "runtime/waiting.h"
#include "runtime/wire.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// How long a test waits for a state it cannot be told about: a hang guard
// only, never a measure.
constexpr auto kPatience = std::chrono::seconds(10);

// Waits for ready() to hold, at most kPatience.
template <class F>
bool eventually(F ready) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A request of code 1 naming one object, answered by one int.
std::future<int32_t> askInBackground() {
    return inBackground([] {
        int32_t v = -1;
        int rc = pnb::exchange(1, [] { return pnb::writeUTF("o"); }, [&] { return pnb::readInt(&v); });
        return rc == 0 ? v : -rc;
    });
}

int32_t takeRequest(ScriptedPeer& peer) {
    int32_t id = peer.readRequest(1).id;
    EXPECT_EQ(peer.readUTF(), "o");
    return id;
}

// Set before the peer attaches: the connection reads them as it starts.
struct Spinning {
    Spinning(const char* microseconds, int cpus) {
        setenv("PELO_SPIN_MICROSECONDS", microseconds, 1);
        pnb::overrideSpinCpusForTest(cpus);
    }
};

// Requesters may spin as on a machine of four CPUs, whatever this one has,
// and for 10 ms, long enough that an answer given at once is seen within
// the spin even on a loaded machine.
class SpinGate : public ::testing::Test {
protected:
    Spinning spinning{"10000", 4};
    ScriptedPeer peer;

    // One request, answered once the spin its requester began has run
    // out: a peer too slow for spinning to pay.
    void askAnsweredLate(int32_t value) {
        const uint64_t inVain = pnb::spinLearningForTest().inVain;
        auto call = askInBackground();
        int32_t id = takeRequest(peer);
        ASSERT_TRUE(eventually([&] { return pnb::spinLearningForTest().inVain > inVain; }));
        peer.respond(id, Bytes().i32(value));
        EXPECT_EQ(waitFor(call), value);
    }

    // One request, answered at once.
    void askAnsweredAtOnce(int32_t value) {
        auto call = askInBackground();
        peer.respond(takeRequest(peer), Bytes().i32(value));
        EXPECT_EQ(waitFor(call), value);
    }
};

TEST_F(SpinGate, SpinsInVainCloseTheGateAndAProbeThatPaysOpensItAgain) {
    ASSERT_TRUE(pnb::spinLearningForTest().gateOpen) << "a connection starts with the gate open";
    // A slow phase: every spin runs out, until requesters stop spinning.
    int asked = 0;
    while (pnb::spinLearningForTest().gateOpen && asked < 100) {
        SCOPED_TRACE(asked);
        askAnsweredLate(++asked);
        if (HasFatalFailure()) return;
    }
    const pnb::SpinLearning closed = pnb::spinLearningForTest();
    ASSERT_FALSE(closed.gateOpen) << "spins that never paid left the gate open";
    EXPECT_EQ(closed.paid, 0u);

    // The peer turns fast.  Nobody spins as a rule now, yet the closed gate
    // cannot keep the requesters from noticing: a probe spins, sees its
    // answer, and the gate opens again.
    ASSERT_TRUE(eventually([&] {
        askAnsweredAtOnce(++asked);
        return pnb::spinLearningForTest().paid > closed.paid;
    })) << "no requester spun again after the slow phase";
    const pnb::SpinLearning reopened = pnb::spinLearningForTest();
    EXPECT_GT(reopened.probes, closed.probes);
    EXPECT_TRUE(reopened.gateOpen);
}

TEST_F(SpinGate, ANewConnectionStartsWithTheGateOpen) {
    for (int asked = 0; pnb::spinLearningForTest().gateOpen && asked < 100; ++asked) {
        askAnsweredLate(1);
        if (HasFatalFailure()) return;
    }
    ASSERT_FALSE(pnb::spinLearningForTest().gateOpen);
    xnbCloseNativeBridgeConnection();
    ScriptedPeer next;
    EXPECT_TRUE(pnb::spinLearningForTest().gateOpen);
    auto call = askInBackground();
    next.respond(takeRequest(next), Bytes().i32(5));
    EXPECT_EQ(waitFor(call), 5);
}

// The reader's thread as the kernel sees it: its state letter and how
// often it gave up its CPU.
struct ThreadState {
    char state = '?';
    long switches = -1;
};

ThreadState readerThreadState() {
    ThreadState s;
    const std::string task = "/proc/self/task/" + std::to_string(pnb::connection().readerThreadIdForTest());
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the name, which is in parentheses and may hold blanks.
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) s.state = line[close + 2];
    std::ifstream status(task + "/status");
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "voluntary_ctxt_switches:") fields >> s.switches;
    }
    return s;
}

// The reader never spins here: between packets it parks at once.
class ParkedReader : public ::testing::Test {
protected:
    Spinning spinning{"0", 4};
    ScriptedPeer peer;

    // Waits until the connection's reader sleeps, parked for the socket (a
    // reader that has parked sleeps nowhere else); parkings: the count
    // before the connection started.
    void awaitParkedReader(uint64_t parkings = 0) {
        ASSERT_TRUE(eventually([&] {
            return pnb::connection().wire().readerParkingsForTest() > parkings && readerThreadState().state == 'S';
        })) << "the reader never parked";
    }
};

TEST_F(ParkedReader, WriteSpaceFreedByThePeerDoesNotWakeIt) {
    awaitParkedReader();
    if (HasFatalFailure()) return;
    const uint64_t parkings = pnb::connection().wire().readerParkingsForTest();
    const ThreadState before = readerThreadState();
    // Each packet the peer takes off the socket frees write space on the
    // library's end, and the kernel tells whoever waits there.  Releases
    // need no answer, so the reader has nothing to read meanwhile.
    for (int i = 0; i < 20; ++i) {
        std::string name = "n#" + std::to_string(i);
        ASSERT_EQ(pnb::releaseWithoutWaiting(pnb::connection().wire(), pnb::connection().outstanding(), name.c_str()),
                  0)
            << lastError();
        RequestHeader h = peer.readRequest();
        EXPECT_EQ(h.code, pnb::kReleaseObject);
        EXPECT_EQ(peer.readUTF(), name);
    }
    const ThreadState after = readerThreadState();
    EXPECT_EQ(after.switches, before.switches) << "the reader was woken while nothing came for it";
    EXPECT_EQ(pnb::connection().wire().readerParkingsForTest(), parkings);
    EXPECT_EQ(after.state, 'S');
}

TEST_F(ParkedReader, CloseEndsItWhereItWaits) {
    struct Case {
        const char* name;
        bool requestAwaited;
    } cases[] = {{"idle", false}, {"while a requester waits", true}};
    std::unique_ptr<ScriptedPeer> next;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a connection of its own: the fixture's first.
        const uint64_t parkedBefore = &c == cases ? 0 : pnb::connection().wire().readerParkingsForTest();
        if (&c != cases) next = std::make_unique<ScriptedPeer>();
        ScriptedPeer& p = next ? *next : peer;
        std::future<int32_t> call;
        if (c.requestAwaited) {
            call = askInBackground();
            takeRequest(p);
        }
        awaitParkedReader(parkedBefore);
        if (HasFatalFailure()) return;
        const uint64_t parkings = pnb::connection().wire().readerParkingsForTest();
        auto closing = inBackground([] { return xnbCloseNativeBridgeConnection(); });
        EXPECT_EQ(waitFor(closing), 0);
        EXPECT_TRUE(p.closedByLibrary());
        if (c.requestAwaited) {
            EXPECT_EQ(waitFor(call), -XNB_STATUS_CONNECTION_CLOSED);
        }
        // The stop's wake-up ended the wait: the reader did not park again,
        // and its thread is gone.
        EXPECT_EQ(pnb::connection().wire().readerParkingsForTest(), parkings);
        EXPECT_EQ(readerThreadState().state, '?');
    }
}

}  // namespace

// A value that cannot be a spin is said as the connection starts, with what
// is used instead, and the connection serves.
TEST(SpinSetting, AnUnusableValueIsSaidAndTheDefaultIsUsed) {
    Spinning spinning{"fast", 4};
    ::testing::internal::CaptureStderr();
    ScriptedPeer peer;
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said,
              "peloNativeBridge: PELO_SPIN_MICROSECONDS=\"fast\" cannot be used; it takes a whole number of "
              "microseconds, 0 for none; the default of 50 is used\n");
    auto call = askInBackground();
    peer.respond(takeRequest(peer), Bytes().i32(4));
    EXPECT_EQ(waitFor(call), 4);
}
