// java_types.hpp: the one table of Java's primitive types and what the other
// headers derive from it (argument, result, element, parameter and structure
// member forms), with the compile-time texts that signatures are made of.
#ifndef PELO_NATIVE_BRIDGE_DETAIL_JAVA_TYPES_HPP
#define PELO_NATIVE_BRIDGE_DETAIL_JAVA_TYPES_HPP

#include "../peloNativeBridge.h"
#include "config.hpp"
#if PELO_CPP20

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace pelo {

template <class T>
class Array;

// Typed wrappers for a Java parameter type other than the deduced one:
// pelo::jlong{2} passes a long where C++ would deduce an int.
struct jboolean {
    bool value;
};
struct jbyte {
    int8_t value;
};
struct jchar {
    char16_t value;
};
struct jshort {
    int16_t value;
};
struct jint {
    int32_t value;
};
struct jlong {
    int64_t value;
};
struct jfloat {
    float value;
};
struct jdouble {
    double value;
};

namespace detail {

// A text of N characters fixed at compile time; usable as a template argument.
template <size_t N>
struct Chars {
    char text[N + 1] = {};
    constexpr Chars() = default;
    constexpr Chars(const char (&s)[N + 1]) {
        for (size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    static constexpr size_t size() { return N; }
    constexpr const char* c_str() const { return text; }
};
template <size_t M>
Chars(const char (&)[M]) -> Chars<M - 1>;

template <size_t... N>
constexpr auto concat(const Chars<N>&... parts) {
    Chars<(size_t{0} + ... + N)> out;
    size_t at = 0;
    auto append = [&](const auto& part) {
        for (size_t i = 0; i < part.size(); ++i) out.text[at++] = part.text[i];
    };
    (append(parts), ...);
    return out;
}

// "Lname;" with slashes, or the text itself when it is already an array
// descriptor ("[I", "[Ljava/lang/String;").
template <Chars Class>
constexpr auto classDescriptor() {
    if constexpr (Class.size() > 0 && Class.text[0] == '[') {
        return Class;
    } else {
        Chars<Class.size() + 2> out;
        out.text[0] = 'L';
        for (size_t i = 0; i < Class.size(); ++i) out.text[i + 1] = Class.text[i] == '.' ? '/' : Class.text[i];
        out.text[Class.size() + 1] = ';';
        return out;
    }
}

// The eight primitive types, each named once: the C++ type that stands for
// it, its wrapper, the type the C interface holds it in, the type a variadic
// call passes it as, its letter, the family of its C functions, and the
// structure member that pairs with it by default besides the C++ type itself
// (the unsigned integer of the same width, or the type itself where there is
// none).  Everything else about a type is derived from its row.  The
// letter, the family and the C type are the protocol's (protocol/types.tsv):
// the library does not build while a row here says otherwise.
#define PELO_JAVA_PRIMITIVES(X)                               \
    X(bool, jboolean, unsigned char, int, "Z", Boolean, bool) \
    X(int8_t, jbyte, signed char, int, "B", Byte, uint8_t)    \
    X(char16_t, jchar, uint16_t, int, "C", Char, uint16_t)    \
    X(int16_t, jshort, int16_t, int, "S", Short, int16_t)     \
    X(int32_t, jint, int32_t, int, "I", Int, uint32_t)        \
    X(int64_t, jlong, int64_t, int64_t, "J", Long, uint64_t)  \
    X(float, jfloat, float, double, "F", Float, float)        \
    X(double, jdouble, double, double, "D", Double, double)

template <class T>
struct Primitive;
// The member type that pairs with a Java type by default.
template <class M>
struct MemberOf {};

#define PELO_PRIMITIVE(T, WRAPPER, NATIVE, PASS, LETTER, FAMILY, MEMBER)   \
    template <>                                                            \
    struct Primitive<T> {                                                  \
        using Native = NATIVE;                                             \
        using Pass = PASS;                                                 \
        using Wrapper = WRAPPER;                                           \
        static constexpr Chars<1> descriptor{LETTER};                      \
        static constexpr auto getField = xnbGet##FAMILY##Field;            \
        static constexpr auto setField = xnbSet##FAMILY##Field;            \
        static constexpr auto call = xnbCall##FAMILY##Method;              \
        static constexpr auto callStatic = xnbCallStatic##FAMILY##Method;  \
        static constexpr auto getElements = xnbGet##FAMILY##ArrayElements; \
        static constexpr auto setElements = xnbSet##FAMILY##ArrayElements; \
        static constexpr auto getArgument = xnbGet##FAMILY##Argument;      \
        static constexpr auto setResult = xnbSet##FAMILY##Result;          \
    };                                                                     \
    template <>                                                            \
    struct MemberOf<MEMBER> {                                              \
        using type = T;                                                    \
    };
PELO_JAVA_PRIMITIVES(PELO_PRIMITIVE)
#undef PELO_PRIMITIVE

// long long is a Java long too where int64_t is long.
template <class T>
    requires(std::is_same_v<T, long long> && !std::is_same_v<long long, int64_t>)
struct Primitive<T> : Primitive<int64_t> {};

template <class T>
concept PrimitiveType = requires { Primitive<T>::descriptor; };

// Every primitive type is a structure member of its own Java type.
template <PrimitiveType M>
struct MemberOf<M> {
    using type = M;
};

// A wrapper's own primitive type is that of its value.
template <class T>
concept WrappedType = requires { typename Primitive<decltype(T::value)>::Wrapper; } &&
                      std::is_same_v<typename Primitive<decltype(T::value)>::Wrapper, T>;
template <WrappedType T>
using Wrapped = decltype(T::value);

// The native letter of a structure member follows from its width and
// signedness; bool is an unsigned byte.
template <class M>
constexpr char nativeLetter() {
    if constexpr (std::is_floating_point_v<M>) {
        static_assert(sizeof(M) == 4 || sizeof(M) == 8);
        return sizeof(M) == 4 ? 'F' : 'D';
    } else {
        static_assert(std::has_single_bit(sizeof(M)) && sizeof(M) <= 8);
        constexpr char signedLetters[] = "CSIJ";
        constexpr char unsignedLetters[] = "csij";
        constexpr size_t width = static_cast<size_t>(std::bit_width(sizeof(M))) - 1;
        return std::is_unsigned_v<M> ? unsignedLetters[width] : signedLetters[width];
    }
}

template <class T>
constexpr typename Primitive<T>::Native toNative(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? 1 : 0;
    } else {
        return static_cast<typename Primitive<T>::Native>(value);
    }
}

template <class T>
constexpr T fromNative(typename Primitive<T>::Native value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value != 0;
    } else {
        return static_cast<T>(value);
    }
}

template <class T>
concept TextType =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, char*> || (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>);

template <class T>
struct IsArray : std::false_type {};
template <class T>
struct IsArray<Array<T>> : std::true_type {};

}  // namespace detail

}  // namespace pelo

#endif  // PELO_CPP20
#endif  // PELO_NATIVE_BRIDGE_DETAIL_JAVA_TYPES_HPP
