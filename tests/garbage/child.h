// child.h: the state of a garbage-input child process and its parts: requesters, the wire side, the rounds.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "stream.h"

namespace garbage {

// The child's exit status once it has gone through its whole stream.
inline constexpr int kChildFinished = 86;
// How long the child gives the library to react to the end of the stream,
// and the parent gives the whole child: bounds against hangs, not timings.
inline constexpr auto kSettle = std::chrono::seconds(30);
inline constexpr auto kChildLimit = std::chrono::seconds(180);

// ---- The child's report to the parent: one line per write, under PIPE_BUF.

extern int reportFd;
void reportLine(char kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define CHILD_FAIL(...) reportLine('F', __VA_ARGS__)

// A text from the stream as it may stand in a report line.
std::string printable(const std::string& text);

// Runs f on a detached thread: a thread left finished and unjoined when a
// Java exit request ends the process would itself be reported as a fault.
void detached(std::function<void()> f);

// ---- The child's state.  Heap-allocated and never freed: a Java exit
// request may end the process while any thread still uses it.

struct Call {
    std::string tag;  // the object name, which identifies the call on the wire
    Kind kind;
    bool heading = true;  // counted in Child::heading until seen on the wire or returned
    bool onWire = false;
    int32_t id = -1;
    bool done = false;
    int rc = -1;
    bool errorTextSet = false;
    int32_t intValue = 0;
    std::string text;
    bool nullName = false;
    std::array<int32_t, kArrayLength + 2 * kGuard> elements{};
    std::array<std::string, kArrayLength> names;
    std::array<bool, kArrayLength> nullNames{};
    bool guardsIntact = true;
};

struct Child {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Call> calls;
    std::map<std::string, Call*> callOfTag;
    std::map<int32_t, std::vector<Shape>> answers;
    std::deque<Pending> pending;
    std::vector<int32_t> seenIds;
    int heading = 0;  // calls that may still put a request on the wire
    int slotsRunning = 0;
    bool drainEnded = false;
};
extern Child* child;

// What one seed's streams did, for the report of a failing seed.
struct Tally {
    int rounds = 0;
    int segments = 0;
    size_t bytes = 0;
    int requests = 0;
    int succeeded = 0;
    int checked = 0;
};
extern Tally tally;

// One connection's part of a seed, drawn before anything runs.
struct RoundPlan {
    int segments;
    int exitAt;  // the segment that becomes a Java request to exit, or -1
    bool cutAtEnd;
    bool chunked;
    int slots;
    int callsPerSlot[3];
};

// ---- The requesters (requesters.cpp).

// One call on a thread of its own, so its last error text is its own.
void perform(Call& call);
// One requesting slot: calls one after another, each on a fresh thread.
void runSlot(int slot, int count, uint32_t seed);
// Checks one call once everything has settled.
void checkCall(const Call& call);

// ---- The wire side (wire_side.cpp).

// Reads what the library writes until it closes; every packet must be well formed.
void runDrain(int fd);
// Feeds one connection its segments, or fewer when the library ends it.
void feedConnection(uint32_t seed, int round, const Mix& mix, const RoundPlan& plan, int peerFd);

// ---- The child (child.cpp).

[[noreturn]] void runChild(uint32_t seed, int report);

}  // namespace garbage
