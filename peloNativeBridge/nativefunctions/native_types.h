// native_types.h: each scalar native type letter named once: its C type, wire form and texts.
#pragma once

#include <cstdint>

#include "javaaccess/java_types.h"

namespace pnb {

// NativeType<T>: the letter that tags T in arguments and results, the
// names of its getter and setter (for their diagnostics) and the
// argument reader's diagnostic.  The wire form is that of JavaType<T>.
template <class T>
struct NativeType;

#define PNB_NATIVE_TYPES(X)                                                                   \
    X(signed char, 'B', "xnbGetByteArgument", "xnbSetByteResult", "Reading byte\n")            \
    X(uint16_t, 'C', "xnbGetCharArgument", "xnbSetCharResult", "Reading char\n")               \
    X(int16_t, 'S', "xnbGetShortArgument", "xnbSetShortResult", "Reading short\n")             \
    X(int32_t, 'I', "xnbGetIntArgument", "xnbSetIntResult", "Reading int\n")                   \
    X(int64_t, 'J', "xnbGetLongArgument", "xnbSetLongResult", "Reading long\n")                \
    X(float, 'F', "xnbGetFloatArgument", "xnbSetFloatResult", "Reading float\n")               \
    X(double, 'D', "xnbGetDoubleArgument", "xnbSetDoubleResult", "Reading double\n")           \
    X(unsigned char, 'Z', "xnbGetBooleanArgument", "xnbSetBooleanResult", "Reading boolean\n")

#define PNB_NATIVE_TYPE_TRAITS(type, typeLetter, getterName, setterName, readingText) \
    template <>                                                                      \
    struct NativeType<type> {                                                        \
        static constexpr char letter = typeLetter;                                   \
        static constexpr const char* getter = getterName;                            \
        static constexpr const char* setter = setterName;                            \
        static constexpr const char* reading = readingText;                          \
    };
PNB_NATIVE_TYPES(PNB_NATIVE_TYPE_TRAITS)
#undef PNB_NATIVE_TYPE_TRAITS

// Letters that carry no scalar value.
inline constexpr char kLetterNull = 'N';
inline constexpr char kLetterObject = 'O';
inline constexpr char kLetterVoid = 'V';

// Calls f.template operator()<T>() for the scalar type of letter and
// returns its result; returns otherwise for every other letter.
template <class F>
int withScalarType(int letter, int otherwise, F&& f) {
    switch (letter) {
#define PNB_NATIVE_TYPE_CASE(type, typeLetter, getterName, setterName, readingText) \
    case typeLetter:                                                               \
        return f.template operator()<type>();
        PNB_NATIVE_TYPES(PNB_NATIVE_TYPE_CASE)
#undef PNB_NATIVE_TYPE_CASE
    default:
        return otherwise;
    }
}

// Every value cell is this big, whatever its type.
inline constexpr size_t kValueCellSize = 8;

}  // namespace pnb
