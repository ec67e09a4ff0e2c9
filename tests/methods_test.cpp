// methods_test.cpp: method calls, their signatures and argument wire forms, against a scripted Java side.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>

#include "joined_call.h"
#include "peloNativeBridge.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Checks the method-call functions against the exact bytes they exchange with a scripted Java
// side. Most tests run the call on a background thread while the test thread plays the peer: it
// reads the request by its code, compares head and arguments, answers with the request's id, and
// only then waits for the call's result. The order matters, because the call's status depends on
// that answer. Calls with bad arguments or signatures go the other way: they must fail by
// themselves while the peer stays quiet. The trace test runs in a child process and reads back the
// file that its calls wrote.
class MethodTest : public PeerTest {};

// The head opens with 0 for an instance call, and the target follows the signature. The arguments
// come straight after it, so callers append them to the returned bytes.
Bytes instanceHead(const char* method, const char* sig, const char* object) {
    return Bytes().u8(0).utf(method).utf(sig).utf(object);
}

// The class is the first parameter of a static call but travels last: class C, method m and an
// empty signature become 1, "m", "", "C".
Bytes staticHead(const char* cls, const char* method, const char* sig) {
    return Bytes().u8(1).utf(method).utf(sig).utf(cls);
}

TEST_F(MethodTest, ArgumentsTravelAsTheirDescriptorsSay) {
    struct Case {
        const char* sig;
        int (*call)(const char* sig);
        Bytes args;
    } cases[] = {
        {"", [](const char* s) { return xnbCallVoidMethod("run", s, "obj"); }, Bytes()},
        {"ZZZZ", [](const char* s) { return xnbCallVoidMethod("run", s, "obj", 1, 2, 257, 0); },
         Bytes().u8(1).u8(0).u8(1).u8(0)},
        {"BBB", [](const char* s) { return xnbCallVoidMethod("run", s, "obj", 0x1FF, -1, 0x17F); },
         Bytes().u8(0xFF).u8(0xFF).u8(0x7F)},
        {"CC", [](const char* s) { return xnbCallVoidMethod("run", s, "obj", 0x12345, 0xFFFF); },
         Bytes().u16(0x2345).u16(0xFFFF)},
        {"SS", [](const char* s) { return xnbCallVoidMethod("run", s, "obj", -2, 0x18000); },
         Bytes().u16(0xFFFE).u16(0x8000)},
        {"I", [](const char* s) { return xnbCallVoidMethod("run", s, "obj", -2); }, Bytes().i32(-2)},
        {"JJ",
         [](const char* s) { return xnbCallVoidMethod("run", s, "obj", INT64_C(0x0102030405060708), INT64_C(-1)); },
         Bytes().i64(0x0102030405060708).i64(-1)},
        {"F", [](const char* s) { return xnbCallVoidMethod("run", s, "obj", 1.5f); },
         Bytes().raw(std::string("\x3F\xC0\x00\x00", 4))},
        {"F", [](const char* s) { return xnbCallVoidMethod("run", s, "obj", 0.1); }, Bytes().f32(0.1f)},
        {"D", [](const char* s) { return xnbCallVoidMethod("run", s, "obj", 1.0); },
         Bytes().raw(std::string("\x3F\xF0\x00\x00\x00\x00\x00\x00", 8))},
        {"Ljava/lang/String;Ljava/lang/String;",
         [](const char* s) { return xnbCallVoidMethod("run", s, "obj", "str#1", static_cast<const char*>(nullptr)); },
         Bytes().utf("str#1").utf("null")},
        {"[I[[Ljava/lang/Object;", [](const char* s) { return xnbCallVoidMethod("run", s, "obj", "arr#1", "grid#2"); },
         Bytes().utf("arr#1").utf("grid#2")},
        {"ILjava/lang/String;[J", [](const char* s) { return xnbCallVoidMethod("run", s, "obj", 7, "s", "a"); },
         Bytes().i32(7).utf("s").utf("a")},
        {"ZBCSIJFDLx;[Z",
         [](const char* s) {
             return xnbCallVoidMethod("run", s, "obj", 1, 2, 3, 4, 5, INT64_C(6), 7.0, 8.0, "x1", "z1");
         },
         Bytes().u8(1).u8(2).u16(3).u16(4).i32(5).i64(6).f32(7.0f).f64(8.0).utf("x1").utf("z1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sig);
        auto call = inBackground([&] { return c.call(c.sig); });
        auto h = peer.readRequest(29);
        peer.expect(instanceHead("run", c.sig, "obj").raw(c.args.data()));
        EXPECT_TRUE(peer.quiet()) << "bytes past the last argument";
        peer.respond(h.id);
        EXPECT_EQ(waitFor(call), 0);
    }
}

using Result = std::pair<int, std::string>;

TEST_F(MethodTest, EachReturnTypeHasItsCodeAndReadsItsResult) {
    struct Case {
        const char* what;
        int code;
        Bytes payload;
        std::string expected;
        Result (*instance)();
        Result (*statik)();
    } cases[] = {
        {"int", 20, Bytes().i32(-7), "-7",
         [] {
             int32_t v = 0;
             int rc = xnbCallIntMethod("m", "", "obj", &v);
             return Result{rc, std::to_string(v)};
         },
         [] {
             int32_t v = 0;
             int rc = xnbCallStaticIntMethod("C", "m", "", &v);
             return Result{rc, std::to_string(v)};
         }},
        {"boolean", 21, Bytes().u8(5), "1",
         [] {
             unsigned char v = 0;
             int rc = xnbCallBooleanMethod("m", "", "obj", &v);
             return Result{rc, std::to_string(v)};
         },
         [] {
             unsigned char v = 0;
             int rc = xnbCallStaticBooleanMethod("C", "m", "", &v);
             return Result{rc, std::to_string(v)};
         }},
        {"byte", 22, Bytes().u8(0xFE), "-2",
         [] {
             signed char v = 0;
             int rc = xnbCallByteMethod("m", "", "obj", &v);
             return Result{rc, std::to_string(v)};
         },
         [] {
             signed char v = 0;
             int rc = xnbCallStaticByteMethod("C", "m", "", &v);
             return Result{rc, std::to_string(v)};
         }},
        {"char", 23, Bytes().u16(0xFFFE), "65534",
         [] {
             uint16_t v = 0;
             int rc = xnbCallCharMethod("m", "", "obj", &v);
             return Result{rc, std::to_string(v)};
         },
         [] {
             uint16_t v = 0;
             int rc = xnbCallStaticCharMethod("C", "m", "", &v);
             return Result{rc, std::to_string(v)};
         }},
        {"short", 24, Bytes().i16(-300), "-300",
         [] {
             int16_t v = 0;
             int rc = xnbCallShortMethod("m", "", "obj", &v);
             return Result{rc, std::to_string(v)};
         },
         [] {
             int16_t v = 0;
             int rc = xnbCallStaticShortMethod("C", "m", "", &v);
             return Result{rc, std::to_string(v)};
         }},
        {"long", 25, Bytes().i64(INT64_MIN), "-9223372036854775808",
         [] {
             int64_t v = 0;
             int rc = xnbCallLongMethod("m", "", "obj", &v);
             return Result{rc, std::to_string(v)};
         },
         [] {
             int64_t v = 0;
             int rc = xnbCallStaticLongMethod("C", "m", "", &v);
             return Result{rc, std::to_string(v)};
         }},
        {"float", 26, Bytes().f32(-0.25f), "-0.250000",
         [] {
             float v = 0;
             int rc = xnbCallFloatMethod("m", "", "obj", &v);
             return Result{rc, std::to_string(v)};
         },
         [] {
             float v = 0;
             int rc = xnbCallStaticFloatMethod("C", "m", "", &v);
             return Result{rc, std::to_string(v)};
         }},
        {"double", 27, Bytes().f64(2.5), "2.500000",
         [] {
             double v = 0;
             int rc = xnbCallDoubleMethod("m", "", "obj", &v);
             return Result{rc, std::to_string(v)};
         },
         [] {
             double v = 0;
             int rc = xnbCallStaticDoubleMethod("C", "m", "", &v);
             return Result{rc, std::to_string(v)};
         }},
        {"object", 28, Bytes().utf("ret#9"), "ret#9",
         [] {
             char* n = nullptr;
             int rc = XNB_HANDOFF(xnbCallObjectMethodI("m", "", "obj", &n));
             return Result{rc, n ? n : "<null>"};
         },
         [] {
             char* n = nullptr;
             int rc = XNB_HANDOFF(xnbCallStaticObjectMethodI("C", "m", "", &n));
             return Result{rc, n ? n : "<null>"};
         }},
        {"null object", 28, Bytes().utf("null"), "<null>",
         [] {
             char* n = nullptr;
             int rc = xnbCallObjectMethodI("m", "", "obj", &n);
             return Result{rc + 10 * xnbSaveStatus(rc), n ? n : "<null>"};
         },
         [] {
             char* n = nullptr;
             int rc = xnbCallStaticObjectMethodI("C", "m", "", &n);
             return Result{rc + 10 * xnbSaveStatus(rc), n ? n : "<null>"};
         }},
        {"void", 29, Bytes(), "", [] { return Result{xnbCallVoidMethod("m", "", "obj"), ""}; },
         [] { return Result{xnbCallStaticVoidMethod("C", "m", ""), ""}; }},
    };
    for (const Case& c : cases) {
        for (bool isStatic : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (isStatic ? " static" : " instance"));
            auto call = inBackground(isStatic ? c.statik : c.instance);
            auto h = peer.readRequest(c.code);
            peer.expect(isStatic ? staticHead("C", "m", "") : instanceHead("m", "", "obj"));
            EXPECT_TRUE(peer.quiet());
            peer.respond(h.id, c.payload);
            auto [rc, value] = waitFor(call);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(value, c.expected);
        }
    }
}

TEST_F(MethodTest, JavaErrorsAreReturnedAndTheOutPlaceIsUntouched) {
    using ErrorResult = std::pair<int, bool>;  // status, out place untouched
    struct Case {
        const char* what;
        int code;
        int status;
        const char* message;
        const char* text;
        ErrorResult (*call)();
    } cases[] = {
        {"int instance", 20, 8, "m", "Mismatched call.  Method is static: m",
         [] {
             int32_t v = 42;
             int rc = xnbCallIntMethod("m", "", "obj", &v);
             return ErrorResult{rc, v == 42};
         }},
        {"boolean static", 21, 9, "m", "Mismatched call.  Method is not static: m",
         [] {
             unsigned char v = 42;
             int rc = xnbCallStaticBooleanMethod("C", "m", "", &v);
             return ErrorResult{rc, v == 42};
         }},
        {"byte instance", 22, 5, "java.io.IOException: gone", "Java exception: java.io.IOException: gone",
         [] {
             signed char v = 42;
             int rc = xnbCallByteMethod("m", "", "obj", &v);
             return ErrorResult{rc, v == 42};
         }},
        {"char static", 23, 7, "C", "No such class: C",
         [] {
             uint16_t v = 42;
             int rc = xnbCallStaticCharMethod("C", "m", "", &v);
             return ErrorResult{rc, v == 42};
         }},
        {"short instance", 24, 3, "m", "No such method name: m",
         [] {
             int16_t v = 42;
             int rc = xnbCallShortMethod("m", "", "obj", &v);
             return ErrorResult{rc, v == 42};
         }},
        {"long static", 25, 6, "m returns int", "Method has wrong return type: m returns int",
         [] {
             int64_t v = 42;
             int rc = xnbCallStaticLongMethod("C", "m", "", &v);
             return ErrorResult{rc, v == 42};
         }},
        {"float instance", 26, 6, "m", "Method has wrong return type: m",
         [] {
             float v = 42;
             int rc = xnbCallFloatMethod("m", "", "obj", &v);
             return ErrorResult{rc, v == 42};
         }},
        {"double static", 27, 5, "java.lang.ArithmeticException", "Java exception: java.lang.ArithmeticException",
         [] {
             double v = 42;
             int rc = xnbCallStaticDoubleMethod("C", "m", "", &v);
             return ErrorResult{rc, v == 42};
         }},
        {"object instance", 28, 8, "m", "Mismatched call.  Method is static: m",
         [] {
             char marker[] = "x";
             char* n = marker;
             int rc = xnbCallObjectMethodI("m", "", "obj", &n);
             return ErrorResult{rc, n == marker && xnbSaveStatus(rc) == 0 && xnbGetLastStatus() == rc};
         }},
        {"void static", 29, 11, "Q", "Illegal signature string: Q",
         [] { return ErrorResult{xnbCallStaticVoidMethod("C", "m", ""), true}; }},
        {"unknown status", 20, 99, "whatever", "Unknown error code",
         [] {
             int32_t v = 42;
             int rc = xnbCallIntMethod("m", "", "obj", &v);
             return ErrorResult{rc, v == 42};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto call = inBackground([&] {
            auto [rc, untouched] = c.call();
            return std::tuple{rc, untouched, lastError()};
        });
        auto h = peer.readRequest(c.code);
        bool isStatic = std::strstr(c.what, "static") != nullptr;
        peer.expect(isStatic ? staticHead("C", "m", "") : instanceHead("m", "", "obj"));
        peer.respondError(h.id, c.status, c.message);
        auto [rc, untouched, text] = waitFor(call);
        EXPECT_EQ(rc, c.status);
        EXPECT_TRUE(untouched);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(MethodTest, ByteResultTouchesExactlyOneByte) {
    for (bool isStatic : {false, true}) {
        SCOPED_TRACE(isStatic ? "static" : "instance");
        auto call = inBackground([isStatic] {
            unsigned char storage[8];
            std::memset(storage, 0xAA, sizeof storage);
            // The place lies inside a block filled with 0xAA, with guard bytes on both sides. A
            // store of two bytes would change byte 6 as well and show up in the comparison.
            auto* place = reinterpret_cast<signed char*>(&storage[5]);
            int rc = isStatic ? xnbCallStaticByteMethod("C", "m", "", place) : xnbCallByteMethod("m", "", "obj", place);
            // The block is a local of this lambda, so its contents are copied out before the
            // thread ends. The length is given because the bytes are not a terminated string.
            return std::pair{rc, std::string(reinterpret_cast<char*>(storage), sizeof storage)};
        });
        auto h = peer.readRequest(22);
        peer.expect(isStatic ? staticHead("C", "m", "") : instanceHead("m", "", "obj"));
        peer.respond(h.id, Bytes().u8(0x01));
        auto [rc, storage] = waitFor(call);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(storage, std::string("\xAA\xAA\xAA\xAA\xAA\x01\xAA\xAA", 8));
    }
}

TEST_F(MethodTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    std::string longName(65536, 'n');
    static const char* tooLong;
    tooLong = longName.c_str();
    expectRefusedBeforeSending(
        peer, {
                  {"null object", 26, "Attempting to dereference a null object reference",
                   [] {
                       int32_t v = 42;
                       int rc = xnbCallIntMethod("m", "", nullptr, &v);
                       return v == 42 ? rc : -1;
                   }},
                  {"null object, void", 26, "Attempting to dereference a null object reference",
                   [] { return xnbCallVoidMethod("m", "I", nullptr, 1); }},
                  {"null class", 26, "Attempting to dereference a null object reference",
                   [] {
                       double v = 42;
                       int rc = xnbCallStaticDoubleMethod(nullptr, "m", "", &v);
                       return v == 42 ? rc : -1;
                   }},
                  {"null method", 24, "The method name must not be null",
                   [] {
                       int32_t v = 42;
                       int rc = xnbCallIntMethod(nullptr, "", "obj", &v);
                       return v == 42 ? rc : -1;
                   }},
                  {"null static method", 24, "The method name must not be null",
                   [] { return xnbCallStaticVoidMethod("C", nullptr, ""); }},
                  {"null signature", 24, "The method signature must not be null",
                   [] {
                       char* n = nullptr;
                       return xnbCallObjectMethodI("m", nullptr, "obj", &n);
                   }},
                  {"null static signature", 24, "The method signature must not be null",
                   [] { return xnbCallStaticVoidMethod("C", "m", nullptr); }},
                  {"null out place", 24, "The out place must not be null",
                   [] { return xnbCallLongMethod("m", "", "obj", nullptr); }},
                  {"null static out place", 24, "The out place must not be null",
                   [] { return xnbCallStaticObjectMethodI("C", "m", "", nullptr); }},
                  {"long method name", 24,
                   "The method name is 65536 bytes long, more than the 65535 bytes a UTF text can carry",
                   [] { return xnbCallVoidMethod(tooLong, "", "obj"); }},
                  {"long class name", 24,
                   "The class name is 65536 bytes long, more than the 65535 bytes a UTF text can carry",
                   [] { return xnbCallStaticVoidMethod(tooLong, "m", ""); }},
                  {"long object argument", 24,
                   "The object name argument is 65536 bytes long, more than the 65535 bytes a UTF text can carry",
                   [] { return xnbCallVoidMethod("m", "ILx;", "obj", 1, tooLong); }},
              });
}

TEST_F(MethodTest, MalformedSignaturesSendNothingAndTheNextRequestIsWhole) {
    // A signature lists parameters only, which is why the parentheses and the V of "(I)V" are
    // refused. Rows such as "I[Ljava" begin with a valid letter, so a library that sent arguments
    // while still parsing would leave part of a request behind.
    struct Case {
        const char* sig;
        const char* text;
    } cases[] = {
        {"L", "Missing terminating semicolon in signature class name"},
        {"Ljava/lang/String", "Missing terminating semicolon in signature class name"},
        {"I[Ljava", "Missing terminating semicolon in signature class name"},
        {"[", "Invalid signature string:  array character '[' encountered with nothing following"},
        {"I[[", "Invalid signature string:  array character '[' encountered with nothing following"},
        {"(I)V", "Illegal signature character '(' specified."},
        {"IV", "Illegal signature character 'V' specified."},
        {"I;", "Illegal signature character ';' specified."},
        {"i", "Illegal signature character 'i' specified."},
        {"[ I", "Illegal signature character ' ' specified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sig);
        for (bool isStatic : {false, true}) {
            auto [rc, untouched, text] = onOwnThread([&] {
                int32_t v = 42;
                // Three ints are passed whatever the signature says; C allows surplus variadic
                // arguments, and they are ignored.
                int status = isStatic ? xnbCallStaticIntMethod("C", "m", c.sig, &v, 1, 2, 3)
                                      : xnbCallIntMethod("m", c.sig, "obj", &v, 1, 2, 3);
                return std::tuple{status, v == 42, lastError()};
            });
            EXPECT_EQ(rc, 11);
            EXPECT_TRUE(untouched);
            // The text names the first offending character: "(I)V" is reported for its
            // parenthesis, not for the V.
            EXPECT_EQ(text, c.text);
            EXPECT_TRUE(peer.quiet());
        }
    }
    // A valid call on the same connection after all the refusals. Bytes left in a buffer by a
    // refused call would come out ahead of this request and spoil the comparison.
    auto call = inBackground([] {
        int32_t v = 0;
        int rc = xnbCallStaticIntMethod("C", "max", "II", &v, 3, 9);
        return std::pair{rc, v};
    });
    auto h = peer.readRequest(20);
    peer.expect(staticHead("C", "max", "II").i32(3).i32(9));
    EXPECT_TRUE(peer.quiet());
    peer.respond(h.id, Bytes().i32(9));
    auto [rc, v] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(v, 9);
}

TEST_F(MethodTest, TruncatedResultFailsWithTheReadStatus) {
    auto call = inBackground([] {
        double v = 42;
        int rc = xnbCallDoubleMethod("m", "", "obj", &v);
        return std::pair{rc, lastError()};
    });
    auto h = peer.readRequest(27);
    peer.expect(instanceHead("m", "", "obj"));
    // A double needs eight bytes and only two are sent, so the result breaks off in the middle of
    // the value.
    peer.respond(h.id, Bytes().i16(1));
    // Closing turns the wait for the other six bytes into an end of file; without it the call
    // would have no reason to return.
    peer.close();
    auto [rc, text] = waitFor(call);
    // This 20 is the status of a failed read and has nothing to do with request code 20, which
    // asks for an int method.
    EXPECT_EQ(rc, 20);
    EXPECT_EQ(text, "Error calling read(): Unexpected end-of-file");
}

// Runs in a child: makes calls with tracing on, then exits 0 when the trace
// holds every expected record.
[[noreturn]] void callAndCheckTrace(const std::string& path) {
    setenv("PELO_TRACE_FILE", path.c_str(), 1);
    {
        ScriptedPeer peer;
        auto call = inBackground([] {
            int32_t i;
            uint16_t c;
            xnbCallIntMethod("size", "", nullptr, &i);
            xnbCallStaticCharMethod(nullptr, "first", "", &c);
            xnbCallObjectMethodI("get", "", "list#1", nullptr);
            xnbCallStaticVoidMethod("java/lang/System", "gc", "X");
            xnbCallIntMethodA("size", "", nullptr, &i, nullptr);
            return xnbCallStaticVoidMethodA("java/lang/System", "gc", "X", nullptr);
        });
        waitFor(call);
    }
    std::string all = takeFile(path);
    const char* expected[] = {
        "XNBRCLBF: Call to xnbCallIntMethod() for method \"size\" on object \"(null)\"\n",
        "XNBRCLBF: Call to xnbCallStaticCharMethod() for method \"first\" of class \"(null)\"\n",
        "XNBRCLBF: Call to xnbCallObjectMethodI() for method \"get\" on object \"list#1\"\n",
        "XNBRCLBF: Call to xnbCallStaticVoidMethod() for method \"gc\" of class \"java/lang/System\"\n",
        "XNBRCLBF: Call to xnbCallIntMethodA() for method \"size\" on object \"(null)\"\n",
        "XNBRCLBF: Call to xnbCallStaticVoidMethodA() for method \"gc\" of class \"java/lang/System\"\n",
    };
    bool ok = true;
    for (const char* e : expected) ok = ok && all.find(e) != std::string::npos;
    if (!ok) fprintf(stderr, "trace was:\n%s", all.c_str());
    _exit(ok ? 0 : 1);
}

// Diagnostics reach the trace service; a child process reads them back.
TEST(MethodDiagnostics, CallsNameThemselvesTheMethodAndTheTarget) {
    // In this style the child is a fresh run of the test program that repeats this test up to the
    // EXPECT_EXIT, rather than a mere fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child computes this again with its own process id. That does no harm, since the file is
    // both written and read inside the child.
    std::string path = ::testing::TempDir() + "methods_trace_" + std::to_string(getpid()) + ".log";
    EXPECT_EXIT(callAndCheckTrace(path), ::testing::ExitedWithCode(0), "");
}

}  // namespace
