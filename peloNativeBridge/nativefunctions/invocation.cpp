// invocation.cpp: Java's requests to run native functions or to end the process.
#include "nativefunctions/invocation.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "nativefunctions/native_types.h"
#include "nativefunctions/registry.h"
#include "peloNativeBridge.h"
#include "peloPlatform.h"
#include "runtime/connection.h"
#include "runtime/locks.h"
#include "runtime/memory.h"
#include "runtime/registration.h"
#include "runtime/status.h"
#include "runtime/threads.h"
#include "runtime/waiting.h"
#include "runtime/wire.h"

namespace pnb {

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

namespace {

// Tags reach the process-environment service cut to 81 characters.
constexpr size_t kTagBufferSize = 82;

const char* lastErrorText() {
    ThreadRecord* record = findThreadLocalStorage();
    return record ? record->lastErrorMessage : nullptr;
}

// A message longer than a UTF text can carry is cut rather than refused:
// Java is waiting for this response and must get one.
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

int writeMessage(const char* message) {
    size_t length = strlen(message);
    if (length > kMaxUTFLength) length = kMaxUTFLength;
    if (int rc = writeShort(static_cast<int>(length))) return rc;
    return writeFully(message, length);
}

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

struct ReleaseRequest {
    void operator()(RequestToInvokeFunction* request) const { releaseRequestToInvokeFunction(request); }
};
using OwnedRequest = std::unique_ptr<RequestToInvokeFunction, ReleaseRequest>;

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
    if (!kivInfo.enabled || kivInfo.firstFunctionTagged) return;
    FunctionTag tag(request, "First function was \"%s\" in shared object \"%s\"",
                    "First function was registered function name \"%s\"");
    unsigned char status[KIV_STATUS_AREA_SIZE] = {};
    kivSetUserTag(tag.text, status);
    kivInfo.firstFunctionTagged = 1;
}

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
    return failWith(XNB_STATUS_INTERNAL_ERROR, "Unknown type code '%c' received for C function call argument", letter);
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

int sendErrorResponse(int32_t requestId, int32_t status, const char* message, int32_t systemCode,
                      int32_t componentCode) {
    PacketLock lock;
    dmsg(1, "Sending error response to Java request (id==%ld).  Code==%ld.  Msg=\"%s\"\n",
         static_cast<long>(requestId), static_cast<long>(status), orNull(message));
    beginPacket();
    int rc = writeByte(kPacketResponse);
    if (rc == 0) rc = writeInt(requestId);
    if (rc == 0) rc = writeInt(status);
    if (rc == 0) rc = writeMessage(message ? message : "");
    if (rc == 0) rc = writeInt(systemCode);
    if (rc == 0) rc = writeInt(componentCode);
    if (rc == 0) rc = endPacket();
    if (rc != 0) abandonPacket();
    return rc;
}

// Registers the invocation thread with the process-environment service.
void registerInvocationThread(const RequestToInvokeFunction* request, KivRegistration& registration) {
    if (!kivInfo.enabled || registration.setup(kivInfo.mode) != 0) return;
    FunctionTag tag(request, "Executing function \"%s\" in shared object \"%s\"",
                    "Executing registered function name \"%s\"");
    registration.tag(tag.text);
}

int checkWhatWasStored(const RequestToInvokeFunction* request) {
    if (request->argumentsRetrieved < request->argumentCount) {
        return failWith(XNB_STATUS_NATIVE_FUNCTION_MISUSE, "Native function retrieved %d arguments, but %d arguments were provided",
                        request->argumentsRetrieved, request->argumentCount);
    }
    if (request->resultType == -1) {
        return failWith(XNB_STATUS_NATIVE_FUNCTION_MISUSE, "Native function didn't provide any result value");
    }
    return 0;
}

bool isResultLetter(int letter) {
    if (letter == kLetterObject || letter == kLetterNull || letter == kLetterVoid) return true;
    return withPrimitive(letter, false, []<class T>() { return true; });
}

int writeResultValue(const RequestToInvokeFunction* request) {
    int letter = request->resultType;
    if (letter == kLetterNull || letter == kLetterVoid) return 0;
    if (letter == kLetterObject) return writeObjectName(static_cast<const char*>(request->resultValue));
    return withPrimitive(letter, int{XNB_STATUS_INTERNAL_ERROR}, [&]<class T>() {
        T value;
        memcpy(&value, request->resultValue, sizeof(T));
        return JavaType<T>::write(value);
    });
}

int sendResult(const RequestToInvokeFunction* request) {
    int letter = request->resultType;
    if (!isResultLetter(letter)) {
        return failWith(XNB_STATUS_INTERNAL_ERROR, "Unknown type code '%c' found storing result for C function call", letter);
    }
    PacketLock lock;
    beginPacket();
    int rc = writeByte(kPacketResponse);
    if (rc == 0) rc = writeInt(request->requestId);
    if (rc == 0) rc = writeInt(0);
    if (rc == 0) {
        dmsg(2, " Writing a native function result type of %c\n", letter);
        rc = writeByte(letter);
    }
    if (rc == 0) rc = writeResultValue(request);
    if (rc == 0) rc = endPacket();
    if (rc != 0) abandonPacket();
    return rc;
}

// Answers waiting for the socket.  A peer that sends requests and reads
// no answers would have the reader start a thread for every request while
// the answers of the earlier ones wait, one blocked thread each.  Beyond
// this many the reader waits for them to drain before it starts the next
// invocation, so the peer's own sends are held back instead.  Invocations
// still running count for nothing here: any number may run at once.
constexpr int kMostAnswersWaiting = 64;
pthread_mutex_t answersLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t answersDrained = PTHREAD_COND_INITIALIZER;
int answersWaiting = 0;

// Counts its thread among those waiting to send an answer, for its scope.
class WaitingToAnswer {
public:
    WaitingToAnswer() {
        ScopedLock lock(answersLock);
        ++answersWaiting;
    }
    ~WaitingToAnswer() {
        ScopedLock lock(answersLock);
        if (--answersWaiting < kMostAnswersWaiting) pthread_cond_broadcast(&answersDrained);
    }
    WaitingToAnswer(const WaitingToAnswer&) = delete;
    WaitingToAnswer& operator=(const WaitingToAnswer&) = delete;
};

// On the reader.  The answers drain once the peer reads, or once the
// connection is shut down and their writes fail.
void waitForAnswersToDrain() {
    ScopedLock lock(answersLock);
    while (answersWaiting >= kMostAnswersWaiting) pthread_cond_wait(&answersDrained, &answersLock);
}

void invokeNativeFunction(RequestToInvokeFunction* request) {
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
    WaitingToAnswer answering;
    if (status == 0) status = sendResult(request);
    if (status == XNB_STATUS_NATIVE_FUNCTION_ERROR) {
        sendErrorResponse(request->requestId, status,
                          request->errorMessage ? request->errorMessage : "No message supplied", request->systemCode,
                          request->componentCode);
    } else if (status != 0) {
        const char* message = lastErrorText();
        sendErrorResponse(request->requestId, status, message ? message : "No message", -1, -1);
    }
    releaseRequestToInvokeFunction(request);
}

void* invocationThread(void* request) {
    invokeNativeFunction(static_cast<RequestToInvokeFunction*>(request));
    return nullptr;
}

// Reused invocation threads (PELO_INVOCATION_THREADS=reuse).  A thread that
// has answered its invocation waits a while for the next one instead of
// ending; an invocation still runs on a thread that nothing else uses
// while it runs, with a fresh per-thread record and its own registration
// with the process-environment service.  What a native function leaves in
// its own thread-local storage, though, the next invocation on that thread
// finds: that is why reuse is asked for, not the default.
constexpr int64_t kIdleNanoseconds = 2'000'000'000;
constexpr int kMaxIdleThreads = 64;

struct IdleThread {
    RequestToInvokeFunction* request;
    Event work;  // posted once request is set
    IdleThread* next;
};

pthread_mutex_t idleThreadsLock = PTHREAD_MUTEX_INITIALIZER;
IdleThread* idleThreads = nullptr;
int idleThreadCount = 0;

bool reuseInvocationThreads() {
    static const bool reuse = [] {
        const char* setting = getenv("PELO_INVOCATION_THREADS");
        if (setting && *setting != '\0' && strcmp(setting, "reuse") != 0) {
            warnUnusableSetting("PELO_INVOCATION_THREADS", setting,
                                "it takes \"reuse\"; each invocation gets a thread of its own");
        }
        return setting && strcmp(setting, "reuse") == 0;
    }();
    return reuse;
}

// Hands request to an idle thread; false when none is idle.
bool handToIdleThread(RequestToInvokeFunction* request) {
    IdleThread* idle;
    {
        ScopedLock lock(idleThreadsLock);
        idle = idleThreads;
        if (!idle) return false;
        idleThreads = idle->next;
        --idleThreadCount;
    }
    idle->request = request;
    idle->work.post();
    return true;
}

// Puts the calling thread on the idle list and waits for its next
// invocation; null when it should end instead.
RequestToInvokeFunction* awaitNextInvocation(IdleThread& self) {
    self.request = nullptr;
    self.work.reset();
    {
        ScopedLock lock(idleThreadsLock);
        if (idleThreadCount >= kMaxIdleThreads) return nullptr;
        self.next = idleThreads;
        idleThreads = &self;
        ++idleThreadCount;
    }
    if (self.work.waitFor(kIdleNanoseconds)) return self.request;
    {
        ScopedLock lock(idleThreadsLock);
        for (IdleThread** at = &idleThreads; *at; at = &(*at)->next) {
            if (*at != &self) continue;
            *at = self.next;
            --idleThreadCount;
            return nullptr;
        }
    }
    // Taken off the list just as the wait ran out: an invocation is on its way.
    self.work.wait();
    return self.request;
}

void* reusableInvocationThread(void* first) {
    IdleThread self{};
    for (auto* request = static_cast<RequestToInvokeFunction*>(first); request;
         request = awaitNextInvocation(self)) {
        invokeNativeFunction(request);
        // The next invocation starts with a record of its own.
        releaseCallingThreadRecord();
    }
    return nullptr;
}

int createThreadForFunctionCall(RequestToInvokeFunction* request) {
    bool reuse = reuseInvocationThreads();
    if (reuse && handToIdleThread(request)) return 0;
    pthread_t thread;
    return startThread(&thread, true, reuse ? reusableInvocationThread : invocationThread, request);
}

// Reads the rest of a request to run a function and starts its thread;
// the record goes to that thread, or is released here on failure.
int processInvokeNativeFunction(int32_t requestId, int32_t bySymbol) {
    RequestToInvokeFunction* made = nullptr;
    if (int rc = newRequestToInvokeFunction(requestId, bySymbol, &made)) return rc;
    OwnedRequest request(made);
    if (int rc = readUTF(&request->targetName)) return rc;
    if (bySymbol) {
        if (int rc = readUTF(&request->symbolName)) return rc;
    }
    if (int rc = readNativeFunctionArguments(request.get())) return rc;
    tagFirstFunction(request.get());
    waitForAnswersToDrain();
    if (int rc = createThreadForFunctionCall(request.get())) {
        // The request was read whole, so the stream is still in step: only
        // this invocation fails, and the reader goes on serving the others.
        request.reset();
        sendErrorResponse(requestId, rc, lastErrorText(), -1, -1);
        return 0;
    }
    request.release();  // the invocation thread's now
    return 0;
}

int processInvokeNativeFunctionBySymbol(int32_t requestId) { return processInvokeNativeFunction(requestId, 1); }

int processInvokeNativeFunctionByName(int32_t requestId) { return processInvokeNativeFunction(requestId, 0); }

// Ends the process with status 0; nothing is sent to Java.
[[noreturn]] void processRequestToExit(int32_t requestId) {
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

int processIncomingRequest(int32_t requestId) {
    int32_t code;
    if (int rc = readUnsignedShort(&code)) return rc;
    dmsg(1, "Got an incoming request (id==%ld) from Java code.  Code is %ld\n", static_cast<long>(requestId),
         static_cast<long>(code));
    int rc;
    switch (code) {
    case kInvokeBySymbol:
        rc = processInvokeNativeFunctionBySymbol(requestId);
        break;
    case kInvokeRegistered:
        rc = processInvokeNativeFunctionByName(requestId);
        break;
    case kExitProcess:
        processRequestToExit(requestId);
    default:
        // Nothing of an unknown request's payload is read: the next packet
        // is taken to follow its code.
        return sendErrorResponse(requestId, XNB_STATUS_INTERNAL_ERROR, "Unknown request code received by C code", -1, -1);
    }
    if (rc != 0) sendErrorResponse(requestId, rc, lastErrorText(), -1, -1);
    return rc;
}

// The runtime reads Java's requests and hands each to this service; being
// linked in is what installs it.
[[maybe_unused]] const bool incomingRequestsServed = (installIncomingRequestHandler(processIncomingRequest), true);

}  // namespace

}  // namespace pnb
