// status.h: status codes and their texts, the per-thread record, diagnostics.
#pragma once

#include <cerrno>
#include <cstdint>

#include "peloNativeBridge.h"
#include "peloPlatform.h"
#include "runtime/bridge_codes.h"
#include "runtime/memory.h"
#include "runtime/process.h"

#define PNB_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace pnb {

struct ErrorMessagePattern {
    int code;
    const char* pattern;  // null in the final entry, whose code is -1
};
extern const ErrorMessagePattern errorMessagePatterns[];

// The pattern for a status received from Java, or "Unknown error code".
const char* getMessagePatternForCode(int code);

class KivRegistration;

// Per-thread state; created on first use, released when the thread ends.
struct ThreadRecord {
    char* lastErrorMessage;
    char** allocaDestination;
    char* allocaName;
    char** allocaNames;
    int32_t allocaNameCount;
    int32_t savedStatus;
    // The thread's registration with the process-environment service, if any.
    KivRegistration* kivRegistration;
    // xnbSetRequestTimeout(): set, and the limit in milliseconds (0: none).
    int32_t requestTimeoutSet;
    int64_t requestTimeoutMilliseconds;
};

// The calling thread's record, created on first use (exit 150 on failure).
ThreadRecord* getThreadLocalStorage();
// The calling thread's record, or null when it has none yet.
ThreadRecord* findThreadLocalStorage();
// Frees a record and everything it owns.
void releaseThreadLocalStorage(void* record);
// Makes record the calling thread's record; the thread had none.
void adoptThreadLocalStorage(ThreadRecord* record);

// While the socket-reading thread reads a response payload on a
// requester's behalf, the per-thread state the payload fills (the last
// error text, the pending names) is the requester's.  For the guard's
// scope the calling thread's record is *slot: the requester's record, or
// null until one is needed, which is then created into *slot for the
// requester to adopt.  The requester is parked meanwhile, so nobody else
// touches its record.
class ActingFor {
public:
    explicit ActingFor(ThreadRecord** slot);
    ~ActingFor();
    ActingFor(const ActingFor&) = delete;
    ActingFor& operator=(const ActingFor&) = delete;

private:
    ThreadRecord** previous_;
};
// Frees the calling thread's record and forgets it, so the thread can go
// on using the library and nothing is freed twice at thread exit.
void releaseCallingThreadRecord();

// Replaces the calling thread's last error text.
void preserveErrorInfo(const char* format, ...) PNB_PRINTF(1, 2);

// Keeps the text of a failure across a clean-up call that may replace it:
// for a nonzero status, the calling thread's last error text is copied now
// and made the last error text again when the guard goes.
class SavedError {
public:
    explicit SavedError(int status);
    ~SavedError();
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    Owned<char> text_;
};
// Sets the last error text and returns status, for one-line failures.
int failWith(int status, const char* format, ...) PNB_PRINTF(2, 3);
// "Error calling %s(): %s" with the call and the text of errorNumber; returns 20.
// Called through the checked-call macros below wherever the call is one
// expression, so the name in the text is the call's own.
int errorInSystemCall(const char* call, int errorNumber);

// 0 for an error number of 0, else errorInSystemCall(call, errorNumber).
inline int systemCallStatus(const char* call, int errorNumber) {
    return errorNumber == 0 ? 0 : errorInSystemCall(call, errorNumber);
}

// Runs call() until it returns anything but -1 with EINTR; stores what it
// returned in *result (when given).  0, or errorInSystemCall(name, errno).
template <class Result, class Call>
int retriedSystemCall(const char* name, Result* result, Call call) {
    for (;;) {
        auto returned = call();
        if (returned != -1) {
            if (result) *result = static_cast<Result>(returned);
            return 0;
        }
        if (errno != EINTR) return errorInSystemCall(name, errno);
    }
}

template <class T>
int allocationStatus(const char* call, T** block, void* allocated) {
    *block = static_cast<T*>(allocated);
    return allocated ? 0 : errorInSystemCall(call, errno);
}

}  // namespace pnb

// Checked calls.  Each names the function it calls once, as its first
// argument, and a failure's text ("Error calling fcntl(): ...") is made
// from that very token, so no text can name a call other than the one that
// failed.  Each yields 0, or 20 with the last error text set.
//
//   PNB_SYSCALL(fcntl, fd, F_SETFD, flags)        fails with -1 and errno; EINTR is retried
//   PNB_SYSCALL_INTO(fd, socket, AF_UNIX, ...)    the same, keeping what the call returned
//   PNB_PTHREAD(pthread_attr_init, &attributes)   returns an error number
//   PNB_ALLOCATE(block, malloc, size)             the allocator (malloc, strdup): null and errno
#define PNB_SYSCALL(call, ...) \
    ::pnb::retriedSystemCall(#call, static_cast<int*>(nullptr), [&] { return call(__VA_ARGS__); })
#define PNB_SYSCALL_INTO(result, call, ...) \
    ::pnb::retriedSystemCall(#call, &(result), [&] { return call(__VA_ARGS__); })
#define PNB_PTHREAD(call, ...) ::pnb::systemCallStatus(#call, call(__VA_ARGS__))
#define PNB_ALLOCATE(block, call, ...) \
    ::pnb::allocationStatus(#call, &(block), pelomemdebug_##call(__VA_ARGS__, __FILE_NAME__, __LINE__))

namespace pnb {

// One trace record (levels 1 to 4 used; above 7 nothing is written).
void dmsg(int level, const char* format, ...) PNB_PRINTF(2, 3);

// Says on the standard error stream, as the start-up functions report,
// that the environment setting name holds a value that cannot be used, and
// what is used instead: read once at the process's set-up, the setting
// would otherwise be taken silently for something its writer did not mean.
void warnUnusableSetting(const char* name, const char* value, const char* instead);

// A text for "%s" that is never a null pointer.
inline const char* orNull(const char* text) { return text ? text : "(null)"; }

}  // namespace pnb
