// exchange.cpp: request ids, requests in flight, their responses, the envelope.
#include "runtime/exchange.h"

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/connection.h"
#include "runtime/late.h"
#include "runtime/locks.h"
#include "runtime/memory.h"
#include "runtime/status.h"
#include "runtime/waiting.h"
#include "runtime/wire.h"

namespace pnb {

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

// A queued request's record, with its entry in the batch (80 bytes), is
// what the documented bound of 192 bytes per queued request allows.
static_assert(sizeof(OutstandingRequest) <= 112);

namespace {

std::atomic<int32_t> requestIdCounter{0};

// Longer limits are none: their deadline would not fit the clock's count.
constexpr int64_t kLongestLimitMilliseconds = INT64_MAX / 2'000'000;

// Milliseconds; 0: no limit.  Threads that never set their own use it.
std::atomic<int64_t> processRequestTimeoutMilliseconds{0};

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

// A late record made in block, an allocator block of its size.
OutstandingRequest* lateRecordIn(void* block, int32_t requestId, uint16_t code) {
    return new (block)
        OutstandingRequest{requestId, code, nullptr, nullptr, true, noPayload, nullptr, 0, 0, nullptr, nullptr, {}};
}

void freeLateRecord(OutstandingRequest* record) {
    record->~OutstandingRequest();
    PNB_FREE(record);
}

// The requester gives up waiting: its record leaves the list and a late
// record takes its place, so the response is still recognised when it
// comes.  False when the reader has the record already (the response is
// being read into the requester's places: it must be waited for), or when
// no late record can be had (then the requester waits on, since a response
// nobody expects would end the connection).
bool abandonRequest(OutstandingRequest& record) {
    void* block = PNB_MALLOC(sizeof(OutstandingRequest));
    if (!block) return false;
    OutstandingRequest* late = lateRecordIn(block, record.requestId, record.code);
    {
        OutstandingLock lock;
        OutstandingRequest* previous = nullptr;
        for (OutstandingRequest* r = outstandingRequestQueue; r; previous = r, r = r->next) {
            if (r != &record) continue;
            late->next = r->next;
            (previous ? previous->next : outstandingRequestQueue) = late;
            if (outstandingRequestTail == r) outstandingRequestTail = late;
            return true;
        }
    }
    freeLateRecord(late);
    return false;
}

int64_t requestTimeoutMilliseconds(const ThreadRecord* record) {
    if (record && record->requestTimeoutSet) return record->requestTimeoutMilliseconds;
    return processRequestTimeoutMilliseconds.load(std::memory_order_relaxed);
}

// 29 for a request whose deadline passed: what names the step it did not
// finish in time.  The text names the request and what it acts on first,
// and its code and id apart, so that the code is not taken for a status.
int timedOut(const OutstandingRequest& record, int64_t limit, const char* what, const char* after = "") {
    const char* name = requestName(record.code);
    const char* ofMember = record.member ? " " : "";
    const char* ofTarget = record.target ? " of " : "";
    return failWith(XNB_STATUS_TIMED_OUT,
                    "%c%s%s%s%s%s (request code %u, id %ld) %s within the request timeout of %lld ms%s",
                    std::toupper(static_cast<unsigned char>(name[0])), name + (name[0] ? 1 : 0), ofMember,
                    record.member ? record.member : "", ofTarget, record.target ? record.target : "", record.code,
                    static_cast<long>(record.requestId), what, static_cast<long long>(limit), after);
}

// Parks the requester until its response has been dealt with (or the
// request's deadline has passed, 29), then takes the outcome on its own
// thread.  A deadline of 0 waits without limit.
int awaitResponse(OutstandingRequest& record, bool hadRecord, int64_t deadline, int64_t limit) {
    if (!record.arrived.posted()) {
        dmsg(2, "Waiting for response to outstanding request (id==%d) from Java code\n", record.requestId);
        if (deadline == 0) {
            record.arrived.wait(Spinner::requester);
        } else if (!record.arrived.waitUntil(deadline, Spinner::requester)) {
            if (abandonRequest(record)) return timedOut(record, limit, "got no response");
            record.arrived.wait();
        }
    }
    // The payload may have needed a record this thread did not have yet.
    if (!hadRecord && record.requesterRecord) adoptThreadLocalStorage(record.requesterRecord);
    if (record.status != 0) {
        preserveErrorInfo(getMessagePatternForCode(record.status), orNull(record.errorMessage.get()));
        return record.status;
    }
    return record.result;
}

// Writes record's request as one packet and lists the record before its
// last bytes leave; unsent, a packet that ends whole waits in the output
// buffer for the next one sent.  0 once sent (or left unsent), else the
// failure, the record then unlisted: the request never went out whole.
int sendListed(OutstandingRequest& record, int64_t deadline, int64_t limit, PayloadStep writePayload,
               bool unsent) {
    bool listed = false;
    bool cut = false;
    int rc;
    {
        PacketLock lock(deadline);
        if (!lock.held()) {
            rc = XNB_STATUS_TIMED_OUT;
        } else {
            beginPacket(deadline);
            rc = writeByte(kPacketRequest);
            if (rc == 0) rc = writeInt(record.requestId);
            if (rc == 0) rc = writeShort(record.code);
            if (rc == 0) rc = writePayload();
            if (rc == 0) {
                // Listed before the packet's last bytes leave, so the response
                // always finds its record.
                enqueueOutstandingRequest(&record);
                listed = true;
                rc = unsent ? endPacketUnsent() : endPacket();
                if (rc != 0) listed = !dequeueOutstandingRequest(record.requestId, &record);
            }
            if (rc != 0) cut = abandonPacket();
        }
    }
    if (rc == 0) return 0;
    if (listed) {
        // A peer answered a packet that never left whole: the reader has
        // the record and must be done with it before it goes.  The write's
        // failure stays the outcome.
        record.arrived.wait();
    }
    if (rc == XNB_STATUS_TIMED_OUT && deadline != 0) {
        // With nothing of it sent the connection goes on; a packet cut
        // part-way has ended it.
        if (!cut) return timedOut(record, limit, "could not be sent");
        return timedOut(record, limit, "was sent only in part", "; the connection is ended");
    }
    return rc;
}

RequestDeadline deadlineFrom(const ThreadRecord* own) {
    const int64_t limit = requestTimeoutMilliseconds(own);
    const bool limited = limit > 0 && limit < kLongestLimitMilliseconds;
    return {limited ? monotonicNanoseconds() + limit * 1'000'000 : 0, limit};
}

int exchangeWith(bool checkTarget, const char* target, const char* member, uint16_t code,
                 PayloadStep writePayload, PayloadStep readPayload) {
    if (int rc = createDefaultConnection()) return rc;
    if (checkTarget) {
        if (int rc = checkNullObject(target)) return rc;
    }
    ThreadRecord* own = findThreadLocalStorage();
    // One deadline, taken as the request starts, bounds the wait for the
    // packet lock, the sending and the wait for the answer alike.
    const RequestDeadline due = deadlineFrom(own);
    // The id comes first, so that a request which never gets the lock can
    // be named too.
    OutstandingRequest record{allocateRequestId(), code, target, member, false, readPayload, own, 0, 0, nullptr,
                              nullptr, {}};
    int rc = sendListed(record, due.deadline, due.limit, writePayload, false);
    // A record the reader had to make for a packet that failed is ours too.
    if (rc != 0 && !own && record.requesterRecord) adoptThreadLocalStorage(record.requesterRecord);
    if (rc != 0) return rc;
    return awaitResponse(record, own != nullptr, due.deadline, due.limit);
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
        if (record->late) {
            freeLateRecord(record);
            continue;
        }
        record->status = XNB_STATUS_CONNECTION_CLOSED;
        record->errorMessage.reset();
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
        return failWith(XNB_STATUS_INTERNAL_ERROR, "Response to unknown request id %ld", static_cast<long>(requestId));
    }
    if (record->late) {
        dmsg(1, "Dropping the late response to request id==%ld\n", static_cast<long>(requestId));
        uint16_t code = record->code;
        freeLateRecord(record);
        if (status != 0) return 0;
        if (int rc = dropLatePayload(code)) return rc;
        return 0;
    }
    record->status = status;
    record->errorMessage = std::move(message);
    int result = 0;
    if (status == 0) {
        ActingFor acting(&record->requesterRecord);
        result = record->readPayload();
        if (result == XNB_STATUS_CONNECTION_CLOSED && connection().stopRequested()) {
            // The connection was closed while the payload was on its way.
            failWith(XNB_STATUS_CONNECTION_CLOSED, "Native bridge connection was closed");
        }
        record->result = result;
    }
    dmsg(2, "Posting response arrival event to waiting thread\n");
    record->arrived.post();
    responseHandled();
    if (result != 0) {
        // The payload was read only in part; what follows would be taken
        // for packet headers, perhaps for another thread's response.
        return failWith(XNB_STATUS_INTERNAL_ERROR, "A response payload was read only in part; the stream is out of step");
    }
    return 0;
}

int releaseWithoutWaiting(const char* name) {
    OutstandingRequest* late = nullptr;
    int rc;
    {
        PacketLock lock;
        int32_t requestId = allocateRequestId();
        beginPacket();
        rc = writeByte(kPacketRequest);
        if (rc == 0) rc = writeInt(requestId);
        if (rc == 0) rc = writeShort(kReleaseObject);
        if (rc == 0) rc = writeObjectName(name);
        void* block = nullptr;
        if (rc == 0) rc = PNB_ALLOCATE(block, malloc, sizeof(OutstandingRequest));
        if (rc == 0) late = lateRecordIn(block, requestId, kReleaseObject);
        if (rc == 0) {
            enqueueOutstandingRequest(late);
            rc = endPacket();
            // Not sent: nothing will answer it.
            if (rc != 0 && dequeueOutstandingRequest(requestId, late)) freeLateRecord(late);
        }
        if (rc != 0) abandonPacket();
    }
    dmsg(1, "Released the late object name \"%s\"\n", name);
    return rc;
}

void readRequestTimeoutSetting() {
    const char* setting = getenv("PELO_REQUEST_TIMEOUT_MS");
    if (!setting) return;
    char* end = nullptr;
    errno = 0;
    long long milliseconds = strtoll(setting, &end, 10);
    // Anything but a plain number of milliseconds leaves requests unlimited.
    if (errno != 0 || end == setting || *end != '\0' || milliseconds < 0) {
        warnUnusableSetting("PELO_REQUEST_TIMEOUT_MS", setting,
                            "it takes a whole number of milliseconds, 0 for none; requests wait without a limit");
        return;
    }
    processRequestTimeoutMilliseconds.store(milliseconds, std::memory_order_relaxed);
}

int exchange(uint16_t code, PayloadStep writePayload, PayloadStep readPayload) {
    return exchangeWith(false, nullptr, nullptr, code, writePayload, readPayload);
}

int exchangeOn(const char* target, uint16_t code, PayloadStep writePayload, PayloadStep readPayload) {
    return exchangeWith(true, target, nullptr, code, writePayload, readPayload);
}

int exchangeOnMember(const char* target, const char* member, uint16_t code, PayloadStep writePayload,
                     PayloadStep readPayload) {
    return exchangeWith(true, target, member, code, writePayload, readPayload);
}

RequestDeadline requestDeadline() { return deadlineFrom(findThreadLocalStorage()); }

int sendWithoutWaiting(const char* target, const char* member, uint16_t code, RequestDeadline due,
                       PayloadStep writePayload, PayloadStep readPayload, OutstandingRequest** sent) {
    *sent = nullptr;
    if (int rc = createDefaultConnection()) return rc;
    if (int rc = checkNullObject(target)) return rc;
    // The names go into the record's block: the caller's texts may be gone
    // by the time a timeout's text names them.
    const size_t targetSize = strlen(target) + 1;
    const size_t memberSize = member ? strlen(member) + 1 : 0;
    auto* block = static_cast<unsigned char*>(PNB_MALLOC(sizeof(OutstandingRequest) + targetSize + memberSize));
    if (!block) return errorInSystemCall("malloc", errno);
    char* names = reinterpret_cast<char*>(block + sizeof(OutstandingRequest));
    memcpy(names, target, targetSize);
    if (member) memcpy(names + targetSize, member, memberSize);
    // No requester's record: the requester is not parked while the reader
    // reads the payload, so the reader must not touch its record.
    auto* record = new (block) OutstandingRequest{allocateRequestId(), code, names, member ? names + targetSize : nullptr,
                                                  false, readPayload, nullptr, 0, 0, nullptr, nullptr, {}};
    int rc = sendListed(*record, due.deadline, due.limit, writePayload, true);
    if (rc != 0) {
        if (ThreadRecord* made = record->requesterRecord) releaseThreadLocalStorage(made);
        record->~OutstandingRequest();
        PNB_FREE(record);
        return rc;
    }
    *sent = record;
    return 0;
}

int sendUnsentRequests(RequestDeadline due) {
    PacketLock lock(due.deadline);
    if (!lock.held()) return XNB_STATUS_TIMED_OUT;
    return sendUnsentPackets(due.deadline);
}

int awaitSent(OutstandingRequest* sent, RequestDeadline due) {
    int rc = awaitResponse(*sent, true, due.deadline, due.limit);
    // The reader made a record of its own only to leave a failure's text in.
    if (ThreadRecord* made = sent->requesterRecord) {
        if (rc != 0 && sent->status == 0 && made->lastErrorMessage) preserveErrorInfo("%s", made->lastErrorMessage);
        releaseThreadLocalStorage(made);
    }
    sent->~OutstandingRequest();
    PNB_FREE(sent);
    return rc;
}

}  // namespace pnb

extern "C" XNB_API int xnbSetRequestTimeout(int64_t milliseconds) {
    pnb::initializeProcess();
    pnb::dmsg(1, "Call to %s(%lld)\n", __func__, static_cast<long long>(milliseconds));
    if (milliseconds < 0) {
        return pnb::failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the timeout %lld ms is negative", __func__,
                             static_cast<long long>(milliseconds));
    }
    pnb::ThreadRecord* record = pnb::getThreadLocalStorage();
    record->requestTimeoutSet = 1;
    record->requestTimeoutMilliseconds = milliseconds;
    return 0;
}
