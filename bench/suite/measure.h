// measure.h: timed loops and the clocks they read, shared by every measuring program of the suite.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

int64_t nowNs();
// CPU time of the whole process (every thread), the task clock.
int64_t processCpuNs();

// One result line for the suite's driver: "key<TAB>value".
void report(const std::string& key, double value);

// What a single-threaded loop measured, per request.
struct PerRequest {
    double ns = 0;
    double cpuNs = 0;
    double allocations = 0;
};

// Runs once() for a quarter of durationMs unmeasured, then for durationMs
// measured.  once() returns false on failure (having said why on standard
// error), which ends the loop; the result is then false.
// allocationCount, when given, is read before and after the measured part.
bool timedLoop(int durationMs, const std::function<bool()>& once, PerRequest* out,
               uint64_t (*allocationCount)() = nullptr);

// What several threads doing the same request measured together.
struct Throughput {
    double perSecond = 0;
    double cpuNsPerRequest = 0;
};

// Runs once(thread index) on threads threads as fast as each can, a
// quarter of durationMs unmeasured, then durationMs measured; the count is
// taken from per-thread counters at both ends, so starting and stopping
// threads do not count.
bool threadedRate(int threads, int durationMs, const std::function<bool(int)>& once, Throughput* out);

// Repeats a whole transfer: bytes per second over reps runs, after one
// unmeasured run.
bool transferRate(int reps, size_t bytes, const std::function<bool()>& once, double* bytesPerSecond);

// Prints a failure on standard error, with the program's prefix.
void failure(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
