// invocation.cpp: Java's requests to run native functions or to end the process, and running those functions.
#include "nativefunctions/invocation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nativefunctions/answers.h"
#include "nativefunctions/registry.h"
#include "nativefunctions/request_reading.h"
#include "peloNativeBridge.h"
#include "peloPlatform.h"
#include "runtime/connection.h"
#include "runtime/process.h"
#include "runtime/registration.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

// Tags reach the process-environment service cut to 81 characters.
constexpr size_t kTagBufferSize = 82;

// Whether the process's first complete request has named what the process
// was started for; only the socket-reading thread looks.
bool firstFunctionTagged = false;

const char* lastErrorText() {
    ThreadRecord* record = findThreadLocalStorage();
    return record ? record->lastErrorMessage : nullptr;
}

// A status a native function returns is mostly that of its own call into
// Java, whose text alone would reach Java as if the request itself had
// failed there; the function's name tells Java where it came from.
void nameTheFunction(const RequestToInvokeFunction* request, int status) {
    const char* text = lastErrorText();
    const std::string kept = text ? text : "";
    const char* function = request->bySymbol ? request->symbolName : request->targetName;
    if (kept.empty()) {
        preserveErrorInfo("Native function %s returned status %d and left no error text", function, status);
    } else if (request->bySymbol) {
        preserveErrorInfo("%s [returned by native function %s of %s]", kept.c_str(), function, request->targetName);
    } else {
        preserveErrorInfo("%s [returned by native function %s]", kept.c_str(), function);
    }
}

// A tag naming the function a request runs: bySymbol formats the symbol
// and its shared object, byName the registered name.
struct FunctionTag {
    FunctionTag(const RequestToInvokeFunction* request, const char* bySymbol, const char* byName) {
        if (request->bySymbol) {
            snprintf(text, sizeof text, bySymbol, request->symbolName, request->targetName);
        } else {
            snprintf(text, sizeof text, byName, request->targetName);
        }
    }
    char text[kTagBufferSize];
};

// Once per process, on the socket-reading thread: the first complete
// request names what this process was started for.
void tagFirstFunction(const RequestToInvokeFunction* request) {
    if (!kivSettings().enabled || firstFunctionTagged) return;
    FunctionTag tag(request, "First function was \"%s\" in shared object \"%s\"",
                    "First function was registered function name \"%s\"");
    unsigned char status[KIV_STATUS_AREA_SIZE] = {};
    kivSetUserTag(tag.text, status);
    firstFunctionTagged = true;
}

// Registers the invocation thread with the process-environment service.
void registerInvocationThread(const RequestToInvokeFunction* request, KivRegistration& registration) {
    const KivSettings& kiv = kivSettings();
    if (!kiv.enabled || registration.setup(kiv.mode) != 0) return;
    FunctionTag tag(request, "Executing function \"%s\" in shared object \"%s\"",
                    "Executing registered function name \"%s\"");
    registration.tag(tag.text);
}

int checkWhatWasStored(const RequestToInvokeFunction* request) {
    if (request->argumentsRetrieved < request->argumentCount) {
        return failWith(XNB_STATUS_NATIVE_FUNCTION_MISUSE,
                        "Native function retrieved %d arguments, but %d arguments were provided",
                        request->argumentsRetrieved, request->argumentCount);
    }
    if (request->resultType == -1) {
        return failWith(XNB_STATUS_NATIVE_FUNCTION_MISUSE, "Native function didn't provide any result value");
    }
    return 0;
}

// On the invocation thread: runs the function, answers, releases the record.
void invokeNativeFunction(InvocationWork* work) {
    auto* request = reinterpret_cast<RequestToInvokeFunction*>(work);
    Connection& connection = *request->connection;
    dmsg(1, "Processing Java request (id==%ld) to invoke native function on async thread\n",
         static_cast<long>(request->requestId));
    NativeFunction function = nullptr;
    int status = findNativeFunctionAddress(request, &function);
    if (status == 0) {
        request->argumentsRetrieved = 0;
        request->resultType = -1;
        request->resultValue = nullptr;
        KivRegistration registration;
        registerInvocationThread(request, registration);
        dmsg(1, "Invoking native function...\n");
        status = function(request);
        dmsg(1, "Native function returned with rc==%d\n", status);
        registration.unset();
        if (status == 0) {
            status = checkWhatWasStored(request);
        } else if (status != XNB_STATUS_NATIVE_FUNCTION_ERROR) {
            nameTheFunction(request, status);
        }
    }
    InvocationThreads::Answering answering(connection.invocationThreads());
    Wire& wire = connection.wire();
    if (status == 0) status = sendResult(wire, request);
    if (status == XNB_STATUS_NATIVE_FUNCTION_ERROR) {
        sendErrorResponse(wire, request->requestId, status,
                          request->errorMessage ? request->errorMessage : "No message supplied", request->systemCode,
                          request->componentCode);
    } else if (status != 0) {
        const char* message = lastErrorText();
        sendErrorResponse(wire, request->requestId, status, message ? message : "No message", -1, -1);
    }
    releaseRequestToInvokeFunction(request);
}

// Reads the rest of a request to run a function and starts its thread;
// the record goes to that thread, or is released here on failure.
int serveInvocation(Connection& connection, int32_t requestId, int32_t bySymbol) {
    OwnedRequest request;
    if (int rc = readRequestToInvokeFunction(requestId, bySymbol, &request)) return rc;
    tagFirstFunction(request.get());
    request->connection = &connection;
    request->work.run = invokeNativeFunction;
    InvocationThreads& threads = connection.invocationThreads();
    threads.waitForAnswersToDrain();
    if (int rc = threads.start(&request->work)) {
        // The request was read whole, so the stream is still in step: only
        // this invocation fails, and the reader goes on serving the others.
        request.reset();
        sendErrorResponse(connection.wire(), requestId, rc, lastErrorText(), -1, -1);
        return 0;
    }
    request.release();  // the invocation thread's now
    return 0;
}

// Ends the process with status 0; nothing is sent to Java.
[[noreturn]] void serveRequestToExit(int32_t requestId) {
    dmsg(1, "Processing request (id==%ld) from Java code to exit process\n", static_cast<long>(requestId));
    // The exit request unsets the reader's registration with areas of its
    // own, as it always has; the process ends right after.
    ThreadRecord* record = findThreadLocalStorage();
    if (record && record->kivRegistration) {
        unsigned char registration[KIV_WORK_AREA_SIZE] = {};
        unsigned char status[KIV_STATUS_AREA_SIZE] = {};
        kivUnset(registration, status);
    }
    exit(0);
}

}  // namespace

int serveRequestFromJava(Connection& connection, int32_t requestId) {
    UsingWire reading(connection.wire());
    int32_t code;
    if (int rc = readUnsignedShort(&code)) return rc;
    dmsg(1, "Got an incoming request (id==%ld) from Java code.  Code is %ld\n", static_cast<long>(requestId),
         static_cast<long>(code));
    int rc;
    switch (code) {
    case kInvokeBySymbol: rc = serveInvocation(connection, requestId, 1); break;
    case kInvokeRegistered: rc = serveInvocation(connection, requestId, 0); break;
    case kExitProcess: serveRequestToExit(requestId);
    default:
        // Nothing of an unknown request's payload is read: the next packet
        // is taken to follow its code.
        return sendErrorResponse(connection.wire(), requestId, XNB_STATUS_INTERNAL_ERROR,
                                 "Unknown request code received by C code", -1, -1);
    }
    if (rc != 0) sendErrorResponse(connection.wire(), requestId, rc, lastErrorText(), -1, -1);
    return rc;
}

void forgetFirstFunctionForTest() { firstFunctionTagged = false; }

}  // namespace pnb
