// cpp_types_check.cpp: the C++ layer's table of primitives (detail/java_types.hpp) agrees with the protocol's table of types, or the library does not build.
//
// The C++ layer keeps its table by hand rather than taking the letter, the
// family name and the C type from a header generated out of types.tsv.
// Four of its seven columns (the C++ type, the wrapper, the variadic pass
// type, the default member) are C++ alone, so a new Java type is a hand
// edit of that row whatever is generated; split in two, the one row a
// user reads to see what a Java type is in C++ would live half in an
// installed header made at build time, which every installed tree,
// package and copied include directory would then have to carry for three
// columns.  Kept whole, the row is checked here instead: this unit is part
// of every build of the library, so a row that says otherwise than
// types.tsv stops the build (tests/protocol/cpp_types.cmake shows it does).
// It compiles to nothing.
#include <cstddef>
#include <type_traits>

#include "peloNativeBridge/detail/java_types.hpp"
#include "runtime/bridge_types.h"

namespace pnb::cpp_types_check {

// The protocol's primitives by family name: their C type and letter.
#define PNB_PROTOCOL_PRIMITIVE(A, Name, CType, typeLetter, java, about, width) \
    struct Name {                                                              \
        using C = CType;                                                       \
        static constexpr char letter = typeLetter;                             \
        static constexpr size_t wire = width;                                  \
    };
PNB_PRIMITIVE_ROWS(PNB_PROTOCOL_PRIMITIVE, )
#undef PNB_PROTOCOL_PRIMITIVE

// A C++ row naming a family the protocol lacks fails above all at its
// struct's name; one that names it with another letter or C type fails
// here, by name.
#define PNB_CPP_PRIMITIVE(T, WRAPPER, NATIVE, PASS, LETTER, FAMILY, MEMBER)                      \
    static_assert(std::is_same_v<FAMILY::C, NATIVE>,                                             \
                  "java_types.hpp holds " #FAMILY " in another C type than types.tsv gives it"); \
    static_assert(sizeof(LETTER) == 2 && LETTER[0] == FAMILY::letter,                            \
                  "java_types.hpp gives " #FAMILY " another letter than types.tsv");             \
    static_assert(sizeof(T) == FAMILY::wire, "java_types.hpp's C++ type for " #FAMILY            \
                                             " is not as wide as "                               \
                                             "its wire form");
PELO_JAVA_PRIMITIVES(PNB_CPP_PRIMITIVE)
#undef PNB_CPP_PRIMITIVE

// Every primitive of the protocol has a C++ row of its own.
#define PNB_FAMILY_NAME(A, Name, CType, letter, java, about, width) #Name,
constexpr const char* kProtocolFamilies[] = {PNB_PRIMITIVE_ROWS(PNB_FAMILY_NAME, )};
#undef PNB_FAMILY_NAME
#define PNB_FAMILY_NAME(T, WRAPPER, NATIVE, PASS, LETTER, FAMILY, MEMBER) #FAMILY,
constexpr const char* kCppFamilies[] = {PELO_JAVA_PRIMITIVES(PNB_FAMILY_NAME)};
#undef PNB_FAMILY_NAME

constexpr bool sameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

constexpr bool eachProtocolFamilyHasOneCppRow() {
    for (const char* family : kProtocolFamilies) {
        int rows = 0;
        for (const char* cpp : kCppFamilies) rows += sameText(family, cpp) ? 1 : 0;
        if (rows != 1) return false;
    }
    return std::size(kProtocolFamilies) == std::size(kCppFamilies);
}
static_assert(eachProtocolFamilyHasOneCppRow(),
              "java_types.hpp has no row, or more than one, for a primitive of types.tsv");

}  // namespace pnb::cpp_types_check
