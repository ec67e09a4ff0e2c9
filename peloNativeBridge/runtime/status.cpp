// status.cpp: status texts, the per-thread record, last error text and diagnostics.
#include "runtime/status.h"

#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/memory.h"
#include "runtime/owned_text.h"
#include "runtime/trace_handler.h"

namespace pnb {

// Expands each pair of the status pattern list into an initializer. The entry after the list has a
// null pattern and ends the table, so no listed status may have one.
#define PNB_PATTERN_ENTRY(code, pattern) {code, pattern},
const ErrorMessagePattern errorMessagePatterns[] = {
    PNB_STATUS_PATTERNS(PNB_PATTERN_ENTRY){-1, nullptr},
};
#undef PNB_PATTERN_ENTRY

const char* getMessagePatternForCode(int code) {
    // The null pattern ends the search, not the code -1, so looking up -1 does not match the final
    // entry.
    for (const ErrorMessagePattern* entry = errorMessagePatterns; entry->pattern; ++entry) {
        if (entry->code == code) return entry->pattern;
    }
    return "Unknown error code";
}

namespace {

struct StatusCode {
    int code;
    const char* name;
    const char* text;
};
#define PNB_STATUS_ENTRY(code, name, text) {code, name, text},
constexpr StatusCode statusCodes[] = {PNB_STATUS_CODES(PNB_STATUS_ENTRY)};
#undef PNB_STATUS_ENTRY

// Null for a code the table lacks. xnbGetStatusName() passes that null on to its caller, while
// xnbGetStatusText() puts a fixed text in its place.
const StatusCode* findStatusCode(int code) {
    for (const StatusCode& entry : statusCodes) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

}  // namespace

namespace {

// Set while this thread reads a payload for a requester (ActingFor).
thread_local ThreadRecord** actingForSlot = nullptr;

// Without a record or a text the library cannot report anything at all,
// so these failures end the process.
[[noreturn]] void exitUnreportable(const char* call, int errorNumber) {
    dmsg(2, "%s failed with errno %d: %s", call, errorNumber, strerror(errorNumber));
    exit(150);
}

// The old text is freed before the new one is formatted, so no argument may point into the current
// lastErrorMessage; SavedError works from a copy for this reason.
void replaceLastError(const char* format, va_list args) {
    ThreadRecord* record = getThreadLocalStorage();
    PNB_FREE(record->lastErrorMessage);
    record->lastErrorMessage = nullptr;
    if (int error = formatOwnedText(&record->lastErrorMessage, format, args)) exitUnreportable("malloc()", error);
    if (record->lastErrorMessage) dmsg(1, "Recognizing error \"%s\"\n", record->lastErrorMessage);
}

}  // namespace

ThreadRecord* findThreadLocalStorage() {
    // Inside an ActingFor scope the slot alone counts: a null there is returned as "no record",
    // even when this thread has one of its own.
    if (actingForSlot) return *actingForSlot;
    initializeProcess();
    return static_cast<ThreadRecord*>(pthread_getspecific(threadRecordKey()));
}

ThreadRecord* getThreadLocalStorage() {
    ThreadRecord* record = findThreadLocalStorage();
    if (record) return record;
    // The block comes back uninitialized. The assignment below nulls its pointers, which
    // releaseThreadLocalStorage() tests or frees later.
    record = static_cast<ThreadRecord*>(PNB_MALLOC(sizeof(ThreadRecord)));
    if (!record) exitUnreportable("malloc()", errno);
    *record = ThreadRecord{};
    // Storing the record under this thread's key instead would leave the requester's error text
    // with the reading thread. Later calls in the scope find it through the slot.
    if (actingForSlot) {
        *actingForSlot = record;
        return record;
    }
    adoptThreadLocalStorage(record);
    return record;
}

// pthread_setspecific() overwrites the old value without freeing it, so a record already set would
// leak. It returns its error number, hence rc and not errno.
void adoptThreadLocalStorage(ThreadRecord* record) {
    int rc = pthread_setspecific(threadRecordKey(), record);
    if (rc != 0) exitUnreportable("pthread_setspecific()", rc);
}

// Keeps the slot's address, so the slot must outlive the guard. Guards nest: each puts back the
// slot it found.
ActingFor::ActingFor(ThreadRecord** slot) : previous_(actingForSlot) { actingForSlot = slot; }

ActingFor::~ActingFor() { actingForSlot = previous_; }

void releaseThreadLocalStorage(void* opaque) {
    auto* record = static_cast<ThreadRecord*>(opaque);
    if (!record) return;
    PNB_FREE(record->lastErrorMessage);
    PNB_FREE(record->allocaName);
    if (record->allocaNames) {
        // allocaNameCount must match the entries allocaNames really holds, and the entries go
        // before the array that points to them.
        for (int32_t i = 0; i < record->allocaNameCount; ++i) PNB_FREE(record->allocaNames[i]);
        PNB_FREE(record->allocaNames);
    }
    PNB_FREE(record);
}

void releaseCallingThreadRecord() {
    // The thread's own record, even while it reads for a requester.
    initializeProcess();
    auto* record = static_cast<ThreadRecord*>(pthread_getspecific(threadRecordKey()));
    if (!record) return;
    // With the key null, pthread runs no destructor for it at thread exit, and the next
    // getThreadLocalStorage() makes a fresh record.
    pthread_setspecific(threadRecordKey(), nullptr);
    releaseThreadLocalStorage(record);
}

void preserveErrorInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    replaceLastError(format, args);
    va_end(args);
}

// For status 0, or when there is no text to copy, text_ stays empty and the destructor leaves the
// last error as it finds it.
SavedError::SavedError(int status) {
    ThreadRecord* record = status != 0 ? findThreadLocalStorage() : nullptr;
    if (record && record->lastErrorMessage) text_.reset(PNB_STRDUP(record->lastErrorMessage));
}

SavedError::~SavedError() {
    // Passed through "%s" because the saved text may contain percent signs, which must not be read
    // as conversions.
    if (text_) preserveErrorInfo("%s", text_.get());
}

int failWith(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    replaceLastError(format, args);
    va_end(args);
    return status;
}

int errorInSystemCall(const char* call, int errorNumber) {
    preserveErrorInfo("Error calling %s(): %s", call, strerror(errorNumber));
    return XNB_STATUS_SYSTEM_CALL_FAILED;
}

void warnUnusableSetting(const char* name, const char* value, const char* instead) {
    // The value as written, but on one line of its own.
    char shown[64];
    size_t n = 0;
    // Stops at 63 characters to leave room for the terminator. One character is written per input
    // byte, so value[n] below tells whether anything was cut: a value of 70 bytes shows 63 and
    // then "...".
    for (const char* p = value; *p != '\0' && n + 1 < sizeof shown; ++p) {
        // Unsigned, so that bytes from 0x80 up compare as large values on platforms where char is
        // signed; each becomes one '?'.
        unsigned char c = static_cast<unsigned char>(*p);
        shown[n++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    shown[n] = '\0';
    fprintf(stderr, "peloNativeBridge: %s=\"%s%s\" cannot be used; %s\n", name, shown, value[n] ? "..." : "", instead);
}

void dmsg(int level, const char* format, ...) {
    if (processIsExiting()) return;
    if (level > 7) return;
    bool toHandler = traceHandlerIsSet();
    // A platform that cannot say whether records are kept gets them all.
    if (!toHandler && traceIsActive && !traceIsActive()) return;
    char header[] = "XNBRCLBx: %s";
    // Index 7 is the 'x': level 1 gives "XNBRCLBF: %s", level 5 "XNBRCLBD: %s". The array is a
    // local copy, so threads do not share the change.
    header[7] = level <= 4 ? 'F' : 'D';

    char text[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) return;
    // vsnprintf() returns the length the full text needs, not what it stored. "abc\n" gives 4 and
    // text[3] is cleared; a record of 600 characters was cut to 511, and text[599] would lie
    // outside the buffer.
    if (static_cast<size_t>(length) < sizeof text && length > 0 && text[length - 1] == '\n') {
        text[length - 1] = '\0';
    }
    // A thread its owner cancels while inside the trace service (or the
    // handler) would leave it half-way through a record.
    int previous;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    // A handler removed since the check above yields false, and the record goes to the trace
    // service. One written from inside a handler yields true and goes nowhere.
    if (!toHandler || !sendToTraceHandler(level, text)) traceWrite(header, text);
    pthread_setcancelstate(previous, &previous);
}

}  // namespace pnb

// The returned pointer is the record's own text, valid until the thread's next failure replaces it
// or the record is released.
extern "C" XNB_API const char* xnbGetLastErrorMessage(void) {
    // Asking never creates a record: a thread that never failed has none.
    pnb::ThreadRecord* record = pnb::findThreadLocalStorage();
    const char* text = record ? record->lastErrorMessage : nullptr;
    pnb::dmsg(1, "Call to %s().  Returning \"%s\"\n", __func__, pnb::orNull(text));
    return text;
}

extern "C" XNB_API const char* xnbGetStatusName(int status) {
    const pnb::StatusCode* entry = pnb::findStatusCode(status);
    const char* name = entry ? entry->name : nullptr;
    pnb::dmsg(1, "Call to %s(%d).  Returning \"%s\"\n", __func__, status, pnb::orNull(name));
    return name;
}

extern "C" XNB_API const char* xnbGetStatusText(int status) {
    const pnb::StatusCode* entry = pnb::findStatusCode(status);
    const char* text = entry ? entry->text : "Unknown error code";
    pnb::dmsg(1, "Call to %s(%d).  Returning \"%s\"\n", __func__, status, text);
    return text;
}
