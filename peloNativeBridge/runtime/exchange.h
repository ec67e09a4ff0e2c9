// exchange.h: the request envelope: a request written to the connection, and its response waited for.
#pragma once

#include <cstdint>

#include "runtime/outstanding.h"

namespace pnb {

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
int exchangeOn(const char* target, uint16_t code, PayloadStep writePayload, PayloadStep readPayload = noPayload);
// The same for a request that reaches a member (field, method) of the
// target, which a failure's text then names.
int exchangeOnMember(const char* target, const char* member, uint16_t code, PayloadStep writePayload,
                     PayloadStep readPayload = noPayload);

class Connection;
// The envelope over an attached connection, for a target and member that
// have been checked already (either may be null).
int exchangeOver(Connection& connection, const char* target, const char* member, uint16_t code,
                 PayloadStep writePayload, PayloadStep readPayload = noPayload);

// Requests sent now and awaited later, for a thread's batch of requests.
// One deadline (monotonicNanoseconds(), 0: none) and the limit it was
// taken from (milliseconds), for the texts.
struct RequestDeadline {
    int64_t deadline;
    int64_t limit;
};
// The calling thread's request timeout, counted from now.
RequestDeadline requestDeadline();
// Sends a request as exchangeOnMember() does (member may be null), but
// leaves its packet unsent for the next packet or sendUnsentRequests() to
// take along, and waits for nothing: its record, from the allocator with
// copies of the two names, stays listed until awaitSent().  readPayload
// must live until then, and is run with no requester's record at hand
// (the requester is not parked).  0 with *sent set, else the failure and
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

}  // namespace pnb
