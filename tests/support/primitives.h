// primitives.h: each Java primitive type as the tests know it, written out once: C type, letter, code offset, wire form, functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "peloNativeBridge.h"
#include "scripted_peer.h"

namespace pnbtest {

// Written out here rather than taken from the library, so that the tests
// check the library's own table instead of repeating it.  One row each:
// the part of the function names, the C type, the letter (signatures,
// argument and result tags, field tables), the offset in each family of
// request codes, the Java name, how an argument of the type is named in
// texts, and the Bytes builder of its wire form.
#define PNBTEST_PRIMITIVES(X)                                   \
    X(Int, int32_t, 'I', 0, "int", "Integer", i32)              \
    X(Boolean, unsigned char, 'Z', 1, "boolean", "Boolean", u8) \
    X(Byte, signed char, 'B', 2, "byte", "Byte pointer", u8)    \
    X(Char, uint16_t, 'C', 3, "char", "Unicode char", u16)      \
    X(Short, int16_t, 'S', 4, "short", "Short", i16)            \
    X(Long, int64_t, 'J', 5, "long", "Long", i64)               \
    X(Float, float, 'F', 6, "float", "Float", f32)              \
    X(Double, double, 'D', 7, "double", "Double", f64)

// The eight, for typed tests.
using PrimitiveTypes = ::testing::Types<int32_t, unsigned char, signed char, uint16_t, int16_t, int64_t, float, double>;

// An object's offset in the request codes, after the primitives.
inline constexpr int kObjectIndex = 8;

// The request codes of the families that run over the types.
inline constexpr int kGetFieldCode = 1;
inline constexpr int kSetFieldCode = 10;
inline constexpr int kCallMethodCode = 20;
inline constexpr int kGetArrayCode = 30;
inline constexpr int kSetArrayCode = 40;

template <class T>
struct Primitive;

#define PNBTEST_PRIMITIVE(Name, CType, typeLetter, typeIndex, javaName, description, builder) \
    template <>                                                                               \
    struct Primitive<CType> {                                                                 \
        static constexpr char letter = typeLetter;                                            \
        static constexpr int index = typeIndex;                                               \
        static constexpr const char* java = javaName;                                         \
        static constexpr const char* about = description;                                     \
        static Bytes& put(Bytes& b, CType value) { return b.builder(value); }                 \
        static constexpr auto getField = xnbGet##Name##Field;                                 \
        static constexpr auto setField = xnbSet##Name##Field;                                 \
        static constexpr auto callMethod = xnbCall##Name##Method;                             \
        static constexpr auto callStaticMethod = xnbCallStatic##Name##Method;                 \
        static constexpr auto callMethodA = xnbCall##Name##MethodA;                           \
        static constexpr auto callStaticMethodA = xnbCallStatic##Name##MethodA;               \
        static constexpr auto getElements = xnbGet##Name##ArrayElements;                      \
        static constexpr auto setElements = xnbSet##Name##ArrayElements;                      \
        static constexpr auto setElement = xnbSet##Name##ArrayElement;                        \
        static constexpr auto getArgument = xnbGet##Name##Argument;                           \
        static constexpr auto setResult = xnbSet##Name##Result;                               \
    };
PNBTEST_PRIMITIVES(PNBTEST_PRIMITIVE)
#undef PNBTEST_PRIMITIVE

// An argument of an array-form call: v in the member of its type.
template <class T>
XnbValue valueOf(T v) {
    XnbValue x{};
    if constexpr (std::is_same_v<T, int32_t>) x.i = v;
    if constexpr (std::is_same_v<T, unsigned char>) x.z = v;
    if constexpr (std::is_same_v<T, signed char>) x.b = v;
    if constexpr (std::is_same_v<T, uint16_t>) x.c = v;
    if constexpr (std::is_same_v<T, int16_t>) x.s = v;
    if constexpr (std::is_same_v<T, int64_t>) x.j = v;
    if constexpr (std::is_same_v<T, float>) x.f = v;
    if constexpr (std::is_same_v<T, double>) x.d = v;
    return x;
}

// The primitives' letters, as a text.
inline constexpr char kPrimitiveLetters[] = {
#define PNBTEST_LETTER(Name, CType, letter, index, java, about, builder) letter,
    PNBTEST_PRIMITIVES(PNBTEST_LETTER)
#undef PNBTEST_LETTER
        '\0',
};

// The code offset of the primitive of a letter; -1 for any other letter.
inline int indexOfLetter(int letter) {
    switch (letter) {
#define PNBTEST_INDEX(Name, CType, typeLetter, typeIndex, java, about, builder) \
    case typeLetter: return typeIndex;
        PNBTEST_PRIMITIVES(PNBTEST_INDEX)
#undef PNBTEST_INDEX
    default: return -1;
    }
}

// The bytes of a value of the primitive of a letter on the wire; 0 for any
// other letter.
inline size_t widthOfLetter(int letter) {
    switch (letter) {
#define PNBTEST_WIDTH(Name, CType, typeLetter, index, java, about, builder) \
    case typeLetter: return sizeof(CType);
        PNBTEST_PRIMITIVES(PNBTEST_WIDTH)
#undef PNBTEST_WIDTH
    default: return 0;
    }
}

}  // namespace pnbtest
