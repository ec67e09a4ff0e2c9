// request_reading.cpp: making and releasing the invocation record, and reading it off the wire.
#include "nativefunctions/request_reading.h"

#include <cstdio>
#include <cstring>

#include "nativefunctions/native_types.h"
#include "runtime/memory.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

int newRequestToInvokeFunction(int32_t requestId, int32_t bySymbol, RequestToInvokeFunction** out) {
    RequestToInvokeFunction* request = nullptr;
    if (int rc = PNB_ALLOCATE(request, malloc, sizeof(RequestToInvokeFunction))) return rc;
    *request = RequestToInvokeFunction{};
    request->requestId = requestId;
    request->bySymbol = bySymbol;
    request->systemCode = -1;
    request->componentCode = -1;
    request->resultType = -1;
    *out = request;
    return 0;
}

// An argument's type letter as a text shows it: the letter itself when it
// is printable, else its code (a NUL would end the text there).
struct LetterShown {
    explicit LetterShown(int32_t letter) {
        if (letter >= 0x20 && letter < 0x7f) {
            snprintf(text, sizeof text, "'%c'", static_cast<char>(letter));
        } else {
            snprintf(text, sizeof text, "%ld", static_cast<long>(letter));
        }
    }
    char text[16];
};

int readArgument(RequestToInvokeFunction* request, int32_t i) {
    int32_t letter;
    if (int rc = readByte(&letter)) return rc;
    request->argumentTypes[i] = static_cast<char>(letter);
    if (letter == kLetterObject) {
        dmsg(4, " Reading object name\n");
        char* name;
        if (int rc = readUTF(&name)) return rc;
        request->argumentValues[i] = name;
        return 0;
    }
    if (letter == kLetterNull) {
        dmsg(4, " Read null\n");
        return 0;
    }
    constexpr int kUnknown = -1;
    int rc = withPrimitive(letter, kUnknown, [&]<class T>() {
        void* cell = nullptr;
        if (int failed = PNB_ALLOCATE(cell, malloc, kValueCellSize)) return failed;
        memset(cell, 0, kValueCellSize);
        request->argumentValues[i] = cell;
        dmsg(4, "Reading %s\n", JavaType<T>::java);
        T value;
        if (int failed = JavaType<T>::read(&value)) return failed;
        memcpy(cell, &value, sizeof(T));
        return 0;
    });
    if (rc != kUnknown) return rc;
    return failWith(XNB_STATUS_INTERNAL_ERROR, "Unknown type code %s received for C function call argument",
                    LetterShown(letter).text);
}

int readNativeFunctionArguments(RequestToInvokeFunction* request) {
    dmsg(4, "Reading native function arguments sent by Java code\n");
    int32_t count;
    if (int rc = readUnsignedShort(&count)) return rc;
    dmsg(4, " There are %ld args\n", static_cast<long>(count));
    // Allocated before the count is stored, so the release never walks
    // slots that do not exist.
    size_t slots = count > 0 ? static_cast<size_t>(count) : 1;
    if (int rc = PNB_ALLOCATE(request->argumentTypes, malloc, slots)) return rc;
    if (int rc = PNB_ALLOCATE(request->argumentValues, malloc, slots * sizeof(void*))) return rc;
    memset(request->argumentTypes, 0, slots);
    memset(request->argumentValues, 0, slots * sizeof(void*));
    request->argumentCount = count;
    for (int32_t i = 0; i < count; ++i) {
        if (int rc = readArgument(request, i)) return rc;
    }
    return 0;
}

}  // namespace

void releaseRequestToInvokeFunction(RequestToInvokeFunction* request) {
    if (!request) return;
    PNB_FREE(request->targetName);
    PNB_FREE(request->symbolName);
    if (request->argumentValues) {
        for (int32_t i = 0; i < request->argumentCount; ++i) PNB_FREE(request->argumentValues[i]);
    }
    PNB_FREE(request->argumentValues);
    PNB_FREE(request->argumentTypes);
    PNB_FREE(request->errorMessage);
    PNB_FREE(request->resultValue);
    PNB_FREE(request);
}

int readRequestToInvokeFunction(int32_t requestId, int32_t bySymbol, OwnedRequest* out) {
    RequestToInvokeFunction* made = nullptr;
    if (int rc = newRequestToInvokeFunction(requestId, bySymbol, &made)) return rc;
    OwnedRequest request(made);
    if (int rc = readUTF(&request->targetName)) return rc;
    if (bySymbol) {
        if (int rc = readUTF(&request->symbolName)) return rc;
    }
    if (int rc = readNativeFunctionArguments(request.get())) return rc;
    *out = static_cast<OwnedRequest&&>(request);
    return 0;
}

}  // namespace pnb
