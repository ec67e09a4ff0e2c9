// java_types.h: the nine Java types, each named once: its C type, letter, index, Java name and wire form.
#pragma once

#include <cstdint>
#include <utility>

#include "runtime/bridge_types.h"
#include "runtime/wire.h"

namespace pnb {

// One row per type, in the order every family of request codes follows: a
// family's code is its base (wire.h) plus the row's index.  The rows come
// from the protocol's table of types (bridge_types.h); here each gets its
// wire primitives:
//   Name        the type's part of function names (xnbGetIntField)
//   CType       a value's C type; an object is its name
//   letter      the letter that tags it among a native function's arguments
//               and results; a primitive's is also its signature letter
//   java        its Java name, for texts ("get int field")
//   about       how an argument of the type is named in texts
//   write/read  its wire primitives
#define PNB_JAVA_PRIMITIVE_WIRE(X, Name, CType, letter, java, about, width) \
    X(Name, CType, letter, java, about, write##Name, read##Name)
#define PNB_JAVA_OBJECT_WIRE(X, Name, CType, letter, java, about, width) \
    X(Name, CType, letter, java, about, writeObjectName, readUTF)
#define PNB_JAVA_PRIMITIVES(X) PNB_PRIMITIVE_ROWS(PNB_JAVA_PRIMITIVE_WIRE, X)
#define PNB_JAVA_TYPES(X) PNB_JAVA_PRIMITIVES(X) PNB_OBJECT_ROW(PNB_JAVA_OBJECT_WIRE, X)

enum JavaTypeIndex : uint16_t {
#define PNB_JAVA_TYPE_INDEX(Name, CType, letter, java, about, write, read) kType##Name,
    PNB_JAVA_TYPES(PNB_JAVA_TYPE_INDEX)
#undef PNB_JAVA_TYPE_INDEX
#define PNB_JAVA_VOID_INDEX(A, Name, CType, letter, java, about, width) kType##Name,
        PNB_VOID_ROW(PNB_JAVA_VOID_INDEX, )  // method results only
#undef PNB_JAVA_VOID_INDEX
};

// JavaType<T>: the row of the type whose values are T.
template <class T>
struct JavaType;

// What every row has, the tenth's too.
#define PNB_JAVA_TYPE_NAMES(Name, typeLetter, javaName, description) \
    static constexpr JavaTypeIndex index = kType##Name;              \
    static constexpr char letter = typeLetter;                       \
    static constexpr const char* java = javaName;                    \
    static constexpr const char* about = description;

#define PNB_JAVA_TYPE_ROW(Name, CType, typeLetter, javaName, description, writer, reader) \
    template <>                                                                           \
    struct JavaType<CType> {                                                              \
        PNB_JAVA_TYPE_NAMES(Name, typeLetter, javaName, description)                      \
        static int write(CType value) { return writer(value); }                           \
        static int read(CType* out) { return reader(out); }                               \
    };
PNB_JAVA_TYPES(PNB_JAVA_TYPE_ROW)
#undef PNB_JAVA_TYPE_ROW

// The wire writes as many bytes of a primitive as its C type has.
#define PNB_JAVA_TYPE_WIDTH_CHECK(A, Name, CType, letter, java, about, width) \
    static_assert(sizeof(CType) == width, #Name "'s C type is as wide as its wire form");
PNB_PRIMITIVE_ROWS(PNB_JAVA_TYPE_WIDTH_CHECK, )
#undef PNB_JAVA_TYPE_WIDTH_CHECK

// A name to send may be const.
template <>
struct JavaType<const char*> : JavaType<char*> {
    static int write(const char* name) { return writeObjectName(name); }
};

// The tenth: a method's or a native function's result of no value.
#define PNB_JAVA_VOID_ROW(A, Name, CType, typeLetter, javaName, description, width) \
    template <>                                                                     \
    struct JavaType<CType> {                                                        \
        PNB_JAVA_TYPE_NAMES(Name, typeLetter, javaName, description)                \
    };
PNB_VOID_ROW(PNB_JAVA_VOID_ROW, )
#undef PNB_JAVA_VOID_ROW
#undef PNB_JAVA_TYPE_NAMES

// Java names by index, void last.
inline constexpr const char* kJavaTypeNames[] = {
#define PNB_JAVA_TYPE_NAME(Name, CType, letter, java, about, write, read) java,
    PNB_JAVA_TYPES(PNB_JAVA_TYPE_NAME)
#undef PNB_JAVA_TYPE_NAME
        JavaType<void>::java,
};

// The bytes of one primitive value on the wire, by index.
inline constexpr uint64_t kPrimitiveWidths[] = {
#define PNB_JAVA_TYPE_WIDTH(A, Name, CType, letter, java, about, width) width,
    PNB_PRIMITIVE_ROWS(PNB_JAVA_TYPE_WIDTH, )
#undef PNB_JAVA_TYPE_WIDTH
};

// The primitives' letters, as a text.
inline constexpr char kPrimitiveLetters[] = {
#define PNB_JAVA_TYPE_LETTER(Name, CType, letter, java, about, write, read) letter,
    PNB_JAVA_PRIMITIVES(PNB_JAVA_TYPE_LETTER)
#undef PNB_JAVA_TYPE_LETTER
        '\0',
};

// Calls f.template operator()<T>() for the primitive whose letter this is
// and returns what it returns; returns otherwise for any other letter.
template <class R, class F>
R withPrimitive(int letter, R otherwise, F&& f) {
    switch (letter) {
#define PNB_JAVA_TYPE_CASE(Name, CType, typeLetter, java, about, write, read) \
    case typeLetter: return std::forward<F>(f).template operator()<CType>();
        PNB_JAVA_PRIMITIVES(PNB_JAVA_TYPE_CASE)
#undef PNB_JAVA_TYPE_CASE
    default: return otherwise;
    }
}

// The families of request codes run through the types: the field and
// array families through the nine value types, the call family through
// void as well.
constexpr int requestFamilySize(uint16_t first) {
#define PNB_FAMILY_SIZE(name, code, family, text) \
    if (first == code) return family;
    PNB_REQUESTS_TO_JAVA(PNB_FAMILY_SIZE)
#undef PNB_FAMILY_SIZE
    return 0;
}
static_assert(requestFamilySize(kGetField) == kTypeObject + 1);
static_assert(requestFamilySize(kSetField) == kTypeObject + 1);
static_assert(requestFamilySize(kGetArray) == kTypeObject + 1);
static_assert(requestFamilySize(kSetArray) == kTypeObject + 1);
static_assert(requestFamilySize(kCallMethod) == kTypeVoid + 1);

}  // namespace pnb
