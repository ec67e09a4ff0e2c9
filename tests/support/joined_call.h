// joined_call.h: a library call on a thread of its own, finished only once that thread has ended.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scripted_peer.h"

namespace pnbtest {

// get() waits (at most kPeerTimeout) for the result and then for the
// thread's end, so the thread's record and last error text have been
// freed and the allocator's count of blocks can be compared.
template <class T>
struct JoinedCall {
    std::future<T> result;
    std::thread thread;

    T get() {
        T value = waitFor(result);
        thread.join();
        return value;
    }
};

template <class F>
auto runJoined(F f) {
    using T = decltype(f());
    std::packaged_task<T()> task(std::move(f));
    JoinedCall<T> call{task.get_future(), {}};
    call.thread = std::thread(std::move(task));
    return call;
}

// What a call came back with, and the last error text of its thread.
struct Outcome {
    int rc;
    std::string error;
};

template <class F>
auto run(F f) {
    return runJoined([f] { return Outcome{f(), lastError()}; });
}

// For calls that must return without the peer's help.
template <class F>
Outcome runNow(F f) {
    return run(std::move(f)).get();
}

// A call the library must refuse before it sends anything: the status it
// returns and its whole last error text.
struct Refusal {
    const char* what;
    int status;
    std::string text;
    std::function<int()> call;
};

// Makes each call on a thread of its own and checks its status and text,
// and that the peer was sent nothing.
inline void expectRefusedBeforeSending(ScriptedPeer& peer, const std::vector<Refusal>& refusals) {
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        Outcome o = runNow(refusal.call);
        EXPECT_EQ(o.rc, refusal.status);
        EXPECT_EQ(o.error, refusal.text);
        EXPECT_TRUE(peer.quiet()) << "sent before it was refused";
    }
}

}  // namespace pnbtest
