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

// Takes the next argument of one descriptor with the type the default
// argument promotions gave it, and hands it to the visitor with its type.
template <class Visit>
int walkSignatureArgs(const char* signature, va_list args, Visit visit) {
    const char* rest = signature;
    for (;;) {
        const char* start = rest;
        size_t length = 0;
        int found = getNextSignatureElement(rest, &start, &length);
        if (found == -1) return 0;
        if (found != 0) return found;
        rest = start + length;
        // A descriptor of one character is a primitive's letter, any other an object's.
        int rc = length > 1 ? visit.object(va_arg(args, const char*))
                            : withPrimitive(*start, 0, [&]<class T>() {
                                  return visit.template primitive<T>(va_arg(args, Promoted<T>));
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
                return failWith(XNB_STATUS_ILLEGAL_SIGNATURE,
                                "Missing terminating semicolon in signature class name");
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

int checkSignatureArgs(const char* signature, va_list args) {
    return walkSignatureArgs(signature, args, ArgsChecker{});
}

int writeSignatureArgs(const char* signature, va_list args) {
    return walkSignatureArgs(signature, args, ArgsWriter{});
}

int exchangeWithArgs(const char* target, uint16_t code, PayloadStep writeHead,
                     const char* signature, va_list args, PayloadStep readResult) {
    va_list checked;
    va_copy(checked, args);
    int rc = checkSignatureArgs(signature, checked);
    va_end(checked);
    if (rc != 0) return rc;

    va_list written;
    va_copy(written, args);
    rc = exchangeOn(
        target, code,
        [&] {
            if (int head = writeHead()) return head;
            return writeSignatureArgs(signature, written);
        },
        readResult);
    va_end(written);
    return rc;
}

}  // namespace pnb
