// trace_handler_test.cpp: trace records sent to the application's handler, and back to the trace file.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peloNativeBridge.h"
#include "runtime/connection.h"
#include "runtime/status.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

struct Received {
    int level;
    std::string record;
    bool operator==(const Received&) const = default;
};

void PrintTo(const Received& r, std::ostream* out) { *out << "{" << r.level << ", \"" << r.record << "\"}"; }

// Keeps every record it is given.
class Collector {
public:
    static void take(void* user, int level, const char* record) {
        auto* self = static_cast<Collector*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->records_.push_back({level, record});
    }
    std::vector<Received> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    std::mutex mutex_;
    std::vector<Received> records_;
};

const Received kHandlerSet{1, "Call to xnbSetTraceHandler(), records now go to the application's handler"};

// Each case runs in a process of its own: the trace service has not yet
// looked at the environment when a case starts.
class TraceHandler : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("PELO_TRACE_FILE"); }
    void TearDown() override { xnbSetTraceHandler(nullptr, nullptr); }
};

TEST_F(TraceHandler, GetsEachRecordWithItsLevelAndWithoutHeaderOrLineEnd) {
    // No trace file: the handler alone makes the records worth formatting.
    Collector collector;
    ASSERT_EQ(xnbSetTraceHandler(Collector::take, &collector), 0);
    pnb::dmsg(1, "Call to %s()\n", "xnbSomething");
    pnb::dmsg(2, "Waiting for response to outstanding request (id==%d) from Java code\n", 7);
    pnb::dmsg(3, "Looking up \"%s\"", "answer");
    pnb::dmsg(4, "argument %d\n", 2);
    pnb::dmsg(8, "above 7: never written");
    std::string longText(600, 'x');
    pnb::dmsg(1, "%s\n", longText.c_str());
    xnbGetStatusName(XNB_STATUS_CONNECTION_CLOSED);
    EXPECT_EQ(collector.records(), (std::vector<Received>{
                                       kHandlerSet,
                                       {1, "Call to xnbSomething()"},
                                       {2, "Waiting for response to outstanding request (id==7) from Java code"},
                                       {3, "Looking up \"answer\""},
                                       {4, "argument 2"},
                                       {1, longText.substr(0, 511)},
                                       {1, "Call to xnbGetStatusName(28).  Returning \"XNB_STATUS_CONNECTION_CLOSED\""},
                                   }));
}

TEST_F(TraceHandler, GetsNothingOnceTheProcessIsExiting) {
    Collector collector;
    ASSERT_EQ(xnbSetTraceHandler(Collector::take, &collector), 0);
    pnb::markProcessExitingForTest(true);
    pnb::dmsg(1, "too late");
    pnb::markProcessExitingForTest(false);
    EXPECT_EQ(collector.records(), std::vector<Received>{kHandlerSet});
}

// The record thread t writes as its n-th, long enough that a record
// mixed with another's or cut short shows.
std::string numberedRecord(int thread, int n) {
    char head[48];
    snprintf(head, sizeof head, "thread %d record %d ", thread, n);
    return head + std::string(static_cast<size_t>(50 + n % 300), static_cast<char>('a' + thread));
}

TEST_F(TraceHandler, RecordsFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 2000;
    Collector collector;
    ASSERT_EQ(xnbSetTraceHandler(Collector::take, &collector), 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int n = 0; n < kRecords; ++n) pnb::dmsg(1 + n % 4, "%s", numberedRecord(t, n).c_str());
        });
    }
    for (auto& w : writers) w.join();

    std::vector<Received> records = collector.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front(), kHandlerSet);
    std::vector<int> next(kThreads, 0);
    for (size_t i = 1; i < records.size(); ++i) {
        int t = -1;
        ASSERT_EQ(sscanf(records[i].record.c_str(), "thread %d", &t), 1) << records[i].record;
        ASSERT_TRUE(t >= 0 && t < kThreads) << records[i].record;
        int n = next[t]++;
        ASSERT_EQ(records[i], (Received{1 + n % 4, numberedRecord(t, n)}));
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kRecords));
}

// A handler's user that knows whether it has been replaced.  Two handler
// functions, each for its own kind of sink, show a handler called with
// the other's user.
struct Sink {
    char kind;
    std::atomic<bool> retired{false};
    std::atomic<long> writerRecords{0};
};
std::atomic<long> misdirected{0};

void deliver(Sink* sink, char kind, const char* record) {
    if (sink->kind != kind || sink->retired.load()) ++misdirected;
    // Stay a while, so a replacement that did not wait for this call to
    // end would retire the sink under it.
    std::this_thread::yield();
    if (sink->retired.load()) ++misdirected;
    if (strncmp(record, "writer ", 7) == 0) ++sink->writerRecords;
}
void handlerA(void* user, int, const char* record) { deliver(static_cast<Sink*>(user), 'A', record); }
void handlerB(void* user, int, const char* record) { deliver(static_cast<Sink*>(user), 'B', record); }

TEST_F(TraceHandler, ReplacedWhileRecordsAreWrittenEachGoesToALiveHandlerAndNoneIsLost) {
    constexpr int kWriters = 6;
    constexpr int kReplacements = 3000;
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::make_unique<Sink>());
    sinks.back()->kind = 'A';
    ASSERT_EQ(xnbSetTraceHandler(handlerA, sinks.back().get()), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::vector<long> written(kWriters, 0);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w, &stop, &running, &written] {
            long& n = written[static_cast<size_t>(w)];
            pnb::dmsg(1, "writer %d record %ld", w, n++);
            ++running;
            while (!stop.load()) pnb::dmsg(1, "writer %d record %ld", w, n++);
        });
    }
    while (running.load() < kWriters) std::this_thread::yield();
    for (int r = 0; r < kReplacements; ++r) {
        Sink* previous = sinks.back().get();
        sinks.push_back(std::make_unique<Sink>());
        Sink* next = sinks.back().get();
        next->kind = r % 2 == 0 ? 'B' : 'A';
        ASSERT_EQ(xnbSetTraceHandler(next->kind == 'A' ? handlerA : handlerB, next), 0);
        // From here on the application may free what the old handler used.
        previous->retired.store(true);
    }
    stop.store(true);
    for (auto& w : writers) w.join();

    EXPECT_EQ(misdirected.load(), 0);
    long delivered = 0;
    for (const auto& sink : sinks) delivered += sink->writerRecords.load();
    long total = 0;
    for (long n : written) total += n;
    EXPECT_GT(total, 0);
    EXPECT_EQ(delivered, total);
}

std::string readFile(const std::string& path) {
    FILE* in = fopen(path.c_str(), "r");
    if (!in) return "";
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    fclose(in);
    return text;
}

TEST_F(TraceHandler, NullSendsRecordsToTheTraceFileAgain) {
    char pattern[] = "/tmp/pnb-trace-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string path = pattern;
    setenv("PELO_TRACE_FILE", path.c_str(), 1);

    pnb::dmsg(1, "before any handler");
    Collector collector;
    ASSERT_EQ(xnbSetTraceHandler(Collector::take, &collector), 0);
    pnb::dmsg(1, "to the handler");
    ASSERT_EQ(xnbSetTraceHandler(nullptr, nullptr), 0);
    pnb::dmsg(1, "to the file again");

    EXPECT_EQ(traceRecords(readFile(path)),
              "XNBRCLBF: before any handler\n"
              "XNBRCLBF: Call to xnbSetTraceHandler(), records now go to the trace service\n"
              "XNBRCLBF: to the file again\n");
    EXPECT_EQ(collector.records(), (std::vector<Received>{kHandlerSet, {1, "to the handler"}}));
    unlink(path.c_str());
}

// A handler that breaks the rules: it calls into the library, and throws.
struct Unruly {
    std::atomic<int> calls{0};
    int nestedSetStatus = -1;
    std::string nestedSetError;
    std::vector<std::string> records;
};

void unrulyHandler(void* user, int, const char* record) {
    auto* self = static_cast<Unruly*>(user);
    self->records.push_back(record);
    if (self->calls++ == 1) {
        // Would wait for itself, and its own record would come back here.
        self->nestedSetStatus = xnbSetTraceHandler(nullptr, nullptr);
        const char* error = xnbGetLastErrorMessage();
        self->nestedSetError = error ? error : "";
        xnbGetStatusName(XNB_STATUS_OK);
        throw std::runtime_error("from the handler");
    }
}

TEST_F(TraceHandler, AHandlerThatCallsTheLibraryOrThrowsNeitherRecursesNorDeadlocks) {
    Unruly unruly;
    ASSERT_EQ(xnbSetTraceHandler(unrulyHandler, &unruly), 0);
    // A deadlock would hang the case; fail it instead.
    auto done = std::async(std::launch::async, [] {
        pnb::dmsg(1, "first");
        pnb::dmsg(1, "second");
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        fprintf(stderr, "a record written from a trace handler never returned\n");
        _exit(1);
    }
    EXPECT_EQ(unruly.nestedSetStatus, XNB_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(unruly.nestedSetError, "xnbSetTraceHandler() cannot be called from a trace handler");
    EXPECT_EQ(unruly.records, (std::vector<std::string>{kHandlerSet.record, "first", "second"}));
    // The refused call changed nothing, and the exception stopped nothing.
    pnb::dmsg(1, "third");
    EXPECT_EQ(unruly.records, (std::vector<std::string>{kHandlerSet.record, "first", "second", "third"}));
}

}  // namespace
