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

#include "runtime/status.h"

namespace pnb {

namespace {

// Long enough to cover a round trip to a peer that answers at once (a few
// to a few tens of microseconds), short enough that a slow answer costs
// little CPU before the waiter parks.
constexpr int64_t kDefaultSpinNanoseconds = 50'000;
constexpr int64_t kMaxSpinNanoseconds = 10'000'000;

// A closed gate lets one requester spin once per this many spin bounds,
// which bounds what probing a slow peer costs to a twentieth of a CPU.
constexpr int64_t kProbeIntervalInBounds = 20;
// How much evidence for spinning can pile up: a peer that turns slow
// closes the gate after at most this many spins in vain.
constexpr int kMostEvidence = 8;

std::atomic<int64_t> spinNanoseconds{kDefaultSpinNanoseconds};
std::atomic<int> spinSlots{0};
std::atomic<int> spinners{0};
std::atomic<int> cpusForTest{-1};

// Requester spins that paid less those in vain, held within
// [0, kMostEvidence]; the gate is open above 0.  Updates from several
// threads may race past a bound by one, which the next update mends.
std::atomic<int> spinEvidence{kMostEvidence};
// When a requester last began to spin: a probe is due long after it.
std::atomic<int64_t> lastRequesterSpin{0};
std::atomic<uint64_t> paidSpins{0};
std::atomic<uint64_t> spinsInVain{0};
std::atomic<uint64_t> probeSpins{0};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Whether a requester starting at now spins: while the gate is open, or
// as the one probe of a closed gate that is due.
bool requesterSpins(int64_t now) {
    int64_t last = lastRequesterSpin.load(std::memory_order_relaxed);
    if (spinEvidence.load(std::memory_order_relaxed) > 0) {
        // Only a stale time is written, so open gates share no cache line
        // on every request.
        if (now - last > spinNanoseconds.load(std::memory_order_relaxed)) {
            lastRequesterSpin.store(now, std::memory_order_relaxed);
        }
        return true;
    }
    if (now - last < kProbeIntervalInBounds * spinNanoseconds.load(std::memory_order_relaxed)) return false;
    // Of the requesters that find a probe due, one probes.
    if (!lastRequesterSpin.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
    probeSpins.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void learnFromSpin(bool paid) {
    (paid ? paidSpins : spinsInVain).fetch_add(1, std::memory_order_relaxed);
    int evidence = spinEvidence.load(std::memory_order_relaxed);
    int next = paid ? (evidence < kMostEvidence ? evidence + 1 : kMostEvidence) : (evidence > 0 ? evidence - 1 : 0);
    if (next != evidence) spinEvidence.store(next, std::memory_order_relaxed);
}

bool takeSpinSlot(Spinner who) {
    int slots = spinSlots.load(std::memory_order_relaxed) - (who == Spinner::reader ? 0 : 1);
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

SpinLearning spinLearningForTest() {
    return {spinEvidence.load(std::memory_order_relaxed) > 0, paidSpins.load(std::memory_order_relaxed),
            spinsInVain.load(std::memory_order_relaxed), probeSpins.load(std::memory_order_relaxed)};
}

void overrideSpinCpusForTest(int cpus) { cpusForTest.store(cpus, std::memory_order_relaxed); }

void configureSpinning() {
    int64_t bound = kDefaultSpinNanoseconds;
    if (const char* setting = getenv("PELO_SPIN_MICROSECONDS")) {
        char* end = nullptr;
        errno = 0;
        long long micros = strtoll(setting, &end, 10);
        // A value that is not a plain number keeps the default.
        if (errno == 0 && end != setting && *end == '\0' && micros >= 0) {
            bound = micros >= kMaxSpinNanoseconds / 1000 ? kMaxSpinNanoseconds : micros * 1000;
        } else {
            warnUnusableSetting("PELO_SPIN_MICROSECONDS", setting,
                                "it takes a whole number of microseconds, 0 for none; the default of 50 is used");
        }
    }
    cpu_set_t usable;
    int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    if (int forced = cpusForTest.load(std::memory_order_relaxed); forced >= 0) cpus = forced;
    spinNanoseconds.store(bound, std::memory_order_relaxed);
    spinEvidence.store(kMostEvidence, std::memory_order_relaxed);
    lastRequesterSpin.store(0, std::memory_order_relaxed);
    spinSlots.store(bound > 0 && cpus > 1 ? cpus - 1 : 0, std::memory_order_relaxed);
}

bool spinUntil(Spinner who, FunctionRef<bool()> done) {
    if (!takeSpinSlot(who)) return false;
    const int64_t start = monotonicNanoseconds();
    if (who == Spinner::requester && !requesterSpins(start)) {
        spinners.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    const int64_t deadline = start + spinNanoseconds.load(std::memory_order_relaxed);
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
    if (who == Spinner::requester) learnFromSpin(finished);
    return finished;
}

void Event::wait(Spinner who) {
    if (posted()) return;
    if (spinUntil(who, [this] { return posted(); })) return;
    uint32_t expected = kPending;
    if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_acquire)) return;  // posted meanwhile
    while (state_.load(std::memory_order_acquire) != kPosted) {
        // EAGAIN (posted before we slept) and EINTR both just look again.
        futex(&state_, FUTEX_WAIT, kParked);
    }
}

bool Event::waitUntil(int64_t deadline, Spinner who) {
    if (posted()) return true;
    if (spinUntil(who, [this] { return posted(); })) return true;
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
