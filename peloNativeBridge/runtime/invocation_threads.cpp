// invocation_threads.cpp: starting, reusing and bounding the threads invocations run on; answers held back.
#include "runtime/invocation_threads.h"

#include "peloNativeBridge.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/threads.h"

namespace pnb {

namespace {

// A thread that has answered its invocation waits this long for the next
// one instead of ending, and at most this many wait so.  An invocation
// still runs on a thread that nothing else uses while it runs, with a
// fresh per-thread record and its own registration with the
// process-environment service.  What a native function leaves in its own
// thread-local storage, though, the next invocation on that thread finds:
// that is why reuse is asked for, not the default.
constexpr int64_t kIdleNanoseconds = 2'000'000'000;
constexpr int kMaxIdleThreads = 64;

}  // namespace

int InvocationThreads::start(InvocationWork* work) {
    work->threads = this;
    bool reuse = reuseInvocationThreads();
    if (reuse && handToIdleThread(work)) return 0;
    const int limit = invocationThreadLimit();
    if (running_.fetch_add(1, std::memory_order_relaxed) >= limit) {
        running_.fetch_sub(1, std::memory_order_relaxed);
        return failWith(XNB_STATUS_SYSTEM_CALL_FAILED,
                        "No thread was started for the invocation: %d invocation threads run already, as many as "
                        "PELO_INVOCATION_THREAD_LIMIT allows",
                        limit);
    }
    pthread_t thread;
    int rc = startThread(&thread, true, reuse ? reusableThread : plainThread, work);
    if (rc != 0) running_.fetch_sub(1, std::memory_order_relaxed);
    return rc;
}

void* InvocationThreads::plainThread(void* opaque) {
    auto* work = static_cast<InvocationWork*>(opaque);
    // The work is gone once it has run.
    InvocationThreads* threads = work->threads;
    work->run(work);
    threads->running_.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

void* InvocationThreads::reusableThread(void* opaque) {
    auto* work = static_cast<InvocationWork*>(opaque);
    InvocationThreads* threads = work->threads;
    IdleThread self{};
    for (; work; work = threads->awaitNextInvocation(self)) {
        work->run(work);
        // The next invocation starts with a record of its own.
        releaseCallingThreadRecord();
    }
    threads->running_.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

// Hands work to an idle thread; false when none is idle.
bool InvocationThreads::handToIdleThread(InvocationWork* work) {
    IdleThread* idle;
    {
        ScopedLock lock(idleLock_);
        idle = idle_;
        if (!idle) return false;
        idle_ = idle->next;
        --idleCount_;
    }
    idle->work = work;
    idle->handed.post();
    return true;
}

// Puts the calling thread on the idle list and waits for its next
// invocation; null when it should end instead.
InvocationWork* InvocationThreads::awaitNextInvocation(IdleThread& self) {
    self.work = nullptr;
    self.handed.reset();
    {
        ScopedLock lock(idleLock_);
        if (idleCount_ >= kMaxIdleThreads) return nullptr;
        self.next = idle_;
        idle_ = &self;
        ++idleCount_;
    }
    if (self.handed.waitFor(kIdleNanoseconds)) return self.work;
    {
        ScopedLock lock(idleLock_);
        for (IdleThread** at = &idle_; *at; at = &(*at)->next) {
            if (*at != &self) continue;
            *at = self.next;
            --idleCount_;
            return nullptr;
        }
    }
    // Taken off the list just as the wait ran out: an invocation is on its way.
    self.handed.wait();
    return self.work;
}

void InvocationThreads::waitForAnswersToDrain() {
    ScopedLock lock(answersLock_);
    while (answersWaiting_ >= kMostAnswersWaiting) lock.wait(answersDrained_);
}

InvocationThreads::Answering::Answering(InvocationThreads& threads) : threads_(threads) {
    ScopedLock lock(threads_.answersLock_);
    ++threads_.answersWaiting_;
}

InvocationThreads::Answering::~Answering() {
    ScopedLock lock(threads_.answersLock_);
    if (--threads_.answersWaiting_ < kMostAnswersWaiting) pthread_cond_broadcast(&threads_.answersDrained_);
}

}  // namespace pnb
