// e2e_cpp_test.cpp: the typed C++ layer against the real Java server: calls, objects, boxes, exceptions.
#include <cstdint>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "peloNativeBridge.hpp"

namespace {

using e2e::E2ETest;
using e2e::kCallbacks;
using e2e::kSample;

// Initialised before main, hence before any test's set-up runs, and shared by the tests below.
const pelo::Object sample = pelo::Object::published("sample");

// Counts the objects the server holds for this connection, so a name that was never released shows
// up as a number above zero.
int32_t heldByThisConnection() { return pelo::callStatic<int32_t>(kCallbacks, "heldByThisConnection"); }

TEST_F(E2ETest, TypedCallsFieldsArraysAndStructuresOnTheRealServer) {
    EXPECT_EQ(sample.call<int32_t>("plusInt", 40), 38);
    EXPECT_EQ(sample.call<int64_t>("shifted", pelo::jlong{1}, 40), int64_t{1} << 40);
    // The signature follows the argument types: "ZBCSIJFDLjava/lang/String;[ILjava/lang/Object;".
    const pelo::Array<int32_t> numbers(pelo::Object::published("numbers"));
    EXPECT_EQ(sample.call<std::string>("describe", true, int8_t{-3}, u'\u00e9', int16_t{2}, 5, pelo::jlong{6}, 0.5f,
                                       0.25, "t\u00ebxt", numbers, nullptr),
              "true -3 \u00e9 2 5 6 0.5 0.25 t\u00ebxt 3 null");
    EXPECT_EQ(pelo::callStatic<std::string>(kSample, "join", "a", std::string("b")), "a|b");
    EXPECT_EQ(pelo::Object::published(kSample).get<std::string>("label"), "static") << "a static field";

    pelo::Object made = pelo::construct(kSample, 7, "made");
    EXPECT_EQ(made.get<int32_t>("intValue"), 7);
    EXPECT_EQ(made.get<std::string>("text"), "made");
    made.set("next", sample);
    EXPECT_EQ(made.call<pelo::Object>("getNext").get<int32_t>("intValue"), -2);
    made.set("text", "ch\u00e2nged");
    EXPECT_EQ(
        made.call<std::string>("describe", false, int8_t{0}, u'x', int16_t{0}, 0, pelo::jlong{0}, 0.0f, 0.0,
                               made.get<std::string>("text"), made.get<pelo::Array<int32_t>>("ints"), pelo::Object()),
        "false 0 x 0 0 0 0.0 0.0 ch\u00e2nged 4 null");

    EXPECT_EQ(sample.get<pelo::Array<int32_t>>("ints").elements(), (std::vector<int32_t>{1, 2, 3, 4}));
    auto strings = sample.get<pelo::Array<pelo::Object>>("strings").elements();
    ASSERT_EQ(strings.size(), 3u);
    EXPECT_EQ(strings[0].text(), "x");
    EXPECT_TRUE(strings[1].isNull());
    auto squares = pelo::Array<int32_t>::create(3);
    const int32_t values[] = {1, 4, 9};
    squares.write(0, values);
    EXPECT_EQ(pelo::callStatic<int64_t>(kSample, "sum", squares), 14);

    struct Copy {
        int32_t intValue;
        double doubleValue;
        char text[8];
    };
    static const auto table =
        pelo::fields<Copy>(&Copy::intValue, "intValue", &Copy::doubleValue, "doubleValue", &Copy::text, "text");
    Copy copy{};
    table.fromObject(made, copy);
    EXPECT_EQ(copy.intValue, 7);
    EXPECT_STREQ(copy.text, "ch\u00e2nge");
    copy.intValue = 70;
    table.toObject(made, copy);
    EXPECT_EQ(made.get<int32_t>("intValue"), 70);

    // Every name the calls handed out went with its last copy.
    made = nullptr;
    strings.clear();
    squares = {};
    EXPECT_EQ(heldByThisConnection(), 0);
}

TEST_F(E2ETest, BooleanElementsAndEightBitCharMembersOnTheRealServer) {
    EXPECT_EQ(sample.get<pelo::Array<bool>>("booleans").elements(), (std::vector<bool>{true, false, true}));

    // A Java char fills an 8-bit member; from the member, it goes back whole.
    struct Letter {
        uint8_t value;
    };
    static const auto table = pelo::fields<Letter>(&Letter::value, "charValue", pelo::java<'C'>);
    pelo::Object made = pelo::construct(kSample, 1, "letters");
    Letter letter{};
    table.fromObject(made, letter);
    EXPECT_EQ(letter.value, 0xE9);
    letter.value = 0xFC;
    table.toObject(made, letter);
    EXPECT_EQ(made.get<char16_t>("charValue"), u'\u00fc');
    table.fromObject(made, letter);
    EXPECT_EQ(letter.value, 0xFC);
}

TEST_F(E2ETest, BoxesServePrimitiveCallsBothWays) {
    EXPECT_EQ(sample.get<int32_t>("boxedCount"), 5);
    sample.set("boxedCount", 9);
    EXPECT_EQ(sample.get<int32_t>("boxedCount"), 9);
    sample.set("boxedRatio", 0.5);
    EXPECT_EQ(sample.get<double>("boxedRatio"), 0.5);
    EXPECT_EQ(sample.call<int32_t>("addBoxed", 2, 3), 5);
    // 1 << 40 does not fit in 32 bits, so a value narrowed to int on the way would show.
    EXPECT_EQ(sample.call<int64_t>("boxedTotal"), int64_t{1} << 40);
    EXPECT_EQ(sample.call<char16_t>("boxedInitial"), u'G');

    // With an empty text boxedInitial() returns null, which has no char value to unbox. tryCall
    // hands that failure back as a status and message.
    sample.set("text", "");
    auto initial = sample.tryCall<char16_t>("boxedInitial");
    EXPECT_EQ(initial.status(), XNB_STATUS_JAVA_EXCEPTION);
    EXPECT_EQ(initial.error().message,
              "Java exception: java.lang.NullPointerException: boxedInitial() returned a null java.lang.Character, "
              "not a char");
    // A null can be stored in the boxed field; it is reading it as a double that fails.
    sample.set("boxedRatio", nullptr);
    EXPECT_EQ(sample.tryGet<double>("boxedRatio").status(), XNB_STATUS_JAVA_EXCEPTION);
}

TEST_F(E2ETest, AJavaExceptionArrivesWithItsCauseChain) {
    try {
        pelo::callStatic(kSample, "failWithCause", "no order today");
        // Reached only if the call returns normally, which would otherwise let the test pass
        // unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const pelo::BridgeError& e) {
        EXPECT_EQ(e.status(), XNB_STATUS_JAVA_EXCEPTION);
        std::string text = e.what();
        // rfind from position 0 tests for a prefix. The text stops before the Java line number, so
        // edits to Sample.java do not break it.
        EXPECT_EQ(text.rfind("Java exception: java.lang.IllegalStateException: no order today [at "
                             "pelo.nativebridge.e2e.Sample.failWithCause(Sample.java:",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find("] caused by java.io.UncheckedIOException: java.io.IOException: disk gone [at "),
                  std::string::npos)
            << text;
        // The wrapper's own message already contains "java.io.IOException: disk gone", so the
        // leading "] caused by " is what ties this match to the last link of the chain.
        EXPECT_NE(text.find("] caused by java.io.IOException: disk gone [at "), std::string::npos) << text;
    }
}

}  // namespace
