// late.h: responses that arrive after their requester stopped waiting.
#pragma once

#include <cstdint>

namespace pnb {

// A short name of what a request code asks ("get int field"), for texts.
const char* requestName(uint16_t code);

// Reads the payload of a status-0 response to a request of this code whole
// and drops it, so the stream stays in step.  An object name it carries is
// released on the Java side, so the server's table does not keep it for a
// caller that is gone.  On the socket-reading thread.
int dropLatePayload(uint16_t code);

}  // namespace pnb
