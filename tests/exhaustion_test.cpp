// exhaustion_test.cpp: the native side with no descriptor, no thread or no reader on the other side to spare.
//
// Each case holds one resource exhausted while the Java side (MiniJava, or
// a raw peer) goes on asking: every request is answered or refused with an
// error, what needs nothing of the exhausted resource is still served, and
// once the resource is back everything is served again with nothing left
// grown.  Each case prints one "EXHAUSTION" line of figures.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "invoke_support.h"
#include "joined_call.h"
#include "mini_java.h"
#include "peloNativeBridge.h"
#include "process_figures.h"
#include "scripted_peer.h"

using faults::childFailure;
using faults::childReport;
using faults::figuresOf;
using faults::MiniJava;
using faults::ProcessFigures;
using namespace pnbtest;

// ---- Thread creation that can be refused ----
//
// Where the machine lets a test make a pids control group, thread creation
// fails there as it would for real; elsewhere this stand-in for
// pthread_create refuses threads once the allowance is spent.
namespace {
std::atomic<int64_t> threadAllowance{-1};  // negative: no limit here
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    for (int64_t left = threadAllowance.load(); left >= 0;) {
        if (left == 0) return EAGAIN;
        if (threadAllowance.compare_exchange_weak(left, left - 1)) break;
    }
    return real(thread, attributes, start, argument);
}

namespace {

constexpr auto kChildBound = std::chrono::seconds(240);

std::string lastError() {
    const char* text = xnbGetLastErrorMessage();
    return text ? text : "";
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// At most `extra` more threads than the process has now, for as long as
// this lives.  Made with a pids control group when one can be made.
// The groups are named after the test process, whose child makes one, so
// the test process can remove one that a failed child left behind.
const char* const kGroupBases[] = {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"};
std::string groupName(const char* base, pid_t testProcess) {
    return std::string(base) + "/pelo-exhaustion-" + std::to_string(testProcess);
}

class ThreadLimit {
public:
    explicit ThreadLimit(int64_t extra) {
        for (const char* base : kGroupBases) {
            std::string group = groupName(base, getppid());
            if (access((std::string(base) + "/cgroup.procs").c_str(), W_OK) != 0) continue;
            if (mkdir(group.c_str(), 0700) != 0) continue;
            writeFile(group + "/cgroup.procs", std::to_string(getpid()));
            std::string current = readFile(group + "/pids.current");
            if (current.empty() || readFile(group + "/cgroup.procs").empty()) {
                rmdir(group.c_str());
                continue;
            }
            writeFile(group + "/pids.max", std::to_string(std::stoll(current) + extra));
            base_ = base;
            group_ = group;
            return;
        }
        threadAllowance = extra;
    }
    ~ThreadLimit() { lift(); }
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

    std::string mechanism() const { return group_.empty() ? "pthread_create stand-in" : "pids control group"; }
    void lift() {
        threadAllowance = -1;
        if (group_.empty()) return;
        writeFile(base_ + "/cgroup.procs", std::to_string(getpid()));
        rmdir(group_.c_str());
        group_.clear();
    }

private:
    std::string base_;
    std::string group_;
};

// A gate the held functions wait at until the test opens it.
std::mutex gateLock;
std::condition_variable gateOpened;
bool gateOpen = false;
std::atomic<int> held{0};

int holdAtGate(RequestToInvokeFunction* h) {
    int32_t x = 0;
    if (int rc = xnbGetIntArgument(h, &x)) return rc;
    ++held;
    std::unique_lock<std::mutex> guard(gateLock);
    gateOpened.wait(guard, [] { return gateOpen; });
    return xnbSetIntResult(h, x * x);
}

int square(RequestToInvokeFunction* h) {
    int32_t x = 0;
    if (int rc = xnbGetIntArgument(h, &x)) return rc;
    return xnbSetIntResult(h, x * x);
}

// Asks Java for a field: a nested request, which needs no new descriptor.
int askJava(RequestToInvokeFunction* h) {
    int32_t v = 0;
    if (int rc = xnbGetIntField("sample", "intValue", &v)) return rc;
    return xnbSetIntResult(h, v);
}

int openDescriptor(RequestToInvokeFunction* h) {
    int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        xnbSetNativeFunctionError(h, "fcntl: %s", strerror(errno));
        return XNB_STATUS_NATIVE_FUNCTION_ERROR;
    }
    close(fd);
    return xnbSetVoidResult(h);
}

// In a child: a MiniJava in a private directory, every function
// registered, and (unless told not to) a connection to it.
void connectTo(const std::string& path) {
    // Answered only once MiniJava has taken the connection (connect()
    // returns while it still waits in the listening queue).
    int32_t v = 0;
    if (xnbCreateNativeBridgeConnection(path.c_str(), 0) != 0 || xnbGetIntField("sample", "intValue", &v) != 0) {
        childFailure("connect: %s", lastError().c_str());
    }
}

// The case's directory, made by the test process (see runCase).
std::string scratchPath;

std::string setUp(std::unique_ptr<MiniJava>* java, bool connect = true) {
    faults::endWithExitStatus();
    if (scratchPath.empty()) childFailure("no directory for the socket");
    setenv("PELO_LOCATION_DOMAINSOCKET", scratchPath.c_str(), 1);
    std::string path = scratchPath + "/NativeBridgeServer";
    *java = std::make_unique<MiniJava>(path);
    const struct {
        const char* name;
        NativeFunction function;
    } functions[] = {
        {"hold", holdAtGate}, {"square", square}, {"askJava", askJava}, {"openDescriptor", openDescriptor}};
    for (const auto& f : functions) {
        if (xnbRegisterNativeFunction(f.name, f.function)) childFailure("register %s", f.name);
    }
    if (connect) connectTo(path);
    return path;
}

std::string describe(const faults::InvocationAnswer& a) {
    if (!a.arrived) return "no answer";
    if (a.status != 0) {
        std::string message = a.message;
        std::replace(message.begin(), message.end(), '\n', ' ');
        return std::to_string(a.status) + " \"" + message + "\"";
    }
    return std::string("0 ") + a.letter;
}

// Runs one case in a child, with a directory of its own, and checks that
// it passed; its figures lines are printed.
void runCase(const std::function<void()>& body) {
    faults::ScratchDirectory directory("pelo-exhaust");
    scratchPath = directory.path();
    faults::ChildEnd end = faults::runInChild(body, kChildBound);
    for (const char* base : kGroupBases) rmdir(groupName(base, getpid()).c_str());
    std::string detail;
    for (const auto& line : end.lines) detail += "\n  " + line;
    EXPECT_TRUE(end.exitedWith(faults::kChildPassed)) << end.describe() << detail;
    for (const auto& line : end.lines) {
        if (line.rfind("EXHAUSTION", 0) == 0) printf("%s\n", line.c_str());
    }
}

TEST(Exhaustion, NoDescriptorLeftForTheConnectionIsRefusedWithItsSystemCall) {
    runCase([] {
        std::unique_ptr<MiniJava> java;
        std::string path = setUp(&java, false);
        int64_t old = faults::limitDescriptors(faults::lowestFreeDescriptor());
        int rc = xnbCreateNativeBridgeConnection(path.c_str(), 0);
        std::string text = lastError();
        if (rc != XNB_STATUS_SYSTEM_CALL_FAILED || text != "Error calling socket(): Too many open files") {
            childFailure("connect: %d \"%s\"", rc, text.c_str());
        }
        // The first request's own connection is refused the same way.
        int32_t v = 0;
        int first = xnbGetIntField("sample", "intValue", &v);
        std::string firstText = lastError();
        if (first != XNB_STATUS_SYSTEM_CALL_FAILED || firstText != text) {
            childFailure("first request: %d \"%s\"", first, firstText.c_str());
        }
        faults::limitDescriptors(old);
        if (xnbCreateNativeBridgeConnection(path.c_str(), 0) != 0 || xnbGetIntField("sample", "intValue", &v) != 0) {
            childFailure("no connection once descriptors were back: %s", lastError().c_str());
        }
        childReport(
            "EXHAUSTION descriptors-at-connect: connect got %d \"%s\", a first request got %d; "
            "with descriptors back the connection is made",
            rc, text.c_str(), first);
    });
}

TEST(Exhaustion, NoDescriptorLeftDuringInvocationsFailsOnlyWhatNeedsOne) {
    runCase([] {
        std::unique_ptr<MiniJava> java;
        setUp(&java);
        // square takes one int; the others take nothing.
        auto invoke = [&](const char* name) {
            bool withInt = strcmp(name, "square") == 0;
            return java->invokeRegistered(name, withInt ? Bytes().u16(1).u8('I').i32(9) : Bytes().u16(0));
        };
        std::string library = std::string(PELO_NF_FIXTURE_DIR) + "/libfoo.so";
        ProcessFigures before = figuresOf();
        int64_t old = faults::limitDescriptors(faults::lowestFreeDescriptor());
        std::map<std::string, std::string> got;
        for (const char* name : {"square", "askJava", "openDescriptor"}) got[name] = describe(invoke(name));
        // A function found by symbol in a shared object not yet opened.
        faults::InvocationAnswer bySymbol = java->invokeBySymbol(library, "answer", Bytes().u16(0));
        got["bySymbol"] = describe(bySymbol);
        got["bySymbolText"] = bySymbol.message;
        faults::limitDescriptors(old);
        if (got["square"] != "0 I" || got["askJava"] != "0 I") {
            childFailure("served without descriptors: square %s, askJava %s", got["square"].c_str(),
                         got["askJava"].c_str());
        }
        if (got["openDescriptor"] != "22 \"fcntl: Too many open files\"") {
            childFailure("a function opening a descriptor: %s", got["openDescriptor"].c_str());
        }
        if (bySymbol.status != XNB_STATUS_SYSTEM_CALL_FAILED ||
            got["bySymbolText"].find("Too many open files") == std::string::npos) {
            childFailure("by symbol without descriptors: %s", got["bySymbol"].c_str());
        }
        // With descriptors back the same shared object opens.
        faults::InvocationAnswer again = java->invokeBySymbol(library, "answer", Bytes().u16(0));
        if (describe(again) != "0 I" || describe(invoke("openDescriptor")) != "0 V") {
            childFailure("once descriptors were back: by symbol %s", describe(again).c_str());
        }
        ProcessFigures after = figuresOf();
        childReport(
            "EXHAUSTION descriptors-during-invocations: square %s, nested request %s, a function "
            "opening a descriptor %s, by symbol %s; all served again once descriptors were back; "
            "before %s, after %s",
            got["square"].c_str(), got["askJava"].c_str(), got["openDescriptor"].c_str(), got["bySymbol"].c_str(),
            before.text().c_str(), after.text().c_str());
    });
}

// Java sends 64 invocations at once while only a few more threads can be
// had: each one that gets a thread is answered with its result once it
// may finish, each one that does not is refused with the pthread_create
// failure, and once threads can be had again 64 more are all served.
TEST(Exhaustion, NoThreadLeftWhileJavaSends64Invocations) {
    runCase([] {
        constexpr int kInvocations = 64;
        constexpr int kThreadsToSpare = 8;
        std::unique_ptr<MiniJava> java;
        std::string path = setUp(&java, false);
        // Counted before the connection, which holds its reader's record.
        const uint64_t blocksBefore = pelomemdebug_outstanding();
        connectTo(path);
        std::vector<faults::InvocationAnswer> answers(kInvocations);
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int i = 0; i < kInvocations; ++i) {
            callers.emplace_back([&, i] {
                ++ready;
                while (!go) std::this_thread::yield();
                answers[i] = java->invokeRegistered("hold", Bytes().u16(1).u8('I').i32(i), std::chrono::seconds(120));
            });
        }
        while (ready < kInvocations) std::this_thread::yield();
        const ProcessFigures before = figuresOf();
        std::string mechanism;
        int refusedCount = 0;
        {
            ThreadLimit limit(kThreadsToSpare);
            mechanism = limit.mechanism();
            go = true;
            // Every invocation has its thread waiting at the gate or its refusal.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            auto refusals = [&] {
                int n = 0;
                for (const auto& a : answers) n += a.arrived ? 1 : 0;
                return n;
            };
            while (held + refusals() < kInvocations && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            refusedCount = refusals();
            if (held + refusedCount != kInvocations) {
                childFailure("%d held and %d answered of %d", held.load(), refusedCount, kInvocations);
            }
            if (refusedCount == 0) childFailure("no invocation was refused a thread (%s)", mechanism.c_str());
            for (const auto& a : answers) {
                if (a.arrived && (a.status != XNB_STATUS_SYSTEM_CALL_FAILED ||
                                  a.message != "Error calling pthread_create(): Resource temporarily unavailable")) {
                    childFailure("a refused invocation got %s", describe(a).c_str());
                }
            }
            // Let the held ones finish while threads are still short.
            {
                std::lock_guard<std::mutex> guard(gateLock);
                gateOpen = true;
            }
            gateOpened.notify_all();
            for (auto& t : callers) t.join();
        }
        int results = 0;
        for (int i = 0; i < kInvocations; ++i) {
            const auto& a = answers[i];
            if (a.status == 0) {
                ++results;
                int32_t value = 0;
                for (unsigned char byte : a.value) value = (value << 8) | byte;
                if (a.letter != 'I' || value != i * i) childFailure("invocation %d got a wrong result", i);
            } else if (!a.arrived) {
                childFailure("invocation %d got no answer", i);
            }
        }
        // Threads to be had again: every invocation is served.
        int servedAfter = 0;
        for (int i = 0; i < kInvocations; ++i) {
            servedAfter += describe(java->invokeRegistered("square", Bytes().u16(1).u8('I').i32(i))) == "0 I";
        }
        if (servedAfter != kInvocations)
            childFailure("%d of %d served once threads were back", servedAfter, kInvocations);
        int64_t threadsAfter = faults::threadsSettledTo(before.threads - kInvocations);
        xnbCloseNativeBridgeConnection();
        if (!blocksReturnTo(blocksBefore)) childFailure("blocks left behind");
        childReport(
            "EXHAUSTION threads (%s, %d to spare) while Java sent %d invocations: %d answered with "
            "their result, %d refused with 20 \"Error calling pthread_create(): Resource temporarily "
            "unavailable\"; then %d of %d served; threads %lld before (with the %d callers), %lld after",
            mechanism.c_str(), kThreadsToSpare, kInvocations, results, refusedCount, servedAfter, kInvocations,
            static_cast<long long>(before.threads), kInvocations, static_cast<long long>(threadsAfter));
    });
}

// A peer that sends requests to run functions as fast as it can and reads
// none of the answers.  The answers back up in the socket; what the native
// side holds meanwhile must stay bounded, and once the peer reads, every
// request it sent has its answer.
TEST(Exhaustion, APeerThatFloodsRequestsWithoutReadingAnswersIsHeldBack) {
    runCase([] {
        constexpr int kMostRequests = 20000;
        std::unique_ptr<MiniJava> java;
        setUp(&java, false);
        ScriptedPeer peer;
        const ProcessFigures before = figuresOf();
        const uint64_t blocksBefore = pelomemdebug_outstanding();
        std::atomic<bool> flooding{true};
        ProcessFigures peak = before;
        uint64_t peakBlocks = blocksBefore;
        std::thread sampler([&] {
            while (flooding) {
                ProcessFigures now = figuresOf();
                peak.threads = std::max(peak.threads, now.threads);
                peak.residentKb = std::max(peak.residentKb, now.residentKb);
                peakBlocks = std::max(peakBlocks, pelomemdebug_outstanding());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // Sends until the native side stops taking requests (a send that
        // cannot go on for a second) or the most requests are out.
        int sent = 0;
        Bytes unfinished;
        fcntl(peer.fd(), F_SETFL, fcntl(peer.fd(), F_GETFL) | O_NONBLOCK);
        for (; sent < kMostRequests && unfinished.size() == 0; ++sent) {
            Bytes request = byName(sent, "square", Args().i(sent));
            size_t done = 0;
            while (done < request.size()) {
                ssize_t n = ::send(peer.fd(), request.data().data() + done, request.size() - done, MSG_NOSIGNAL);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                    continue;
                }
                pollfd watch = {peer.fd(), POLLOUT, 0};
                if (poll(&watch, 1, 1000) == 0) {
                    unfinished.raw(std::vector<uint8_t>(request.data().begin() + done, request.data().end()));
                    break;
                }
            }
        }
        const ProcessFigures whileStalled = figuresOf();
        flooding = false;
        sampler.join();
        fcntl(peer.fd(), F_SETFL, fcntl(peer.fd(), F_GETFL) & ~O_NONBLOCK);
        // Now the peer reads, while it finishes the packet it had begun:
        // every request has its answer.
        int results = 0, refusals = 0;
        std::string refusal;
        std::thread reading([&] {
            for (int i = 0; i < sent; ++i) {
                Response r = readResponse(peer);
                if (r.status == 0) {
                    ++results;
                } else {
                    ++refusals;
                    refusal = std::to_string(r.status) + " \"" + r.message + "\"";
                }
            }
        });
        if (unfinished.size() > 0) peer.send(unfinished);
        reading.join();
        if (!peer.quiet()) childFailure("more answers than requests");
        int64_t threadsAfter = faults::threadsSettledTo(before.threads);
        // The native side holds back once 64 answers wait for the socket;
        // more invocations may be running or just started, and threads
        // that have sent their answers stay listed until the system has
        // ended them, which on a loaded machine under a sanitizer can be
        // as many again.  Without the hold-back every request taken has
        // a thread of its own: thousands.
        if (sent >= kMostRequests) childFailure("all %d requests were taken without a pause", sent);
        if (peak.threads - before.threads > 4 * 64 + 8) {
            childFailure("%lld threads while the answers waited", static_cast<long long>(peak.threads));
        }
        if (results != sent) childFailure("%d of %d answered with their result", results, sent);
        peer.send(byName(sent, "square", Args().i(3)));
        if (readResponse(peer).status != 0) childFailure("not served after the flood");
        childReport(
            "EXHAUSTION flood without reading answers: %d requests taken before the native side "
            "stopped taking more (most %d); peak threads %lld, peak blocks %llu, peak rss %lldkB "
            "(before %s, while stalled %s); then %d answered with results, %d refused%s%s; "
            "threads after %lld",
            sent, kMostRequests, static_cast<long long>(peak.threads), static_cast<unsigned long long>(peakBlocks),
            static_cast<long long>(peak.residentKb), before.text().c_str(), whileStalled.text().c_str(), results,
            refusals, refusals ? " with " : "", refusal.c_str(), static_cast<long long>(threadsAfter));
    });
}

// Thousands of connections made and ended, by this side and by the peer
// (in the middle of a request), leave no descriptor, thread or block.
TEST(Exhaustion, ThousandsOfConnectionsOpenedAndDroppedLeaveNothing) {
    runCase([] {
        constexpr int kClosedHere = 3000;
        constexpr int kDroppedByPeer = 1000;
        std::unique_ptr<MiniJava> java;
        std::string path = setUp(&java, false);
        // One round of each first, so what is made once per process is made.
        auto closedHere = [&] {
            int32_t v = 0;
            if (xnbCreateNativeBridgeConnection(path.c_str(), 0) != 0 ||
                xnbGetIntField("sample", "intValue", &v) != 0) {
                childFailure("connection: %s", lastError().c_str());
            }
            xnbCloseNativeBridgeConnection();
        };
        auto droppedByPeer = [] {
            ScriptedPeer peer;
            auto call = run([] {
                int32_t v = 0;
                return xnbGetIntField("o", "f", &v);
            });
            peer.readRequest(1);
            peer.close();
            if (call.get().rc != XNB_STATUS_CONNECTION_CLOSED) childFailure("a dropped connection's waiter");
        };
        closedHere();
        droppedByPeer();
        const ProcessFigures before = figuresOf();
        const uint64_t blocksBefore = pelomemdebug_outstanding();
        for (int i = 0; i < kClosedHere; ++i) closedHere();
        for (int i = 0; i < kDroppedByPeer; ++i) droppedByPeer();
        if (!blocksReturnTo(blocksBefore)) childFailure("blocks left behind");
        faults::threadsSettledTo(before.threads);
        const ProcessFigures after = figuresOf();
        if (after.threads > before.threads || after.descriptors > before.descriptors) {
            childFailure("before %s, after %s", before.text().c_str(), after.text().c_str());
        }
        childReport(
            "EXHAUSTION connections: %d made and closed here, %d dropped by the peer mid-request "
            "(each waiter 28); MiniJava accepted %d; before %s, after %s",
            kClosedHere, kDroppedByPeer, java->connectionsAccepted(), before.text().c_str(), after.text().c_str());
    });
}

}  // namespace
