// fuzz_functions.h: the native functions the fuzz targets offer Java, reading arguments of every letter.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "nativefunctions/request.h"
#include "peloNativeBridge.h"

namespace pelofuzz {

// How many functions that ask Java something of their own are running, so
// that the stream target knows when such a request may still come.
inline std::atomic<int> functionsAsking{0};
struct Asking {
    Asking() { functionsAsking.fetch_add(1); }
    ~Asking() { functionsAsking.fetch_sub(1); }
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;
};

inline void noteMissingText(int rc) {
    // Java's own status 20 carries its message as the whole text, and an
    // empty message is no text.
    if (rc != 0 && rc != XNB_STATUS_SYSTEM_CALL_FAILED && !xnbGetLastErrorMessage()) {
        finding("a call failed without a last error text", std::to_string(rc));
    }
}

struct ReadArguments {
    int64_t sum = 0;
    double floating = 0;
    const char* firstObject = nullptr;
    bool haveObject = false;
    int count = 0;
};

// Reads every argument with the getter of its letter, trying a wrong getter
// first on the first one, so that refusal is exercised too.
inline int readArguments(RequestToInvokeFunction* h, ReadArguments* out, int limit = 1 << 30) {
    for (; h->argumentsRetrieved < h->argumentCount && out->count < limit; ++out->count) {
        char letter = h->argumentTypes[h->argumentsRetrieved];
        if (out->count == 0) {
            int32_t wrong;
            int before = h->argumentsRetrieved;
            if (letter != 'I' && xnbGetIntArgument(h, &wrong) != XNB_STATUS_NATIVE_FUNCTION_MISUSE) {
                finding("an argument was taken by a getter of another letter");
            }
            if (h->argumentsRetrieved != before) finding("a refused getter moved the argument cursor");
        }
        int rc = 0;
        switch (letter) {
        case 'B': {
            signed char v;
            rc = xnbGetByteArgument(h, &v);
            out->sum += v;
            break;
        }
        case 'C': {
            uint16_t v;
            rc = xnbGetCharArgument(h, &v);
            out->sum += v;
            break;
        }
        case 'S': {
            int16_t v;
            rc = xnbGetShortArgument(h, &v);
            out->sum += v;
            break;
        }
        case 'I': {
            int32_t v;
            rc = xnbGetIntArgument(h, &v);
            out->sum += v;
            break;
        }
        case 'J': {
            int64_t v;
            rc = xnbGetLongArgument(h, &v);
            out->sum += v % 1000;
            break;
        }
        case 'F': {
            float v;
            rc = xnbGetFloatArgument(h, &v);
            out->floating += v;
            break;
        }
        case 'D': {
            double v;
            rc = xnbGetDoubleArgument(h, &v);
            out->floating += v;
            break;
        }
        case 'Z': {
            unsigned char v;
            rc = xnbGetBooleanArgument(h, &v);
            out->sum += v;
            break;
        }
        case 'O':
        case 'N': {
            char* name = nullptr;
            rc = xnbGetObjectArgument(h, &name, 1);
            if (rc == 0 && !out->haveObject) {
                out->firstObject = name;
                out->haveObject = true;
            }
            break;
        }
        default: finding("an argument of an unknown letter reached the function", std::string(1, letter));
        }
        if (rc != 0) return rc;
    }
    return 0;
}

template <char Letter>
int echo(RequestToInvokeFunction* h) {
    ReadArguments args;
    if (Letter == 'T' || Letter == 'E') {
        Asking asking;
        // The first argument's bytes, asked of Java: a request of its own.
        char* bytes = nullptr;
        int64_t length = 0;
        int rc = Letter == 'T' ? xnbGetStringArgumentAsUTF8(h, &bytes, &length, 1)
                               : xnbGetStringArgumentAsEBCDIC(h, &bytes, &length, 1);
        noteMissingText(rc);
        if (rc != 0 && rc != XNB_STATUS_NATIVE_FUNCTION_MISUSE) return rc;
        if (rc == 0) args.count = 1;
        if (int failed = readArguments(h, &args)) return failed;
        rc = Letter == 'T' ? xnbSetStringResultFromUTF8(h, bytes ? bytes : "", bytes ? length : 0)
                           : xnbSetStringResultFromEBCDIC(h, bytes ? bytes : "", bytes ? length : 0);
        xnbReleaseString(bytes);
        noteMissingText(rc);
        return rc;
    }
    if (int rc = readArguments(h, &args)) return rc;
    // Bounded before it turns integral: a huge or NaN sum has no int64_t value.
    double bounded = args.floating > -1e9 && args.floating < 1e9 ? args.floating : 0.0;
    auto v = args.sum + static_cast<int64_t>(bounded);
    switch (Letter) {
    case 'B': return xnbSetByteResult(h, static_cast<signed char>(v));
    case 'C': return xnbSetCharResult(h, static_cast<uint16_t>(v));
    case 'S': return xnbSetShortResult(h, static_cast<int16_t>(v));
    case 'I': return xnbSetIntResult(h, static_cast<int32_t>(v));
    case 'J': return xnbSetLongResult(h, v);
    case 'F': return xnbSetFloatResult(h, static_cast<float>(args.floating));
    case 'D': return xnbSetDoubleResult(h, args.floating);
    case 'Z': return xnbSetBooleanResult(h, static_cast<unsigned char>(v));  // 2 goes as false
    case 'O': return xnbSetObjectResult(h, args.haveObject ? args.firstObject : "fuzz.result");
    case 'N': return xnbSetObjectResult(h, nullptr);
    default: return xnbSetVoidResult(h);
    }
}

inline int failing(RequestToInvokeFunction* h) {
    ReadArguments args;
    readArguments(h, &args);
    if (args.sum % 2 == 0) {
        xnbSetNativeFunctionError(h, "fuzz failure %s after %d arguments", "\"%s%n\"", args.count);
        xnbSetReturnCodes(h, 4, 9);
    }
    return XNB_STATUS_NATIVE_FUNCTION_ERROR;
}

inline int status7(RequestToInvokeFunction*) { return 7; }

inline int noResult(RequestToInvokeFunction* h) {
    ReadArguments args;
    return readArguments(h, &args);
}

inline int partial(RequestToInvokeFunction* h) {
    ReadArguments args;
    if (int rc = readArguments(h, &args, 1)) return rc;
    return xnbSetIntResult(h, 1);
}

// A request of its own to Java while Java waits for this function.
inline int nested(RequestToInvokeFunction* h) {
    Asking asking;
    ReadArguments args;
    if (int rc = readArguments(h, &args)) return rc;
    int32_t value = 0;
    int rc = xnbGetIntField("fuzz.nested", "value", &value);
    noteMissingText(rc);
    if (rc != 0) return rc;
    return xnbSetIntResult(h, value);
}

// Registered by these names and found by them as symbols of
// kSharedObjectFile.  Each takes any arguments: "echo" functions read them
// all and set a result of the letter after "echo" ("T": a string made from
// UTF-8 bytes, "E": from EBCDIC bytes).
struct Offered {
    const char* name;
    NativeFunction function;
};
inline const Offered kOffered[] = {
    {"echoB", echo<'B'>},   {"echoC", echo<'C'>}, {"echoS", echo<'S'>}, {"echoI", echo<'I'>}, {"echoJ", echo<'J'>},
    {"echoF", echo<'F'>},   {"echoD", echo<'D'>}, {"echoZ", echo<'Z'>}, {"echoO", echo<'O'>}, {"echoN", echo<'N'>},
    {"echoV", echo<'V'>},   {"echoT", echo<'T'>}, {"echoE", echo<'E'>}, {"fail", failing},    {"status7", status7},
    {"noResult", noResult}, {"partial", partial}, {"nested", nested},   {"unset", nullptr},
};

}  // namespace pelofuzz
