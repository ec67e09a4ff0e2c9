// measure.cpp: timed loops and the clocks they read.
#include "measure.h"

#include <pthread.h>
#include <time.h>

#include <cstdarg>
#include <memory>
#include <thread>

namespace bench {

// Turns a caller's once() into per-request times, CPU costs and rates. Wall time comes from the
// monotonic clock and CPU time from the process clock; the two windowed loops read both at each
// end of the measured part and divide the differences by the requests done in it. The
// single-threaded loop counts its own passes, while the threaded one has workers bump counters
// that the calling thread samples. Out parameters are written only on success.
int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int64_t processCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void report(const std::string& key, double value) {
    printf("%s\t%.6g\n", key.c_str(), value);
    // On a pipe standard output is fully buffered, so without the flush a reader would not see the
    // line until much later.
    fflush(stdout);
}

void failure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("pelo_bench: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

bool timedLoop(int durationMs, const std::function<bool()>& once, PerRequest* out, uint64_t (*allocationCount)()) {
    const int64_t measured = durationMs * 1000000LL;
    // For a duration of 200 ms this warms up for 50 ms; a failure here ends the whole loop too.
    for (int64_t warmEnd = nowNs() + measured / 4; nowNs() < warmEnd;) {
        if (!once()) return false;
    }
    uint64_t allocationsBefore = allocationCount ? allocationCount() : 0;
    int64_t cpuBefore = processCpuNs();
    int64_t start = nowNs();
    int64_t end = start + measured;
    int64_t now = start;
    int64_t count = 0;
    // The body runs at least once, so count is never 0 in the divisions below. The window ends
    // with the last request, not at end, so no partly done request is charged.
    do {
        if (!once()) return false;
        ++count;
        now = nowNs();
    } while (now < end);
    int64_t cpu = processCpuNs() - cpuBefore;
    uint64_t allocations = allocationCount ? allocationCount() - allocationsBefore : 0;
    out->ns = static_cast<double>(now - start) / static_cast<double>(count);
    out->cpuNs = static_cast<double>(cpu) / static_cast<double>(count);
    out->allocations = static_cast<double>(allocations) / static_cast<double>(count);
    return true;
}

namespace {

// One counter per cache line, so counting does not make threads meet.
struct alignas(64) Counter {
    std::atomic<int64_t> value{0};
};

// The counters are read one after another while workers still add to them; as they only grow, a
// later total is never smaller than an earlier one.
int64_t total(const std::unique_ptr<Counter[]>& counters, int threads) {
    int64_t sum = 0;
    for (int i = 0; i < threads; ++i) sum += counters[i].value.load(std::memory_order_relaxed);
    return sum;
}

void sleepNs(int64_t ns) {
    timespec t{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    // An interrupted sleep leaves the remaining time in t, and the next pass sleeps just that.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) != 0) {}
}

}  // namespace

bool threadedRate(int threads, int durationMs, const std::function<bool(int)>& once, Throughput* out) {
    std::unique_ptr<Counter[]> counters(new Counter[static_cast<size_t>(threads)]);
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) {
        // i is copied, since the loop variable moves on; the rest is captured by reference and has
        // to outlive the join below.
        workers.emplace_back([&, i] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (!once(i)) {
                    failed.store(true);
                    return;
                }
                counters[i].value.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    const int64_t measured = durationMs * 1000000LL;
    sleepNs(measured / 4);
    int64_t countBefore = total(counters, threads);
    int64_t cpuBefore = processCpuNs();
    int64_t start = nowNs();
    sleepNs(measured);
    // On a loaded machine a short window (the smoke run's 5 ms) can pass
    // before any request ends: it is drawn out until one has, so the figure
    // is a rate over a longer window rather than a failure.  A request that
    // never ends is the parent's deadline to catch.
    while (total(counters, threads) == countBefore && !failed.load()) sleepNs(1'000'000);
    int64_t countAfter = total(counters, threads);
    int64_t cpu = processCpuNs() - cpuBefore;
    int64_t end = nowNs();
    // Set after the closing readings, so requests finished while stopping are not counted.
    stop.store(true);
    for (auto& worker : workers) worker.join();
    int64_t count = countAfter - countBefore;
    if (failed.load() || count <= 0) return false;
    // 500 requests in 250,000,000 ns give 2000 per second.
    out->perSecond = static_cast<double>(count) * 1e9 / static_cast<double>(end - start);
    out->cpuNsPerRequest = static_cast<double>(cpu) / static_cast<double>(count);
    return true;
}

bool transferRate(int reps, size_t bytes, const std::function<bool()>& once, double* bytesPerSecond) {
    if (!once()) return false;
    int64_t start = nowNs();
    for (int i = 0; i < reps; ++i) {
        if (!once()) return false;
    }
    int64_t elapsed = nowNs() - start;
    *bytesPerSecond = static_cast<double>(bytes) * reps * 1e9 / static_cast<double>(elapsed);
    return true;
}

}  // namespace bench
