// native_types.h: the letters that tag a native function's arguments and results, beside the Java types' own.
#pragma once

#include <cstddef>

#include "runtime/java_types.h"

namespace pnb {

// A primitive is tagged by its Java type's letter (java_types.h); these
// letters carry no primitive value.
inline constexpr char kLetterNull = 'N';
inline constexpr char kLetterObject = JavaType<char*>::letter;
inline constexpr char kLetterVoid = JavaType<void>::letter;

// Every value cell is this big, whatever its type.
inline constexpr size_t kValueCellSize = 8;

}  // namespace pnb
