// exchange.cpp: the request envelope: deadlines, writing the packet, waiting for the response.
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
#include "runtime/locks.h"
#include "runtime/memory.h"
#include "runtime/request_names.h"
#include "runtime/status.h"
#include "runtime/waiting.h"
#include "runtime/wire.h"

namespace pnb {

// A queued request's record, with its entry in the batch (80 bytes), is
// what the documented bound of 192 bytes per queued request allows.
static_assert(sizeof(OutstandingRequest) <= 112);

namespace {

// Longer limits are none: their deadline would not fit the clock's count.
constexpr int64_t kLongestLimitMilliseconds = INT64_MAX / 2'000'000;

int64_t requestTimeoutMilliseconds(const ThreadRecord* record) {
    if (record && record->requestTimeoutSet) return record->requestTimeoutMilliseconds;
    return processRequestTimeoutMilliseconds();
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
int awaitResponse(OutstandingRequests& requests, OutstandingRequest& record, bool hadRecord, int64_t deadline,
                  int64_t limit, Spinner who) {
    if (!record.arrived.posted()) {
        dmsg(2, "Waiting for response to outstanding request (id==%d) from Java code\n", record.requestId);
        if (deadline == 0) {
            record.arrived.wait(who);
        } else if (!record.arrived.waitUntil(deadline, who)) {
            if (requests.abandon(record)) return timedOut(record, limit, "got no response");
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
int sendListed(Connection& c, OutstandingRequest& record, int64_t deadline, int64_t limit, PayloadStep writePayload,
               bool unsent) {
    Wire& wire = c.wire();
    OutstandingRequests& requests = c.outstanding();
    bool listed = false;
    bool cut = false;
    int rc;
    {
        ScopedLock lock(wire.packetLock(), deadline);
        if (!lock.held()) {
            rc = XNB_STATUS_TIMED_OUT;
        } else {
            UsingWire writing(wire);
            beginPacket(deadline);
            rc = writeRequestHeader(record.requestId, record.code);
            if (rc == 0) rc = writePayload();
            if (rc == 0) {
                // Listed before the packet's last bytes leave, so the response
                // always finds its record.
                requests.enqueue(&record);
                listed = true;
                rc = unsent ? endPacketUnsent() : endPacket();
                if (rc != 0) listed = !requests.dequeue(record.requestId, &record);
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

int exchangeWith(bool checkTarget, const char* target, const char* member, uint16_t code, PayloadStep writePayload,
                 PayloadStep readPayload) {
    if (int rc = createDefaultConnection()) return rc;
    if (checkTarget) {
        if (int rc = checkNullObject(target)) return rc;
    }
    return exchangeOver(connection(), target, member, code, writePayload, readPayload);
}

}  // namespace

int exchangeOver(Connection& c, const char* target, const char* member, uint16_t code, PayloadStep writePayload,
                 PayloadStep readPayload) {
    OutstandingRequests& requests = c.outstanding();
    ThreadRecord* own = findThreadLocalStorage();
    // One deadline, taken as the request starts, bounds the wait for the
    // packet lock, the sending and the wait for the answer alike.
    const RequestDeadline due = deadlineFrom(own);
    // The id comes first, so that a request which never gets the lock can
    // be named too.
    OutstandingRequest record{
        requests.allocateId(), code, target, member, false, readPayload, own, 0, 0, nullptr, nullptr, {}};
    int rc = sendListed(c, record, due.deadline, due.limit, writePayload, false);
    // A record the reader had to make for a packet that failed is ours too.
    if (rc != 0 && !own && record.requesterRecord) adoptThreadLocalStorage(record.requesterRecord);
    if (rc != 0) return rc;
    return awaitResponse(requests, record, own != nullptr, due.deadline, due.limit, Spinner::requester);
}

RequestDeadline requestDeadline() { return deadlineFrom(findThreadLocalStorage()); }

int sendWithoutWaiting(const char* target, const char* member, uint16_t code, RequestDeadline due,
                       PayloadStep writePayload, PayloadStep readPayload, OutstandingRequest** sent) {
    *sent = nullptr;
    if (int rc = createDefaultConnection()) return rc;
    if (int rc = checkNullObject(target)) return rc;
    Connection& c = connection();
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
    auto* record = new (block) OutstandingRequest{c.outstanding().allocateId(),
                                                  code,
                                                  names,
                                                  member ? names + targetSize : nullptr,
                                                  false,
                                                  readPayload,
                                                  nullptr,
                                                  0,
                                                  0,
                                                  nullptr,
                                                  nullptr,
                                                  {}};
    int rc = sendListed(c, *record, due.deadline, due.limit, writePayload, true);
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
    Wire& wire = connection().wire();
    ScopedLock lock(wire.packetLock(), due.deadline);
    if (!lock.held()) return XNB_STATUS_TIMED_OUT;
    return wire.sendUnsentPackets(due.deadline);
}

int awaitSent(OutstandingRequest* sent, RequestDeadline due) {
    int rc = awaitResponse(connection().outstanding(), *sent, true, due.deadline, due.limit, Spinner::batch);
    // The reader made a record of its own only to leave a failure's text in.
    if (ThreadRecord* made = sent->requesterRecord) {
        if (rc != 0 && sent->status == 0 && made->lastErrorMessage) preserveErrorInfo("%s", made->lastErrorMessage);
        releaseThreadLocalStorage(made);
    }
    sent->~OutstandingRequest();
    PNB_FREE(sent);
    return rc;
}

int checkNullObject(const char* objectName) {
    if (objectName) return 0;
    return failWith(XNB_STATUS_NULL_OBJECT, "Attempting to dereference a null object reference");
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
