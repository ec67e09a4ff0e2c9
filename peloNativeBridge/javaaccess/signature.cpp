// signature.cpp: method signatures, the arguments they describe, and the checks made before a request.
#include "javaaccess/signature.h"

#include <cstring>
#include <type_traits>

#include "runtime/java_types.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

bool isJavaTypeLetter(char c) { return c != '\0' && std::strchr(kPrimitiveLetters, c) != nullptr; }

// What a variadic argument of type T arrives as, after the default
// argument promotions.
template <class T>
using Promoted = std::conditional_t<std::is_floating_point_v<T>, double, decltype(+T{})>;

// The next argument of a plain call, with the type the default argument
// promotions gave it.
struct VariadicSource {
    va_list& args;
    static int usable() { return 0; }
    const char* object() { return va_arg(args, const char*); }
    template <class T>
    Promoted<T> primitive() {
        return va_arg(args, Promoted<T>);
    }
};

// The next value of an A form's array, as the member its descriptor names:
// each value keeps its own width, nothing is promoted.
struct ArraySource {
    const XnbValue* next;
    int usable() const { return next ? 0 : failWith(XNB_STATUS_BAD_ARGUMENT, "The argument array must not be null"); }
    const char* object() { return (next++)->l; }
    template <class T>
    T primitive() {
        const XnbValue& v = *next++;
        if constexpr (std::is_same_v<T, int32_t>) return v.i;
        if constexpr (std::is_same_v<T, unsigned char>) return v.z;
        if constexpr (std::is_same_v<T, signed char>) return v.b;
        if constexpr (std::is_same_v<T, uint16_t>) return v.c;
        if constexpr (std::is_same_v<T, int16_t>) return v.s;
        if constexpr (std::is_same_v<T, int64_t>) return v.j;
        if constexpr (std::is_same_v<T, float>) return v.f;
        if constexpr (std::is_same_v<T, double>) return v.d;
    }
};

// Takes the next argument of each descriptor from the source and hands it
// to the visitor with its type.  An argument is taken only for a
// descriptor that was split off whole.
template <class Source, class Visit>
int walkSignatureArgs(const char* signature, Source source, Visit visit) {
    const char* rest = signature;
    for (;;) {
        const char* start = rest;
        size_t length = 0;
        int found = getNextSignatureElement(rest, &start, &length);
        if (found == -1) return 0;
        if (found != 0) return found;
        if (int rc = source.usable()) return rc;
        rest = start + length;
        // A descriptor of one character is a primitive's letter, any other an object's.
        int rc = length > 1 ? visit.object(source.object()) : withPrimitive(*start, 0, [&]<class T>() {
            return visit.template primitive<T>(source.template primitive<T>());
        });
        if (rc != 0) return rc;
    }
}

struct ArgsChecker {
    // Refusing a long name here, not in writeObjectName(), keeps the
    // request from ever being begun.
    static int object(const char* name) { return name ? checkTextArgument(name, "object name argument") : 0; }
    template <class T, class P>
    static int primitive(P) {
        return 0;
    }
};

struct ArgsWriter {
    static int object(const char* name) { return writeObjectName(name); }
    // A float argument arrives promoted to double; Java reads 4 bytes.
    template <class T, class P>
    static int primitive(P value) {
        return JavaType<T>::write(static_cast<T>(value));
    }
};

}  // namespace

int checkTextArgument(const char* text, const char* what) {
    if (!text) return failWith(XNB_STATUS_BAD_ARGUMENT, "The %s must not be null", what);
    size_t length = std::strlen(text);
    if (length <= kMaxUTFLength) return 0;
    return failWith(XNB_STATUS_BAD_ARGUMENT, "The %s is %zu bytes long, more than the %zu bytes a UTF text can carry",
                    what, length, kMaxUTFLength);
}

int getNextSignatureElement(const char* rest, const char** start, size_t* length) {
    if (*rest == '\0') return -1;
    for (const char* scan = rest; *scan != '\0'; ++scan) {
        char c = *scan;
        if (isJavaTypeLetter(c)) {
            *start = rest;
            *length = static_cast<size_t>(scan - rest) + 1;
            return 0;
        }
        if (c == '[') continue;
        if (c == 'L') {
            const char* semicolon = std::strchr(scan, ';');
            if (!semicolon) {
                return failWith(XNB_STATUS_ILLEGAL_SIGNATURE, "Missing terminating semicolon in signature class name");
            }
            *start = rest;
            *length = static_cast<size_t>(semicolon - rest) + 1;
            return 0;
        }
        // Passing over it would make the next descriptor an object argument
        // and take a pointer from an argument of another type.
        return failWith(XNB_STATUS_ILLEGAL_SIGNATURE, "Illegal signature character '%c' specified.", c);
    }
    return failWith(XNB_STATUS_ILLEGAL_SIGNATURE,
                    "Invalid signature string:  array character '[' encountered with nothing following");
}

int checkSignatureArgs(const char* signature, va_list args) { return SignatureArgs(args).check(signature); }

int writeSignatureArgs(const char* signature, va_list args) { return SignatureArgs(args).write(signature); }

SignatureArgs::SignatureArgs(va_list args) : variadic_(true) { va_copy(list_, args); }

SignatureArgs::~SignatureArgs() {
    if (variadic_) va_end(list_);
}

// A walk over variadic arguments consumes them: each takes a copy.
template <class Visit>
int SignatureArgs::walk(const char* signature, Visit visit) const {
    if (!variadic_) return walkSignatureArgs(signature, ArraySource{values_}, visit);
    va_list copy;
    va_copy(copy, list_);
    int rc = walkSignatureArgs(signature, VariadicSource{copy}, visit);
    va_end(copy);
    return rc;
}

int SignatureArgs::check(const char* signature) const { return walk(signature, ArgsChecker{}); }

int SignatureArgs::write(const char* signature) const { return walk(signature, ArgsWriter{}); }

int exchangeWithArgs(const char* target, const char* member, uint16_t code, PayloadStep writeHead,
                     const char* signature, const SignatureArgs& args, PayloadStep readResult) {
    if (int rc = args.check(signature)) return rc;
    return exchangeOnMember(
        target, member, code,
        [&] {
            if (int head = writeHead()) return head;
            return args.write(signature);
        },
        readResult);
}

int exchangeWithArgs(const char* target, const char* member, uint16_t code, PayloadStep writeHead,
                     const char* signature, const SignatureArgs& args, const AnswerReader& readResult) {
    if (int rc = args.check(signature)) return rc;
    return exchangeQueueable(
        target, member, code,
        [&] {
            if (int head = writeHead()) return head;
            return args.write(signature);
        },
        readResult);
}

}  // namespace pnb
