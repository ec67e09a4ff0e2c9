// arguments.h: how the argument and result functions name the type letters.
#pragma once

namespace pnb {

// The description of a native type letter, or "Unknown type char".
const char* translateCTypeToString(int letter);

}  // namespace pnb
