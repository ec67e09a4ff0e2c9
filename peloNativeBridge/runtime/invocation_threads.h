// invocation_threads.h: the threads a connection runs Java's invocations on, their bound, and the answers they wait to send.
#pragma once

#include <pthread.h>

#include <atomic>

#include "runtime/locks.h"
#include "runtime/waiting.h"

namespace pnb {

class InvocationThreads;

// What a thread is handed: the first member of the work's own record, so
// that run() gets the whole record back.  threads is the pool the work was
// handed to.
struct InvocationWork {
    void (*run)(InvocationWork* work);
    InvocationThreads* threads;
};

// Each invocation runs on a thread of its own: a new thread, or with
// PELO_INVOCATION_THREADS=reuse one that ran an earlier invocation and
// waits a while for the next one.  At most invocationThreadLimit() threads
// run at once (the threads waiting idle among them).
class InvocationThreads {
public:
    constexpr InvocationThreads() = default;
    InvocationThreads(const InvocationThreads&) = delete;
    InvocationThreads& operator=(const InvocationThreads&) = delete;

    // Runs work->run(work) on a thread; work->threads is set here.  0, or
    // 20 with a text (no thread could be started, or as many run as the
    // bound allows); the work is then still the caller's.
    int start(InvocationWork* work);

    // Answers waiting for the socket.  A peer that sends requests and
    // reads no answers would have the reader start a thread for every
    // request while the answers of the earlier ones wait, one blocked
    // thread each.  Beyond kMostAnswersWaiting the reader waits for them
    // to drain before it starts the next invocation, so the peer's own
    // sends are held back instead.
    static constexpr int kMostAnswersWaiting = 64;
    // On the reader.  The answers drain once the peer reads, or once the
    // connection is shut down and their writes fail.
    void waitForAnswersToDrain();

    // Counts its thread among those waiting to send an answer, for its
    // scope.
    class Answering {
    public:
        explicit Answering(InvocationThreads& threads);
        ~Answering();
        Answering(const Answering&) = delete;
        Answering& operator=(const Answering&) = delete;

    private:
        InvocationThreads& threads_;
    };

    // For tests: the threads running now (idle ones among them).
    int runningForTest() const { return running_.load(std::memory_order_relaxed); }

private:
    struct IdleThread {
        InvocationWork* work;
        Event handed;  // posted once work is set
        IdleThread* next;
    };
    static void* plainThread(void* work);
    static void* reusableThread(void* work);
    bool handToIdleThread(InvocationWork* work);
    InvocationWork* awaitNextInvocation(IdleThread& self);

    Lock answersLock_{LockRank::answers};
    pthread_cond_t answersDrained_ = PTHREAD_COND_INITIALIZER;
    int answersWaiting_ = 0;
    Lock idleLock_{LockRank::idleThreads};
    IdleThread* idle_ = nullptr;
    int idleCount_ = 0;
    std::atomic<int> running_{0};
};

}  // namespace pnb
