// arguments.h: the argument cursor and result store behind the argument and result functions.
#pragma once

#include <cstddef>

#include "nativefunctions/request.h"

namespace pnb {

// The description of a native type letter, or "Unknown type char".
const char* translateCTypeToString(int letter);

// Steps the cursor over the next argument when it has the letter asked
// for ("O" also takes "N", giving a null value).  0 with *value set to
// the argument's cell or name; 23 with the cursor unchanged otherwise.
int getNextArgument(RequestToInvokeFunction* request, int letter, void** value);

// Replaces the stored result: "O" keeps a copy of the name ("N" for a
// null name), "V" no value, any other letter a copy of size bytes.  20
// when the copy cannot be had; no result is then stored.
int setResult(RequestToInvokeFunction* request, int letter, const void* value, size_t size);

}  // namespace pnb
