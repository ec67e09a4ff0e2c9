// alloc_sweep_test.cpp: every allocation of each main request path fails in turn; each run ends in a documented way.
//
// For one scenario the sweep runs once per k, each run in a child process:
// allocations from the k-th on fail (the platform allocator's own
// pelomemdebug_fail_after), or, in the second mode, only the k-th does.
// k climbs from 0 until a run makes no allocation fail, so every
// allocation of the scenario has been refused once.  Each run must end
// with every call's result right, or its status 20 with the "malloc" text,
// or 28 once the connection ended, or the process ending with exit status
// 150; never a crash or a hang.  A run that goes on afterwards must find
// the connection usable (or ended, with a new one to be had) and must have
// left no block behind.  The Java side is played by MiniJava.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "child_process.h"
#include "functions.h"
#include "mini_java.h"
#include "peloNativeBridge.h"
#include "peloPlatform.h"
#include "scripted_peer.h"

using faults::ChildEnd;
using faults::childFailure;
using faults::childReport;
using faults::MiniJava;
namespace answer = faults::answer;

// ---- Which allocation fails ----
//
// The library reaches the allocator through these two symbols; defined
// here, they take its calls (including strdup's) and pass them on to the
// platform's, so each allocation can be counted and a single one refused.
// Failing from the k-th on is left to the platform's own facility.
namespace {

enum class Mode { fromKOn, onlyK };

std::atomic<bool> counting{false};
std::atomic<int64_t> allocationIndex{0};
std::atomic<int64_t> onlyFailing{-1};
std::atomic<int64_t> refused{0};

using AllocatorMalloc = void* (*)(size_t, const char*, int);
AllocatorMalloc platformMalloc() {
    static const auto real = reinterpret_cast<AllocatorMalloc>(dlsym(RTLD_NEXT, "pelomemdebug_malloc"));
    return real;
}

}  // namespace

extern "C" void* pelomemdebug_malloc(size_t size, const char* file, int line) {
    bool counted = counting.load();
    if (counted && allocationIndex.fetch_add(1) == onlyFailing.load()) {
        refused.fetch_add(1);
        errno = ENOMEM;
        return nullptr;
    }
    void* block = platformMalloc()(size, file, line);
    if (!block && counted) refused.fetch_add(1);
    return block;
}

extern "C" char* pelomemdebug_strdup(const char* text, const char* file, int line) {
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(pelomemdebug_malloc(size, file, line));
    if (copy) memcpy(copy, text, size);
    return copy;
}

namespace {

void arm(Mode mode, int64_t k) {
    refused = 0;
    allocationIndex = 0;
    counting = true;
    if (mode == Mode::fromKOn) {
        pelomemdebug_fail_after(k);
    } else {
        onlyFailing = k;
    }
}

void disarm() {
    pelomemdebug_fail_after(-1);
    onlyFailing = -1;
    counting = false;
}

// ---- What a call may end with under allocation failure ----

std::string lastError() {
    const char* text = xnbGetLastErrorMessage();
    return text ? text : "";
}

bool isAllocationFailure(int rc, const std::string& text) {
    return rc == XNB_STATUS_SYSTEM_CALL_FAILED && text.rfind("Error calling malloc(): ", 0) == 0;
}
bool isConnectionEnd(int rc, const std::string& text) {
    return rc == XNB_STATUS_CONNECTION_CLOSED && text == "Native bridge connection was closed";
}

// Outcome of one run's calls: "ok", "20" or "28" (the worst seen), or a
// reason the run is wrong.
struct Verdict {
    std::string worst = "ok";
    std::string wrong;

    // A call that, when it succeeds, must give status expected (and be right).
    void call(const char* what, int expected, int rc, const std::string& text, bool right = true) {
        if (!wrong.empty()) return;
        if (rc == expected) {
            if (!right) wrong = std::string(what) + ": status " + std::to_string(rc) + " but a wrong result";
            return;
        }
        if (isAllocationFailure(rc, text)) {
            if (worst == "ok") worst = "20";
        } else if (isConnectionEnd(rc, text)) {
            worst = "28";
        } else {
            wrong = std::string(what) + ": status " + std::to_string(rc) + " \"" + text + "\"";
        }
    }
};

// ---- The scenarios ----

constexpr const char* kFunction = "shout";
// Java runs it with one object argument, a string: its text comes back
// with "!" added, as a new string.
int shout(RequestToInvokeFunction* h);

struct Scenario {
    const char* name;
    // The calls, made on a thread of their own (or, for an invocation,
    // asked for by the Java side); arming happens inside at the right moment.
    std::function<void(Verdict&, const std::function<void()>& armHere)> run;
    bool setsUpTheConnection = false;
};

std::string socketPath;

void fieldGet(Verdict& v, const std::function<void()>& armHere) {
    armHere();
    int32_t value = -1;
    int rc = xnbGetIntField("sample", "intValue", &value);
    v.call("int field", 0, rc, lastError(), value == answer::kInt);
    rc = xnbGetIntField("sample", answer::kMissingField, &value);
    v.call("missing field", XNB_STATUS_NO_SUCH_FIELD, rc, lastError(),
           lastError() == std::string("No such field name: ") + answer::kMissingField);
}

void objectCall(Verdict& v, const std::function<void()>& armHere) {
    armHere();
    char* next = nullptr;
    int rc = XNB_HANDOFF(xnbCallObjectMethodI("getNext", "", "sample", &next));
    v.call("object call", 0, rc, lastError(), next && strcmp(next, answer::kObjectResult) == 0);
}

void stringGet(Verdict& v, const std::function<void()>& armHere) {
    armHere();
    char* bytes = nullptr;
    int64_t count = -1;
    int rc = xnbGetStringAsUTF8("greeting", &bytes, &count);
    v.call("string bytes", 0, rc, lastError(),
           bytes && count == static_cast<int64_t>(strlen(answer::kString)) && strcmp(bytes, answer::kString) == 0);
    if (rc == 0) xnbReleaseString(bytes);
}

void objectArray(Verdict& v, const std::function<void()>& armHere) {
    armHere();
    char sentinel[] = "untouched";
    char* names[4] = {sentinel, sentinel, sentinel, sentinel};
    int rc = XNB_HANDOFF(xnbGetObjectArrayElementsI("names", 0, 4, names));
    bool right = true;
    for (int32_t i = 0; i < 4; ++i) {
        std::string expected = answer::objectElement(i);
        right = right && (expected == "null" ? names[i] == nullptr : names[i] && expected == names[i]);
    }
    v.call("object array", 0, rc, lastError(), right);
}

void population(Verdict& v, const std::function<void()>& armHere) {
    struct Target {
        int32_t count;
        char text[32];
    } target{-1, "untouched"};
    NBFieldworking table[] = {
        {"intValue", 'I', 'I', offsetof(Target, count), sizeof target.count},
        {"text", 'T', 'T', offsetof(Target, text), sizeof target.text},
    };
    armHere();
    int rc = xnbPopulateStructFromObject("sample", &target, table, 2);
    v.call("population", 0, rc, lastError(), target.count == answer::kInt && strcmp(target.text, answer::kString) == 0);
}

void connectionSetUp(Verdict& v, const std::function<void()>& armHere) {
    armHere();
    int rc = xnbCreateNativeBridgeConnection(socketPath.c_str(), 0);
    v.call("connect", 0, rc, lastError());
    // The first request: the connection serves only once its reader runs.
    int32_t value = -1;
    rc = xnbGetIntField("sample", "intValue", &value);
    v.call("first request", 0, rc, lastError(), value == answer::kInt);
}

const Scenario scenarios[] = {
    {"FieldGet", fieldGet},
    {"ObjectCallThroughHandoff", objectCall},
    {"StringGet", stringGet},
    {"ObjectArray", objectArray},
    {"StructureWithTextEntry", population},
    {"InvocationWithStrings", nullptr},
    {"ConnectionSetUp", connectionSetUp, true},
};

// The invocation scenario arms inside the native function when the
// function's thread is to have its record first.
std::function<void()> armInsideFunction;

int shout(RequestToInvokeFunction* h) {
    if (armInsideFunction) {
        xnbSaveStatus(0);  // the thread's record exists from here on
        armInsideFunction();
    }
    return faults::shout(h);
}

void invocation(MiniJava& java, bool withRecord, const std::function<void()>& armHere, Verdict& v) {
    armInsideFunction = withRecord ? armHere : std::function<void()>();
    if (!withRecord) armHere();
    faults::InvocationAnswer a = java.invokeRegistered(kFunction, pnbtest::Bytes().u16(1).u8('O').utf("greeting"));
    if (!a.arrived) {
        v.call("invocation", 0, XNB_STATUS_CONNECTION_CLOSED, "Native bridge connection was closed");
    } else {
        v.call("invocation", 0, a.status, a.message, a.letter == 'O' && a.value == answer::kCreatedString);
    }
}

// The connection is usable, or ended with a new one to be had: a request
// made now gets its answer (after at most a few that meet the old
// connection on its way out).  Returns "" or what went wrong.
std::string followUp(MiniJava& java, bool invoke) {
    int rc = -1;
    std::string text;
    for (int attempt = 0; attempt < 50; ++attempt) {
        int32_t value = -1;
        rc = xnbGetIntField("sample", "intValue", &value);
        text = lastError();
        if (rc == 0 && value == answer::kInt) break;
        if (rc != XNB_STATUS_CONNECTION_CLOSED && rc != XNB_STATUS_SYSTEM_CALL_FAILED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (rc != 0) return "a request afterwards: status " + std::to_string(rc) + " \"" + text + "\"";
    if (!invoke) return "";
    armInsideFunction = nullptr;
    faults::InvocationAnswer a = java.invokeRegistered(kFunction, pnbtest::Bytes().u16(1).u8('O').utf("greeting"));
    if (a.arrived && a.status == 0 && a.value == answer::kCreatedString) return "";
    return "an invocation afterwards: " +
           (a.arrived ? "status " + std::to_string(a.status) + " \"" + a.message + "\"" : std::string("no answer"));
}

struct SweepRun {
    const Scenario* scenario;
    bool withRecord;
    Mode mode;
    int64_t k;
};

// The child: a run from start to end, reported as one line
// "outcome=<ok|20|28> allocations=<n> refused=<n> ms=<body>".
void runOnce(const SweepRun& run, const std::string& directory) {
    faults::endWithExitStatus();
    if (directory.empty()) childFailure("no directory for the socket");
    // A connection that ended is made again at the default path: this one.
    setenv("PELO_LOCATION_DOMAINSOCKET", directory.c_str(), 1);
    socketPath = directory + "/NativeBridgeServer";
    MiniJava java(socketPath);
    if (!java.trouble().empty()) childFailure("%s", java.trouble().c_str());
    if (xnbRegisterNativeFunction(kFunction, shout) != 0) childFailure("register: %s", lastError().c_str());
    const uint64_t blocksBefore = pelomemdebug_outstanding();

    const Scenario& scenario = *run.scenario;
    bool invoking = !scenario.run;
    if (!scenario.setsUpTheConnection) {
        if (int rc = xnbCreateNativeBridgeConnection(socketPath.c_str(), 0)) {
            childFailure("connect: %d %s", rc, lastError().c_str());
        }
        // Answered only once the reader has set itself up, so its own
        // allocations are done before the run counts any.
        int32_t value = -1;
        if (int rc = xnbGetIntField("sample", "intValue", &value)) childFailure("warm-up: %d", rc);
    }
    Verdict verdict;
    auto armHere = [&] { arm(run.mode, run.k); };
    auto started = std::chrono::steady_clock::now();
    if (invoking) {
        invocation(java, run.withRecord, armHere, verdict);
    } else {
        std::thread caller([&] {
            if (run.withRecord) xnbSaveStatus(0);  // the thread's record exists from here on
            scenario.run(verdict, armHere);
        });
        caller.join();
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    int64_t allocations = allocationIndex.load();
    int64_t refusals = refused.load();
    disarm();
    if (!verdict.wrong.empty()) childFailure("%s", verdict.wrong.c_str());
    std::string after = followUp(java, invoking);
    if (!after.empty()) childFailure("%s", after.c_str());
    xnbCloseNativeBridgeConnection();
    if (!pnbtest::blocksReturnTo(blocksBefore)) {
        childFailure("%llu blocks left behind",
                     static_cast<unsigned long long>(pelomemdebug_outstanding() - blocksBefore));
    }
    if (!java.trouble().empty()) childFailure("peer: %s", java.trouble().c_str());
    childReport("outcome=%s allocations=%lld refused=%lld ms=%.1f", verdict.worst.c_str(),
                static_cast<long long>(allocations), static_cast<long long>(refusals), ms);
}

// ---- The sweep, in the parent ----

// Whatever a run does, a child must have ended by then: a bound against
// hangs, far beyond any run's time.
constexpr auto kRunBound = std::chrono::seconds(60);
// No scenario comes near this many allocations; reaching it is a fault
// of the sweep itself.
constexpr int64_t kMostAllocations = 5000;

struct Param {
    const Scenario* scenario;
    bool withRecord;
    Mode mode;
};

std::string paramName(const testing::TestParamInfo<Param>& info) {
    return std::string(info.param.scenario->name) +
           (info.param.withRecord ? "_ThreadWithRecord" : "_ThreadWithoutRecord") +
           (info.param.mode == Mode::fromKOn ? "_FromKOn" : "_OnlyK");
}

std::vector<Param> allParams() {
    std::vector<Param> params;
    for (const Scenario& s : scenarios) {
        for (bool withRecord : {true, false}) {
            for (Mode mode : {Mode::fromKOn, Mode::onlyK}) params.push_back({&s, withRecord, mode});
        }
    }
    return params;
}

long setting(const char* name, long fallback) {
    const char* text = getenv(name);
    long n = text ? strtol(text, nullptr, 10) : fallback;
    return n >= 1 ? n : fallback;
}

class AllocationSweep : public testing::TestWithParam<Param> {};

// PELO_SWEEP_STRIDE=n runs every n-th k only (the sweep still ends at the
// first k past the last allocation); PELO_SWEEP_REPEAT=n runs each k n
// times, since which thread allocates first can change from run to run.
TEST_P(AllocationSweep, EveryRunEndsInADocumentedWay) {
    const Param& p = GetParam();
    const long step = setting("PELO_SWEEP_STRIDE", 1);
    const long repeat = setting("PELO_SWEEP_REPEAT", 1);
    std::map<std::string, int> outcomes;
    double slowest = 0;
    int64_t count = -1;
    int64_t runs = 0;
    for (int64_t k = 0; k < kMostAllocations && count < 0; ++k) {
        if (k % step != 0) continue;
        bool anyRefused = false;
        int64_t cleanCount = 0;
        for (long r = 0; r < repeat; ++r) {
            SweepRun run{p.scenario, p.withRecord, p.mode, k};
            faults::ScratchDirectory directory("pelo-sweep");
            ChildEnd end = faults::runInChild([&] { runOnce(run, directory.path()); }, kRunBound);
            ++runs;
            slowest = std::max(slowest, end.seconds);
            std::string detail;
            for (const auto& line : end.lines) detail += "\n  " + line;
            if (end.exitedWith(150)) {
                ++outcomes["exit150"];
                anyRefused = true;
                continue;
            }
            ASSERT_TRUE(end.exitedWith(faults::kChildPassed)) << "k=" << k << ": " << end.describe() << detail;
            std::string outcome = end.value("outcome");
            if (end.value("refused") != "0") {
                ++outcomes[outcome];
                anyRefused = true;
                continue;
            }
            // No allocation failed: k is past the scenario's last allocation.
            EXPECT_EQ(outcome, "ok") << "k=" << k << detail;
            cleanCount = std::max(cleanCount, static_cast<int64_t>(std::stoll(end.value("allocations"))));
        }
        if (!anyRefused) count = cleanCount;
    }
    ASSERT_GE(count, 0) << "the sweep never reached a run without a failed allocation";
    std::string summary;
    for (const auto& [outcome, n] : outcomes) summary += " " + outcome + "=" + std::to_string(n);
    // One line per sweep for the figures: allocations of the scenario,
    // runs, the slowest child from fork to end, and how the runs ended.
    printf("SWEEP %s allocations=%lld runs=%lld slowest=%.1fms%s\n", paramName({p, 0}).c_str(),
           static_cast<long long>(count), static_cast<long long>(runs), slowest * 1000, summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocationSweep, testing::ValuesIn(allParams()), paramName);

}  // namespace
