// request_names.h: what each request code asks, in words, for texts.
#pragma once

#include <cstdint>

namespace pnb {

// A short name of what a request code asks ("get int field"); "unknown
// request" for a code no request has.  The text stays the calling
// thread's until its next call.
const char* requestName(uint16_t code);

}  // namespace pnb
