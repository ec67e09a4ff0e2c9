// exchange.h: requests in flight, the socket-reading thread, the request envelope.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "runtime/function_ref.h"

namespace pnb {

// The library's one mutex: every packet is written whole under it; it
// guards the outstanding requests, the connection state and the registry.
extern pthread_mutex_t nativeBridgeLock;
extern pthread_cond_t responseReadingCompleteCV;
extern pthread_cond_t readThreadRunningCV;
extern int readThreadRunning;

// Takes nativeBridgeLock for a scope.  Failing to lock or unlock a mutex
// we own is a broken program, not a condition to report: abort.
class BridgeLock {
public:
    BridgeLock();
    ~BridgeLock();
    BridgeLock(const BridgeLock&) = delete;
    BridgeLock& operator=(const BridgeLock&) = delete;
};

// All of these run with nativeBridgeLock held.
int allocateRequestId();
// 0 once the response (or the end of the connection) arrived, the
// response's status in *status; 20 when waiting failed.
int waitForResult(int requestId, int* status);
void dequeueAllOutstandingRequests();

// Tells the socket-reading thread a response payload has been read.
int doneReadingResponse();
// 26 for a null object name.
int checkNullObject(const char* objectName);
// The socket-reading thread's handling of a packet of type 2.
int processIncomingResponse(int32_t requestId);
// Body of the socket-reading thread.
void* readRequestsFromSocket(void* unused);

// Marks that a response payload was read only in part: the stream is out
// of step, so the reader ends the connection after doneReadingResponse().
void markStreamOutOfStep();

using PayloadStep = FunctionRef<int()>;
inline constexpr auto noPayload = [] { return 0; };

// The outgoing request envelope: ensures the connection, writes the
// header and the payload under the lock, waits, and on status 0 reads the
// response payload and calls doneReadingResponse() exactly once.  Returns
// the first failure, else the Java status, else the payload read's status.
// A payload reader that fails ends the connection, since the stream is then
// out of step.  A reader that consumed the whole payload but must still
// fail (a count it refuses after dropping the excess) returns 0 and
// reports its failure after exchange() has returned.
int exchange(uint16_t code, PayloadStep writePayload, PayloadStep readPayload = noPayload);
// The same for a request that acts on an object: a null target is
// refused with 26 before anything is written.
int exchangeOn(const char* target, uint16_t code, PayloadStep writePayload,
               PayloadStep readPayload = noPayload);

}  // namespace pnb
