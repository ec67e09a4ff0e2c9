// waiting.cpp: futex events and the spin budget shared by requesters and the socket-reading thread.
#include "runtime/waiting.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace pnb {

namespace {

// Long enough to cover a round trip to a peer that answers at once (a few
// to a few tens of microseconds), short enough that a slow answer costs
// little CPU before the waiter parks.
constexpr int64_t kDefaultSpinNanoseconds = 50'000;
constexpr int64_t kMaxSpinNanoseconds = 10'000'000;

std::atomic<int64_t> spinNanoseconds{kDefaultSpinNanoseconds};
std::atomic<int> spinSlots{0};
std::atomic<int> spinners{0};
// A running average over the last few requests; updates from several
// threads may overwrite each other, which only makes it a little coarser.
std::atomic<int64_t> recentResponseNanoseconds{0};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

bool spinPays(Spinner who) {
    int64_t bound = spinNanoseconds.load(std::memory_order_relaxed);
    int64_t recent = recentResponseNanoseconds.load(std::memory_order_relaxed);
    return who == Spinner::reader || recent <= bound / 2;
}

bool takeSpinSlot(Spinner who) {
    if (!spinPays(who)) return false;
    int slots = spinSlots.load(std::memory_order_relaxed) - (who == Spinner::requester ? 1 : 0);
    int busy = spinners.load(std::memory_order_relaxed);
    while (busy < slots) {
        if (spinners.compare_exchange_weak(busy, busy + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

long futex(std::atomic<uint32_t>* word, int operation, uint32_t value, const timespec* timeout = nullptr) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), operation | FUTEX_PRIVATE_FLAG, value, timeout,
                   nullptr, 0);
}

}  // namespace

int64_t monotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void noteResponseTime(int64_t nanoseconds) {
    int64_t recent = recentResponseNanoseconds.load(std::memory_order_relaxed);
    recentResponseNanoseconds.store(recent + (nanoseconds - recent) / 8, std::memory_order_relaxed);
}

void configureSpinning() {
    int64_t bound = kDefaultSpinNanoseconds;
    if (const char* setting = getenv("PELO_SPIN_MICROSECONDS")) {
        char* end = nullptr;
        errno = 0;
        long long micros = strtoll(setting, &end, 10);
        // A value that is not a plain number keeps the default.
        if (errno == 0 && end != setting && *end == '\0' && micros >= 0) {
            bound = micros >= kMaxSpinNanoseconds / 1000 ? kMaxSpinNanoseconds : micros * 1000;
        }
    }
    cpu_set_t usable;
    int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    spinNanoseconds.store(bound, std::memory_order_relaxed);
    recentResponseNanoseconds.store(0, std::memory_order_relaxed);
    spinSlots.store(bound > 0 && cpus > 1 ? cpus - 1 : 0, std::memory_order_relaxed);
}

bool spinUntil(Spinner who, FunctionRef<bool()> done) {
    if (!takeSpinSlot(who)) return false;
    const int64_t deadline = monotonicNanoseconds() + spinNanoseconds.load(std::memory_order_relaxed);
    bool finished = false;
    for (unsigned round = 1;; ++round) {
        if (done()) {
            finished = true;
            break;
        }
        // The clock is cheap, but not free: look at it every few rounds.
        if (round % 16 == 0 && monotonicNanoseconds() >= deadline) break;
        cpuRelax();
    }
    spinners.fetch_sub(1, std::memory_order_relaxed);
    return finished;
}

void Event::wait() {
    if (posted()) return;
    if (spinUntil(Spinner::requester, [this] { return posted(); })) return;
    uint32_t expected = kPending;
    if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_acquire)) return;  // posted meanwhile
    while (state_.load(std::memory_order_acquire) != kPosted) {
        // EAGAIN (posted before we slept) and EINTR both just look again.
        futex(&state_, FUTEX_WAIT, kParked);
    }
}

bool Event::waitUntil(int64_t deadline) {
    if (posted()) return true;
    if (spinUntil(Spinner::requester, [this] { return posted(); })) return true;
    return parkUntil(deadline);
}

bool Event::waitFor(int64_t nanoseconds) { return parkUntil(monotonicNanoseconds() + nanoseconds); }

bool Event::parkUntil(int64_t deadline) {
    uint32_t expected = kPending;
    if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_acquire)) return true;
    for (;;) {
        if (state_.load(std::memory_order_acquire) == kPosted) return true;
        int64_t left = deadline - monotonicNanoseconds();
        if (left <= 0) break;
        timespec timeout = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        futex(&state_, FUTEX_WAIT, kParked, &timeout);
    }
    // Timed out; a post racing with the time-out still counts.
    expected = kParked;
    return !state_.compare_exchange_strong(expected, kPending, std::memory_order_acquire);
}

void Event::post() {
    if (state_.exchange(kPosted, std::memory_order_release) == kParked) futex(&state_, FUTEX_WAKE, INT_MAX);
}

}  // namespace pnb
