// char_members.cpp: a Java char pairs only with a byte-sized structure member.
//
// A Java char reaches a structure as its low 8 bits.  PELO_CASE picks the
// member; 0 is the 8-bit form, which must compile, so a failure of the
// others is the member's alone.
#include <cstdint>

#include "peloNativeBridge/structures.hpp"

struct Letters {
    uint8_t narrow;
    int8_t signedNarrow;
    char16_t utf16;
    uint16_t unsigned16;
    int32_t wide;
};

pelo::Fields<Letters> table() {
#if PELO_CASE == 0
    // The 8-bit forms, and wider members paired with other Java types.
    return pelo::fields<Letters>(&Letters::narrow, "grade", pelo::java<'C'>, &Letters::signedNarrow, "mark",
                                 pelo::java<'C'>, &Letters::utf16, "code", pelo::java<'I'>, &Letters::unsigned16,
                                 "count", pelo::java<'S'>, &Letters::wide, "total");
#elif PELO_CASE == 1
    return pelo::fields<Letters>(&Letters::utf16, "grade");  // paired with char by default
#elif PELO_CASE == 2
    return pelo::fields<Letters>(&Letters::unsigned16, "grade");  // paired with char by default
#elif PELO_CASE == 3
    return pelo::fields<Letters>(&Letters::wide, "grade", pelo::java<'C'>);
#endif
}
