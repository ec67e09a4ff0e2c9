// e2e_native_program.cpp: the native program that the Java end-to-end tests launch and call.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "peloNativeBridge.h"

namespace {

// Gives back its one argument with its own type; an object comes back
// under the name it arrived with, a null as a null.
int echo(RequestToInvokeFunction* h) {
    unsigned char z;
    signed char b;
    uint16_t c;
    int16_t s;
    int32_t i;
    int64_t j;
    float f;
    double d;
    char* name;
    if (xnbGetBooleanArgument(h, &z) == 0) return xnbSetBooleanResult(h, z);
    if (xnbGetByteArgument(h, &b) == 0) return xnbSetByteResult(h, b);
    if (xnbGetCharArgument(h, &c) == 0) return xnbSetCharResult(h, c);
    if (xnbGetShortArgument(h, &s) == 0) return xnbSetShortResult(h, s);
    if (xnbGetIntArgument(h, &i) == 0) return xnbSetIntResult(h, i);
    if (xnbGetLongArgument(h, &j) == 0) return xnbSetLongResult(h, j);
    if (xnbGetFloatArgument(h, &f) == 0) return xnbSetFloatResult(h, f);
    if (xnbGetDoubleArgument(h, &d) == 0) return xnbSetDoubleResult(h, d);
    if (int rc = xnbGetObjectArgument(h, &name, 1)) return rc;
    return xnbSetObjectResult(h, name);
}

int nothing(RequestToInvokeFunction* h) { return xnbSetVoidResult(h); }

int square(RequestToInvokeFunction* h) {
    int32_t x = 0;
    if (int rc = xnbGetIntArgument(h, &x)) return rc;
    return xnbSetIntResult(h, x * x);
}

// Calls into Java, which calls "square" back while this call waits.
int squarePlusOne(RequestToInvokeFunction* h) {
    int32_t x = 0;
    if (int rc = xnbGetIntArgument(h, &x)) return rc;
    if (int rc = xnbCreateNamedStringFromUTF8("squareName", "square", 6)) return rc;
    int32_t squared = 0;
    if (int rc = xnbCallStaticIntMethod("pelo.nativebridge.e2e.Callbacks", "callRegistered", "Ljava/lang/String;I",
                                        &squared, "squareName", x)) {
        return rc;
    }
    return xnbSetIntResult(h, squared + 1);
}

// The text with "!" added, as UTF-8 both ways.
int shout(RequestToInvokeFunction* h) {
    char* text = nullptr;
    int64_t length = 0;
    if (int rc = xnbGetStringArgumentAsUTF8(h, &text, &length, 0)) return rc;
    std::string louder(text, static_cast<size_t>(length));
    xnbReleaseString(text);
    louder += "!";
    return xnbSetStringResultFromUTF8(h, louder.data(), static_cast<int64_t>(louder.size()));
}

// The EBCDIC bytes of the text in hexadecimal, so Java sees what arrived.
int ebcdicHex(RequestToInvokeFunction* h) {
    char* text = nullptr;
    int64_t length = 0;
    if (int rc = xnbGetStringArgumentAsEBCDIC(h, &text, &length, 0)) return rc;
    std::string hex;
    for (int64_t k = 0; k < length; ++k) {
        char two[4];
        snprintf(two, sizeof two, "%s%02x", k ? " " : "", static_cast<unsigned char>(text[k]));
        hex += two;
    }
    xnbReleaseString(text);
    return xnbSetStringResultFromUTF8(h, hex.data(), static_cast<int64_t>(hex.size()));
}

// The text back through EBCDIC: out as EBCDIC bytes, in again from them.
int ebcdicEcho(RequestToInvokeFunction* h) {
    char* text = nullptr;
    int64_t length = 0;
    if (int rc = xnbGetStringArgumentAsEBCDIC(h, &text, &length, 0)) return rc;
    int rc = xnbSetStringResultFromEBCDIC(h, text, length);
    xnbReleaseString(text);
    return rc;
}

int fail(RequestToInvokeFunction* h) {
    xnbSetReturnCodes(h, 12, 34);
    xnbSetNativeFunctionError(h, "no %s today", "luck");
    return XNB_STATUS_NATIVE_FUNCTION_ERROR;
}

// A library failure passed on: its status and the thread's last error text.
int libraryFailure(RequestToInvokeFunction*) {
    int32_t v = 0;
    return xnbGetIntField("nobody", "intValue", &v);
}

// Asks for an int whatever it was given.
int wantsInt(RequestToInvokeFunction* h) {
    int32_t v = 0;
    if (int rc = xnbGetIntArgument(h, &v)) return rc;
    return xnbSetIntResult(h, v);
}

// Returns without a result.
int forgetsResult(RequestToInvokeFunction*) { return 0; }

// Waits long enough that only the end of the connection can end the call.
int block(RequestToInvokeFunction* h) {
    sleep(60);
    return xnbSetVoidResult(h);
}

// Writes its int argument's count of bytes to standard output, in lines.
int writeOutput(RequestToInvokeFunction* h) {
    int32_t count = 0;
    if (int rc = xnbGetIntArgument(h, &count)) return rc;
    std::string line(63, 'o');
    line += '\n';
    for (int32_t left = count; left > 0; left -= static_cast<int32_t>(line.size())) {
        size_t n = left < static_cast<int32_t>(line.size()) ? static_cast<size_t>(left) : line.size();
        if (fwrite(line.data(), 1, n, stdout) != n) break;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        xnbSetNativeFunctionError(h, "writing to standard output failed");
        return XNB_STATUS_NATIVE_FUNCTION_ERROR;
    }
    return xnbSetIntResult(h, count);
}

int* volatile nowhere = nullptr;

int crash(RequestToInvokeFunction*) {
    *nowhere = 1;
    raise(SIGSEGV);  // should the store have been survived
    return 0;
}

}  // namespace

int main() {
    if (int rc = mainPreSetup()) return rc;
    const struct {
        const char* name;
        NativeFunction function;
    } functions[] = {
        {"echo", echo},
        {"nothing", nothing},
        {"square", square},
        {"squarePlusOne", squarePlusOne},
        {"shout", shout},
        {"ebcdicHex", ebcdicHex},
        {"ebcdicEcho", ebcdicEcho},
        {"fail", fail},
        {"libraryFailure", libraryFailure},
        {"wantsInt", wantsInt},
        {"forgetsResult", forgetsResult},
        {"block", block},
        {"crash", crash},
        {"writeOutput", writeOutput},
    };
    for (const auto& f : functions) {
        if (int rc = xnbRegisterNativeFunction(f.name, f.function)) {
            fprintf(stderr, "e2e_native_program: registering %s: %s\n", f.name, xnbGetLastErrorMessage());
            return rc;
        }
    }
    mainPostSetup();
    fprintf(stderr, "e2e_native_program: mainPostSetup returned\n");
    return 1;
}
