// value_arrays_test.cpp: the array forms of method calls and instantiation, arguments in XnbValue arrays, against a scripted Java side.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>

#include "joined_call.h"
#include "peloNativeBridge.h"
#include "primitives.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Adds nothing to PeerTest; it names the suite and serves as the base of the typed fixture below.
class ValueArrayTest : public PeerTest {};

// What a test expects on the wire ahead of the arguments of an instance call. The leading 0 marks
// the instance form, where staticHead writes 1, and the target comes last, after the signature.
Bytes instanceHead(const char* method, const char* sig, const char* object) {
    return Bytes().u8(0).utf(method).utf(sig).utf(object);
}

// Takes the class first, as the static calls do, but writes it last, in the place where an
// instance call has its object.
Bytes staticHead(const char* cls, const char* method, const char* sig) {
    return Bytes().u8(1).utf(method).utf(sig).utf(cls);
}

std::string shown(const char* name) { return name ? name : "<null>"; }

// A value at the edge of its type, which a promotion or a narrower read
// would change: the least of a signed type, the greatest of an unsigned one.
template <class T>
T edgeOf() {
    // Must come before the unsigned branch, which would give 255 for this type.
    if constexpr (std::is_same_v<T, unsigned char>) return 1;  // a boolean's true
    // For a 16-bit unsigned type this is 65535, which a signed read would turn into -1.
    if constexpr (std::is_unsigned_v<T>) return std::numeric_limits<T>::max();
    // lowest(), not min(): for float and double min() is the smallest positive normal value, while
    // lowest() is the most negative one.
    return std::numeric_limits<T>::lowest();
}

template <class T>
class ValueArrayPrimitiveTest : public ValueArrayTest {};
TYPED_TEST_SUITE(ValueArrayPrimitiveTest, PrimitiveTypes);

// Sends one value and gets one back for each primitive type, by the instance form and then by the
// static one. For signed types the least value goes out and the greatest comes back, so a result
// that merely echoed the argument would fail.
TYPED_TEST(ValueArrayPrimitiveTest, ArgumentAndResultKeepTheirType) {
    using P = Primitive<TypeParam>;
    // The signature is the type's one letter; the terminator is added by hand because the letter
    // is a single char, not a string.
    const char sig[] = {P::letter, '\0'};
    const TypeParam argument = edgeOf<TypeParam>();
    const TypeParam result = std::is_same_v<TypeParam, unsigned char> ? 1 : std::numeric_limits<TypeParam>::max();
    for (bool isStatic : {false, true}) {
        SCOPED_TRACE(isStatic ? "static" : "instance");
        // The call returns only once it is answered, so it runs in the background while this
        // thread plays the Java side. It uses the locals by reference, which holds because
        // waitFor() collects it before the iteration ends.
        auto call = inBackground([&] {
            const XnbValue args[] = {valueOf(argument)};
            // Starts at zero, which no expected result equals, so a call that stored nothing fails
            // the comparison below.
            TypeParam out{};
            int rc = isStatic ? P::callStaticMethodA("C", "m", sig, &out, args)
                              : P::callMethodA("m", sig, "obj", &out, args);
            return std::pair{rc, out};
        });
        // The request code is the base of the call family plus the index of the result type. The
        // base is 20, as the fixed codes further down show: 20 for int, 25 for long, 28 for object
        // and 29 for void.
        auto h = this->peer.readRequest(kCallMethodCode + P::index);
        Bytes expected = isStatic ? staticHead("C", "m", sig) : instanceHead("m", sig, "obj");
        this->peer.expect(P::put(expected, argument));
        // Expecting bytes compares just as many as were listed. An argument sent too wide, such as
        // a short with two bytes more, is caught here at the latest.
        EXPECT_TRUE(this->peer.quiet()) << "bytes past the argument";
        Bytes payload;
        this->peer.respond(h.id, P::put(payload, result));
        auto [rc, out] = waitFor(call);
        EXPECT_EQ(rc, 0) << lastError();
        EXPECT_EQ(out, result);
    }
}

// Every value goes out at the width of its descriptor: a long of -1 as
// eight bytes of ones, a float as the float it is.
TEST_F(ValueArrayTest, ArgumentsOfEveryTypeTravelWholeToMethodsAndConstructors) {
    static const char sig[] = "ZZBCSIJJFDLx;[ILy;";
    static const XnbValue args[] = {
        XNB_BOOLEAN(1),      XNB_BOOLEAN(2),     XNB_BYTE(-1),      XNB_CHAR(0xFFFF),
        XNB_SHORT(-2),       XNB_INT(INT32_MIN), XNB_LONG(-1),      XNB_LONG(INT64_C(0x0102030405060708)),
        XNB_FLOAT(0.1f),     XNB_DOUBLE(0.1),    XNB_OBJECT("x#1"), XNB_OBJECT("arr#2"),
        XNB_OBJECT(nullptr),
    };
    // The ten primitives take 39 bytes, with no padding or tags between them, and three names
    // follow. The boolean given as 2 is expected as 0, so not every nonzero value counts as true,
    // and the null object goes out as the text "null".
    const Bytes wire = Bytes()
                           .u8(1)
                           .u8(0)
                           .u8(0xFF)
                           .u16(0xFFFF)
                           .i16(-2)
                           .i32(INT32_MIN)
                           .i64(-1)
                           .i64(0x0102030405060708)
                           .f32(0.1f)
                           .f64(0.1)
                           .utf("x#1")
                           .utf("arr#2")
                           .utf("null");
    struct Case {
        const char* what;
        int code;
        Bytes head;
        Bytes response;
        // A plain function pointer, so the lambdas in the table cannot capture; what they need is
        // static or their own.
        int (*call)();
    } cases[] = {
        {"instance", kCallMethodCode + 9, instanceHead("run", sig, "obj"), Bytes(),
         [] { return xnbCallVoidMethodA("run", sig, "obj", args); }},
        {"static", kCallMethodCode + 9, staticHead("C", "run", sig), Bytes(),
         [] { return xnbCallStaticVoidMethodA("C", "run", sig, args); }},
        {"constructor", 71, Bytes().utf("com/x/P").utf(sig), Bytes().utf("p#3"),
         [] {
             char* name = nullptr;
             int rc = XNB_HANDOFF(xnbNewObjectA("com/x/P", sig, &name, args));
             // Folds a wrong name into the status: -1 fails the check for 0 in the loop, so the
             // constructor needs no separate result type.
             return rc == 0 && shown(name) != "p#3" ? -1 : rc;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto call = inBackground(c.call);
        auto h = peer.readRequest(c.code);
        // Appends to a copy of the head, as the case itself is const; head and arguments are then
        // matched in one go.
        peer.expect(Bytes(c.head).raw(wire.data()));
        EXPECT_TRUE(peer.quiet()) << "bytes past the last argument";
        peer.respond(h.id, c.response);
        EXPECT_EQ(waitFor(call), 0);
    }
}

using Result = std::pair<int, std::string>;

// Runs each case through its instance and its static form. The signatures are empty, so a null
// argument array is allowed throughout.
TEST_F(ValueArrayTest, ObjectAndVoidFormsReadTheirResults) {
    struct Case {
        const char* what;
        int code;
        Bytes payload;
        // What shown() makes of the out place: an answer of "null" has to arrive as a null pointer
        // and so reads "<null>". The void forms have no value and use an empty string.
        std::string expected;
        Result (*instance)();
        // Spelled this way because static is a keyword.
        Result (*statik)();
    } cases[] = {
        {"object", 28, Bytes().utf("ret#9"), "ret#9",
         [] {
             char* n = nullptr;
             int rc = XNB_HANDOFF(xnbCallObjectMethodA("m", "", "obj", &n, nullptr));
             return Result{rc, shown(n)};
         },
         [] {
             char* n = nullptr;
             int rc = XNB_HANDOFF(xnbCallStaticObjectMethodA("C", "m", "", &n, nullptr));
             return Result{rc, shown(n)};
         }},
        {"null object, nothing to hand off", 28, Bytes().utf("null"), "<null>",
         [] {
             char* n = nullptr;
             int rc = xnbCallObjectMethodA("m", "", "obj", &n, nullptr);
             // One number carries two checks: it is 0 when the call succeeded and xnbSaveStatus()
             // gave 0 as well. A save status of 1 after a good call would show as 10.
             return Result{rc + 10 * xnbSaveStatus(rc), shown(n)};
         },
         [] {
             char* n = nullptr;
             int rc = xnbCallStaticObjectMethodA("C", "m", "", &n, nullptr);
             return Result{rc + 10 * xnbSaveStatus(rc), shown(n)};
         }},
        {"void", 29, Bytes(), "", [] { return Result{xnbCallVoidMethodA("m", "", "obj", nullptr), ""}; },
         [] { return Result{xnbCallStaticVoidMethodA("C", "m", "", nullptr), ""}; }},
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

// An error answer must come back as the call's status, leave the out place as it was, and set the
// error text. Status 8 with the message "m", for example, has to read "Mismatched call.  Method is
// static: m".
TEST_F(ValueArrayTest, JavaErrorsAreReturnedAsByTheVariadicForms) {
    using ErrorResult = std::pair<int, bool>;  // status, out place untouched
    static const XnbValue one[] = {XNB_INT(1)};
    struct Case {
        const char* what;
        int code;
        // Holds the whole request here, the int argument included, as every case passes the same
        // single value.
        Bytes head;
        int status;
        // The text the Java side sends with the status; the next field is what the library has to
        // make of it.
        const char* message;
        const char* text;
        ErrorResult (*call)();
    } cases[] = {
        {"instance", 25, instanceHead("m", "I", "obj").i32(1), 8, "m", "Mismatched call.  Method is static: m",
         [] {
             // A value the library has no reason to store, so finding it again shows that the out
             // place was not written.
             int64_t v = 42;
             int rc = xnbCallLongMethodA("m", "I", "obj", &v, one);
             return ErrorResult{rc, v == 42};
         }},
        {"static", 28, staticHead("C", "m", "I").i32(1), 7, "C", "No such class: C",
         [] {
             // The address of a local array, which no returned name can share; comparing pointers
             // rather than text shows that the place was left alone.
             char marker[] = "x";
             char* n = marker;
             int rc = xnbCallStaticObjectMethodA("C", "m", "I", &n, one);
             return ErrorResult{rc, n == marker && xnbSaveStatus(rc) == 0};
         }},
        {"constructor", 71, Bytes().utf("C").utf("I").i32(1), 5, "java.lang.IllegalArgumentException",
         "Java exception: java.lang.IllegalArgumentException",
         [] {
             char marker[] = "x";
             char* n = marker;
             int rc = xnbNewObjectA("C", "I", &n, one);
             return ErrorResult{rc, n == marker && xnbSaveStatus(rc) == 0 && xnbGetLastStatus() == rc};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto call = inBackground([&] {
            auto [rc, untouched] = c.call();
            // The error text is fetched on the thread that made the call, straight after it, and
            // handed over with the status.
            return std::tuple{rc, untouched, lastError()};
        });
        auto h = peer.readRequest(c.code);
        peer.expect(c.head);
        peer.respondError(h.id, c.status, c.message);
        auto [rc, untouched, text] = waitFor(call);
        EXPECT_EQ(rc, c.status);
        EXPECT_TRUE(untouched);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(ValueArrayTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    static const XnbValue args[] = {XNB_INT(1), XNB_OBJECT("s")};
    // Each entry gives a name, the expected status, the expected text and the call. The signature
    // is examined before the array: "(I)V" with no array yields status 11 for its parenthesis, not
    // 24 for the array. A signature lists parameters only, with no parentheses and no return type.
    expectRefusedBeforeSending(peer,
                               {
                                   {"no array for an argument", 24, "The argument array must not be null",
                                    [] {
                                        int32_t v = 42;
                                        int rc = xnbCallIntMethodA("m", "I", "obj", &v, nullptr);
                                        // Returns -1 if the out place was changed, so that a
                                        // refusal which wrote to it does not match the expected
                                        // status.
                                        return v == 42 ? rc : -1;
                                    }},
                                   {"no array, static", 24, "The argument array must not be null",
                                    [] { return xnbCallStaticVoidMethodA("C", "m", "Lx;", nullptr); }},
                                   {"no array, constructor", 24, "The argument array must not be null",
                                    [] {
                                        char* n = nullptr;
                                        return xnbNewObjectA("C", "J", &n, nullptr);
                                    }},
                                   {"malformed signature", 11, "Missing terminating semicolon in signature class name",
                                    [] { return xnbCallVoidMethodA("m", "ILx", "obj", args); }},
                                   {"malformed signature, no array", 11, "Illegal signature character '(' specified.",
                                    [] { return xnbCallStaticVoidMethodA("C", "m", "(I)V", nullptr); }},
                                   {"null object", 26, "Attempting to dereference a null object reference",
                                    [] {
                                        double v = 42;
                                        int rc = xnbCallDoubleMethodA("m", "I", nullptr, &v, args);
                                        return v == 42 ? rc : -1;
                                    }},
                                   {"null class", 26, "Attempting to dereference a null object reference",
                                    [] {
                                        char* n = nullptr;
                                        // With an empty signature the missing array is allowed,
                                        // which leaves the null class as the one thing to refuse.
                                        return xnbNewObjectA(nullptr, "", &n, nullptr);
                                    }},
                                   {"null method", 24, "The method name must not be null",
                                    [] { return xnbCallStaticVoidMethodA("C", nullptr, "", nullptr); }},
                                   {"null signature", 24, "The constructor signature must not be null",
                                    [] {
                                        char* n = nullptr;
                                        return xnbNewObjectA("C", nullptr, &n, args);
                                    }},
                                   {"null out place", 24, "The out place must not be null",
                                    [] { return xnbCallStaticShortMethodA("C", "m", "", nullptr, nullptr); }},
                               });
    // An empty signature needs no array; the request after the refusals is whole.
    auto call = inBackground([] {
        int32_t v = 0;
        int rc = xnbCallStaticIntMethodA("C", "m", "", &v, nullptr);
        return std::pair{rc, v};
    });
    // Had a refused call left even one byte on the connection, it would be read here as the start
    // of this request and the header would not match.
    auto h = peer.readRequest(20);
    peer.expect(staticHead("C", "m", ""));
    EXPECT_TRUE(peer.quiet());
    peer.respond(h.id, Bytes().i32(7));
    auto [rc, v] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(v, 7);
}

}  // namespace
