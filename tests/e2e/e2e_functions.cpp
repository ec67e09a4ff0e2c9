// e2e_functions.cpp: native functions that Java finds by symbol in a shared object.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "peloNativeBridge.hpp"

namespace {

// Appends the next argument to out, whatever its type; false past the end.
bool describeNext(RequestToInvokeFunction* h, std::string* out) {
    char text[64];
    unsigned char z;
    signed char b;
    uint16_t c;
    int16_t s;
    int32_t i;
    int64_t j;
    float f;
    double d;
    char* name;
    if (xnbGetBooleanArgument(h, &z) == 0) {
        snprintf(text, sizeof text, "Z%d", z);
    } else if (xnbGetByteArgument(h, &b) == 0) {
        snprintf(text, sizeof text, "B%d", b);
    } else if (xnbGetCharArgument(h, &c) == 0) {
        snprintf(text, sizeof text, "C%u", c);
    } else if (xnbGetShortArgument(h, &s) == 0) {
        snprintf(text, sizeof text, "S%d", s);
    } else if (xnbGetIntArgument(h, &i) == 0) {
        snprintf(text, sizeof text, "I%d", i);
    } else if (xnbGetLongArgument(h, &j) == 0) {
        snprintf(text, sizeof text, "J%" PRId64, j);
    } else if (xnbGetFloatArgument(h, &f) == 0) {
        snprintf(text, sizeof text, "F%g", static_cast<double>(f));
    } else if (xnbGetDoubleArgument(h, &d) == 0) {
        snprintf(text, sizeof text, "D%g", d);
    } else if (xnbGetObjectArgument(h, &name, 1) == 0) {
        if (!name) {
            snprintf(text, sizeof text, "N");
        } else {
            char* bytes = nullptr;
            int64_t count = 0;
            if (xnbGetStringAsUTF8(name, &bytes, &count) == 0) {
                out->append(out->empty() ? "T" : " T").append(bytes, static_cast<size_t>(count));
                xnbReleaseString(bytes);
                return true;
            }
            snprintf(text, sizeof text, "O");
        }
    } else {
        return false;
    }
    if (!out->empty()) out->push_back(' ');
    out->append(text);
    return true;
}

}  // namespace

extern "C" {

// Describes its arguments, one word each: the letter and the value.
int e2eDescribe(RequestToInvokeFunction* h) {
    std::string description;
    while (describeNext(h, &description)) {}
    return xnbSetStringResultFromUTF8(h, description.data(), static_cast<int64_t>(description.size()));
}

int e2eNegateLong(RequestToInvokeFunction* h) {
    int64_t v = 0;
    if (int rc = xnbGetLongArgument(h, &v)) return rc;
    return xnbSetLongResult(h, -v);
}

int e2eFail(RequestToInvokeFunction* h) {
    xnbSetReturnCodes(h, 8, 9);
    xnbSetNativeFunctionError(h, "found by symbol, failed on purpose");
    return XNB_STATUS_NATIVE_FUNCTION_ERROR;
}

// A typed function found by symbol: the C++ layer reads and sets the values.
int e2eTypedScale(RequestToInvokeFunction* h) {
    return pelo::runFunction(h, [](double x, int32_t factor) { return x * factor; });
}

}  // extern "C"
