// invocation_test.cpp: Java's requests to run native functions, their responses, and the exit request.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "invoke_support.h"
#include "nativefunctions/invocation.h"
#include "nativefunctions/request.h"
#include "peloNativeBridge.h"
#include "runtime/connection.h"
#include "runtime/process.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {
// After this many more successful thread creations, the next one fails
// once with EAGAIN; negative: none fails.
std::atomic<int> threadCreationsBeforeFailure{-1};
}  // namespace

// Stands in for the C library's pthread_create in this binary, so one
// invocation can be refused its thread.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT looks past this binary for the next definition, the one the function above hides;
    // calling pthread_create by name here would recurse without end. Being static, the lookup is
    // done once.
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    // fetch_sub returns the value before the subtraction. With 9 stored, nine calls see 9 down to
    // 1 and go through, the tenth sees 0 and gets EAGAIN, and the counter is left at -1, which
    // switches the check off. If two threads both pass the load at 0, one of them reads 0 and the
    // other -1, so there is still a single refusal.
    if (threadCreationsBeforeFailure.load() >= 0 && threadCreationsBeforeFailure.fetch_sub(1) == 0) return EAGAIN;
    return real(thread, attributes, start, argument);
}

namespace {

// The name serves both as the registered function name and as the trace label. The expected bytes
// leave out the packet's head, which the test puts in front since it depends on the request id.
struct ResultCase {
    const char* name;
    NativeFunction function;
    Bytes expected;  // letter and value
};

TEST(InvocationResponse, EachResultTypeTravelsInItsWireForm) {
    // Negative values and a char above 127 show whether sign and width survive: -5 as one byte is
    // 256 - 5 = 251, so 0xFB is expected. A boolean result of 2 is expected as 0, not 1, so a
    // nonzero value does not simply count as true.
    const ResultCase cases[] = {
        {"byte", [](RequestToInvokeFunction* h) { return xnbSetByteResult(h, -5); }, Bytes().u8('B').u8(0xFB)},
        {"char", [](RequestToInvokeFunction* h) { return xnbSetCharResult(h, 0xE9); }, Bytes().u8('C').u16(0xE9)},
        {"short", [](RequestToInvokeFunction* h) { return xnbSetShortResult(h, -2); }, Bytes().u8('S').i16(-2)},
        {"int", [](RequestToInvokeFunction* h) { return xnbSetIntResult(h, -2); }, Bytes().u8('I').i32(-2)},
        {"long", [](RequestToInvokeFunction* h) { return xnbSetLongResult(h, INT64_MIN + 3); },
         Bytes().u8('J').i64(INT64_MIN + 3)},
        {"float", [](RequestToInvokeFunction* h) { return xnbSetFloatResult(h, 1.5f); }, Bytes().u8('F').f32(1.5f)},
        {"double", [](RequestToInvokeFunction* h) { return xnbSetDoubleResult(h, 1.0); }, Bytes().u8('D').f64(1.0)},
        {"boolean true", [](RequestToInvokeFunction* h) { return xnbSetBooleanResult(h, 1); }, Bytes().u8('Z').u8(1)},
        {"boolean stored as 2", [](RequestToInvokeFunction* h) { return xnbSetBooleanResult(h, 2); },
         Bytes().u8('Z').u8(0)},
        {"object", [](RequestToInvokeFunction* h) { return xnbSetObjectResult(h, "obj#7"); },
         Bytes().u8('O').utf("obj#7")},
        {"null object", [](RequestToInvokeFunction* h) { return xnbSetObjectResult(h, nullptr); }, Bytes().u8('N')},
        {"void", [](RequestToInvokeFunction* h) { return xnbSetVoidResult(h); }, Bytes().u8('V')},
        {"last result wins",
         [](RequestToInvokeFunction* h) {
             // Two statements: the operands of | are called in no fixed order.
             int first = xnbSetIntResult(h, 1);
             // Joining the two return values with | makes the function fail if either call did.
             // The response must hold the long alone: the int set before it leaves no bytes
             // behind.
             return first | xnbSetLongResult(h, 9);
         },
         Bytes().u8('J').i64(9)},
    };
    ScriptedPeer peer;
    // Incremented before each use, so the first request has id 41. A fresh id for each case keeps
    // a late answer to one case from passing as the answer to the next.
    int32_t id = 40;
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(xnbRegisterNativeFunction(c.name, c.function), 0);
        peer.send(byName(++id, c.name));
        // A successful response is the byte 2, the id of the request, status 0, then the letter
        // and value of the case.
        peer.expect(Bytes().u8(2).i32(id).i32(0).raw(c.expected.data()));
        EXPECT_TRUE(peer.quiet()) << "bytes after the result";
    }
}

// The status is both what the response must carry and, for functions that fail on their own, what
// they return. Codes of -1 stand for those the function did not set.
struct ErrorCase {
    const char* name;
    NativeFunction function;  // registered under name unless null
    Args args;
    int32_t status;
    std::string message;
    int32_t systemCode;
    int32_t componentCode;
};

TEST(InvocationResponse, ErrorFormsCarryStatusMessageAndCodes) {
    // The cases differ in where the error text comes from: the function's own message, a fixed
    // text when it left none, the library's text with the function's name added, or the library's
    // finding that the function broke a rule although it returned 0.
    const ErrorCase cases[] = {
        {"own error with codes",
         [](RequestToInvokeFunction* h) {
             // The message is a format with arguments, so "disk %d is full" with 3 must arrive as
             // "disk 3 is full". The codes 4 and 9 are set by a separate call and must come back
             // in that order, system code first.
             xnbSetNativeFunctionError(h, "disk %d is full", 3);
             xnbSetReturnCodes(h, 4, 9);
             return 22;
         },
         Args(), 22, "disk 3 is full", 4, 9},
        {"own error without message", [](RequestToInvokeFunction*) { return 22; }, Args(), 22, "No message supplied",
         -1, -1},
        {"own error with empty message",
         [](RequestToInvokeFunction* h) {
             xnbSetNativeFunctionError(h, "first");
             // The empty message replaces "first" instead of being ignored, so the response falls
             // back to the same text as when no message was set.
             xnbSetNativeFunctionError(h, "%s", "");
             return 22;
         },
         Args(), 22, "No message supplied", -1, -1},
        {"other status, no library call", [](RequestToInvokeFunction*) { return 7; }, Args(), 7,
         "Native function other status, no library call returned status 7 and left no error text", -1, -1},
        {"library status passed on",
         [](RequestToInvokeFunction* h) {
             int32_t v;
             // With no arguments in the request this returns 23 and leaves an error text.
             // Returning that status unchanged must keep the library's text and add which function
             // passed it on.
             return xnbGetIntArgument(h, &v);
         },
         Args(), 23,
         "Attempt to parse argument 1, but there are only 0 arguments [returned by native function library status "
         "passed on]",
         -1, -1},
        {"arguments left over",
         [](RequestToInvokeFunction* h) {
             int32_t v;
             // One of two arguments is read and a result is set, so the function itself reports
             // success. The response must still be 23, because each argument has to be retrieved
             // before the function returns.
             xnbGetIntArgument(h, &v);
             return xnbSetVoidResult(h);
         },
         Args().i(1).i(2), 23, "Native function retrieved 1 arguments, but 2 arguments were provided", -1, -1},
        {"no result", [](RequestToInvokeFunction*) { return 0; }, Args(), 23,
         "Native function didn't provide any result value", -1, -1},
        {"registered without a function", nullptr, Args(), 3,
         "Registered function name \"registered without a function\" has no function", -1, -1},
    };
    ScriptedPeer peer;
    int32_t id = 0;
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(xnbRegisterNativeFunction(c.name, c.function), 0);
        peer.send(byName(++id, c.name, c.args));
        // The response is taken apart into fields rather than compared as one run of bytes, so a
        // failing case shows which field is wrong.
        Response r = readResponse(peer);
        EXPECT_EQ(r.id, id);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.systemCode, c.systemCode);
        EXPECT_EQ(r.componentCode, c.componentCode);
    }
}

// The status is 3, as for a name registered without a function; the message alone tells the two
// apart. The request carries an argument, so the refusal must also cope with data that no function
// will read.
TEST(InvocationResponse, UnregisteredNameGetsStatus3) {
    ScriptedPeer peer;
    peer.send(byName(8, "nobody", Args().i(1)));
    Response r = readResponse(peer);
    EXPECT_EQ(r.id, 8);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.message, "Java call made to unregistered C function with name of \"nobody\"");
    EXPECT_EQ(r.systemCode, -1);
    EXPECT_EQ(r.componentCode, -1);
}

// Registering a name again succeeds and does not add a second call: one response is expected, with
// the 2 of the later function.
TEST(InvocationResponse, NewestRegistrationOfANameRuns) {
    ASSERT_EQ(xnbRegisterNativeFunction("twice", [](RequestToInvokeFunction* h) { return xnbSetIntResult(h, 1); }), 0);
    ASSERT_EQ(xnbRegisterNativeFunction("twice", [](RequestToInvokeFunction* h) { return xnbSetIntResult(h, 2); }), 0);
    ScriptedPeer peer;
    peer.send(byName(1, "twice"));
    peer.expect(Bytes().u8(2).i32(1).i32(0).u8('I').i32(2));
}

// The refusal is reported to the caller directly, as a return value and an error text, since no
// connection is involved.
TEST(InvocationRegistration, NullNameIsRefusedWith24) {
    EXPECT_EQ(xnbRegisterNativeFunction(nullptr, [](RequestToInvokeFunction*) { return 0; }), 24);
    EXPECT_EQ(lastError(), "A null name was passed to xnbRegisterNativeFunction()");
}

// The check for arguments left over must accept none retrieved out of none provided.
TEST(InvocationRequest, ZeroArgumentsRunTheFunction) {
    ASSERT_EQ(xnbRegisterNativeFunction("none", [](RequestToInvokeFunction* h) { return xnbSetVoidResult(h); }), 0);
    ScriptedPeer peer;
    peer.send(byName(3, "none"));
    peer.expect(Bytes().u8(2).i32(3).i32(0).u8('V'));
}

// A null object travels as the letter N, a named one as O with its text. An object whose name
// happens to be "null" must keep the letter O both ways, or it would turn into a real null.
TEST(InvocationRequest, ObjectArgumentNamedNullArrivesAsThatText) {
    ASSERT_EQ(xnbRegisterNativeFunction("echo",
                                        [](RequestToInvokeFunction* h) {
                                            char* name = nullptr;
                                            if (int rc = xnbGetObjectArgument(h, &name, 0)) return rc;
                                            return xnbSetObjectResult(h, name);
                                        }),
              0);
    ScriptedPeer peer;
    peer.send(byName(4, "echo", Args().o("null")));
    peer.expect(Bytes().u8(2).i32(4).i32(0).u8('O').utf("null"));
}

TEST(InvocationRequest, EveryArgumentTypeReachesTheFunction) {
    // The function answers with a text of everything it read, so a value
    // that went astray shows in the response.
    ASSERT_EQ(xnbRegisterNativeFunction("all",
                                        [](RequestToInvokeFunction* h) {
                                            signed char b;
                                            uint16_t c;
                                            int16_t s;
                                            int32_t i;
                                            int64_t j;
                                            float f;
                                            double d;
                                            unsigned char z;
                                            char* o;
                                            // Starting the pointer at a real address makes the
                                            // last word of the text meaningful: it reads "null"
                                            // only if the library itself stored a null pointer.
                                            char dummy = 0;
                                            char* n = &dummy;
                                            // One statement each: the cursor needs them in this order.
                                            if (int rc = xnbGetByteArgument(h, &b)) return rc;
                                            if (int rc = xnbGetCharArgument(h, &c)) return rc;
                                            if (int rc = xnbGetShortArgument(h, &s)) return rc;
                                            if (int rc = xnbGetIntArgument(h, &i)) return rc;
                                            if (int rc = xnbGetLongArgument(h, &j)) return rc;
                                            if (int rc = xnbGetFloatArgument(h, &f)) return rc;
                                            if (int rc = xnbGetDoubleArgument(h, &d)) return rc;
                                            if (int rc = xnbGetBooleanArgument(h, &z)) return rc;
                                            if (int rc = xnbGetObjectArgument(h, &o, 0)) return rc;
                                            // The last parameter is 1 here, where a null object is
                                            // expected, and 0 in the calls that expect an object.
                                            if (int rc = xnbGetObjectArgument(h, &n, 1)) return rc;
                                            // to_string takes the byte and the boolean as ints, so
                                            // they show as numbers and not as characters.
                                            // Floating-point values get six decimals, which turns
                                            // -0.25 into -0.250000; both that and 2.5 are exact in
                                            // binary, so the text is not subject to rounding.
                                            std::string text = std::to_string(b) + " " + std::to_string(c) + " " +
                                                               std::to_string(s) + " " + std::to_string(i) + " " +
                                                               std::to_string(j) + " " + std::to_string(f) + " " +
                                                               std::to_string(d) + " " + std::to_string(z) + " " + o +
                                                               " " + (n ? "not null" : "null");
                                            return xnbSetObjectResult(h, text.c_str());
                                        }),
              0);
    ScriptedPeer peer;
    // The integers sit at the ends of their ranges, where a wrong width or a lost sign changes the
    // printed number. The boolean is sent as 7 and must be read as 1.
    peer.send(byName(5, "all",
                     Args().b(-128).c(65535).s(-32768).i(INT32_MIN).j(INT64_MAX).f(-0.25f).d(2.5).z(7).o("o1").n()));
    Response r = readResponse(peer);
    // The check has to stop the test here: an error response need not hold a value, and the line
    // below steps two bytes into it.
    ASSERT_EQ(r.status, 0) << r.message;
    // Two bytes stand in front of the text in the value, so the comparison starts after them.
    EXPECT_EQ(std::string(r.value.begin() + 2, r.value.end()),
              "-128 65535 -32768 -2147483648 9223372036854775807 -0.250000 2.500000 1 o1 null");
}

TEST(InvocationRequest, UnknownRequestCodeIsAnsweredAndTheReaderGoesOn) {
    ASSERT_EQ(xnbRegisterNativeFunction("after", [](RequestToInvokeFunction* h) { return xnbSetIntResult(h, 11); }), 0);
    ScriptedPeer peer;
    // Code 9 is followed directly by the next packet: nothing of it is skipped.
    peer.send(Bytes().u8(1).i32(77).u16(9).raw(byName(78, "after").data()));
    // An error response carries its status, here 21, then the message and the two codes, with no
    // result letter.
    peer.expect(Bytes().u8(2).i32(77).i32(21).utf("Unknown request code received by C code").i32(-1).i32(-1));
    // This answer proves that the reader found the start of the second packet. Had it dropped or
    // kept even one byte after the unknown code, id 78 and the name would have been read wrongly.
    peer.expect(Bytes().u8(2).i32(78).i32(0).u8('I').i32(11));
}

// Counts calls of functions that must not run. It is shared by the two tests below and not reset,
// so a stray call in one would also fail the other if both run in the same process.
std::atomic<int> strayCalls{0};

TEST(InvocationRequest, UnknownArgumentLetterEndsTheReader) {
    // A letter that is not printable shows as its code: a NUL would end the text.
    const struct {
        // 'V' is a valid result letter but no argument type, so it belongs among the unknown ones.
        // The last case, 0xE9, must show as 233: printed from a signed char it would come out as
        // -23.
        char letter;
        const char* shown;
    } cases[] = {{'V', "'V'"},   {'X', "'X'"},    {' ', "' '"},   {'\0', "0"},
                 {'\x1f', "31"}, {'\x7f', "127"}, {'\xe9', "233"}};
    for (const auto& [letter, shown] : cases) {
        SCOPED_TRACE(shown);
        ASSERT_EQ(xnbRegisterNativeFunction("never",
                                            [](RequestToInvokeFunction* h) {
                                                ++strayCalls;
                                                return xnbSetVoidResult(h);
                                            }),
                  0);
        // Each letter needs a connection of its own, since the one that received it is closed by
        // the library.
        ScriptedPeer peer;
        // A valid int comes first, so the reader has already taken in part of the request when it
        // meets the letter.
        peer.send(byName(6, "never", Args().i(1).add(letter, Bytes().u8(0))));
        std::string message = std::string("Unknown type code ") + shown + " received for C function call argument";
        peer.expect(Bytes().u8(2).i32(6).i32(21).utf(message).i32(-1).i32(-1));
        // Unlike an unknown request code, an unknown letter leaves the length of its value open,
        // so the start of the next packet cannot be found. The request is answered, and then the
        // connection has to end.
        EXPECT_TRUE(peer.closedByLibrary());
        EXPECT_EQ(strayCalls.load(), 0);
    }
}

TEST(InvocationRequest, TruncatedRequestEndsTheReaderWithoutCallingAnything) {
    ASSERT_EQ(xnbRegisterNativeFunction("cut",
                                        [](RequestToInvokeFunction* h) {
                                            ++strayCalls;
                                            return xnbSetVoidResult(h);
                                        }),
              0);
    ScriptedPeer peer;
    // Counted with the connection already up, so the reader's own block is included; the final
    // check subtracts it again.
    uint64_t before = settledBlocks();
    Bytes whole = byName(2, "cut", Args().i(1).i(2));
    // Dropping the last three bytes makes the request stop short within its final argument, after
    // the name and the first argument have arrived whole.
    std::vector<uint8_t> part(whole.data().begin(), whole.data().end() - 3);
    peer.send(Bytes().raw(part));
    // Closes just the sending direction. The reader sees the end of the stream instead of waiting
    // for the three missing bytes, while the test can still watch the library close its side.
    shutdown(peer.fd(), SHUT_WR);
    EXPECT_TRUE(peer.closedByLibrary());
    EXPECT_EQ(strayCalls.load(), 0);
    // Nothing of the half-read request stays; the reader's own record
    // (one block while it has no error text) goes with the connection.
    EXPECT_TRUE(blocksReturnTo(before - 1)) << outstandingBlocks() << " vs " << before;
}

// Functions held until the test lets them go, each answering with its argument.
struct Gates {
    // Guards the set and the counter below; the condition variable is used with it for both
    // directions, functions telling the test they have started and the test telling them to go on.
    std::mutex lock;
    std::condition_variable changed;
    // Gates stay open once opened, so a function whose number is already in the set does not wait.
    std::set<int32_t> open;
    // This count is not reset, and the tests wait for exact totals such as 2 or 4. A test that
    // uses the gates therefore needs a process in which no other test has used them before.
    int started = 0;
};
Gates gates;

// The argument is read before the function counts itself as started, so a failed read returns its
// status without ever waiting. The result is the function's own argument, which lets a test match
// each response to its request.
int gatedFunction(RequestToInvokeFunction* h) {
    int32_t k;
    if (int rc = xnbGetIntArgument(h, &k)) return rc;
    std::unique_lock<std::mutex> hold(gates.lock);
    ++gates.started;
    gates.changed.notify_all();
    // Waiting gives up the lock, so other invocations can start and the test can open gates
    // meanwhile. The condition looks in the set rather than relying on the wake-up, so a gate
    // opened before the wait began is not missed.
    gates.changed.wait(hold, [&] { return gates.open.count(k) > 0; });
    return xnbSetIntResult(h, k);
}

void openGate(int32_t k) {
    std::lock_guard<std::mutex> hold(gates.lock);
    gates.open.insert(k);
    // Functions waiting for different numbers share one condition variable. Waking a single waiter
    // could pick one whose gate is still shut and leave the right one asleep.
    gates.changed.notify_all();
}

TEST(InvocationConcurrency, TwoInvocationsAreAnsweredInTheOrderTheyFinish) {
    ASSERT_EQ(xnbRegisterNativeFunction("gated", gatedFunction), 0);
    ScriptedPeer peer;
    peer.send(byName(100, "gated", Args().i(1)));
    peer.send(byName(101, "gated", Args().i(2)));
    {
        std::unique_lock<std::mutex> hold(gates.lock);
        // If the library ran one invocation at a time, the first would hold its gate and the count
        // would stay at 1, so this wait would time out.
        ASSERT_TRUE(gates.changed.wait_for(hold, kPeerTimeout, [] { return gates.started == 2; }))
            << "both must run at once";
    }
    EXPECT_TRUE(peer.quiet());
    // The later request is let go first. Its response, id 101, must arrive while id 100 is still
    // held, which shows that responses do not queue in request order.
    openGate(2);
    peer.expect(Bytes().u8(2).i32(101).i32(0).u8('I').i32(2));
    EXPECT_TRUE(peer.quiet());
    openGate(1);
    peer.expect(Bytes().u8(2).i32(100).i32(0).u8('I').i32(1));
}

TEST(InvocationConcurrency, ManyInvocationsInFlightEachAnsweredOnce) {
    constexpr int32_t kTotal = 20000;
    constexpr int32_t kInFlight = 64;
    ASSERT_EQ(xnbRegisterNativeFunction("twice plus",
                                        [](RequestToInvokeFunction* h) {
                                            int32_t v;
                                            char* name;
                                            if (int rc = xnbGetIntArgument(h, &v)) return rc;
                                            if (int rc = xnbGetObjectArgument(h, &name, 0)) return rc;
                                            return xnbSetIntResult(h, 2 * v + static_cast<int32_t>(strlen(name)));
                                        }),
              0);
    ScriptedPeer peer;
    // One invocation runs before the blocks are counted, so memory the library sets up on first
    // use is part of the baseline. Its id, -1, lies outside the range used below.
    peer.send(byName(-1, "twice plus", Args().i(0).o("x")));
    ASSERT_EQ(readResponse(peer).id, -1);
    uint64_t before = settledBlocks();

    std::vector<char> answered(kTotal, 0);
    int32_t sent = 0;
    // The running number is both the id and the int argument, so the right result can be worked
    // out from the response's id: request 5 with "abc" gives 2 * 5 + 3 = 13.
    auto sendNext = [&] {
        peer.send(byName(sent, "twice plus", Args().i(sent).o("abc")));
        ++sent;
    };
    while (sent < kInFlight) sendNext();
    // Sixty-four requests are sent up front and one more after each response while any are left,
    // so the number in flight stays at 64 until the last ones drain.
    for (int32_t received = 0; received < kTotal; ++received) {
        Response r = readResponse(peer);
        ASSERT_EQ(r.status, 0) << r.message;
        // The two range checks must come before the id is used as an index, because a corrupted id
        // would otherwise reach outside the vector.
        ASSERT_GE(r.id, 0);
        ASSERT_LT(r.id, kTotal);
        ASSERT_EQ(answered[r.id], 0) << "second response for " << r.id;
        answered[r.id] = 1;
        // Catches a response whose id is right but whose value was computed from another
        // invocation's arguments.
        ASSERT_EQ(r.value, Bytes().i32(2 * r.id + 3).data()) << "response of another request";
        if (sent < kTotal) sendNext();
    }
    EXPECT_TRUE(peer.quiet());
    EXPECT_TRUE(blocksReturnTo(before)) << outstandingBlocks() << " vs " << before;
}

TEST(InvocationConcurrency, AnInvocationThatGetsNoThreadIsAnsweredAndTheOthersGoOn) {
    constexpr int32_t kInFlight = 64;
    constexpr int32_t kRefused = 9;
    ASSERT_EQ(xnbRegisterNativeFunction("echo",
                                        [](RequestToInvokeFunction* h) {
                                            int32_t v;
                                            if (int rc = xnbGetIntArgument(h, &v)) return rc;
                                            return xnbSetIntResult(h, v);
                                        }),
              0);
    // Taken before the connection exists, unlike in the tests above, so the final check covers the
    // connection's own blocks too.
    const uint64_t before = outstandingBlocks();
    auto connection = std::make_unique<ScriptedPeer>();
    ScriptedPeer& peer = *connection;
    // Set after the connection is up, so the thread that reads it is not counted. The invocations
    // with ids 0 to 8 then get their threads and the one with id 9 is refused, provided threads
    // are created in the order of the requests.
    threadCreationsBeforeFailure.store(kRefused);
    Bytes batch;
    for (int32_t id = 0; id < kInFlight; ++id) batch.raw(byName(id, "echo", Args().i(id * 3)).data());
    // The requests go out in one piece, so more of them are already waiting behind the one that is
    // refused.
    peer.send(batch);
    std::set<int32_t> answered;
    for (int32_t i = 0; i < kInFlight; ++i) {
        Response r = readResponse(peer);
        ASSERT_TRUE(answered.insert(r.id).second) << "second response for " << r.id;
        if (r.id == kRefused) {
            EXPECT_EQ(r.status, XNB_STATUS_SYSTEM_CALL_FAILED);
            EXPECT_EQ(r.message, "Error calling pthread_create(): Resource temporarily unavailable");
        } else {
            ASSERT_EQ(r.status, 0) << r.message;
            EXPECT_EQ(r.value, Bytes().i32(r.id * 3).data());
        }
    }
    // The reader is still serving.
    peer.send(byName(100, "echo", Args().i(7)));
    EXPECT_EQ(readResponse(peer).value, Bytes().i32(7).data());
    // The reader keeps the failure's text until it ends with the connection.
    connection.reset();
    EXPECT_TRUE(blocksReturnTo(before)) << outstandingBlocks() << " vs " << before;
}

// Past PELO_INVOCATION_THREAD_LIMIT threads an invocation is answered
// with 20, as one that gets no thread is; those that run go on, and once
// they have ended their threads are there to be had again.
TEST(InvocationConcurrency, InvocationsPastTheThreadLimitAreAnsweredWith20) {
    constexpr int32_t kLimit = 4;
    // Set before the peer is created, so the limit is in the environment before the first
    // invocation arrives.
    setenv("PELO_INVOCATION_THREAD_LIMIT", "4", 1);
    ASSERT_EQ(xnbRegisterNativeFunction("gated", gatedFunction), 0);
    ScriptedPeer peer;
    for (int32_t k = 0; k < kLimit; ++k) peer.send(byName(k, "gated", Args().i(k)));
    {
        std::unique_lock<std::mutex> hold(gates.lock);
        // The fifth request is sent only once four functions are known to be running and held, so
        // its refusal cannot depend on timing.
        ASSERT_TRUE(gates.changed.wait_for(hold, kPeerTimeout, [] { return gates.started == kLimit; }));
    }
    peer.send(byName(kLimit, "gated", Args().i(kLimit)));
    Response refused = readResponse(peer);
    EXPECT_EQ(refused.id, kLimit);
    EXPECT_EQ(refused.status, XNB_STATUS_SYSTEM_CALL_FAILED);
    EXPECT_EQ(refused.message,
              "No thread was started for the invocation: 4 invocation threads run already, as many as "
              "PELO_INVOCATION_THREAD_LIMIT allows");
    openGate(kLimit);  // lets it go should it have run after all
    std::set<int32_t> answered;
    // The gates are opened after the refusal has been read, which shows that the refusal did not
    // wait for a thread to become free.
    for (int32_t k = 0; k < kLimit; ++k) openGate(k);
    for (int32_t k = 0; k < kLimit; ++k) {
        Response r = readResponse(peer);
        EXPECT_EQ(r.status, 0) << r.message;
        answered.insert(r.id);
    }
    EXPECT_EQ(answered.size(), static_cast<size_t>(kLimit));
    // A response can arrive before its thread has finished and left the count. The loop polls
    // until the count is 0, or gives up after the peer timeout, so that the next request does not
    // run into the limit again.
    const auto giveUp = std::chrono::steady_clock::now() + kPeerTimeout;
    while (pnb::connection().invocationThreads().runningForTest() > 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(pnb::connection().invocationThreads().runningForTest(), 0);
    // Opened in advance, so the function passes straight through: this request tests that a thread
    // can be had again, not the holding.
    openGate(kLimit + 1);
    peer.send(byName(kLimit + 1, "gated", Args().i(kLimit + 1)));
    Response again = readResponse(peer);
    EXPECT_EQ(again.status, 0) << again.message;
    EXPECT_EQ(again.value, Bytes().i32(kLimit + 1).data());
}

// A limit that cannot be used is said, and the default bound holds.
TEST(InvocationConcurrency, AnUnusableThreadLimitIsSaidAndTheDefaultHolds) {
    // One value for each way to fail: zero, negative, no number, a number followed by other
    // characters, and one too large for a 32-bit int.
    const char* unusable[] = {"0", "-3", "many", "12k", "99999999999"};
    for (const char* value : unusable) {
        SCOPED_TRACE(value);
        // Each value is tried in a child process, so neither the variable nor anything the library
        // remembers carries over to the next. The exit status tells whether the default holds, and
        // the anchored pattern demands that the message is the whole error output.
        EXPECT_EXIT(
            {
                setenv("PELO_INVOCATION_THREAD_LIMIT", value, 1);
                _exit(pnb::invocationThreadLimit() == pnb::kDefaultInvocationThreadLimit ? 0 : 1);
            },
            ::testing::ExitedWithCode(0),
            std::string("^peloNativeBridge: PELO_INVOCATION_THREAD_LIMIT=\"") + value +
                "\" cannot be used; it takes a whole number of threads, 1 or more; 4096 run at most\n$");
    }
}

// The process-environment log of one test: kept lines of one thread.
std::vector<std::string> linesOf(const std::vector<std::string>& lines, long tid) {
    std::vector<std::string> out;
    // The space belongs to the prefix: without it, thread 12 would also collect the lines of
    // thread 123.
    std::string prefix = std::to_string(tid) + " ";
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

TEST(InvocationExit, ExitRequestEndsTheProcessWithStatus0AndNoResponse) {
    ScriptedPeer peer(false);
    ScratchFile log("kiv");
    // Sent before anyone reads, so the request waits in the socket until the child process starts
    // the library on it.
    peer.send(Bytes().u8(1).i32(12).u16(3));
    // The child sleeps and would then exit with 5, so status 0 can only come from the exit request
    // being carried out in the meantime.
    EXPECT_EXIT(
        {
            setenv("PELO_KIV_LOG", log.path().c_str(), 1);
            xnbInitializeNativeBridge(peer.nativeFd(), 1);
            sleep(20);
            exit(5);
        },
        testing::ExitedWithCode(0), "");
    ::close(peer.nativeFd());
    // The end of the stream shows only when the last copy of the library's end is gone. The
    // child's copy went with its exit, and the test's own is closed just above.
    EXPECT_TRUE(peer.closedByLibrary()) << "the exit request gets no response";
    // The exit request unsets the reader's registration with areas of its
    // own, which the checking stand-in reports as naming no registration.
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(linesOf(lines, std::stol(lines[0])),
              (std::vector<std::string>{"setup 32768", "tag Native Bridge socket reader",
                                        "unset names no live registration"}));
}

int answerWithThreadId(RequestToInvokeFunction* h) { return xnbSetLongResult(h, static_cast<int64_t>(gettid())); }

TEST(InvocationRegistrationLog, InvocationThreadsAndTheFirstFunctionAreTagged) {
    ScratchFile log("kiv");
    setenv("PELO_KIV_LOG", log.path().c_str(), 1);
    // The tag about the first function is given once, so an earlier function in the same process
    // would otherwise have used it up.
    pnb::forgetFirstFunctionForTest();
    // Long enough for both tags to be cut at 81 characters. The text up to the opening quote takes
    // 45 of them in one tag and 36 in the other, leaving room for 36 and 45 of the 100 letters.
    std::string longName(100, 'n');
    ASSERT_EQ(xnbRegisterNativeFunction(longName.c_str(), answerWithThreadId), 0);
    ASSERT_EQ(xnbRegisterNativeFunction("short", answerWithThreadId), 0);
    Response first, second;
    {
        ScriptedPeer peer;
        peer.send(byName(1, longName));
        first = readResponse(peer);
        peer.send(byName(2, "short"));
        second = readResponse(peer);
    }
    unsetenv("PELO_KIV_LOG");
    ASSERT_EQ(first.status, 0) << first.message;
    ASSERT_EQ(second.status, 0) << second.message;
    // The value holds the thread id with its high byte first, so each step shifts what is there up
    // by eight bits: bytes 1 and 2 at the end give 1 * 256 + 2 = 258.
    auto tidOf = [](const Response& r) {
        int64_t tid = 0;
        for (uint8_t byte : r.value) tid = (tid << 8) | byte;
        return static_cast<long>(tid);
    };

    auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    // The reader registers first, with the mode's 0x8000 bit, and unsets
    // when the connection ends.
    long readerTid = std::stol(lines[0]);
    std::string firstTag = "tag First function was registered function name \"" + longName + "\"";
    // 32768 is 0x8000. The 4 in the substr is the length of "tag ", which the log adds and which
    // does not count towards the 81. The second function must leave no further tag on this thread.
    EXPECT_EQ(linesOf(lines, readerTid), (std::vector<std::string>{"setup 32768", "tag Native Bridge socket reader",
                                                                   firstTag.substr(0, 4 + 81), "unset"}));
    std::string executing = "tag Executing registered function name \"" + longName + "\"";
    EXPECT_EQ(linesOf(lines, tidOf(first)),
              (std::vector<std::string>{"setup 0", executing.substr(0, 4 + 81), "unset"}));
    EXPECT_EQ(linesOf(lines, tidOf(second)),
              (std::vector<std::string>{"setup 0", "tag Executing registered function name \"short\"", "unset"}));
}

TEST(InvocationRegistrationLog, RefusedRegistrationGetsNoTagAndNoUnset) {
    ScratchFile log("kiv");
    ASSERT_EQ(xnbRegisterNativeFunction("refused", answerWithThreadId), 0);
    // Set while no thread of the library runs: the service reads them on every call.
    setenv("PELO_KIV_LOG", log.path().c_str(), 1);
    // Refusing the registration must not refuse the invocation: the function still runs and
    // answers with status 0, and its thread logs nothing after the attempt.
    setenv("PELO_KIV_REFUSE", "5", 1);
    Response r;
    {
        ScriptedPeer peer;
        peer.send(byName(1, "refused"));
        r = readResponse(peer);
    }
    unsetenv("PELO_KIV_REFUSE");
    unsetenv("PELO_KIV_LOG");
    ASSERT_EQ(r.status, 0) << r.message;
    int64_t tid = 0;
    for (uint8_t byte : r.value) tid = (tid << 8) | byte;
    EXPECT_EQ(linesOf(log.lines(), static_cast<long>(tid)), (std::vector<std::string>{"setup 0"}));
}

}  // namespace

namespace {

// With reuse asked for, an invocation may run on a thread that ran one
// before; it must not see that one's per-thread state, and it registers
// with the process-environment service on its own.
int freshStateThenDirty(RequestToInvokeFunction* h) {
    // Must come first, since the calls below change this state. A result of -1 reports leftovers
    // to the test, as no thread has that id.
    bool fresh = xnbGetLastErrorMessage() == nullptr && xnbGetLastStatus() == 0 && xnbGetAllocaLen() == 0;
    xnbSaveStatus(5);
    int32_t none;
    xnbGetIntArgument(h, &none);  // past the last argument: leaves an error text
    return xnbSetLongResult(h, fresh ? static_cast<int64_t>(gettid()) : -1);
}

TEST(InvocationThreadReuse, ReusedThreadsStartEachInvocationFreshAndRegisterItAnew) {
    setenv("PELO_INVOCATION_THREADS", "reuse", 1);
    ScratchFile log("kiv");
    setenv("PELO_KIV_LOG", log.path().c_str(), 1);
    ASSERT_EQ(xnbRegisterNativeFunction("fresh", freshStateThenDirty), 0);
    constexpr int kInvocations = 40;
    // Counts how many invocations each thread answered, to know how often its lines must repeat in
    // the log.
    std::map<long, int> invocationsOnThread;
    {
        ScriptedPeer peer;
        for (int32_t id = 0; id < kInvocations; ++id) {
            peer.send(byName(id, "fresh"));
            // Reading the response before sending the next request gives the thread a chance to
            // become idle and be taken again.
            Response r = readResponse(peer);
            ASSERT_EQ(r.status, 0) << r.message;
            int64_t tid = 0;
            for (uint8_t byte : r.value) tid = (tid << 8) | byte;
            // Eight bytes of 0xFF put together above come out as -1, the function's sign that it
            // saw old state.
            ASSERT_NE(tid, -1) << "invocation " << id << " saw the state of an earlier one";
            ++invocationsOnThread[static_cast<long>(tid)];
        }
    }
    unsetenv("PELO_KIV_LOG");
    EXPECT_LT(invocationsOnThread.size(), static_cast<size_t>(kInvocations)) << "no thread was reused";
    auto lines = log.lines();
    // A thread that ran three invocations must have logged setup, tag and unset three times over
    // in that order. A single setup for the thread's whole life would not match.
    for (auto [tid, count] : invocationsOnThread) {
        std::vector<std::string> expected;
        for (int i = 0; i < count; ++i) {
            expected.insert(expected.end(), {"setup 0", "tag Executing registered function name \"fresh\"", "unset"});
        }
        EXPECT_EQ(linesOf(lines, tid), expected) << "thread " << tid;
    }
}

TEST(InvocationThreadReuse, AnyNumberRunAtOnceEachOnAThreadOfItsOwn) {
    setenv("PELO_INVOCATION_THREADS", "reuse", 1);
    ASSERT_EQ(xnbRegisterNativeFunction("gated", gatedFunction), 0);
    ScriptedPeer peer;
    // Two waves: the second finds the first wave's threads idle, and more
    // invocations than the idle threads kept.
    for (int wave = 0; wave < 2; ++wave) {
        constexpr int kAtOnce = 80;
        // The second wave uses 1000 to 1079, because the gates of the first wave are still open
        // and would let its functions through without holding them.
        int32_t base = wave * 1000;
        for (int32_t k = 0; k < kAtOnce; ++k) peer.send(byName(base + k, "gated", Args().i(base + k)));
        {
            std::unique_lock<std::mutex> hold(gates.lock);
            // The count of started functions runs on across the waves, so the first waits for 80
            // and the second for 160.
            ASSERT_TRUE(
                gates.changed.wait_for(hold, kPeerTimeout, [&] { return gates.started == (wave + 1) * kAtOnce; }))
                << "all must run at once, " << gates.started << " did";
        }
        for (int32_t k = 0; k < kAtOnce; ++k) openGate(base + k);
        std::set<int32_t> answered;
        for (int32_t k = 0; k < kAtOnce; ++k) {
            Response r = readResponse(peer);
            ASSERT_EQ(r.status, 0) << r.message;
            answered.insert(r.id);
        }
        // A set drops repeated ids, so 80 entries from 80 responses mean that no request was
        // answered twice.
        EXPECT_EQ(answered.size(), static_cast<size_t>(kAtOnce));
    }
}

}  // namespace

namespace {

int answerOne(RequestToInvokeFunction* h) { return xnbSetIntResult(h, 1); }

}  // namespace

// A value the setting cannot mean is said once, with what is done instead,
// and the invocation is served the usual way.
TEST(InvocationThreadReuse, AnUnusableSettingIsSaidAndEachInvocationGetsAThread) {
    setenv("PELO_INVOCATION_THREADS", "reuse-them", 1);
    ASSERT_EQ(xnbRegisterNativeFunction("one", answerOne), 0);
    ::testing::internal::CaptureStderr();
    {
        ScriptedPeer peer;
        // Two invocations, so that a message given for each of them would appear twice and fail
        // the exact comparison.
        for (int32_t id = 0; id < 2; ++id) {
            peer.send(byName(id, "one"));
            Response r = readResponse(peer);
            ASSERT_EQ(r.status, 0) << r.message;
        }
    }
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said,
              "peloNativeBridge: PELO_INVOCATION_THREADS=\"reuse-them\" cannot be used; it takes \"reuse\"; each "
              "invocation gets a thread of its own\n");
}
