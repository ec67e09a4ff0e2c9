/* peloNativeBridge.h: the public C interface of libpeloNativeBridge.
 *
 * Conventions
 * -----------
 * Status returns.  Nearly every function returns an int status: 0 for
 * success, otherwise one of the XNB_STATUS_* codes (peloNativeBridgeStatus.h).  Results go
 * through out parameters, which are left untouched on failure.
 *
 * Last error text.  On failure the calling thread's last error text
 * describes what went wrong; read it with xnbGetLastErrorMessage().  It
 * is per thread, owned by the library, and valid until the thread's next
 * failure.
 *
 * Who frees what.  The library never hands heap memory to the caller
 * except the byte buffers of xnbGetStringAsUTF8()/xnbGetStringAsEBCDIC()
 * (and the string argument getters), which are given back with
 * xnbReleaseString().  Texts passed in are only read during the call.
 * Java objects are named by text names; "null" names a null reference.
 * Names the caller no longer needs are released on the Java side with
 * xnbReleaseObjectReference().
 *
 * The name hand-off.  Functions whose name ends in "I" return only a
 * status and leave the object name(s) that Java returned pending in the
 * calling thread.  The caller completes the call like this, with storage
 * from the heap:
 *
 *     int s = xnbGetObjectArrayElementsI(a, 0, n, names);
 *     void* storage = NULL;
 *     if (xnbSaveStatus(s)) {
 *         storage = malloc(xnbGetAllocaLen() + 1);    never malloc(0)
 *         s = xnbUnloadAlloca(storage);    names point into storage; 25
 *     } else {                             (names still pending) when
 *         s = xnbGetLastStatus();          malloc failed
 *     }
 *     ...
 *     free(storage);                       the names end with it
 *
 * Java chooses how many names it returns and how long they are (up to
 * 65535 bytes each), so storage taken from the stack must be bounded.
 * XNB_HANDOFF() below carries out the protocol in one statement with
 * storage in the caller's stack frame, taking at most
 * XNB_HANDOFF_STACK_LIMIT bytes (64 KiB, which any single name fits; define
 * it before including this header for another bound).  A larger hand-off
 * is refused with 25 and stays pending, so the caller can still unload it
 * into heap storage:
 *
 *     s = XNB_HANDOFF(xnbGetObjectArrayElementsI(a, 0, n, names));
 *     if (s == XNB_STATUS_NO_STORAGE) {
 *         storage = malloc(xnbGetAllocaLen() + 1);
 *         s = xnbUnloadAlloca(storage);
 *     }
 *
 * Deadlines.  A request waits for its response at most the calling
 * thread's request timeout (xnbSetRequestTimeout(), or the process default
 * PELO_REQUEST_TIMEOUT_MS); then it returns 29 (XNB_STATUS_TIMED_OUT) with
 * a last error text naming the request, its id and the limit.  The request
 * stays known: its late response is read whole and dropped, an object name
 * it carries is released on the Java side, and nothing is written into the
 * caller's memory after the call has returned.  A response whose payload
 * was already being read when the limit passed is waited for and counts.
 * The same deadline, taken as the call starts, bounds sending the request
 * (waiting for another thread's request to go out, and for room in the
 * socket): see xnbSetRequestTimeout().
 * When the peer is to be given up for good, close the connection
 * (xnbCloseNativeBridgeConnection()): every waiting thread then gets 28.
 *
 * Batches.  Between xnbBatchBegin() and xnbBatchRun() the calling thread's
 * field gets and sets, method calls, string reads and primitive array
 * reads are sent one after the other without waiting and return 30
 * (XNB_STATUS_QUEUED); xnbBatchRun() then waits once for all their answers.
 * See "Batches" below.
 *
 * Checked arguments.  The variadic calls (xnbCall*Method,
 * xnbInstantiateObjectI) take their arguments with the types the default
 * argument promotions give, and the compiler cannot check them against
 * the signature: an int passed for a J descriptor compiles silently and
 * sends whatever lies beside it.  Their array forms, whose names end in
 * "A" (xnbCallLongMethodA, xnbNewObjectA, ...), take an array of
 * XnbValue instead, one per descriptor, each written with the macro of
 * its type, so each value has its width where it is written:
 *
 *     int32_t at;
 *     int s = xnbCallIntMethodA("indexOf", "Ljava/lang/Object;", "list#1",
 *                               &at, (XnbValue[]){XNB_OBJECT("x")});
 *     s = xnbCallVoidMethodA("plusDays", "J", "date#2",
 *                            (XnbValue[]){XNB_LONG(-1)});
 *
 * Prefer them in C.  (C++ has no compound literals: name the array,
 * XnbValue args[] = {XNB_LONG(-1)};, or use peloNativeBridge.hpp.)
 *
 * Threads.  Every function may be called from any thread, including the
 * threads on which Java runs native functions.  A process holds at most
 * one connection.  A call waits for its response by polling for a bounded
 * time (only when the process may use more than one CPU; the environment
 * variable PELO_SPIN_MICROSECONDS sets the bound, 0 turns it off) and then
 * sleeping; the wait is not a cancellation point.
 */
#ifndef PELO_NATIVE_BRIDGE_H
#define PELO_NATIVE_BRIDGE_H

#include <stdint.h>

/* XNB_VERSION_MAJOR, _MINOR, _PATCH and XNB_VERSION_STRING. */
#include "peloNativeBridgeVersion.h"
/* Status codes (XNB_STATUS_OK, XNB_STATUS_NO_SUCH_OBJECT, ...), each with a
 * comment saying what it means; 1 to 14 come from the Java side.  Name and
 * describe a code at run time with xnbGetStatusName()/xnbGetStatusText(). */
#include "peloNativeBridgeStatus.h"

#if defined(PELO_NATIVE_BRIDGE_BUILDING)
#define XNB_API __attribute__((visibility("default")))
#else
#define XNB_API
#endif

#if defined(__GNUC__)
#define XNB_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define XNB_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of a field table for the structure population functions.
 * javaType: 'Z' 'B' 'C' 'S' 'I' 'J' 'F' 'D', or 'T' for a String copied as
 * UTF-8 text.  nativeType: 'C' 'c' 'S' 's' 'I' 'i' 'J' 'j' (signed, unsigned
 * 8/16/32/64-bit integers), 'F' 'D', or 'T' for a text buffer of length
 * bytes (terminating NUL included). */
typedef struct NBFieldworking {
    const char* fieldName;
    int32_t javaType;
    int32_t nativeType;
    uint64_t offset;
    uint64_t length;
} NBFieldworking;

/* A run of bits: entry k of fieldNames is bit k % 8 (value 1 first) of the
 * byte at offset + k / 8.  A null name leaves its bit alone. */
typedef struct NBBitfieldDescriptor {
    const char** fieldNames;
    uint64_t fieldCount;
    uint64_t offset;
} NBBitfieldDescriptor;

/* One argument of the array forms of the calls: the member named by its
 * descriptor's letter in lower case (z b c s i j f d), or l for an object or
 * array descriptor (the object's name; NULL sends a null reference).  The
 * XNB_INT() ... XNB_OBJECT() macros below set the member of their type. */
typedef union XnbValue {
    int32_t i;
    unsigned char z;
    signed char b;
    uint16_t c;
    int16_t s;
    int64_t j;
    float f;
    double d;
    const char* l;
} XnbValue;

/* Initialisers of one XnbValue each, for an array of arguments:
 * (XnbValue[]){XNB_INT(3), XNB_OBJECT("list#1")} in C, a named array in
 * C++ (designated initialisers: C99, C++20).  No cast: a value that does
 * not fit its type draws the compiler's usual conversion warnings. */
#define XNB_INT(v) {.i = (v)}
#define XNB_BOOLEAN(v) {.z = (v)}
#define XNB_BYTE(v) {.b = (v)}
#define XNB_CHAR(v) {.c = (v)}
#define XNB_SHORT(v) {.s = (v)}
#define XNB_LONG(v) {.j = (v)}
#define XNB_FLOAT(v) {.f = (v)}
#define XNB_DOUBLE(v) {.d = (v)}
#define XNB_OBJECT(name) {.l = (name)}

/* The invocation handle a native function receives; opaque to callers. */
typedef struct RequestToInvokeFunction RequestToInvokeFunction;

/* A function Java can run: returns 0 on success (after setting a result),
 * 22 after xnbSetNativeFunctionError(), or any other status to pass on a
 * library failure together with the thread's last error text. */
typedef int (*NativeFunction)(RequestToInvokeFunction* handle);

/* ---- Connection and start-up ---- */

/* Attaches to an already connected stream socket.  Returns 27 when a
 * connection is active, 24 when fd is not open. */
XNB_API int xnbInitializeNativeBridge(int fd, int exitOnError);
/* Connects to the Unix-domain socket at path.  Returns 27 when connected,
 * 24 for a path too long or a peer run by another user, 20 when a system
 * call fails. */
XNB_API int xnbCreateNativeBridgeConnection(const char* path, int exitOnError);
/* Ends the connection without ending the process; always returns 0.
 * Threads waiting for Java get 28. */
XNB_API int xnbCloseNativeBridgeConnection(void);
/* The number of the connection now open, or 0 when there is none.  Every
 * connection the process makes gets a number no earlier one had, so a
 * caller that keeps it beside the names a connection handed out can tell
 * when they have become another connection's: names die with their
 * connection, and the server of a later one may hand out the very same
 * texts for other objects.  Neither use nor release a name whose
 * connection's number is no longer the current one (the release would let
 * go of another connection's object), and expect that a request made while
 * no connection is open connects to the default path.  Takes no lock and
 * never fails; since version 1.1. */
XNB_API uint64_t xnbGetConnectionId(void);
/* Sets the calling thread's request timeout: a request that has no
 * response within milliseconds of its start returns 29.  The limit also
 * bounds sending the request, while another thread's request goes out and
 * while a peer that reads nothing leaves no room in the socket: a request
 * none of whose bytes left in time returns 29 and the connection goes on;
 * one cut part-way returns 29 and ends the connection (other waiting
 * threads get 28).  0 means no limit: the request waits for the socket as
 * long as it takes.  A thread that never calls this uses
 * PELO_REQUEST_TIMEOUT_MS from the environment at start (unset: no limit).
 * Returns 24 for a negative value. */
XNB_API int xnbSetRequestTimeout(int64_t milliseconds);
/* For a program started by the Java side with its socket on descriptor 3:
 * call first; returns 0 when the program may go on.  Returns 1, having
 * reported on standard error, when descriptor 3 is not a connected
 * Unix-domain stream socket or its peer runs as a user other than this
 * process's or root (whoever serves the process can make it load any
 * shared object); a refusal of the process-environment service is
 * returned as it came. */
XNB_API int mainPreSetup(void);
/* Call after registering functions: the calling thread ends and the
 * process serves Java until it asks the process to exit.  Returns only on
 * failure (descriptor 3 is checked again, as by mainPreSetup()), having
 * reported on standard error and closed descriptor 3. */
XNB_API void mainPostSetup(void);

/* ---- Version ---- */

/* The version of the library this process loaded, such as "1.0.0"; a
 * program may compare it with XNB_VERSION_STRING, the header's.  Static
 * text; never NULL. */
XNB_API const char* xnbGetVersion(void);

/* ---- Last error text ---- */

/* The calling thread's last error text, or NULL when it has none.  Owned
 * by the library; valid until the thread's next failure. */
XNB_API const char* xnbGetLastErrorMessage(void);

/* The name of a status code's constant ("XNB_STATUS_CONNECTION_CLOSED" for
 * 28), or NULL for a number that is no status code. */
XNB_API const char* xnbGetStatusName(int status);
/* What a status code means ("The connection is closed" for 28), or
 * "Unknown error code" for a number that is no status code.  Unlike the
 * last error text it says nothing of the particular failure.  Both texts
 * are the library's, valid for the life of the process. */
XNB_API const char* xnbGetStatusText(int status);

/* ---- Trace records ---- */

/* What a trace record tells of.  The level names a kind of event, not a
 * severity: an error is recorded as it is recognised, at level 1
 * ("Recognizing error \"...\""). */
#define XNB_TRACE_CALLS 1     /* calls of xnb functions and their outcome; errors; connection events */
#define XNB_TRACE_THREADS 2   /* waits for responses, posts, threads started and ended */
#define XNB_TRACE_LOOKUPS 3   /* native functions looked up by name or symbol */
#define XNB_TRACE_ARGUMENTS 4 /* arguments read by native functions Java runs */

/* Receives one trace record.  level is one of XNB_TRACE_* above (a later
 * version may add more; take an unknown one as the most detailed).  record
 * is the record's text: NUL-terminated, at most 511 bytes (longer ones are
 * cut), without the "XNBRCLBF: " header the trace file shows and without
 * a line end of its own (a text from Java quoted in it may hold newlines).
 * It is valid during the call only. */
typedef void (*XnbTraceHandler)(void* user, int level, const char* record);

/* Sends every trace record to handler(user, level, record) instead of the
 * trace file of PELO_TRACE_FILE; NULL sends them to the trace file again
 * (or, with PELO_TRACE_FILE unset, nowhere).
 *
 * The handler is called from any thread of the library, at any time, on
 * several threads at once: from the threads that call xnb functions, the
 * socket-reading thread, threads running native functions, and the
 * library's exit handler while the process exits.  The library's locks may
 * be held, so the handler must return promptly and must not call into the
 * library; records such a call would write are dropped, and
 * xnbSetTraceHandler() called from a handler returns 24 and changes
 * nothing (it would wait for itself).  It must not throw; thread
 * cancellation is off while it runs.
 *
 * Returns 0 once no thread is still inside the handler it replaced: each
 * record goes whole to either the old or the new handler, and from then on
 * to the new one only.  (So the caller must not hold a lock that the old
 * handler takes.)  So user (and what the handler uses) must stay
 * valid until a later call that replaces the handler has returned, or
 * until the process has ended.  Without a handler or a trace file, a
 * record is not even formatted. */
XNB_API int xnbSetTraceHandler(XnbTraceHandler handler, void* user);

/* ---- Name hand-off (see the top of this file) ---- */

/* Saves status; returns 1 when status is 0 and names wait for storage. */
XNB_API int xnbSaveStatus(int status);
/* Bytes of storage the pending names need (0 when none are pending). */
XNB_API uint64_t xnbGetAllocaLen(void);
/* Copies the pending names into storage and points the caller's name
 * pointers at them.  Returns 25 (names stay pending) when storage is NULL. */
XNB_API int xnbUnloadAlloca(void* storage);
/* The status last given to xnbSaveStatus() on this thread. */
XNB_API int xnbGetLastStatus(void);

/* The most bytes XNB_HANDOFF() takes from the caller's stack. */
#ifndef XNB_HANDOFF_STACK_LIMIT
#define XNB_HANDOFF_STACK_LIMIT 65536
#endif

/* Runs an I function call and the hand-off in one statement; the names
 * live in the calling function's stack frame until it returns.  Evaluates
 * to the status of the whole call, or to 25 (names still pending, see the
 * top of this file) when they need more than XNB_HANDOFF_STACK_LIMIT bytes.
 * Example:
 *     char* name;
 *     int s = XNB_HANDOFF(xnbGetObjectFieldI(obj, "owner", &name));      */
#define XNB_HANDOFF(call)                                                                                \
    __extension__({                                                                                      \
        int xnbHandoffStatus_ = xnbSaveStatus(call);                                                     \
        if (xnbHandoffStatus_) {                                                                         \
            uint64_t xnbHandoffLength_ = xnbGetAllocaLen();                                              \
            if (xnbHandoffLength_ > (uint64_t)(XNB_HANDOFF_STACK_LIMIT)) {                               \
                xnbHandoffStatus_ = XNB_STATUS_NO_STORAGE;                                               \
            } else {                                                                                     \
                void* xnbHandoffStorage_ = __builtin_alloca((xnbHandoffLength_ + 16u) & ~(uint64_t)15u); \
                xnbHandoffStatus_ = xnbUnloadAlloca(xnbHandoffStorage_);                                 \
            }                                                                                            \
        } else {                                                                                         \
            xnbHandoffStatus_ = xnbGetLastStatus();                                                      \
        }                                                                                                \
        xnbHandoffStatus_;                                                                               \
    })

/* ---- Fields: (object name, field name, out value / new value) ---- */

XNB_API int xnbGetIntField(const char* obj, const char* field, int32_t* out);
XNB_API int xnbGetBooleanField(const char* obj, const char* field, unsigned char* out);
XNB_API int xnbGetByteField(const char* obj, const char* field, signed char* out);
XNB_API int xnbGetCharField(const char* obj, const char* field, uint16_t* out);
XNB_API int xnbGetShortField(const char* obj, const char* field, int16_t* out);
XNB_API int xnbGetLongField(const char* obj, const char* field, int64_t* out);
XNB_API int xnbGetFloatField(const char* obj, const char* field, float* out);
XNB_API int xnbGetDoubleField(const char* obj, const char* field, double* out);
/* I function: the field's object name is handed off into *out. */
XNB_API int xnbGetObjectFieldI(const char* obj, const char* field, char** out);
XNB_API int xnbSetIntField(const char* obj, const char* field, int32_t v);
/* Sends true only for the value 1. */
XNB_API int xnbSetBooleanField(const char* obj, const char* field, unsigned char v);
XNB_API int xnbSetByteField(const char* obj, const char* field, signed char v);
XNB_API int xnbSetCharField(const char* obj, const char* field, uint16_t v);
XNB_API int xnbSetShortField(const char* obj, const char* field, int16_t v);
XNB_API int xnbSetLongField(const char* obj, const char* field, int64_t v);
XNB_API int xnbSetFloatField(const char* obj, const char* field, float v);
XNB_API int xnbSetDoubleField(const char* obj, const char* field, double v);
/* A NULL value sets a null reference. */
XNB_API int xnbSetObjectField(const char* obj, const char* field, const char* v);

/* ---- Method calls ----
 * sig lists the argument descriptors without parentheses or return type,
 * e.g. "ILjava/lang/String;[J".  Arguments follow as C variadic values:
 * int for Z B C S I, int64_t for J, double for F D, const char* (object
 * name, NULL for null) for object and array descriptors.
 * Instance calls: method, signature, object, out, args...            */
XNB_API int xnbCallIntMethod(const char* m, const char* sig, const char* obj, int32_t* out, ...);
XNB_API int xnbCallBooleanMethod(const char* m, const char* sig, const char* obj, unsigned char* out, ...);
XNB_API int xnbCallByteMethod(const char* m, const char* sig, const char* obj, signed char* out, ...);
XNB_API int xnbCallCharMethod(const char* m, const char* sig, const char* obj, uint16_t* out, ...);
XNB_API int xnbCallShortMethod(const char* m, const char* sig, const char* obj, int16_t* out, ...);
XNB_API int xnbCallLongMethod(const char* m, const char* sig, const char* obj, int64_t* out, ...);
XNB_API int xnbCallFloatMethod(const char* m, const char* sig, const char* obj, float* out, ...);
XNB_API int xnbCallDoubleMethod(const char* m, const char* sig, const char* obj, double* out, ...);
XNB_API int xnbCallObjectMethodI(const char* m, const char* sig, const char* obj, char** out, ...);
XNB_API int xnbCallVoidMethod(const char* m, const char* sig, const char* obj, ...);
/* Static calls: class, method, signature, out, args... */
XNB_API int xnbCallStaticIntMethod(const char* c, const char* m, const char* sig, int32_t* out, ...);
XNB_API int xnbCallStaticBooleanMethod(const char* c, const char* m, const char* sig, unsigned char* out, ...);
XNB_API int xnbCallStaticByteMethod(const char* c, const char* m, const char* sig, signed char* out, ...);
XNB_API int xnbCallStaticCharMethod(const char* c, const char* m, const char* sig, uint16_t* out, ...);
XNB_API int xnbCallStaticShortMethod(const char* c, const char* m, const char* sig, int16_t* out, ...);
XNB_API int xnbCallStaticLongMethod(const char* c, const char* m, const char* sig, int64_t* out, ...);
XNB_API int xnbCallStaticFloatMethod(const char* c, const char* m, const char* sig, float* out, ...);
XNB_API int xnbCallStaticDoubleMethod(const char* c, const char* m, const char* sig, double* out, ...);
XNB_API int xnbCallStaticObjectMethodI(const char* c, const char* m, const char* sig, char** out, ...);
XNB_API int xnbCallStaticVoidMethod(const char* c, const char* m, const char* sig, ...);

/* Array forms of the calls above: the same parameters, with args, one
 * XnbValue per descriptor of sig in order, where the variadic arguments
 * were.  The signature gives the count; each value is read as the member
 * its descriptor names (see XnbValue), unpromoted: an F argument is the
 * float f.  args may be NULL only for an empty signature (24 otherwise,
 * nothing sent).  Statuses and last error texts as for the variadic forms.
 * The Object forms hand the returned name off as the I functions do. */
XNB_API int xnbCallIntMethodA(const char* m, const char* sig, const char* obj, int32_t* out, const XnbValue* args);
XNB_API int xnbCallBooleanMethodA(const char* m, const char* sig, const char* obj, unsigned char* out,
                                  const XnbValue* args);
XNB_API int xnbCallByteMethodA(const char* m, const char* sig, const char* obj, signed char* out, const XnbValue* args);
XNB_API int xnbCallCharMethodA(const char* m, const char* sig, const char* obj, uint16_t* out, const XnbValue* args);
XNB_API int xnbCallShortMethodA(const char* m, const char* sig, const char* obj, int16_t* out, const XnbValue* args);
XNB_API int xnbCallLongMethodA(const char* m, const char* sig, const char* obj, int64_t* out, const XnbValue* args);
XNB_API int xnbCallFloatMethodA(const char* m, const char* sig, const char* obj, float* out, const XnbValue* args);
XNB_API int xnbCallDoubleMethodA(const char* m, const char* sig, const char* obj, double* out, const XnbValue* args);
XNB_API int xnbCallObjectMethodA(const char* m, const char* sig, const char* obj, char** out, const XnbValue* args);
XNB_API int xnbCallVoidMethodA(const char* m, const char* sig, const char* obj, const XnbValue* args);
XNB_API int xnbCallStaticIntMethodA(const char* c, const char* m, const char* sig, int32_t* out, const XnbValue* args);
XNB_API int xnbCallStaticBooleanMethodA(const char* c, const char* m, const char* sig, unsigned char* out,
                                        const XnbValue* args);
XNB_API int xnbCallStaticByteMethodA(const char* c, const char* m, const char* sig, signed char* out,
                                     const XnbValue* args);
XNB_API int xnbCallStaticCharMethodA(const char* c, const char* m, const char* sig, uint16_t* out,
                                     const XnbValue* args);
XNB_API int xnbCallStaticShortMethodA(const char* c, const char* m, const char* sig, int16_t* out,
                                      const XnbValue* args);
XNB_API int xnbCallStaticLongMethodA(const char* c, const char* m, const char* sig, int64_t* out, const XnbValue* args);
XNB_API int xnbCallStaticFloatMethodA(const char* c, const char* m, const char* sig, float* out, const XnbValue* args);
XNB_API int xnbCallStaticDoubleMethodA(const char* c, const char* m, const char* sig, double* out,
                                       const XnbValue* args);
XNB_API int xnbCallStaticObjectMethodA(const char* c, const char* m, const char* sig, char** out, const XnbValue* args);
XNB_API int xnbCallStaticVoidMethodA(const char* c, const char* m, const char* sig, const XnbValue* args);

/* Creates an object with the constructor the signature selects; I function. */
XNB_API int xnbInstantiateObjectI(const char* cls, const char* sig, char** out, ...);
/* The array form of xnbInstantiateObjectI, args as for the array forms of
 * the calls; the new object's name is handed off as from an I function. */
XNB_API int xnbNewObjectA(const char* cls, const char* sig, char** out, const XnbValue* args);

/* ---- Arrays: (array name, start index, length, buffer) ----
 * A get whose answer holds a count of elements other than len fails with 21:
 * the buffer is left as the caller had it, except that
 * xnbGetObjectArrayElementsI() sets each of out[0..len) to NULL and leaves
 * no names pending. */

XNB_API int xnbGetIntArrayElements(const char* a, int32_t start, int32_t len, int32_t* out);
XNB_API int xnbGetBooleanArrayElements(const char* a, int32_t start, int32_t len, unsigned char* out);
XNB_API int xnbGetByteArrayElements(const char* a, int32_t start, int32_t len, signed char* out);
XNB_API int xnbGetCharArrayElements(const char* a, int32_t start, int32_t len, uint16_t* out);
XNB_API int xnbGetShortArrayElements(const char* a, int32_t start, int32_t len, int16_t* out);
XNB_API int xnbGetLongArrayElements(const char* a, int32_t start, int32_t len, int64_t* out);
XNB_API int xnbGetFloatArrayElements(const char* a, int32_t start, int32_t len, float* out);
XNB_API int xnbGetDoubleArrayElements(const char* a, int32_t start, int32_t len, double* out);
/* I function: len name pointers are handed off into out[0..len). */
XNB_API int xnbGetObjectArrayElementsI(const char* a, int32_t start, int32_t len, char** out);
XNB_API int xnbSetIntArrayElements(const char* a, int32_t start, int32_t len, const int32_t* v);
XNB_API int xnbSetBooleanArrayElements(const char* a, int32_t start, int32_t len, const unsigned char* v);
XNB_API int xnbSetByteArrayElements(const char* a, int32_t start, int32_t len, const signed char* v);
XNB_API int xnbSetCharArrayElements(const char* a, int32_t start, int32_t len, const uint16_t* v);
XNB_API int xnbSetShortArrayElements(const char* a, int32_t start, int32_t len, const int16_t* v);
XNB_API int xnbSetLongArrayElements(const char* a, int32_t start, int32_t len, const int64_t* v);
XNB_API int xnbSetFloatArrayElements(const char* a, int32_t start, int32_t len, const float* v);
XNB_API int xnbSetDoubleArrayElements(const char* a, int32_t start, int32_t len, const double* v);
XNB_API int xnbSetObjectArrayElements(const char* a, int32_t start, int32_t len, const char* const* v);
XNB_API int xnbSetIntArrayElement(const char* a, int32_t index, int32_t v);
XNB_API int xnbSetBooleanArrayElement(const char* a, int32_t index, unsigned char v);
XNB_API int xnbSetByteArrayElement(const char* a, int32_t index, signed char v);
XNB_API int xnbSetCharArrayElement(const char* a, int32_t index, uint16_t v);
XNB_API int xnbSetShortArrayElement(const char* a, int32_t index, int16_t v);
XNB_API int xnbSetLongArrayElement(const char* a, int32_t index, int64_t v);
XNB_API int xnbSetFloatArrayElement(const char* a, int32_t index, float v);
XNB_API int xnbSetDoubleArrayElement(const char* a, int32_t index, double v);
XNB_API int xnbSetObjectArrayElement(const char* a, int32_t index, const char* v);
XNB_API int xnbGetArrayLength(const char* a, int32_t* out);
/* type: "int", a class name, or a descriptor such as "I" or "Ljava/lang/String;". */
XNB_API int xnbCreateNamedArray(const char* name, const char* type, int32_t len);
XNB_API int xnbCreateArrayI(const char* type, int32_t len, char** out);

/* ---- Strings and references ---- */

/* *bytes receives a new buffer of *count bytes plus a NUL; give it back
 * with xnbReleaseString(). */
XNB_API int xnbGetStringAsUTF8(const char* s, char** bytes, int64_t* count);
XNB_API int xnbGetStringAsEBCDIC(const char* s, char** bytes, int64_t* count);
XNB_API int xnbReleaseString(char* bytes);
XNB_API int xnbCreateNamedStringFromUTF8(const char* name, const char* bytes, int64_t count);
XNB_API int xnbCreateNamedStringFromEBCDIC(const char* name, const char* bytes, int64_t count);
XNB_API int xnbCreateStringFromUTF8I(const char* bytes, int64_t count, char** out);
XNB_API int xnbCreateStringFromEBCDICI(const char* bytes, int64_t count, char** out);
/* Drops the Java side's reference behind obj; NULL returns 0 at once. */
XNB_API int xnbReleaseObjectReference(const char* obj);

/* ---- Batches ----
 * Many requests in one round trip.  After xnbBatchBegin(), these calls of
 * the calling thread join its batch: the field gets and sets
 * (xnbGet<Type>Field, xnbSet<Type>Field), every method call (variadic and
 * A forms, instance and static), xnbGetStringAsUTF8/EBCDIC() and the
 * primitive array reads (xnbGet<Type>ArrayElements, not the object form).
 * Each checks its arguments as usual (a refusal is returned at once and
 * joins nothing), then goes out as the very packet it is outside a batch,
 * without waiting, and returns 30 (XNB_STATUS_QUEUED).  Every other call
 * runs at once as usual, batch or not.  The packets leave a few kilobytes
 * at a time as they are queued, so the Java side serves the first while
 * the rest are made; a call whose sending of them fails (the connection
 * broken, or the deadline passed) returns that failure instead of 30 and
 * joins nothing, and the requests queued before it fail at the run.
 *
 * A queued call's out places (and its object and field names' texts) are
 * only read or written by the library, up to the end of xnbBatchRun(): the
 * answers arrive in any order and are written into the out places as they
 * come, so the caller leaves them alone until xnbBatchRun() has returned.
 * An object result of a queued call (an I function) is not handed off:
 * *out receives a name of its own (NULL for a null reference), given back
 * with xnbReleaseString() once copied; the Java reference is released as
 * usual with xnbReleaseObjectReference().  A failed request leaves its out
 * places as they were.
 *
 * One deadline covers the batch: the thread's request timeout
 * (xnbSetRequestTimeout(), PELO_REQUEST_TIMEOUT_MS) counted from
 * xnbBatchBegin().  The Java side may carry out the requests of a batch in
 * any order: a get of a field the same batch sets may see either value.
 *
 * Memory: until xnbBatchRun() returns, each queued request holds at most
 * 192 bytes of the library's memory beside the lengths of its object and
 * member names (as asked of the allocator, whose block headers come on
 * top), and a batch at most 5.2 KB more.  The server takes a
 * bounded number of waiting requests per connection (10,000 unless it
 * was built otherwise) and ends a connection that sends more at once. */

/* The outcome of one queued request. */
typedef struct XnbBatchOutcome {
    int32_t status; /* 0, or the status the call would have returned */
    char* message;  /* NULL for 0; else the failure's text, given back with xnbReleaseString() */
} XnbBatchOutcome;

/* Opens a batch on the calling thread.  Returns 24 when one is open. */
XNB_API int xnbBatchBegin(void);
/* Sends what is still unsent, waits for the answer of every request queued
 * since xnbBatchBegin(), and ends the batch.  outcomes[i] receives the
 * outcome of the i-th call that returned 30, for i < count (count may be
 * smaller than the number queued; the rest are waited for too).  Returns 0
 * when every request succeeded, else the status of the first failed one,
 * with its text as the last error text.  A request whose answer has not
 * come by the deadline gives 29 (and is dealt with when it comes, as
 * outside a batch); closing the connection gives 28 to those still
 * waiting.  Returns 24, the batch staying open, with no batch open or
 * with outcomes NULL for a count above 0. */
XNB_API int xnbBatchRun(XnbBatchOutcome* outcomes, uint64_t count);

/* ---- Structures and bit fields ---- */

XNB_API int xnbPopulateStructFromObject(const char* obj, void* s, NBFieldworking* t, uint64_t n);
XNB_API int xnbPopulateObjectFromStruct(const char* obj, void* s, NBFieldworking* t, uint64_t n);
XNB_API int xnbPopulateBitfieldsFromBooleans(const char* obj, void* s, NBBitfieldDescriptor* d, uint64_t n);
XNB_API int xnbPopulateBooleansFromBitfields(const char* obj, void* s, NBBitfieldDescriptor* d, uint64_t n);

/* ---- Native functions ---- */

/* Makes f runnable by Java under name; the newest registration wins. */
XNB_API int xnbRegisterNativeFunction(const char* name, NativeFunction f);
/* Argument getters take the arguments in order; 23 for a wrong type or
 * past the end (the cursor stays put). */
XNB_API int xnbGetByteArgument(RequestToInvokeFunction* handle, signed char* out);
XNB_API int xnbGetCharArgument(RequestToInvokeFunction* handle, uint16_t* out);
XNB_API int xnbGetShortArgument(RequestToInvokeFunction* handle, int16_t* out);
XNB_API int xnbGetIntArgument(RequestToInvokeFunction* handle, int32_t* out);
XNB_API int xnbGetLongArgument(RequestToInvokeFunction* handle, int64_t* out);
XNB_API int xnbGetFloatArgument(RequestToInvokeFunction* handle, float* out);
XNB_API int xnbGetDoubleArgument(RequestToInvokeFunction* handle, double* out);
XNB_API int xnbGetBooleanArgument(RequestToInvokeFunction* handle, unsigned char* out);
/* *out points at the library's copy, valid until the function returns. */
XNB_API int xnbGetObjectArgument(RequestToInvokeFunction* handle, char** out, int nullPermitted);
/* *text is released with xnbReleaseString(). */
XNB_API int xnbGetStringArgumentAsUTF8(RequestToInvokeFunction* handle, char** text, int64_t* len, int nullPermitted);
XNB_API int xnbGetStringArgumentAsEBCDIC(RequestToInvokeFunction* handle, char** text, int64_t* len, int nullPermitted);
XNB_API int xnbSetVoidResult(RequestToInvokeFunction* handle);
XNB_API int xnbSetByteResult(RequestToInvokeFunction* handle, signed char v);
XNB_API int xnbSetCharResult(RequestToInvokeFunction* handle, uint16_t v);
XNB_API int xnbSetShortResult(RequestToInvokeFunction* handle, int16_t v);
XNB_API int xnbSetIntResult(RequestToInvokeFunction* handle, int32_t v);
XNB_API int xnbSetLongResult(RequestToInvokeFunction* handle, int64_t v);
XNB_API int xnbSetFloatResult(RequestToInvokeFunction* handle, float v);
XNB_API int xnbSetDoubleResult(RequestToInvokeFunction* handle, double v);
XNB_API int xnbSetBooleanResult(RequestToInvokeFunction* handle, unsigned char v);
XNB_API int xnbSetObjectResult(RequestToInvokeFunction* handle, const char* name);
XNB_API int xnbSetStringResultFromUTF8(RequestToInvokeFunction* handle, const char* bytes, int64_t len);
XNB_API int xnbSetStringResultFromEBCDIC(RequestToInvokeFunction* handle, const char* bytes, int64_t len);
/* Stores the message Java gets when the function returns 22. */
XNB_API int xnbSetNativeFunctionError(RequestToInvokeFunction* handle, const char* fmt, ...) XNB_PRINTF(2, 3);
XNB_API int xnbSetReturnCodes(RequestToInvokeFunction* handle, int systemCode, int componentCode);

#ifdef __cplusplus
}
#endif

#endif /* PELO_NATIVE_BRIDGE_H */
