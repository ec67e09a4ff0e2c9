// child.cpp: one garbage-input child process: its report to the parent, its connections one after another.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "child.h"
#include "nativefunctions/registry.h"
#include "peloNativeBridge.h"
#include "scripted_peer.h"

namespace garbage {

using namespace pnbtest;

Child* child = nullptr;
Tally tally;

int reportFd = -1;

void reportLine(char kind, const char* format, ...) {
    char line[1024];
    line[0] = kind;
    line[1] = ' ';
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + 2, sizeof line - 3, format, args);
    va_end(args);
    size_t length = 2 + (n < 0 ? 0 : n > static_cast<int>(sizeof line) - 4 ? sizeof line - 4 : static_cast<size_t>(n));
    line[length++] = '\n';
    // One write, so a line is never split even while other threads report.
    while (write(reportFd, line, length) < 0 && errno == EINTR) {}
}

// A text from the stream as it may stand in a report line.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 200)) out += c >= ' ' && c <= '~' ? static_cast<char>(c) : '.';
    return out;
}

// Runs f on a detached thread: a thread left finished and unjoined when a
// Java exit request ends the process would itself be reported as a fault.
void detached(std::function<void()> f) {
    auto* body = new std::function<void()>(std::move(f));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attributes,
        [](void* p) -> void* {
            auto* g = static_cast<std::function<void()>*>(p);
            (*g)();
            delete g;
            return nullptr;
        },
        body);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        CHILD_FAIL("pthread_create: %s", strerror(rc));
        _exit(2);
    }
}

// One connection: requesters on it, a stream fed to it, then its end.
// False when something stayed waiting, which leaves the child unable to go on.
bool runRound(uint32_t seed, int round, const Mix& mix, const RoundPlan& plan) {
    {
        std::lock_guard<std::mutex> hold(child->lock);
        child->calls.clear();
        child->callOfTag.clear();
        child->answers.clear();
        child->pending.clear();
        child->seenIds.clear();
        child->heading = 0;
        child->drainEnded = false;
    }
    auto* peer = new ScriptedPeer(false);
    if (int rc = xnbInitializeNativeBridge(peer->nativeFd(), 0)) {
        CHILD_FAIL("attaching failed with %d: %s", rc, xnbGetLastErrorMessage());
        return false;
    }
    ++tally.rounds;
    child->slotsRunning = plan.slots;
    for (int slot = 0; slot < plan.slots; ++slot) {
        int count = plan.callsPerSlot[slot];
        uint32_t slotSeed = subSeed(seed, round, -1 - slot);
        detached([slot, count, slotSeed] { runSlot(slot, count, slotSeed); });
    }
    int peerFd = peer->fd();
    detached([peerFd] { runDrain(peerFd); });

    feedConnection(seed, round, mix, plan, peerFd);
    // The end of the stream: from here on nothing may stay waiting.
    shutdown(peerFd, SHUT_WR);
    std::unique_lock<std::mutex> hold(child->lock);
    if (!child->changed.wait_for(hold, kSettle, [] { return child->drainEnded; })) {
        CHILD_FAIL("the library kept the connection open after the stream ended");
        return false;
    }
    if (!child->changed.wait_for(hold, kSettle, [] { return child->slotsRunning == 0; })) {
        for (const Call& call : child->calls) checkCall(call);
        CHILD_FAIL("requests were still waiting after the connection ended");
        return false;
    }
    for (const Call& call : child->calls) {
        checkCall(call);
        ++tally.requests;
        tally.succeeded += call.rc == 0;
    }
    hold.unlock();
    delete peer;
    return true;
}

void runChild(uint32_t seed, int report) {
    reportFd = report;
    // A request made after the connection has ended asks for the default
    // server: let it find none rather than anybody's.
    setenv("PELO_LOCATION_DOMAINSOCKET", "/nonexistent-pelo-garbage-sockets/", 1);
    child = new Child;
    Generator draw(seed, kCalm);
    // Half the seeds also pass every text read from the stream through the
    // trace and the process-environment log.
    if (draw.chance(50)) {
        setenv("PELO_TRACE_FILE", "/dev/null", 1);
        setenv("PELO_KIV_LOG", "/dev/null", 1);
    }
    // A request misread from the stream may name the shared object "",
    // which opens the program itself and stays in the cache of opened
    // objects for good: open it before counting, so the count holds still.
    std::thread([] {
        RequestToInvokeFunction request{};
        request.bySymbol = 1;
        request.targetName = const_cast<char*>("");
        request.symbolName = const_cast<char*>("pelo_garbage_no_such_symbol");
        NativeFunction function = nullptr;
        if (pnb::findNativeFunctionAddress(&request, &function) != XNB_STATUS_NO_SUCH_METHOD) {
            CHILD_FAIL("the program itself did not open as \"\": %s", xnbGetLastErrorMessage());
        }
    }).join();
    uint64_t blocksAtStart = outstandingBlocks();

    // Most streams end their connection early, so one seed feeds several
    // connections in turn, until a Java request to exit may end them all.
    const Mix& mix = draw.chance(33) ? kWild : kCalm;
    int rounds = 3 + static_cast<int>(draw.below(8));
    int exitRound = draw.chance(30) ? rounds - 1 : -1;
    for (int round = 0; round < rounds; ++round) {
        RoundPlan plan{};
        plan.segments = 1 + static_cast<int>(draw.below(20));
        // Early in its round, so that it is seldom lost with a connection
        // that a segment before it ends.
        uint32_t early = std::min(3u, static_cast<uint32_t>(plan.segments));
        plan.exitAt = round == exitRound ? static_cast<int>(draw.below(early)) : -1;
        plan.cutAtEnd = draw.chance(30);
        plan.chunked = draw.chance(30);
        plan.slots = 1 + static_cast<int>(draw.below(3));
        for (int& calls : plan.callsPerSlot) calls = 2 + static_cast<int>(draw.below(5));
        // Threads stuck in the library could keep exit() from ending.
        if (!runRound(seed, round, mix, plan)) _exit(kChildFinished);
    }
    if (!blocksReturnTo(blocksAtStart)) {
        CHILD_FAIL("%llu blocks outstanding, %llu at the start", static_cast<unsigned long long>(outstandingBlocks()),
                   static_cast<unsigned long long>(blocksAtStart));
    }
    reportLine('I',
               "%d connections, %d segments sent (%zu bytes), %d requests, %d succeeded, %d checked against "
               "their answer",
               tally.rounds, tally.segments, tally.bytes, tally.requests, tally.succeeded, tally.checked);
    reportLine('D', "finished");
    exit(kChildFinished);
}

}  // namespace garbage
