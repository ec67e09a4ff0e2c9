// outstanding.h: a connection's requests in flight, each waiting for its response, and their ids.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/function_ref.h"
#include "runtime/locks.h"
#include "runtime/memory.h"
#include "runtime/waiting.h"

namespace pnb {

struct ThreadRecord;

using PayloadStep = FunctionRef<int()>;
inline constexpr auto noPayload = [] { return 0; };

// One per request whose response is awaited.  It lives in the requester's
// frame: the requester does not return before arrived has been posted (or
// it has taken the record off the list itself), and after the post nobody
// touches the record again.  A request whose requester gave up waiting is
// represented by a late record instead, from the allocator, which the
// reader frees when the response comes.
struct OutstandingRequest {
    int32_t requestId;
    uint16_t code;
    // What the request acts on, for its texts; either may be null.
    const char* target;
    const char* member;
    // Nobody waits: the response is read whole by its code and dropped.
    bool late;
    // Run by the socket-reading thread for a response of status 0.
    PayloadStep readPayload;
    // The requester's per-thread record as readPayload sees it; null until
    // readPayload needs one, which it then creates here.
    ThreadRecord* requesterRecord;
    // The Java status; for 0, result is the payload read's status.
    int32_t status;
    int result;
    Owned<char> errorMessage;  // Java's message for a nonzero status
    OutstandingRequest* next;
    Event arrived;
};

// A late record made in block, an allocator block of its size, which the
// record then owns.
OutstandingRequest* lateRecordIn(void* block, int32_t requestId, uint16_t code);
void freeLateRecord(OutstandingRequest* record);

// The list of a connection's requests in flight, in the order they were
// listed, and the ids its requests are numbered with.
class OutstandingRequests {
public:
    constexpr OutstandingRequests() = default;
    OutstandingRequests(const OutstandingRequests&) = delete;
    OutstandingRequests& operator=(const OutstandingRequests&) = delete;

    int32_t allocateId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }
    void enqueue(OutstandingRequest* record);
    // Takes the record of requestId (or exactly record, when given) off the
    // list; null when it is not there.
    OutstandingRequest* dequeue(int32_t requestId, const OutstandingRequest* exactly = nullptr);
    // The requester gives up waiting: its record leaves the list and a late
    // record takes its place, so the response is still recognised when it
    // comes.  False when the reader has the record already (the response
    // is being read into the requester's places: it must be waited for),
    // or when no late record can be had (then the requester waits on,
    // since a response nobody expects would end the connection).
    bool abandon(OutstandingRequest& record);
    // Takes every waiting request off the list: called once the descriptor
    // is closed, so no request can join the list meanwhile.
    OutstandingRequest* takeAll();
    // How many wait now: while any do, a response is due.
    constexpr const std::atomic<int>& count() const { return count_; }

private:
    // Guards the list; never held across a read, a write or a wake-up.
    Lock lock_{LockRank::outstanding};
    OutstandingRequest* head_ = nullptr;
    OutstandingRequest* tail_ = nullptr;
    std::atomic<int> count_{0};
    std::atomic<int32_t> nextId_{0};
};

// Ends each of those waits with status 28; called with no lock held, so a
// woken requester never runs into a lock its waker holds.
void endOutstandingRequests(OutstandingRequest* requests);

}  // namespace pnb
