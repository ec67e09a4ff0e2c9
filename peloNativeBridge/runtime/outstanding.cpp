// outstanding.cpp: the list of a connection's requests in flight and their late records.
#include "runtime/outstanding.h"

#include <new>

#include "peloNativeBridge.h"
#include "runtime/status.h"

namespace pnb {

// Built in place with the initialisers in the field order of OutstandingRequest, so a field added
// or moved there must be matched here. It starts unlisted, with a null next.
OutstandingRequest* lateRecordIn(void* block, int32_t requestId, uint16_t code) {
    return new (block)
        OutstandingRequest{requestId, code, nullptr, nullptr, true, noPayload, nullptr, 0, 0, nullptr, nullptr, {}};
}

// The record was made by placement new, so its destructor is run by hand, which frees any
// errorMessage, before the block goes back.
void freeLateRecord(OutstandingRequest* record) {
    record->~OutstandingRequest();
    PNB_FREE(record);
}

// next is not cleared here: the record must come with a null next, or the list would run on past
// its tail.
void OutstandingRequests::enqueue(OutstandingRequest* record) {
    ScopedLock lock(lock_);
    if (tail_) {
        tail_->next = record;
    } else {
        head_ = record;
    }
    tail_ = record;
    count_.fetch_add(1, std::memory_order_relaxed);
}

OutstandingRequest* OutstandingRequests::dequeue(int32_t requestId, const OutstandingRequest* exactly) {
    ScopedLock lock(lock_);
    OutstandingRequest* previous = nullptr;
    for (OutstandingRequest* r = head_; r; previous = r, r = r->next) {
        // With exactly given, records are compared by address and requestId plays no part.
        if (exactly ? r != exactly : r->requestId != requestId) continue;
        (previous ? previous->next : head_) = r->next;
        // When the only record goes, previous is null, so head_ and tail_ both become null.
        if (tail_ == r) tail_ = previous;
        r->next = nullptr;
        count_.fetch_sub(1, std::memory_order_relaxed);
        return r;
    }
    return nullptr;
}

// The late record is allocated before the lock is taken, and freed again if the requester's record
// is no longer listed.
bool OutstandingRequests::abandon(OutstandingRequest& record) {
    void* block = PNB_MALLOC(sizeof(OutstandingRequest));
    if (!block) return false;
    OutstandingRequest* late = lateRecordIn(block, record.requestId, record.code);
    {
        ScopedLock lock(lock_);
        OutstandingRequest* previous = nullptr;
        for (OutstandingRequest* r = head_; r; previous = r, r = r->next) {
            if (r != &record) continue;
            // One record replaces another in the same place, so count_ stays as it is.
            late->next = r->next;
            (previous ? previous->next : head_) = late;
            if (tail_ == r) tail_ = late;
            return true;
        }
    }
    freeLateRecord(late);
    return false;
}

OutstandingRequest* OutstandingRequests::takeAll() {
    OutstandingRequest* ended;
    {
        ScopedLock lock(lock_);
        ended = head_;
        head_ = nullptr;
        tail_ = nullptr;
        count_.store(0, std::memory_order_relaxed);
    }
    int waiting = 0;
    for (OutstandingRequest* r = ended; r; r = r->next) ++waiting;
    dmsg(2, "Posting bridge-closed event to %d waiting threads\n", waiting);
    return ended;
}

void endOutstandingRequests(OutstandingRequest* requests) {
    // Each record may vanish the moment it is posted: its successor is read first.
    while (OutstandingRequest* record = requests) {
        requests = record->next;
        if (record->late) {
            freeLateRecord(record);
            continue;
        }
        // Status and message are set before the post, since the requester may return, and its
        // frame go, right after it.
        record->status = XNB_STATUS_CONNECTION_CLOSED;
        record->errorMessage.reset();
        record->arrived.post();
    }
}

}  // namespace pnb
