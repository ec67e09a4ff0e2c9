// arguments_test.cpp: the argument cursor, the result store, errors, and string arguments and results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "invoke_support.h"
#include "nativefunctions/arguments.h"
#include "nativefunctions/request.h"
#include "nativefunctions/request_reading.h"
#include "peloNativeBridge.h"
#include "primitives.h"
#include "runtime/memory.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// A record as the socket-reading thread would build it, owned by the test.
class Request {
public:
    // The destructor gives the whole record to pnb::releaseRequestToInvokeFunction, so the record,
    // both arrays and each cell come from PNB_MALLOC or PNB_STRDUP and not from new or the stack.
    Request() {
        r_ = static_cast<RequestToInvokeFunction*>(PNB_MALLOC(sizeof(RequestToInvokeFunction)));
        *r_ = RequestToInvokeFunction{};
        // A code of -1 means nothing has been set yet; FailedCreationStoresNoResult relies on it
        // to tell an untouched resultType from a stored letter.
        r_->systemCode = r_->componentCode = r_->resultType = -1;
        // Both arrays hold 16 entries and do not grow, so one test may add at most 16 arguments.
        r_->argumentTypes = static_cast<char*>(PNB_MALLOC(16));
        r_->argumentValues = static_cast<void**>(PNB_MALLOC(16 * sizeof(void*)));
    }
    ~Request() { pnb::releaseRequestToInvokeFunction(r_); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    template <class T>
    Request& scalar(char letter, T value) {
        // Each cell has 8 bytes, enough for the widest scalar, with the unused ones zeroed. A
        // signed char fills one byte and leaves seven zero, so a getter of a wider type would
        // still read inside the block.
        void* cell = PNB_MALLOC(8);
        memset(cell, 0, 8);
        memcpy(cell, &value, sizeof(T));
        return add(letter, cell);
    }
    Request& object(const char* name) { return add('O', PNB_STRDUP(name)); }
    Request& null() { return add('N', nullptr); }

    RequestToInvokeFunction* operator->() const { return r_; }
    operator RequestToInvokeFunction*() const { return r_; }

private:
    // Letter and value share one index, taken before the count grows: the first argument lands at
    // index 0 and leaves argumentCount at 1. The cursor argumentsRetrieved is not touched here;
    // the getters move it.
    Request& add(char letter, void* value) {
        r_->argumentTypes[r_->argumentCount] = letter;
        r_->argumentValues[r_->argumentCount] = value;
        ++r_->argumentCount;
        return *this;
    }
    RequestToInvokeFunction* r_;
};

// Each scalar type with a value to pass; its getter, setter, letter and
// description are those of its primitive.
template <class T>
struct Scalar;
// Several samples sit where a wrong width or sign would show: 0xFFFE read as a signed 16-bit value
// is -2, and -2000000000 does not fit in 16 bits. -0.125f is exact in binary, so EXPECT_EQ needs
// no tolerance.
#define SCALAR(type, sampleValue)                    \
    template <>                                      \
    struct Scalar<type> : Primitive<type> {          \
        static type sample() { return sampleValue; } \
    };
SCALAR(signed char, -100)
SCALAR(uint16_t, 0xFFFE)
SCALAR(int16_t, -30000)
SCALAR(int32_t, -2000000000)
SCALAR(int64_t, INT64_MIN + 1)
SCALAR(float, -0.125f)
SCALAR(double, 1e300)
SCALAR(unsigned char, 1)
#undef SCALAR

template <class T>
class ScalarArgument : public testing::Test {};
// Each TYPED_TEST runs once per type in PrimitiveTypes, so a type added there needs a SCALAR line
// here too, or the tests no longer compile.
TYPED_TEST_SUITE(ScalarArgument, PrimitiveTypes);

TYPED_TEST(ScalarArgument, ReadsItsOwnLetterAndMovesTheCursor) {
    using S = Scalar<TypeParam>;
    Request h;
    h.scalar(S::letter, S::sample()).scalar(S::letter, S::sample());
    TypeParam out{};
    ASSERT_EQ(S::getArgument(h, &out), 0) << lastError();
    EXPECT_EQ(out, S::sample());
    EXPECT_EQ(h->argumentsRetrieved, 1);
}

TYPED_TEST(ScalarArgument, RefusesEveryOtherLetterLeavingCursorAndValueAlone) {
    using S = Scalar<TypeParam>;
    for (char other : std::string("NO") + kPrimitiveLetters) {
        if (other == S::letter) continue;
        SCOPED_TRACE(other);
        Request h;
        if (other == 'N') {
            h.null();
        } else if (other == 'O') {
            h.object("o");
        } else {
            h.scalar<int64_t>(other, 1);
        }
        TypeParam out = S::sample();
        EXPECT_EQ(S::getArgument(h, &out), 23);
        EXPECT_EQ(lastError(), std::string("Attempt to parse argument 1 as ") + S::about + ", but it is of type " +
                                   pnb::translateCTypeToString(other));
        EXPECT_EQ(out, S::sample());
        EXPECT_EQ(h->argumentsRetrieved, 0);
    }
}

TYPED_TEST(ScalarArgument, PastTheLastArgumentIsRefused) {
    using S = Scalar<TypeParam>;
    Request h;
    h.scalar(S::letter, S::sample());
    TypeParam out{};
    // The first read uses up the single argument and puts the cursor at 1. The second then asks
    // for argument 2 and is refused with the same status as a wrong type.
    ASSERT_EQ(S::getArgument(h, &out), 0);
    TypeParam untouched = out;
    EXPECT_EQ(S::getArgument(h, &out), 23);
    EXPECT_EQ(lastError(), "Attempt to parse argument 2, but there are only 1 arguments");
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(h->argumentsRetrieved, 1);
}

TYPED_TEST(ScalarArgument, SetterStoresItsLetterAndValue) {
    using S = Scalar<TypeParam>;
    Request h;
    ASSERT_EQ(S::setResult(h, S::sample()), 0);
    EXPECT_EQ(h->resultType, S::letter);
    TypeParam stored;
    memcpy(&stored, h->resultValue, sizeof stored);
    EXPECT_EQ(stored, S::sample());
}

TEST(ObjectArgument, FollowsTheCursorAndPointsAtTheRecordsOwnName) {
    Request h;
    h.scalar<int32_t>('I', 5).object("obj#1");
    char* name = nullptr;
    // The object getter refuses the Integer without moving on, so the int getter below still finds
    // it. The cursor then goes 0, 1, 2 across the two getters, and the last call fails on argument
    // 3 of 2.
    EXPECT_EQ(xnbGetObjectArgument(h, &name, 0), 23);
    EXPECT_EQ(lastError(), "Attempt to parse argument 1 as Object reference, but it is of type Integer");
    EXPECT_EQ(h->argumentsRetrieved, 0);
    int32_t v = 0;
    ASSERT_EQ(xnbGetIntArgument(h, &v), 0);
    ASSERT_EQ(xnbGetObjectArgument(h, &name, 0), 0);
    EXPECT_EQ(v, 5);
    EXPECT_STREQ(name, "obj#1");
    // The pointer belongs to the record: the caller must not free it and may use it no longer than
    // the record lives.
    EXPECT_EQ(name, h->argumentValues[1]) << "no copy is made";
    EXPECT_EQ(xnbGetObjectArgument(h, &name, 1), 23);
    EXPECT_EQ(lastError(), "Attempt to parse argument 3, but there are only 2 arguments");
}

TEST(ObjectArgument, NullArgumentIsGivenOnlyWhereNullIsPermitted) {
    Request h;
    h.null().null();
    char marker = 0;
    char* name = &marker;
    ASSERT_EQ(xnbGetObjectArgument(h, &name, 1), 0);
    EXPECT_EQ(name, nullptr);
    // A refused null differs from a type mismatch: the mismatch leaves the cursor in place, while
    // the null is passed over, so a retry would look at the next argument.
    EXPECT_EQ(xnbGetObjectArgument(h, &name, 0), 24);
    EXPECT_EQ(lastError(), "A null pointer was passed for argument 2, but null is not permitted for that arg");
    EXPECT_EQ(h->argumentsRetrieved, 2) << "a refused null still counts as retrieved";
}

TEST(ObjectResult, KeepsACopyAndTurnsANullNameIntoN) {
    Request h;
    char name[] = "obj#2";
    ASSERT_EQ(xnbSetObjectResult(h, name), 0);
    name[0] = 'X';
    EXPECT_EQ(h->resultType, 'O');
    EXPECT_STREQ(static_cast<char*>(h->resultValue), "obj#2");
    // Each setter replaces the result stored before it, so a record holds one result at a time. A
    // null name is stored as letter N with a null value, not as an O without a name.
    ASSERT_EQ(xnbSetObjectResult(h, nullptr), 0);
    EXPECT_EQ(h->resultType, 'N');
    EXPECT_EQ(h->resultValue, nullptr);
    ASSERT_EQ(xnbSetVoidResult(h), 0);
    EXPECT_EQ(h->resultType, 'V');
    EXPECT_EQ(h->resultValue, nullptr);
}

TEST(FunctionError, LastMessageCountsAndAnEmptyOneLeavesNone) {
    Request h;
    ASSERT_EQ(xnbSetNativeFunctionError(h, "first %d", 1), 0);
    ASSERT_EQ(xnbSetNativeFunctionError(h, "second %s", "try"), 0);
    EXPECT_STREQ(h->errorMessage, "second try");
    // Formatting to an empty string clears the message: errorMessage becomes null, not "", so
    // testing the pointer is enough to know whether there is one.
    ASSERT_EQ(xnbSetNativeFunctionError(h, "%s", ""), 0);
    EXPECT_EQ(h->errorMessage, nullptr);
    ASSERT_EQ(xnbSetReturnCodes(h, 4, 9), 0);
    EXPECT_EQ(h->systemCode, 4);
    EXPECT_EQ(h->componentCode, 9);
}

TEST(ArgumentInterface, NullHandleIsRefusedWith24) {
    int32_t i;
    char* name;
    char* text;
    int64_t len;
    // Lambdas without captures convert to a plain int (*)(), which is why they declare their own
    // out variables. The name beside each call is also the text expected in its error.
    const std::pair<const char*, int (*)()> calls[] = {
        {"xnbGetIntArgument",
         [] {
             int32_t v;
             return xnbGetIntArgument(nullptr, &v);
         }},
        {"xnbGetObjectArgument",
         [] {
             char* n;
             return xnbGetObjectArgument(nullptr, &n, 1);
         }},
        {"xnbGetStringArgumentAsUTF8",
         [] {
             char* t;
             int64_t l;
             return xnbGetStringArgumentAsUTF8(nullptr, &t, &l, 1);
         }},
        {"xnbSetIntResult", [] { return xnbSetIntResult(nullptr, 1); }},
        {"xnbSetVoidResult", [] { return xnbSetVoidResult(nullptr); }},
        {"xnbSetObjectResult", [] { return xnbSetObjectResult(nullptr, "x"); }},
        {"xnbSetStringResultFromUTF8", [] { return xnbSetStringResultFromUTF8(nullptr, "x", 1); }},
        {"xnbSetNativeFunctionError", [] { return xnbSetNativeFunctionError(nullptr, "x"); }},
        {"xnbSetReturnCodes", [] { return xnbSetReturnCodes(nullptr, 1, 2); }},
    };
    for (const auto& [function, call] : calls) {
        SCOPED_TRACE(function);
        EXPECT_EQ(call(), 24);
        EXPECT_EQ(lastError(), std::string("A null handle was passed to ") + function + "()");
    }
    // A null out pointer is refused before the cursor moves.
    Request h;
    // Refused calls alternate with good ones: the null int pointer leaves the cursor at 0, so the
    // good call still gets argument 1, and the object pair works the same way. The string argument
    // stays unread because its length pointer is null, hence a final count of 2 out of 3.
    h.scalar<int32_t>('I', 1).object("o").object("s");
    EXPECT_EQ(xnbGetIntArgument(h, nullptr), 24);
    EXPECT_EQ(xnbGetIntArgument(h, &i), 0);
    EXPECT_EQ(xnbGetObjectArgument(h, nullptr, 1), 24);
    EXPECT_EQ(xnbGetObjectArgument(h, &name, 1), 0);
    EXPECT_EQ(xnbGetStringArgumentAsUTF8(h, &text, nullptr, 1), 24);
    EXPECT_EQ(h->argumentsRetrieved, 2);
    // A null format is no out pointer, and the text says what it was.
    const char* noFormat = nullptr;
    ASSERT_EQ(xnbSetNativeFunctionError(h, "kept"), 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"  // the null format is the point
    EXPECT_EQ(xnbSetNativeFunctionError(h, noFormat), 24);
#pragma GCC diagnostic pop
    EXPECT_EQ(lastError(), "A null format was passed to xnbSetNativeFunctionError()");
    EXPECT_STREQ(h->errorMessage, "kept") << "a refused call leaves the stored message";
    (void)len;
}

TEST(ArgumentInterface, TypeLettersAreDescribed) {
    // Letters are held as int so that -1, the value of a resultType not yet set, can be looked up
    // as well. It and 0 get the same text as an unassigned letter such as X.
    const std::pair<int, const char*> cases[] = {
        {'N', "Null pointer"},    {'Z', "Boolean"},          {'B', "Byte pointer"}, {'C', "Unicode char"},
        {'S', "Short"},           {'I', "Integer"},          {'J', "Long"},         {'F', "Float"},
        {'D', "Double"},          {'O', "Object reference"}, {'V', "Void"},         {'X', "Unknown type char"},
        {0, "Unknown type char"}, {-1, "Unknown type char"},
    };
    for (const auto& [letter, description] : cases) {
        SCOPED_TRACE(letter);
        EXPECT_STREQ(pnb::translateCTypeToString(letter), description);
    }
}

TEST(ArgumentInterface, RecordsAndResultsLeaveNothingBehind) {
    auto run = [] {
        // First failure creates the thread's error text, which stays.
        Request warm;
        int32_t v;
        xnbGetIntArgument(warm, &v);
        // The baseline is taken while warm is alive, and so is the final count, so its blocks
        // cancel out.
        uint64_t before = outstandingBlocks();
        for (int i = 0; i < 100; ++i) {
            Request h;
            h.object("a").null().scalar<double>('D', 1.0);
            // Result and message are each set twice, so both the replaced value and the last one,
            // which goes with the record, have to be freed.
            xnbSetObjectResult(h, "result");
            xnbSetLongResult(h, 5);
            xnbSetNativeFunctionError(h, "message %d", i);
            xnbSetNativeFunctionError(h, "message again %d", i);
            xnbGetIntArgument(h, &v);  // fails, replacing the error text
        }
        return outstandingBlocks() - before;
    };
    // On a thread of its own, so no other test's state is counted.
    auto leaked = inBackground(run);
    EXPECT_EQ(waitFor(leaked), 0u);
}

// ---- strings, which travel through Java ----

struct StringGetterCase {
    const char* name;
    int (*get)(RequestToInvokeFunction*, char**, int64_t*, int);
    uint16_t code;
};
const StringGetterCase stringGetters[] = {
    {"UTF8", xnbGetStringArgumentAsUTF8, 50},
    {"EBCDIC", xnbGetStringArgumentAsEBCDIC, 51},
};

TEST(StringArgument, BytesComeFromJavaAndTheNameIsReleased) {
    for (const StringGetterCase& c : stringGetters) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        Request h;
        h.object("s#1");
        // The getter blocks until Java answers, so it runs on another thread while this one plays
        // Java's side.
        auto call = inBackground([&] {
            char* text = nullptr;
            int64_t len = -1;
            int rc = c.get(h, &text, &len, 0);
            // The length comes from the out parameter and not from a terminator. The sample is six
            // bytes long, as its accented letter takes two (C3 A9), and the EBCDIC getter must
            // return the same six: the bytes are passed on as Java sent them.
            std::string got = text ? std::string(text, static_cast<size_t>(len)) : "(none)";
            if (text) xnbReleaseString(text);
            return std::pair(rc, got);
        });
        auto get = peer.readRequest(c.code);
        peer.expect(Bytes().utf("s#1"));
        peer.respond(get.id, Bytes().bin("h\xC3\xA9llo"));
        auto release = peer.readRequest(70);
        peer.expect(Bytes().utf("s#1"));
        peer.respond(release.id);
        auto [rc, got] = waitFor(call);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got, "h\xC3\xA9llo");
    }
}

TEST(StringArgument, RefusedStringKeepsJavasStatusAndTextAndIsStillReleased) {
    ScriptedPeer peer;
    Request h;
    h.object("n#1");
    auto call = inBackground([&] {
        char* text = nullptr;
        int64_t len = -1;
        int rc = xnbGetStringArgumentAsUTF8(h, &text, &len, 0);
        // lastError() is read inside the lambda because the error text is kept per thread.
        return std::tuple(rc, lastError(), text == nullptr && len == -1);
    });
    auto get = peer.readRequest(50);
    peer.expect(Bytes().utf("n#1"));
    peer.respondError(get.id, 12, "n#1");
    auto release = peer.readRequest(70);
    peer.expect(Bytes().utf("n#1"));
    peer.respondError(release.id, 1, "n#1");  // a failing release must not hide why
    auto [rc, error, untouched] = waitFor(call);
    EXPECT_EQ(rc, 12);
    EXPECT_EQ(error, "Object \"n#1\" is not a string");
    EXPECT_TRUE(untouched);
    EXPECT_EQ(h->argumentsRetrieved, 1);
}

TEST(StringArgument, NullArgumentSendsNothing) {
    ScriptedPeer peer;
    Request h;
    h.null().null();
    char marker = 0;
    char* text = &marker;
    int64_t len = 77;
    EXPECT_EQ(xnbGetStringArgumentAsUTF8(h, &text, &len, 1), 0);
    // With null permitted the call succeeds but leaves text and len alone, unlike
    // xnbGetObjectArgument, which writes a null pointer. A caller has to preset text to recognise
    // the null.
    EXPECT_EQ(text, &marker);
    EXPECT_EQ(len, 77);
    EXPECT_EQ(xnbGetStringArgumentAsEBCDIC(h, &text, &len, 0), 24);
    EXPECT_EQ(lastError(), "A null pointer was passed for argument 2, but null is not permitted for that arg");
    EXPECT_TRUE(peer.quiet());
}

struct StringResultCase {
    const char* name;
    int (*set)(RequestToInvokeFunction*, const char*, int64_t);
    uint16_t code;
};
const StringResultCase stringResults[] = {
    {"UTF8", xnbSetStringResultFromUTF8, 53},
    {"EBCDIC", xnbSetStringResultFromEBCDIC, 55},
};

TEST(StringResult, JavasNewStringBecomesTheObjectResult) {
    for (const StringResultCase& c : stringResults) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        Request h;
        // The embedded zero byte shows that the length, 5, decides how much is sent; stopping at
        // the first terminator would send 3 bytes.
        auto call = inBackground([&] { return c.set(h, "abc\0d", 5); });
        auto create = peer.readRequest(c.code);
        peer.expect(Bytes().bin(std::string_view("abc\0d", 5)));
        peer.respond(create.id, Bytes().utf("str#9"));
        EXPECT_EQ(waitFor(call), 0);
        EXPECT_EQ(h->resultType, 'O');
        EXPECT_STREQ(static_cast<char*>(h->resultValue), "str#9");
    }
}

TEST(StringResult, FailedCreationStoresNoResult) {
    ScriptedPeer peer;
    Request h;
    auto call = inBackground([&] {
        int rc = xnbSetStringResultFromUTF8(h, "abc", 3);
        return std::pair(rc, lastError());
    });
    auto create = peer.readRequest(53);
    peer.expect(Bytes().bin("abc"));
    peer.respondError(create.id, 5, "OutOfMemoryError");
    auto [rc, error] = waitFor(call);
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(error, "Java exception: OutOfMemoryError");
    EXPECT_EQ(h->resultType, -1);
}

int upperCaseEcho(RequestToInvokeFunction* h) {
    char* text = nullptr;
    int64_t len = 0;
    if (int rc = xnbGetStringArgumentAsUTF8(h, &text, &len, 0)) return rc;
    std::string upper(text, static_cast<size_t>(len));
    xnbReleaseString(text);
    // toupper is undefined for negative values other than EOF, so each char goes through unsigned
    // char first.
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return xnbSetStringResultFromUTF8(h, upper.data(), static_cast<int64_t>(upper.size()));
}

TEST(StringArgument, InvocationThreadAsksJavaWhileTheReaderServesOthers) {
    ASSERT_EQ(xnbRegisterNativeFunction("upper", upperCaseEcho), 0);
    ASSERT_EQ(xnbRegisterNativeFunction("quick", [](RequestToInvokeFunction* h) { return xnbSetIntResult(h, 1); }), 0);
    ScriptedPeer peer;
    // Request 1 runs upperCaseEcho, which stops in the string getter until the peer answers code
    // 50. That answer is held back until request 2 has been served in full, so a function run on
    // the reading thread would keep the answer to request 2 from arriving.
    peer.send(byName(1, "upper", Args().o("s#2")));
    auto get = peer.readRequest(50);
    peer.expect(Bytes().utf("s#2"));
    // While the function waits for Java, the reader is free for Java's next request.
    peer.send(byName(2, "quick"));
    peer.expect(Bytes().u8(2).i32(2).i32(0).u8('I').i32(1));
    peer.respond(get.id, Bytes().bin("abc"));
    auto release = peer.readRequest(70);
    peer.expect(Bytes().utf("s#2"));
    peer.respond(release.id);
    auto create = peer.readRequest(53);
    peer.expect(Bytes().bin("ABC"));
    peer.respond(create.id, Bytes().utf("str#3"));
    // The final answer carries number 1 although request 2 was answered earlier: answers are
    // matched to requests by number, not by order.
    peer.expect(Bytes().u8(2).i32(1).i32(0).u8('O').utf("str#3"));
}

}  // namespace
