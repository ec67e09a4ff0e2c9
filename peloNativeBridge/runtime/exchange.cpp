// exchange.cpp: request ids, requests in flight, their responses, the envelope.
#include "runtime/exchange.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "runtime/connection.h"
#include "runtime/locks.h"
#include "runtime/memory.h"
#include "runtime/status.h"
#include "runtime/waiting.h"
#include "runtime/wire.h"

namespace pnb {

// One per request whose response is awaited.  It lives in the requester's
// frame: the requester does not return before arrived has been posted, and
// after the post nobody touches the record again.
struct OutstandingRequest {
    int32_t requestId;
    // Run by the socket-reading thread for a response of status 0.
    PayloadStep readPayload;
    // The requester's per-thread record as readPayload sees it; null until
    // readPayload needs one, which it then creates here.
    ThreadRecord* requesterRecord;
    // The Java status; for 0, result is the payload read's status.
    int32_t status;
    int result;
    char* errorMessage;  // owned; Java's message for a nonzero status
    int64_t arrivedAt;   // when the reader handed the response over
    OutstandingRequest* next;
    Event arrived;
};

namespace {

std::atomic<int32_t> requestIdCounter{0};

// Guards the list; never held across a read, a write or a wake-up.
pthread_mutex_t outstandingLock = PTHREAD_MUTEX_INITIALIZER;
OutstandingRequest* outstandingRequestQueue = nullptr;
OutstandingRequest* outstandingRequestTail = nullptr;
std::atomic<int> outstandingCount{0};

class OutstandingLock : public ScopedLock {
public:
    OutstandingLock() : ScopedLock(outstandingLock) {}
};

int32_t allocateRequestId() { return requestIdCounter.fetch_add(1, std::memory_order_relaxed); }

void enqueueOutstandingRequest(OutstandingRequest* record) {
    OutstandingLock lock;
    if (outstandingRequestTail) {
        outstandingRequestTail->next = record;
    } else {
        outstandingRequestQueue = record;
    }
    outstandingRequestTail = record;
    outstandingCount.fetch_add(1, std::memory_order_relaxed);
}

// Takes the record of requestId (or exactly record, when given) off the
// list; null when it is not there.
OutstandingRequest* dequeueOutstandingRequest(int32_t requestId, const OutstandingRequest* exactly = nullptr) {
    OutstandingLock lock;
    OutstandingRequest* previous = nullptr;
    for (OutstandingRequest* r = outstandingRequestQueue; r; previous = r, r = r->next) {
        if (exactly ? r != exactly : r->requestId != requestId) continue;
        (previous ? previous->next : outstandingRequestQueue) = r->next;
        if (outstandingRequestTail == r) outstandingRequestTail = previous;
        r->next = nullptr;
        outstandingCount.fetch_sub(1, std::memory_order_relaxed);
        return r;
    }
    return nullptr;
}

// Parks the requester until its response has been dealt with, then takes
// the outcome on its own thread.
int awaitResponse(OutstandingRequest& record, bool hadRecord) {
    if (!record.arrived.posted()) {
        dmsg(2, "Waiting for response to outstanding request (id==%d) from Java code\n", record.requestId);
        record.arrived.wait();
    }
    // The payload may have needed a record this thread did not have yet.
    if (!hadRecord && record.requesterRecord) adoptThreadLocalStorage(record.requesterRecord);
    if (record.status != 0) {
        preserveErrorInfo(getMessagePatternForCode(record.status), orNull(record.errorMessage));
        PNB_FREE(record.errorMessage);
        return record.status;
    }
    return record.result;
}

int exchangeWith(bool checkTarget, const char* target, uint16_t code, PayloadStep writePayload,
                 PayloadStep readPayload) {
    if (int rc = createDefaultConnection()) return rc;
    if (checkTarget) {
        if (int rc = checkNullObject(target)) return rc;
    }
    ThreadRecord* own = findThreadLocalStorage();
    OutstandingRequest record{0, readPayload, own, 0, 0, nullptr, 0, nullptr, {}};
    bool listed = false;
    int rc;
    {
        PacketLock lock;
        record.requestId = allocateRequestId();
        beginPacket();
        rc = writeByte(kPacketRequest);
        if (rc == 0) rc = writeInt(record.requestId);
        if (rc == 0) rc = writeShort(code);
        if (rc == 0) rc = writePayload();
        if (rc == 0) {
            // Listed before the packet's last bytes leave, so the response
            // always finds its record.
            enqueueOutstandingRequest(&record);
            listed = true;
            rc = endPacket();
            if (rc != 0) listed = !dequeueOutstandingRequest(record.requestId, &record);
        }
        if (rc != 0) abandonPacket();
    }
    if (rc == 0) {
        int64_t sent = monotonicNanoseconds();
        int result = awaitResponse(record, own != nullptr);
        // A connection's end posts no arrival time; it says nothing of the peer.
        if (record.arrivedAt != 0) noteResponseTime(record.arrivedAt - sent);
        return result;
    }
    if (listed) {
        // A peer answered a packet that never left whole: the reader has
        // the record and must be done with this frame before it goes.  The
        // write's failure stays the outcome.
        record.arrived.wait();
        if (!own && record.requesterRecord) adoptThreadLocalStorage(record.requesterRecord);
        PNB_FREE(record.errorMessage);
    }
    return rc;
}

}  // namespace

bool responsesAwaited() { return outstandingCount.load(std::memory_order_relaxed) > 0; }

int checkNullObject(const char* objectName) {
    if (objectName) return 0;
    return failWith(XNB_STATUS_NULL_OBJECT, "Attempting to dereference a null object reference");
}

OutstandingRequest* dequeueAllOutstandingRequests() {
    OutstandingRequest* ended;
    {
        OutstandingLock lock;
        ended = outstandingRequestQueue;
        outstandingRequestQueue = nullptr;
        outstandingRequestTail = nullptr;
        outstandingCount.store(0, std::memory_order_relaxed);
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
        record->status = XNB_STATUS_CLOSED;
        record->errorMessage = nullptr;
        record->arrived.post();
    }
}

int processIncomingResponse(int32_t requestId) {
    int32_t status;
    if (int rc = readInt(&status)) return rc;
    dmsg(1, "Got an incoming response (to request id==%ld) from Java code.  Status is %ld\n",
         static_cast<long>(requestId), static_cast<long>(status));
    Owned<char> message;
    if (status != 0) {
        char* text = nullptr;
        if (int rc = readUTF(&text)) return rc;
        message.reset(text);
        dmsg(1, " error message is \"%s\"\n", text);
    }

    OutstandingRequest* record = dequeueOutstandingRequest(requestId);
    if (!record) {
        dmsg(1, "Response to unknown request\n");
        if (status != 0) return 0;
        // A payload nobody will read may follow: the stream is lost.
        return failWith(XNB_STATUS_INTERNAL, "Response to unknown request id %ld", static_cast<long>(requestId));
    }
    record->status = status;
    record->errorMessage = message.release();
    int result = 0;
    if (status == 0) {
        ActingFor acting(&record->requesterRecord);
        result = record->readPayload();
        if (result == XNB_STATUS_CLOSED && readerStopRequested()) {
            // The connection was closed while the payload was on its way.
            failWith(XNB_STATUS_CLOSED, "Native bridge connection was closed");
        }
        record->result = result;
    }
    dmsg(2, "Posting response arrival event to waiting thread\n");
    record->arrivedAt = monotonicNanoseconds();
    record->arrived.post();
    responseHandled();
    if (result != 0) {
        // The payload was read only in part; what follows would be taken
        // for packet headers, perhaps for another thread's response.
        return failWith(XNB_STATUS_INTERNAL, "A response payload was read only in part; the stream is out of step");
    }
    return 0;
}

int exchange(uint16_t code, PayloadStep writePayload, PayloadStep readPayload) {
    return exchangeWith(false, nullptr, code, writePayload, readPayload);
}

int exchangeOn(const char* target, uint16_t code, PayloadStep writePayload, PayloadStep readPayload) {
    return exchangeWith(true, target, code, writePayload, readPayload);
}

}  // namespace pnb
