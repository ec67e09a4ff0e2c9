// batch.h: a thread's requests sent one after the other and answered together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "runtime/exchange.h"

namespace pnb {

// How the answer of a request that may be queued is read.  A queued
// request's record keeps a copy of it until the answer comes, long after
// the calling frame has gone, so State is a plain struct holding the
// caller's places by value (pointers, counts, static texts; never a
// reference into the calling frame), with
//   int read()    the payload of a response of status 0; for a queued
//                 request on the socket-reading thread, with no requester's
//                 record at hand
//   int finish()  (optional) on the requester's thread once read() gave 0:
//                 the failure of a payload read whole that cannot be used
class AnswerReader {
public:
    static constexpr size_t kStateBytes = 32;

    template <class State>
    explicit AnswerReader(const State& state)
        : read_([](void* s) { return static_cast<State*>(s)->read(); }), finish_(finishOf<State>()) {
        static_assert(std::is_trivially_copyable_v<State> && sizeof(State) <= kStateBytes &&
                          alignof(State) <= alignof(std::max_align_t),
                      "an answer's state is a small plain struct");
        std::memcpy(state_, &state, sizeof state);
    }

    int operator()() { return read_(state_); }
    int finish() { return finish_ ? finish_(state_) : 0; }

private:
    template <class State>
    static constexpr int (*finishOf())(void*) {
        if constexpr (requires(State s) { s.finish(); }) {
            return [](void* s) { return static_cast<State*>(s)->finish(); };
        } else {
            return nullptr;
        }
    }

    alignas(std::max_align_t) unsigned char state_[kStateBytes];
    int (*read_)(void*);
    int (*finish_)(void*);
};

// True while the calling thread has a batch open (xnbBatchBegin()).
bool batchOpen();

// A request that may join the calling thread's batch.  Without one it is
// exchangeOnMember() (member may be null) followed by the reader's
// finish().  With one, it is sent without waiting and returns
// XNB_STATUS_QUEUED; xnbBatchRun() takes its outcome.
int exchangeQueueable(const char* target, const char* member, uint16_t code, PayloadStep writePayload,
                      const AnswerReader& reader);

}  // namespace pnb
