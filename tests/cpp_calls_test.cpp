// cpp_calls_test.cpp: the C++ layer's objects, calls, fields and errors against a scripted Java side.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "peloNativeBridge.hpp"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// The tests run the library call in the background, because it waits for an answer, while the test
// thread plays Java on peer. Requests must be read in the order the library sends them, each body
// taken before the next header, and each answered with the id from its own header. Only then does
// waitFor collect the outcome; waiting earlier would leave the call without its answer.
class CppCallTest : public PeerTest {
protected:
    // Answers Java's creation of a string from text (code 53) with name.
    void answerStringCreation(std::string_view text, std::string_view name) {
        auto h = peer.readRequest(53);
        peer.expect(Bytes().bin(text));
        peer.respond(h.id, Bytes().utf(name));
    }
    // Reads the release (code 70) of a name and answers it.
    std::string answerRelease() {
        // The name is returned instead of checked here, so that a test with several releases can
        // compare them without fixing their order.
        auto h = peer.readRequest(70);
        std::string name = peer.readUTF();
        peer.respond(h.id);
        return name;
    }
};

// The leading 0 marks an instance call. A static call has 1 there, and the class name in the
// object's place. Arguments follow this head directly, so callers append them to what it returns.
Bytes instanceHead(std::string_view method, std::string_view sig, std::string_view object) {
    return Bytes().u8(0).utf(method).utf(sig).utf(object);
}

// A published name is not released by its copies, so sharing this object between the tests adds no
// request to what the peer reads.
const pelo::Object kTarget = pelo::Object::published("obj");

// Each case is a void call, so the request code stays 29 and only the signature and the argument
// bytes differ. The signature holds the parameter types alone, without parentheses or a return
// type: an int32_t and an int64_t give "IJ".
TEST_F(CppCallTest, SignatureIsFormedFromTheArgumentTypes) {
    const pelo::Object other = pelo::Object::published("other#1");
    const pelo::Array<int32_t> ints(pelo::Object::published("ints#2"));
    const pelo::Array<pelo::Object> objects(pelo::Object::published("objects#3"));
    struct Case {
        const char* what;
        std::function<pelo::Result<void>()> call;
        const char* sig;
        Bytes args;
    } cases[] = {
        {"int32_t, int64_t", [] { return kTarget.tryCall<void>("run", int32_t{2}, int64_t{3}); }, "IJ",
         Bytes().i32(2).i64(3)},
        {"no arguments", [] { return kTarget.tryCall<void>("run"); }, "", Bytes()},
        {"an int literal is an int, a double literal a double", [] { return kTarget.tryCall<void>("run", 7, 0.25); },
         "ID", Bytes().i32(7).f64(0.25)},
        {"the other primitive types",
         [] { return kTarget.tryCall<void>("run", true, false, int8_t{-1}, u'\u00e9', int16_t{-2}, 1.5f); }, "ZZBCSF",
         Bytes().u8(1).u8(0).u8(0xFF).u16(0xE9).i16(-2).raw(std::string("\x3F\xC0\x00\x00", 4))},
        {"long long is a long", [] { return kTarget.tryCall<void>("run", 5LL); }, "J", Bytes().i64(5)},
        {"typed wrappers say the Java type",
         [] {
             // The wrapper decides the type, not the literal inside it: jlong{2} is sent as eight
             // bytes under J, where a bare 2 would be four bytes under I.
             return kTarget.tryCall<void>("run", pelo::jlong{2}, pelo::jboolean{true}, pelo::jbyte{5},
                                          pelo::jchar{u'A'}, pelo::jshort{7}, pelo::jint{8}, pelo::jfloat{0.5f},
                                          pelo::jdouble{2});
         },
         "JZBCSIFD", Bytes().i64(2).u8(1).u8(5).u16('A').i16(7).i32(8).f32(0.5f).f64(2.0)},
        {"objects and null", [&] { return kTarget.tryCall<void>("run", other, nullptr, pelo::Object()); },
         "Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;", Bytes().utf("other#1").utf("null").utf("null")},
        {"arrays by their element type", [&] { return kTarget.tryCall<void>("run", ints, objects); },
         "[I[Ljava/lang/Object;", Bytes().utf("ints#2").utf("objects#3")},
        {"classes given with as",
         [&] {
             // The class changes only the signature; the value is still sent as a name, or as
             // "null". Dotted and slashed names both end as L...; with slashes, and a name that is
             // already an array descriptor is used as it stands.
             return kTarget.tryCall<void>("run", pelo::as<"java.util.List">(other),
                                          pelo::as<"java/lang/String">(nullptr),
                                          pelo::as<"[Ljava/lang/String;">(objects));
         },
         "Ljava/util/List;Ljava/lang/String;[Ljava/lang/String;", Bytes().utf("other#1").utf("null").utf("objects#3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto call = inBackground(c.call);
        auto h = peer.readRequest(29);
        peer.expect(instanceHead("run", c.sig, "obj").raw(c.args.data()));
        // This is checked before the answer goes out, while the call is still waiting, so bytes
        // found now can only belong to this request.
        EXPECT_TRUE(peer.quiet()) << "bytes past the last argument";
        peer.respond(h.id);
        EXPECT_TRUE(waitFor(call).ok());
    }
}

TEST_F(CppCallTest, StaticCallsAndConstructorsFormTheirSignaturesTheSameWay) {
    auto call = inBackground([] { return pelo::tryCallStatic<int64_t>("pelo.Sums", "add", int32_t{2}, int64_t{3}); });
    auto h = peer.readRequest(25);
    // The class name stands where an instance call has its object, after the signature and before
    // the arguments.
    peer.expect(Bytes().u8(1).utf("add").utf("IJ").utf("pelo.Sums").i32(2).i64(3));
    peer.respond(h.id, Bytes().i64(5));
    auto sum = waitFor(call);
    // An assertion that ends the test is needed here, since the next check dereferences the result
    // and a failed one holds no value.
    ASSERT_TRUE(sum.ok()) << sum.error().message;
    EXPECT_EQ(*sum, 5);

    auto made = inBackground([] { return pelo::tryConstruct("pelo.Order", pelo::jlong{42}, 1.5); });
    h = peer.readRequest(71);
    // A construction has neither the instance or static byte nor a method name: the class comes
    // first, then the signature.
    peer.expect(Bytes().utf("pelo.Order").utf("JD").i64(42).f64(1.5));
    peer.respond(h.id, Bytes().utf("pelo.Order#9"));
    auto order = waitFor(made);
    ASSERT_TRUE(order.ok());
    EXPECT_STREQ(order->name(), "pelo.Order#9");
    EXPECT_TRUE(order->releasesReference());
    // Dropping the only copy sends a release and waits for its answer, so it too runs in the
    // background. The lambda refers to the local order, which is why the test waits for it before
    // leaving.
    auto dropped = inBackground([&] { order = pelo::Object(); });
    EXPECT_EQ(answerRelease(), "pelo.Order#9");
    waitFor(dropped);
}

// One call with two text arguments makes five requests: two string creations, the call itself and
// two releases. Each text is passed to the call by the name Java gave its string.
TEST_F(CppCallTest, TextArgumentsAreJavaStringsMadeForTheCallAndReleasedAfterIt) {
    auto call = inBackground([] { return kTarget.tryCall<int32_t>("count", "tea", std::string("cup of tea")); });
    // The strings are made in argument order and before the call is sent, so these answers must
    // come first and in this order.
    answerStringCreation("tea", "java.lang.String#1");
    answerStringCreation("cup of tea", "java.lang.String#2");
    auto h = peer.readRequest(20);
    peer.expect(instanceHead("count", "Ljava/lang/String;Ljava/lang/String;", "obj")
                    .utf("java.lang.String#1")
                    .utf("java.lang.String#2"));
    peer.respond(h.id, Bytes().i32(2));
    // A set is compared because the order of the two releases is not part of what is tested. Both
    // are answered before the test waits for the call, which may not return until they are.
    std::set<std::string> released{answerRelease(), answerRelease()};
    EXPECT_EQ(released, (std::set<std::string>{"java.lang.String#1", "java.lang.String#2"}));
    auto count = waitFor(call);
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, 2);
}

// The second of two strings fails, which leaves one name to give back and a call that must not go
// out with an argument missing.
TEST_F(CppCallTest, AFailedStringCreationStopsTheCallAndReleasesWhatWasMade) {
    auto call = inBackground([] { return kTarget.tryCall<void>("pair", "a", "b"); });
    answerStringCreation("a", "java.lang.String#1");
    auto h = peer.readRequest(53);
    peer.expect(Bytes().bin("b"));
    // The status given here is the one the caller must get back: 21 comes out of the call
    // unchanged.
    peer.respondError(h.id, 21, "out of names");
    // Only the first string got a name, so exactly one release is due.
    EXPECT_EQ(answerRelease(), "java.lang.String#1");
    auto outcome = waitFor(call);
    EXPECT_EQ(outcome.status(), 21);
    EXPECT_TRUE(peer.quiet()) << "the call itself is not sent";
}

// The C++ result type chooses the request code and how the answer is read. It does not appear in
// the signature, which is empty in each case.
TEST_F(CppCallTest, EachResultTypeIsCalledForWithItsCodeAndRead) {
    struct Case {
        const char* what;
        int code;
        // The values show how bytes are widened: a boolean sent as 5 must read as 1, the byte 0xFE
        // as -2, and the char 0x20AC as 8364, without a sign.
        Bytes payload;
        std::function<std::string()> call;
        // Results are compared as text so that cases of different types fit one table.
        std::string expected;
    } cases[] = {
        {"bool", 21, Bytes().u8(5), [] { return std::to_string(kTarget.call<bool>("m")); }, "1"},
        {"int8_t", 22, Bytes().u8(0xFE), [] { return std::to_string(kTarget.call<int8_t>("m")); }, "-2"},
        {"char16_t", 23, Bytes().u16(0x20AC), [] { return std::to_string(int(kTarget.call<char16_t>("m"))); }, "8364"},
        {"int16_t", 24, Bytes().i16(-300), [] { return std::to_string(kTarget.call<int16_t>("m")); }, "-300"},
        {"int32_t", 20, Bytes().i32(-7), [] { return std::to_string(kTarget.call<int32_t>("m")); }, "-7"},
        {"int64_t", 25, Bytes().i64(INT64_MIN), [] { return std::to_string(kTarget.call<int64_t>("m")); },
         "-9223372036854775808"},
        {"float", 26, Bytes().f32(-0.25f), [] { return std::to_string(kTarget.call<float>("m")); }, "-0.250000"},
        {"double", 27, Bytes().f64(2.5), [] { return std::to_string(kTarget.call<double>("m")); }, "2.500000"},
        {"void", 29, Bytes(), [] { return kTarget.call("m"), std::string("done"); }, "done"},
        {"null object", 28, Bytes().utf("null"),
         [] { return kTarget.call<pelo::Object>("m").isNull() ? std::string("null") : "not null"; }, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto call = inBackground(c.call);
        auto h = peer.readRequest(c.code);
        peer.expect(instanceHead("m", "", "obj"));
        peer.respond(h.id, c.payload);
        EXPECT_EQ(waitFor(call), c.expected);
        // This matters most for the null object: "null" is not a name to give back, so no release
        // may follow it.
        EXPECT_TRUE(peer.quiet()) << "nothing more is sent";
    }
}

TEST_F(CppCallTest, ObjectAndTextResultsComeThroughTheHandOff) {
    auto object = inBackground([] {
        pelo::Object next = kTarget.call<pelo::Object>("next");
        // The name is copied into a string because next is destroyed when the lambda returns. That
        // destruction sends the release answered below, so the pair arrives only after it.
        return std::pair{std::string(next.name()), next.releasesReference()};
    });
    auto h = peer.readRequest(28);
    peer.expect(instanceHead("next", "", "obj"));
    peer.respond(h.id, Bytes().utf("pelo.Node#4"));
    EXPECT_EQ(answerRelease(), "pelo.Node#4") << "the last copy releases the name";
    EXPECT_EQ(waitFor(object), (std::pair{std::string("pelo.Node#4"), true}));

    // A text result takes three requests: the call gives the name of a Java string, code 50
    // fetches its bytes, and code 70 releases the name.
    auto text = inBackground([] { return pelo::tryCallStatic<std::string>("pelo.Texts", "greeting"); });
    h = peer.readRequest(28);
    peer.expect(Bytes().u8(1).utf("greeting").utf("").utf("pelo.Texts"));
    peer.respond(h.id, Bytes().utf("java.lang.String#5"));
    h = peer.readRequest(50);
    peer.expect(Bytes().utf("java.lang.String#5"));
    // The literal is split before the last letter because e is a hexadecimal digit and would
    // otherwise be read as part of the \x9F escape.
    peer.respond(h.id, Bytes().bin("gr\xC3\xBC\xC3\x9F"
                                   "e"));
    EXPECT_EQ(answerRelease(), "java.lang.String#5");
    auto greeting = waitFor(text);
    ASSERT_TRUE(greeting.ok());
    EXPECT_EQ(*greeting,
              "gr\xC3\xBC\xC3\x9F"
              "e");
}

// Reads use the codes 1 to 9 and writes 10 to 18, with each write nine above the read of the same
// type: int is 1 and 10, double is 8 and 17.
TEST_F(CppCallTest, FieldsOfEveryTypeByTheirCodes) {
    struct Case {
        const char* what;
        int code;
        Bytes payload;  // of the request after the names, or of the response
        // A write has no result, so its lambda returns an empty string after the comma to share
        // this signature with the reads.
        std::function<std::string()> access;
        std::string expected;
    } cases[] = {
        {"get bool", 2, Bytes().u8(1), [] { return std::to_string(kTarget.get<bool>("f")); }, "1"},
        {"get int8_t", 3, Bytes().u8(0x80), [] { return std::to_string(kTarget.get<int8_t>("f")); }, "-128"},
        {"get char16_t", 4, Bytes().u16(0xE9), [] { return std::to_string(int(kTarget.get<char16_t>("f"))); }, "233"},
        {"get int16_t", 5, Bytes().i16(-2), [] { return std::to_string(kTarget.get<int16_t>("f")); }, "-2"},
        {"get int32_t", 1, Bytes().i32(40), [] { return std::to_string(kTarget.get<int32_t>("f")); }, "40"},
        {"get int64_t", 6, Bytes().i64(1LL << 40), [] { return std::to_string(kTarget.get<int64_t>("f")); },
         "1099511627776"},
        {"get float", 7, Bytes().f32(1.5f), [] { return std::to_string(kTarget.get<float>("f")); }, "1.500000"},
        {"get double", 8, Bytes().f64(-2.0), [] { return std::to_string(kTarget.get<double>("f")); }, "-2.000000"},
        {"set bool", 11, Bytes().u8(1), [] { return kTarget.set("f", true), std::string(); }, ""},
        {"set int8_t", 12, Bytes().u8(0xF9), [] { return kTarget.set("f", int8_t{-7}), std::string(); }, ""},
        {"set char16_t", 13, Bytes().u16('B'), [] { return kTarget.set("f", u'B'), std::string(); }, ""},
        {"set int16_t", 14, Bytes().i16(300), [] { return kTarget.set("f", int16_t{300}), std::string(); }, ""},
        {"set int", 10, Bytes().i32(-1), [] { return kTarget.set("f", -1), std::string(); }, ""},
        {"set jlong", 15, Bytes().i64(3), [] { return kTarget.set("f", pelo::jlong{3}), std::string(); }, ""},
        {"set float", 16, Bytes().f32(0.5f), [] { return kTarget.set("f", 0.5f), std::string(); }, ""},
        {"set double", 17, Bytes().f64(0.5), [] { return kTarget.set("f", 0.5), std::string(); }, ""},
        {"set object", 18, Bytes().utf("other"),
         [] { return kTarget.set("f", pelo::Object::published("other")), std::string(); }, ""},
        {"set null", 18, Bytes().utf("null"), [] { return kTarget.set("f", nullptr), std::string(); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto access = inBackground(c.access);
        auto h = peer.readRequest(c.code);
        // Codes from 10 up are writes: the payload ends the request and the answer is empty. For a
        // read it is the other way round, the request ending with the field name.
        if (c.code >= 10) {
            peer.expect(Bytes().utf("obj").utf("f").raw(c.payload.data()));
            peer.respond(h.id);
        } else {
            peer.expect(Bytes().utf("obj").utf("f"));
            peer.respond(h.id, c.payload);
        }
        EXPECT_EQ(waitFor(access), c.expected);
    }
}

// A text field is an object field to Java. Writing makes a string, stores its name with code 18
// and releases it; reading gets a name with code 9, fetches the bytes and releases the name.
TEST_F(CppCallTest, TextFieldsGoThroughJavaStrings) {
    auto set = inBackground([] { return kTarget.trySet("city", "Malm\xC3\xB6"); });
    answerStringCreation("Malm\xC3\xB6", "java.lang.String#1");
    auto h = peer.readRequest(18);
    peer.expect(Bytes().utf("obj").utf("city").utf("java.lang.String#1"));
    peer.respond(h.id);
    EXPECT_EQ(answerRelease(), "java.lang.String#1");
    EXPECT_TRUE(waitFor(set).ok());

    auto get = inBackground([] { return kTarget.tryGet<std::string>("city"); });
    h = peer.readRequest(9);
    peer.expect(Bytes().utf("obj").utf("city"));
    peer.respond(h.id, Bytes().utf("java.lang.String#2"));
    h = peer.readRequest(50);
    peer.expect(Bytes().utf("java.lang.String#2"));
    peer.respond(h.id, Bytes().bin("Malm\xC3\xB6"));
    EXPECT_EQ(answerRelease(), "java.lang.String#2");
    auto city = waitFor(get);
    ASSERT_TRUE(city.ok());
    EXPECT_EQ(*city, "Malm\xC3\xB6");
}

// The same kind of failure is seen through both forms: call throws, and tryGet returns a result
// that carries the status and the message.
TEST_F(CppCallTest, FailuresThrowBridgeErrorOrComeBackAsResults) {
    auto thrown = inBackground([] {
        try {
            kTarget.call<int32_t>("m", 1);
            return std::pair{0, std::string("no exception")};
        } catch (const pelo::BridgeError& e) {
            // The message is copied into a string because the exception, and the text what()
            // points to, end with this handler.
            return std::pair{e.status(), std::string(e.what())};
        }
    });
    auto h = peer.readRequest(20);
    peer.expect(instanceHead("m", "I", "obj").i32(1));
    // The peer sends only the status and a detail. The library puts its own text for the status in
    // front, so 3 with "m(I)" becomes "No such method name: m(I)".
    peer.respondError(h.id, 3, "m(I)");
    EXPECT_EQ(waitFor(thrown), (std::pair{3, std::string("No such method name: m(I)")}));

    auto returned = inBackground([] {
        auto r = kTarget.tryGet<double>("price");
        return std::pair{r.status(), r.ok() ? std::string() : r.error().message};
    });
    h = peer.readRequest(8);
    peer.expect(Bytes().utf("obj").utf("price"));
    peer.respondError(h.id, 5, "java.lang.IllegalStateException: closed");
    EXPECT_EQ(waitFor(returned),
              (std::pair{5, std::string("Java exception: java.lang.IllegalStateException: closed")}));

    // A null object is refused before anything is sent.
    auto refused = onOwnThread([] {
        auto r = pelo::Object().tryCall<void>("m");
        return std::pair{r.status(), r.error().message};
    });
    // The refusal has a status and message of its own although no peer answered, which is why this
    // call needs no scripted reply.
    EXPECT_EQ(refused, (std::pair{26, std::string("Attempting to dereference a null object reference")}));
    EXPECT_TRUE(peer.quiet());
}

// Copies of a handed-off name share one count, and the name is released when that count reaches
// zero. The test follows it through copying, moving, an early release and a published name, which
// is not counted this way.
TEST_F(CppCallTest, AHandedOffNameIsReleasedOnceByItsLastCopy) {
    auto made = inBackground([] { return pelo::construct("pelo.Order"); });
    auto h = peer.readRequest(71);
    peer.expect(Bytes().utf("pelo.Order").utf(""));
    peer.respond(h.id, Bytes().utf("pelo.Order#1"));
    pelo::Object first = waitFor(made);
    // A count of 1 shows that bringing the object over from the background thread left no other
    // holder behind.
    EXPECT_EQ(first.useCount(), 1);
    {
        pelo::Object copy = first;
        // Moving hands over the hold without adding one: copy made the count 2, and it stays 2
        // with moved in its place and copy null.
        pelo::Object moved = std::move(copy);
        EXPECT_TRUE(copy.isNull());
        EXPECT_EQ(first.useCount(), 2);
        EXPECT_EQ(moved, first);
    }
    EXPECT_TRUE(peer.quiet()) << "a copy going does not release the name";
    // The inner scope has ended and taken the count back to 1, so clearing first drops the last
    // hold and sends the release.
    auto last = inBackground([&] { first = nullptr; });
    EXPECT_EQ(answerRelease(), "pelo.Order#1");
    waitFor(last);

    // release() lets the name go at once, and no copy releases it again.
    pelo::Object adopted = pelo::Object::adopt("pelo.Order#2");
    // The second holder is there to show that a release made through one copy is seen by the
    // other.
    pelo::Object copy = adopted;
    auto released = inBackground([&] { return adopted.tryRelease().ok(); });
    EXPECT_EQ(answerRelease(), "pelo.Order#2");
    EXPECT_TRUE(waitFor(released));
    EXPECT_FALSE(copy.releasesReference());
    // Both holders go here, and the count reaching zero must send nothing, since the name was
    // already given back. A second release could hit another object if Java used the name again.
    onOwnThread([&] { adopted = copy = nullptr; });
    EXPECT_TRUE(peer.quiet());

    // A published name is never released.
    onOwnThread([] { pelo::Object::published("order"); });
    EXPECT_TRUE(peer.quiet());
}

}  // namespace
