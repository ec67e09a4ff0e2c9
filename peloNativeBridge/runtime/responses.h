// responses.h: the socket-reading thread's side of responses: each matched to its request and read for it.
#pragma once

#include <cstdint>

namespace pnb {

class Wire;
class OutstandingRequests;

// The reader's handling of a packet of type 2, once its id has been read
// from wire: the response goes to its request in requests, whose payload
// step reads it on the requester's behalf, or is dropped when nobody waits
// for it any more.  0 lets the reader go on; anything else ends the
// connection.
int processIncomingResponse(Wire& wire, OutstandingRequests& requests, int32_t requestId);

}  // namespace pnb
