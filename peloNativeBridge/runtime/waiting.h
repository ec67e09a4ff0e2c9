// waiting.h: parking a thread until another posts to it, after a bounded spin where a spare CPU allows.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/function_ref.h"

namespace pnb {

// Who spins.  One spare CPU is kept for the socket-reading thread: when it
// polls the socket, the requester can park and leave its own CPU to the
// peer, and the response is taken the moment it arrives, without waking a
// halted CPU; requesters and other waiters spin on the CPUs beyond that
// one.  A requester (a thread waiting for its response) spins only while
// such spins pay, as spinUntil() says; another waiter (a thread about to
// be handed work) spins wherever a CPU is free.  A batch's requester waits
// as long as its batch takes to serve, so its spins say nothing about
// whether a single request's spin pays: it spins as another waiter does,
// and teaches the requesters' gate nothing.
enum class Spinner { reader, requester, worker, batch };

// One waiter, one poster.  The waiter spins for a bounded time before it
// parks on a futex; a post that finds it still spinning costs no system
// call, and one that finds it parked wakes it with one.  Posting happens
// after the poster has let go of every lock, so the woken thread never runs
// into a lock held by the thread that woke it.
class Event {
public:
    // Returns once post() has been called; everything the poster wrote
    // before posting is visible then.  who says whose spin rules apply.
    void wait(Spinner who = Spinner::worker);
    // As wait(), but gives up at the deadline (monotonicNanoseconds()):
    // true once posted, false when the deadline came first.
    bool waitUntil(int64_t deadline, Spinner who = Spinner::worker);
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
// would end the wait needs that CPU.  Each connection starts with the
// requesters' gate open.
void configureSpinning();

// A bounded active wait: calls done() until it returns true (true) or the
// bound has passed (false).  At most one thread spins per spare CPU; when
// none is free for this spinner, or a requester's spin does not pay,
// returns false at once without calling done().
//
// Whether a requester's spin pays is learnt from the requesters' own
// spins, which start as their request has left: one that sees its answer
// within the bound counts for spinning, one that spins in vain against it,
// and requesters spin while the count is above nothing, that is while
// lately at least about half of their spins paid.  Against a slow or busy
// peer they then park at once and the reader's poll takes each response as
// it comes.  The count never learns from a parked requester, whose answer
// may be late just because nobody spun (a halted CPU wakes slowly): so that
// a closed gate cannot stay closed for that reason alone, one requester
// spins anyway now and then (a probe, at most once per twenty bounds), and
// a probe that pays opens the gate again.
bool spinUntil(Spinner who, FunctionRef<bool()> done);
int64_t monotonicNanoseconds();

// For tests: what the requesters' spins have learnt.
struct SpinLearning {
    bool gateOpen;    // requesters spin as a rule
    uint64_t paid;    // requester spins that saw their answer
    uint64_t inVain;  // requester spins that ran out
    uint64_t probes;  // spins of a requester while the gate was closed
};
SpinLearning spinLearningForTest();
// For tests: the CPUs spinning may use from the next configureSpinning()
// on, whatever this machine has (a negative count: the machine's again).
void overrideSpinCpusForTest(int cpus);

}  // namespace pnb
