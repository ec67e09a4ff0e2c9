// exchange.h: requests in flight, responses matched to them, the request envelope.
#pragma once

#include <cstdint>

#include "runtime/function_ref.h"

namespace pnb {

using PayloadStep = FunctionRef<int()>;
struct OutstandingRequest;
inline constexpr auto noPayload = [] { return 0; };

// The outgoing request envelope: ensures the connection, writes the
// header and the payload as one packet, and waits for the response.  On
// status 0 the socket-reading thread reads the response payload with
// readPayload on the requester's behalf (the requester is parked, so
// readPayload may fill the requester's variables and per-thread state),
// then wakes the requester once.  Returns the first failure, else the Java
// status, else the payload read's status.  A payload reader that fails
// ends the connection, since the stream is then out of step.  A reader
// that consumed the whole payload but must still fail (a count it refuses
// after dropping the excess) returns 0 and reports its failure after
// exchange() has returned.
int exchange(uint16_t code, PayloadStep writePayload, PayloadStep readPayload = noPayload);
// The same for a request that acts on an object: a null target is
// refused with 26 before anything is written.
int exchangeOn(const char* target, uint16_t code, PayloadStep writePayload,
               PayloadStep readPayload = noPayload);
// The same for a request that reaches a member (field, method) of the
// target, which a failure's text then names.
int exchangeOnMember(const char* target, const char* member, uint16_t code, PayloadStep writePayload,
                     PayloadStep readPayload = noPayload);

// Requests sent now and awaited later, for a thread's batch of requests.
// One deadline (monotonicNanoseconds(), 0: none) and the limit it was
// taken from (milliseconds), for the texts.
struct RequestDeadline {
    int64_t deadline;
    int64_t limit;
};
// The calling thread's request timeout, counted from now.
RequestDeadline requestDeadline();
// Sends a request as exchangeOnMember() does (member may be null), but leaves its packet unsent for the next packet or
// sendUnsentRequests() to take along, and waits for nothing: its record,
// from the allocator with copies of the two names, stays listed until
// awaitSent().  readPayload must
// live until then, and is run with no requester's record at hand (the
// requester is not parked).  0 with *sent set, else the failure and
// nothing sent.
int sendWithoutWaiting(const char* target, const char* member, uint16_t code, RequestDeadline due,
                       PayloadStep writePayload, PayloadStep readPayload, OutstandingRequest** sent);
// Sends the packets left unsent; any failure ends the connection.
int sendUnsentRequests(RequestDeadline due);
// Waits for a sent request's response until the deadline and frees its
// record: the outcome exchange() would give, the last error text set.
int awaitSent(OutstandingRequest* sent, RequestDeadline due);

// 26 for a null object name.
int checkNullObject(const char* objectName);

// Sends a release of name without waiting for its answer, which is read
// and dropped when it comes: for the socket-reading thread, which cannot
// wait for a response it would have to read itself.
int releaseWithoutWaiting(const char* name);

// Reads the process-wide request timeout (PELO_REQUEST_TIMEOUT_MS); once,
// at the process's set-up.
void readRequestTimeoutSetting();

// The socket-reading thread's handling of a packet of type 2, once its id
// has been read.  0 lets the reader go on; anything else ends the
// connection.
int processIncomingResponse(int32_t requestId);

// True while some requester waits for a response, so a response is due.
bool responsesAwaited();

// Takes every waiting request off the list: called with nativeBridgeLock
// held once the descriptor is closed, so no request can join the list and
// no new connection can start meanwhile.
OutstandingRequest* dequeueAllOutstandingRequests();
// Ends each of those waits with status 28; called with no lock held, so a
// woken requester never runs into a lock its waker holds.
void endOutstandingRequests(OutstandingRequest* requests);

}  // namespace pnb
