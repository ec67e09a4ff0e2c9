// owned_text.h: texts formatted into allocator blocks of exactly their length.
#pragma once

#include <cstdarg>

namespace pnb {

// Formats into a new allocator block, given back with PNB_FREE; *out is
// null for an empty text.  Returns 0, or the errno of a failed allocation
// (*out is then null too).
int formatOwnedText(char** out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

}  // namespace pnb
