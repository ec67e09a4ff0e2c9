// late.h: responses that arrive after their requester stopped waiting.
#pragma once

#include <cstdint>

namespace pnb {

class Wire;
class OutstandingRequests;

// Reads the payload of a status-0 response to a request of this code whole
// and drops it, so the stream stays in step.  An object name it carries is
// released on the Java side, so the server's table does not keep it for a
// caller that is gone.  On the socket-reading thread of the connection
// whose wire and requests these are.
int dropLatePayload(Wire& wire, OutstandingRequests& requests, uint16_t code);

// Sends a release of name without waiting for its answer, which is read
// and dropped when it comes: for the socket-reading thread, which cannot
// wait for a response it would have to read itself.
int releaseWithoutWaiting(Wire& wire, OutstandingRequests& requests, const char* name);

}  // namespace pnb
