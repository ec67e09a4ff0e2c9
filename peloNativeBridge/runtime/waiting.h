// waiting.h: parking a thread until another posts to it, after a bounded spin where a spare CPU allows.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/function_ref.h"

namespace pnb {

// One waiter, one poster.  The waiter spins for a bounded time before it
// parks on a futex; a post that finds it still spinning costs no system
// call, and one that finds it parked wakes it with one.  Posting happens
// after the poster has let go of every lock, so the woken thread never runs
// into a lock held by the thread that woke it.
class Event {
public:
    // Returns once post() has been called; everything the poster wrote
    // before posting is visible then.
    void wait();
    // As wait(), but gives up at the deadline (monotonicNanoseconds()):
    // true once posted, false when the deadline came first.
    bool waitUntil(int64_t deadline);
    // Parks without spinning for at most the given time; true once posted.
    bool waitFor(int64_t nanoseconds);
    void post();
    bool posted() const { return state_.load(std::memory_order_acquire) == kPosted; }
    // Makes the event reusable; only while nobody waits on it or posts it.
    void reset() { state_.store(kPending, std::memory_order_relaxed); }

private:
    static constexpr uint32_t kPending = 0;
    static constexpr uint32_t kParked = 1;
    static constexpr uint32_t kPosted = 2;
    bool parkUntil(int64_t deadline);
    std::atomic<uint32_t> state_{kPending};
};

// Reads the spin setting (PELO_SPIN_MICROSECONDS: 0 turns spinning off, a
// number sets the bound in microseconds) and the number of CPUs this
// process may run on.  On one CPU nothing ever spins: the thread that
// would end the wait needs that CPU.
void configureSpinning();

// Who spins.  One spare CPU is kept for the socket-reading thread: when it
// polls the socket, the requester can park and leave its own CPU to the
// peer, and the response is taken the moment it arrives, without waking a
// halted CPU; requesters spin on the CPUs beyond that one.
enum class Spinner { reader, requester };

// A bounded active wait: calls done() until it returns true (true) or the
// bound has passed (false).  At most one thread spins per spare CPU; when
// none is free for this spinner (or, for a requester, responses lately
// took too long for a spin to pay), returns false at once without calling
// done().
bool spinUntil(Spinner who, FunctionRef<bool()> done);

// Records how long one response took to arrive (from its request's last
// byte to the reader's hand-over, so a parked requester's own wake-up does
// not count).  A requester spins only while responses lately arrived
// within half the bound: against a slower peer its spin would mostly burn
// CPU, and the reader's poll already takes the response as it comes.
void noteResponseTime(int64_t nanoseconds);
int64_t monotonicNanoseconds();

}  // namespace pnb
