// arguments.cpp: how a native function reads its arguments and stores its result or error.
#include "nativefunctions/arguments.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "nativefunctions/native_types.h"
#include "nativefunctions/request.h"
#include "runtime/memory.h"
#include "runtime/owned_text.h"
#include "runtime/status.h"

namespace pnb {

// Object, void and null are answered first because they are not primitives; withPrimitive() finds
// the type for the other letters and falls back to the text given here.
const char* translateCTypeToString(int letter) {
    if (letter == kLetterNull) return "Null pointer";
    if (letter == kLetterObject) return JavaType<char*>::about;
    if (letter == kLetterVoid) return JavaType<void>::about;
    return withPrimitive(letter, "Unknown type char", []<class T>() { return JavaType<T>::about; });
}

}  // namespace pnb

namespace {

using namespace pnb;

// Steps the cursor over the next argument when it has the letter asked
// for ("O" also takes "N", giving a null value).  0 with *value set to
// the argument's cell or name; 23 with the cursor unchanged otherwise.
int getNextArgument(RequestToInvokeFunction* request, int letter, void** value) {
    int32_t i = request->argumentsRetrieved;
    if (i >= request->argumentCount) {
        return failWith(XNB_STATUS_NATIVE_FUNCTION_MISUSE,
                        "Attempt to parse argument %d, but there are only %d arguments", i + 1, request->argumentCount);
    }
    int actual = request->argumentTypes[i];
    if (actual != letter && !(letter == kLetterObject && actual == kLetterNull)) {
        return failWith(XNB_STATUS_NATIVE_FUNCTION_MISUSE, "Attempt to parse argument %d as %s, but it is of type %s",
                        i + 1, translateCTypeToString(letter), translateCTypeToString(actual));
    }
    *value = request->argumentValues[i];
    request->argumentsRetrieved = i + 1;
    return 0;
}

// Replaces the stored result: "O" keeps a copy of the name ("N" for a
// null name), "V" no value, any other letter a copy of size bytes.  20
// when the copy cannot be had; no result is then stored.
int setResult(RequestToInvokeFunction* request, int letter, const void* value, size_t size) {
    // A function may set its result more than once; the last call wins and the earlier copy is
    // freed here.
    PNB_FREE(request->resultValue);
    request->resultValue = nullptr;
    // -1 means no result. It stays in place until the copy is complete, so a failed allocation
    // cannot leave a letter that promises a value.
    request->resultType = -1;
    if (letter == kLetterObject && !value) {
        letter = kLetterNull;
    } else if (letter != kLetterVoid) {
        // A name is kept as its text; a scalar in a whole value cell.
        size_t bytes = letter == kLetterObject || size >= kValueCellSize ? size : kValueCellSize;
        // A two-byte short still gets a whole cell, of which only the first two bytes are filled;
        // writeResultValue() reads back just those. A name gets exactly its own size.
        if (int rc = PNB_ALLOCATE(request->resultValue, malloc, bytes)) return rc;
        memcpy(request->resultValue, value, size);
    }
    // Set last, once the value that the letter describes is in place.
    request->resultType = letter;
    return 0;
}

// A handle or an out pointer that is null is refused before the cursor
// moves, so the call can be made again properly.
int refuseNull(const char* function, const void* handle, const void* out = "") {
    // Callers without an out pointer rely on the default, a non-null literal that lets the test
    // depend on the handle alone. If both are null, the handle is the one reported.
    if (handle && out) return 0;
    return failWith(XNB_STATUS_BAD_ARGUMENT, "A null %s was passed to %s()", handle ? "out pointer" : "handle",
                    function);
}

// T comes from the type of the out pointer and selects the letter the argument must have: an
// int32_t pointer accepts only an int argument. There is no widening between types.
template <class T>
int getScalarArgument(const char* function, RequestToInvokeFunction* request, T* out) {
    dmsg(1, "Call to %s()\n", function);
    if (int rc = refuseNull(function, request, out)) return rc;
    void* cell = nullptr;
    if (int rc = getNextArgument(request, JavaType<T>::letter, &cell)) return rc;
    // readArgument() put the value at the start of the cell, so sizeof(T) bytes from there are the
    // whole value.
    memcpy(out, cell, sizeof(T));
    return 0;
}

// T comes from the value's declared type and fixes the letter sent to Java.
template <class T>
int setScalarResult(const char* function, RequestToInvokeFunction* request, T value) {
    dmsg(1, "Call to %s()\n", function);
    if (int rc = refuseNull(function, request)) return rc;
    // The address of a parameter is enough, as setResult() copies the bytes before it returns.
    return setResult(request, JavaType<T>::letter, &value, sizeof(T));
}

using StringGetter = int (*)(const char*, char**, int64_t*);
using StringCreator = int (*)(const char*, int64_t, char**);

// Combines three steps: take the object argument, fetch its bytes through the getter for the
// encoding, then release the reference. The caller frees the text with xnbReleaseString().
int getStringArgument(const char* function, StringGetter getString, RequestToInvokeFunction* request, char** text,
                      int64_t* length, int nullPermitted) {
    dmsg(1, "Call to %s()\n", function);
    // Folds both out pointers into one test: if either is null, null is passed on and refused.
    if (int rc = refuseNull(function, request, text && length ? text : nullptr)) return rc;
    char* name;
    // The cursor has moved once this succeeds, so a later failure to fetch the bytes does not make
    // the argument available again.
    if (int rc = xnbGetObjectArgument(request, &name, nullPermitted)) return rc;
    // For a permitted null, text and length are left as they were; a caller that must tell null
    // from a string sets text to null beforehand.
    if (!name) return 0;
    int status = getString(name, text, length);
    SavedError keep(status);  // a failing release must not hide why the string failed
    // Released whether or not the bytes arrived. Only the Java reference goes; the name's text
    // belongs to the request and is freed with it.
    xnbReleaseObjectReference(name);
    return status;
}

// Makes a Java string from the bytes, then stores its name as an object result.
int setStringResult(const char* function, StringCreator createString, RequestToInvokeFunction* request,
                    const char* bytes, int64_t length) {
    dmsg(1, "Call to %s()\n", function);
    // Checked before the string is created, so a null handle does not leave a Java object that no
    // result refers to.
    if (int rc = refuseNull(function, request)) return rc;
    char* name = nullptr;
    int status = XNB_HANDOFF(createString(bytes, length, &name));
    if (status != 0) return status;
    // The name is copied into the request, so the local pointer need not outlast this call.
    return xnbSetObjectResult(request, name);
}

}  // namespace

extern "C" {

XNB_API int xnbGetByteArgument(RequestToInvokeFunction* h, signed char* out) {
    return getScalarArgument(__func__, h, out);
}
XNB_API int xnbGetCharArgument(RequestToInvokeFunction* h, uint16_t* out) {
    return getScalarArgument(__func__, h, out);
}
XNB_API int xnbGetShortArgument(RequestToInvokeFunction* h, int16_t* out) {
    return getScalarArgument(__func__, h, out);
}
XNB_API int xnbGetIntArgument(RequestToInvokeFunction* h, int32_t* out) { return getScalarArgument(__func__, h, out); }
XNB_API int xnbGetLongArgument(RequestToInvokeFunction* h, int64_t* out) { return getScalarArgument(__func__, h, out); }
XNB_API int xnbGetFloatArgument(RequestToInvokeFunction* h, float* out) { return getScalarArgument(__func__, h, out); }
XNB_API int xnbGetDoubleArgument(RequestToInvokeFunction* h, double* out) {
    return getScalarArgument(__func__, h, out);
}
XNB_API int xnbGetBooleanArgument(RequestToInvokeFunction* h, unsigned char* out) {
    return getScalarArgument(__func__, h, out);
}

// The name handed out is the request's own text, not a copy. The native function must not free it,
// and it is gone once the request is released after the response.
XNB_API int xnbGetObjectArgument(RequestToInvokeFunction* h, char** out, int nullPermitted) {
    dmsg(1, "Call to %s()\n", __func__);
    if (int rc = refuseNull(__func__, h, out)) return rc;
    void* name = nullptr;
    if (int rc = getNextArgument(h, kLetterObject, &name)) return rc;
    // The cursor has already passed the argument here, so a refused null still counts as
    // retrieved. That also makes argumentsRetrieved the 1-based position for the message: 1 for
    // the first argument.
    if (!name && !nullPermitted) {
        return failWith(XNB_STATUS_BAD_ARGUMENT,
                        "A null pointer was passed for argument %d, but null is not permitted for that arg",
                        h->argumentsRetrieved);
    }
    *out = static_cast<char*>(name);
    return 0;
}

XNB_API int xnbGetStringArgumentAsUTF8(RequestToInvokeFunction* h, char** text, int64_t* len, int nullPermitted) {
    return getStringArgument(__func__, xnbGetStringAsUTF8, h, text, len, nullPermitted);
}
XNB_API int xnbGetStringArgumentAsEBCDIC(RequestToInvokeFunction* h, char** text, int64_t* len, int nullPermitted) {
    return getStringArgument(__func__, xnbGetStringAsEBCDIC, h, text, len, nullPermitted);
}

// A function without a value has to call this too: returning 0 with no result stored is reported
// to Java as misuse.
XNB_API int xnbSetVoidResult(RequestToInvokeFunction* h) {
    dmsg(1, "Call to %s()\n", __func__);
    if (int rc = refuseNull(__func__, h)) return rc;
    return setResult(h, kLetterVoid, nullptr, 0);
}
XNB_API int xnbSetByteResult(RequestToInvokeFunction* h, signed char v) { return setScalarResult(__func__, h, v); }
XNB_API int xnbSetCharResult(RequestToInvokeFunction* h, uint16_t v) { return setScalarResult(__func__, h, v); }
XNB_API int xnbSetShortResult(RequestToInvokeFunction* h, int16_t v) { return setScalarResult(__func__, h, v); }
XNB_API int xnbSetIntResult(RequestToInvokeFunction* h, int32_t v) { return setScalarResult(__func__, h, v); }
XNB_API int xnbSetLongResult(RequestToInvokeFunction* h, int64_t v) { return setScalarResult(__func__, h, v); }
XNB_API int xnbSetFloatResult(RequestToInvokeFunction* h, float v) { return setScalarResult(__func__, h, v); }
XNB_API int xnbSetDoubleResult(RequestToInvokeFunction* h, double v) { return setScalarResult(__func__, h, v); }
XNB_API int xnbSetBooleanResult(RequestToInvokeFunction* h, unsigned char v) { return setScalarResult(__func__, h, v); }

// A null name is valid and is stored as a null result, with no value kept.
XNB_API int xnbSetObjectResult(RequestToInvokeFunction* h, const char* name) {
    dmsg(1, "Call to %s()\n", __func__);
    if (int rc = refuseNull(__func__, h)) return rc;
    // The extra byte keeps the terminator: a name of 5 characters is stored as 6 bytes.
    return setResult(h, kLetterObject, name, name ? strlen(name) + 1 : 0);
}

XNB_API int xnbSetStringResultFromUTF8(RequestToInvokeFunction* h, const char* bytes, int64_t len) {
    return setStringResult(__func__, xnbCreateStringFromUTF8I, h, bytes, len);
}
XNB_API int xnbSetStringResultFromEBCDIC(RequestToInvokeFunction* h, const char* bytes, int64_t len) {
    return setStringResult(__func__, xnbCreateStringFromEBCDICI, h, bytes, len);
}

// Only stores the message. It reaches Java when the function then returns
// XNB_STATUS_NATIVE_FUNCTION_ERROR; with any other status it is dropped with the request.
XNB_API int xnbSetNativeFunctionError(RequestToInvokeFunction* h, const char* format, ...) {
    if (int rc = refuseNull(__func__, h)) return rc;
    if (!format) return failWith(XNB_STATUS_BAD_ARGUMENT, "A null format was passed to %s()", __func__);
    PNB_FREE(h->errorMessage);
    // Cleared so that a failed format leaves no freed pointer for releaseRequestToInvokeFunction()
    // to free again.
    h->errorMessage = nullptr;
    va_list args;
    va_start(args, format);
    int error = formatOwnedText(&h->errorMessage, format, args);
    va_end(args);
    if (error) return errorInSystemCall("malloc", error);  // the formatter's one allocation
    dmsg(1, "Call to %s(), setting msg \"%s\"\n", __func__, orNull(h->errorMessage));
    return 0;
}

XNB_API int xnbSetReturnCodes(RequestToInvokeFunction* h, int systemCode, int componentCode) {
    dmsg(1, "Call to %s(), setting system code == %d and component code == %d\n", __func__, systemCode, componentCode);
    if (int rc = refuseNull(__func__, h)) return rc;
    h->systemCode = systemCode;
    h->componentCode = componentCode;
    return 0;
}

}  // extern "C"
