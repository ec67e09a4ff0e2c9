// e2e_test.cpp: native code working on published Java objects through the real server: fields, methods, objects, arrays, errors.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "primitives.h"

namespace {

using e2e::E2ETest;
using e2e::kSample;

// One Java primitive type on the fixture: its field, its array field and
// an instance method, with the values the Java side starts with; its
// functions are those of its primitive.
template <class T>
struct Published;

template <>
struct Published<int32_t> : pnbtest::Primitive<int32_t> {
    static constexpr const char* field = "intValue";
    static constexpr const char* array = "ints";
    static std::vector<int32_t> elements() { return {1, 2, 3, 4}; }
    static constexpr int32_t initial = -2, changed = INT32_MIN, other = INT32_MAX;
    static int call(int32_t* out) { return xnbCallIntMethod("plusInt", "I", "sample", out, 40); }
    static int callA(int32_t* out) {
        const XnbValue a[] = {XNB_INT(40)};
        return xnbCallIntMethodA("plusInt", "I", "sample", out, a);
    }
    static constexpr int32_t called = 38;  // -2 + 40
};

template <>
struct Published<unsigned char> : pnbtest::Primitive<unsigned char> {
    static constexpr const char* field = "booleanValue";
    static constexpr const char* array = "booleans";
    static std::vector<unsigned char> elements() { return {1, 0, 1}; }
    static constexpr unsigned char initial = 1, changed = 0, other = 1;
    static int call(unsigned char* out) { return xnbCallBooleanMethod("not", "Z", "sample", out, 0); }
    static int callA(unsigned char* out) {
        const XnbValue a[] = {XNB_BOOLEAN(0)};
        return xnbCallBooleanMethodA("not", "Z", "sample", out, a);
    }
    static constexpr unsigned char called = 1;
};

template <>
struct Published<signed char> : pnbtest::Primitive<signed char> {
    static constexpr const char* field = "byteValue";
    static constexpr const char* array = "bytes";
    static std::vector<signed char> elements() { return {1, -1, 127}; }
    static constexpr signed char initial = -7, changed = -128, other = 99;
    static int call(signed char* out) { return xnbCallByteMethod("negate", "B", "sample", out, 5); }
    static int callA(signed char* out) {
        const XnbValue a[] = {XNB_BYTE(5)};
        return xnbCallByteMethodA("negate", "B", "sample", out, a);
    }
    static constexpr signed char called = -5;
};

template <>
struct Published<uint16_t> : pnbtest::Primitive<uint16_t> {
    static constexpr const char* field = "charValue";
    static constexpr const char* array = "chars";
    static std::vector<uint16_t> elements() { return {'a', 0xFC, 0x20AC}; }
    static constexpr uint16_t initial = 0xE9, changed = 0xFFFF, other = 0x20AC;
    static int call(uint16_t* out) { return xnbCallCharMethod("upper", "C", "sample", out, 0xE9); }
    static int callA(uint16_t* out) {
        const XnbValue a[] = {XNB_CHAR(0xE9)};
        return xnbCallCharMethodA("upper", "C", "sample", out, a);
    }
    static constexpr uint16_t called = 0xC9;  // 'É'
};

template <>
struct Published<int16_t> : pnbtest::Primitive<int16_t> {
    static constexpr const char* field = "shortValue";
    static constexpr const char* array = "shorts";
    static std::vector<int16_t> elements() { return {-1, 2, INT16_MAX}; }
    static constexpr int16_t initial = -300, changed = INT16_MIN, other = 12345;
    static int call(int16_t* out) { return xnbCallShortMethod("half", "S", "sample", out, -301); }
    static int callA(int16_t* out) {
        const XnbValue a[] = {XNB_SHORT(-301)};
        return xnbCallShortMethodA("half", "S", "sample", out, a);
    }
    static constexpr int16_t called = -150;
};

template <>
struct Published<int64_t> : pnbtest::Primitive<int64_t> {
    static constexpr const char* field = "longValue";
    static constexpr const char* array = "longs";
    static std::vector<int64_t> elements() { return {-1, int64_t{1} << 33, INT64_MIN}; }
    static constexpr int64_t initial = int64_t{1} << 40, changed = INT64_MAX, other = -(int64_t{1} << 50);
    static int call(int64_t* out) { return xnbCallLongMethod("shifted", "JI", "sample", out, int64_t{3}, 40); }
    static int callA(int64_t* out) {
        const XnbValue a[] = {XNB_LONG(3), XNB_INT(40)};
        return xnbCallLongMethodA("shifted", "JI", "sample", out, a);
    }
    static constexpr int64_t called = int64_t{3} << 40;
};

template <>
struct Published<float> : pnbtest::Primitive<float> {
    static constexpr const char* field = "floatValue";
    static constexpr const char* array = "floats";
    static std::vector<float> elements() { return {0.5f, -2.0f, FLT_MAX}; }
    static constexpr float initial = 1.5f, changed = -FLT_MIN, other = 3.25e38f;
    static int call(float* out) { return xnbCallFloatMethod("scaled", "F", "sample", out, 1.25); }
    static int callA(float* out) {
        const XnbValue a[] = {XNB_FLOAT(1.25f)};
        return xnbCallFloatMethodA("scaled", "F", "sample", out, a);
    }
    static constexpr float called = 2.5f;
};

template <>
struct Published<double> : pnbtest::Primitive<double> {
    static constexpr const char* field = "doubleValue";
    static constexpr const char* array = "doubles";
    static std::vector<double> elements() { return {0.25, -2.0, std::numeric_limits<double>::denorm_min()}; }
    static constexpr double initial = -0.25, changed = 1e300, other = -DBL_MAX;
    static int call(double* out) {
        return xnbCallDoubleMethod("mixed", "IJDFS", "sample", out, 1, int64_t{2}, 0.5, 0.25, 3);
    }
    static int callA(double* out) {
        const XnbValue a[] = {XNB_INT(1), XNB_LONG(2), XNB_DOUBLE(0.5), XNB_FLOAT(0.25f), XNB_SHORT(3)};
        return xnbCallDoubleMethodA("mixed", "IJDFS", "sample", out, a);
    }
    static constexpr double called = 6.75;
};

// Array fields are reached through the name the Java side hands out.
std::string arrayName(const char* field) {
    char* name = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns one.
    EXPECT_EQ(XNB_HANDOFF(xnbGetObjectFieldI("sample", field, &name)), 0) << xnbGetLastErrorMessage();
    // Returned as a copy, because a handed-off name lives in this function's frame and is gone
    // once it returns. A null pointer must not reach the string constructor.
    return name ? name : "";
}

// Each typed test below runs once for each type in the list, so a type added there needs its own
// Published specialisation.
template <class T>
class E2EPrimitiveTest : public E2ETest {};
TYPED_TEST_SUITE(E2EPrimitiveTest, pnbtest::PrimitiveTypes);

TYPED_TEST(E2EPrimitiveTest, FieldIsReadAndWrittenWithItsExactValue) {
    using P = Published<TypeParam>;
    TypeParam value{}, otherBefore{}, otherAfter{};
    // Read before any write to "sample", to have something to compare with at the end. The members
    // of the base class need this-> here, because the base depends on the template parameter.
    ASSERT_EQ(P::getField("other", P::field, &otherBefore), 0) << this->lastError();
    ASSERT_EQ(P::getField("sample", P::field, &value), 0) << this->lastError();
    EXPECT_EQ(value, P::initial);
    // Two different values in turn, so a write that did nothing is caught even if the field
    // happened to hold one of them.
    for (TypeParam written : {P::changed, P::other}) {
        ASSERT_EQ(P::setField("sample", P::field, written), 0) << this->lastError();
        ASSERT_EQ(P::getField("sample", P::field, &value), 0) << this->lastError();
        EXPECT_EQ(value, written);
    }
    // Another published object of the same class keeps its own value.
    ASSERT_EQ(P::getField("other", P::field, &otherAfter), 0) << this->lastError();
    EXPECT_EQ(otherAfter, otherBefore);
}

TYPED_TEST(E2EPrimitiveTest, ArrayElementsTravelAsRunsAndOneByOne) {
    using P = Published<TypeParam>;
    std::string name = arrayName(P::array);
    std::vector<TypeParam> expected = P::elements();
    int32_t length = -1;
    ASSERT_EQ(xnbGetArrayLength(name.c_str(), &length), 0) << this->lastError();
    // Fatal on purpose: the buffer below is sized from the expected elements, but the request uses
    // the length from Java, so a longer array would write past its end.
    ASSERT_EQ(length, static_cast<int32_t>(expected.size()));

    std::vector<TypeParam> got(expected.size());
    ASSERT_EQ(P::getElements(name.c_str(), 0, length, got.data()), 0) << this->lastError();
    EXPECT_EQ(got, expected);

    TypeParam run[2] = {P::changed, P::other};
    // Start 1, length 2. For int, {1, 2, 3, 4} becomes {1, INT32_MIN, INT32_MAX, 4}, and the
    // single write below turns index 0 into -2.
    ASSERT_EQ(P::setElements(name.c_str(), 1, 2, run), 0) << this->lastError();
    ASSERT_EQ(P::setElement(name.c_str(), 0, P::initial), 0) << this->lastError();
    expected[0] = P::initial;
    expected[1] = P::changed;
    expected[2] = P::other;
    // Reads the whole array again, so elements changed by mistake show as well as those that were
    // meant to change.
    ASSERT_EQ(P::getElements(name.c_str(), 0, length, got.data()), 0) << this->lastError();
    EXPECT_EQ(got, expected);

    // A run of one from the middle lands at the start of the buffer.
    TypeParam one{};
    // The start index counts in the Java array and not in the buffer, which has room for a single
    // element here.
    ASSERT_EQ(P::getElements(name.c_str(), 2, 1, &one), 0) << this->lastError();
    EXPECT_EQ(one, P::other);
    // The name was handed off to this test by arrayName, so the test gives it back.
    xnbReleaseObjectReference(name.c_str());
}

TYPED_TEST(E2EPrimitiveTest, InstanceMethodReturnsItsType) {
    using P = Published<TypeParam>;
    TypeParam result{};
    ASSERT_EQ(P::call(&result), 0) << this->lastError();
    // The expected values rest on the state of a fresh object: for int, plusInt adds 40 to the
    // field's -2 and gives 38.
    EXPECT_EQ(result, P::called);
}

// The same method through the array form, each argument at its own width.
TYPED_TEST(E2EPrimitiveTest, InstanceMethodReturnsItsTypeThroughTheArrayForm) {
    using P = Published<TypeParam>;
    TypeParam result{};
    ASSERT_EQ(P::callA(&result), 0) << this->lastError();
    EXPECT_EQ(result, P::called);
}

TEST_F(E2ETest, ArrayFormsReachStaticsConstructorsAndEveryArgumentType) {
    int32_t twice = 0;
    const XnbValue minus21[] = {XNB_INT(-21)};
    ASSERT_EQ(xnbCallStaticIntMethodA(kSample, "twice", "I", &twice, minus21), 0) << lastError();
    EXPECT_EQ(twice, -42);
    int64_t sum = 0;
    const XnbValue numbers[] = {XNB_OBJECT("numbers")};
    ASSERT_EQ(xnbCallStaticLongMethodA(kSample, "sum", "[I", &sum, numbers), 0) << lastError();
    EXPECT_EQ(sum, 60);

    ASSERT_EQ(xnbCreateNamedStringFromUTF8("made",
                                           "m\xc3\xa4"
                                           "de",
                                           5),
              0)
        << lastError();
    char* made = nullptr;
    const XnbValue constructor[] = {XNB_INT(9), XNB_OBJECT("made")};
    ASSERT_EQ(XNB_HANDOFF(xnbNewObjectA(kSample, "ILjava/lang/String;", &made, constructor)), 0) << lastError();
    ASSERT_NE(made, nullptr);
    std::string name = made;
    int32_t value = 0;
    const XnbValue one[] = {XNB_INT(1)};
    ASSERT_EQ(xnbCallIntMethodA("plusInt", "I", name.c_str(), &value, one), 0) << lastError();
    EXPECT_EQ(value, 10);
    ASSERT_EQ(xnbCallVoidMethodA("touch", "", name.c_str(), nullptr), 0) << lastError();
    ASSERT_EQ(xnbGetIntField(name.c_str(), "intValue", &value), 0) << lastError();
    EXPECT_EQ(value, 10) << "touch() counts up once";
    ASSERT_EQ(xnbReleaseObjectReference(name.c_str()), 0) << lastError();

    ASSERT_EQ(xnbCreateNamedStringFromUTF8("word", "w\xc3\xb6rd", 5), 0) << lastError();
    const XnbValue every[] = {XNB_BOOLEAN(1),        XNB_BYTE(-3),       XNB_CHAR(0x20AC),
                              XNB_SHORT(-4),         XNB_INT(5),         XNB_LONG(int64_t{1} << 35),
                              XNB_FLOAT(0.5f),       XNB_DOUBLE(-1.25),  XNB_OBJECT("word"),
                              XNB_OBJECT("numbers"), XNB_OBJECT(nullptr)};
    char* described = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbCallObjectMethodA("describe", "ZBCSIJFDLjava/lang/String;[ILjava/lang/Object;", "sample",
                                               &described, every)),
              0)
        << lastError();
    EXPECT_EQ(utf8Of(described), "true -3 \xe2\x82\xac -4 5 34359738368 0.5 -1.25 w\xc3\xb6rd 3 null");
}

// A long of -1 moves a date one day back, where an int passed to the
// variadic form would have moved it by whatever the upper half held.
TEST_F(E2ETest, ALongOfMinusOneReachesAJavaLongWhole) {
    char* date = nullptr;
    const XnbValue march1[] = {XNB_INT(2024), XNB_INT(3), XNB_INT(1)};
    ASSERT_EQ(XNB_HANDOFF(xnbCallStaticObjectMethodA("java.time.LocalDate", "of", "III", &date, march1)), 0)
        << lastError();
    ASSERT_NE(date, nullptr);
    char* before = nullptr;
    const XnbValue back[] = {XNB_LONG(-1)};
    ASSERT_EQ(XNB_HANDOFF(xnbCallObjectMethodA("plusDays", "J", date, &before, back)), 0) << lastError();
    char* text = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbCallObjectMethodA("toString", "", before, &text, nullptr)), 0) << lastError();
    EXPECT_EQ(utf8Of(text), "2024-02-29");
}

TEST_F(E2ETest, StaticFieldsAndMethodsAreReachedThroughTheClassName) {
    int32_t counter = 0;
    ASSERT_EQ(xnbGetIntField(kSample, "counter", &counter), 0) << lastError();
    EXPECT_EQ(counter, 5);
    ASSERT_EQ(xnbSetIntField(kSample, "counter", 6), 0) << lastError();
    // The published instance sees the same static field.
    ASSERT_EQ(xnbGetIntField("sample", "counter", &counter), 0) << lastError();
    EXPECT_EQ(counter, 6);

    int32_t twice = 0;
    ASSERT_EQ(xnbCallStaticIntMethod(kSample, "twice", "I", &twice, -21), 0) << lastError();
    EXPECT_EQ(twice, -42);
    // Slashed class names serve as well as dotted ones.
    ASSERT_EQ(xnbCallStaticIntMethod("pelo/nativebridge/e2e/Sample", "twice", "I", &twice, 4), 0) << lastError();
    EXPECT_EQ(twice, 8);

    int64_t sum = 0;
    ASSERT_EQ(xnbCallStaticLongMethod(kSample, "sum", "[I", &sum, "numbers"), 0) << lastError();
    EXPECT_EQ(sum, 60);

    char* joined = nullptr;
    ASSERT_EQ(xnbCreateNamedStringFromUTF8("left", "l\xc3\xa9", 3), 0) << lastError();
    ASSERT_EQ(XNB_HANDOFF(xnbCallStaticObjectMethodI(kSample, "join", "Ljava/lang/String;Ljava/lang/String;", &joined,
                                                     "left", "greeting")),
              0)
        << lastError();
    EXPECT_EQ(utf8Of(joined), std::string("l\xc3\xa9|h\xc3\xa9llo\0w\xc3\xb6rld \xe2\x82\xac", 21));
}

TEST_F(E2ETest, ArgumentsOfEveryTypeReachTheMethod) {
    ASSERT_EQ(xnbCreateNamedStringFromUTF8("word", "w\xc3\xb6rd", 5), 0) << lastError();
    char* described = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbCallObjectMethodI("describe", "ZBCSIJFDLjava/lang/String;[ILjava/lang/Object;", "sample",
                                               &described, 1, -3, 0x20AC, -4, 5, int64_t{1} << 35, 0.5, -1.25, "word",
                                               "numbers", nullptr)),
              0)
        << lastError();
    EXPECT_EQ(utf8Of(described), "true -3 \xe2\x82\xac -4 5 34359738368 0.5 -1.25 w\xc3\xb6rd 3 null");
}

TEST_F(E2ETest, VoidMethodsRunForTheirEffect) {
    ASSERT_EQ(xnbCallVoidMethod("touch", "", "sample"), 0) << lastError();
    ASSERT_EQ(xnbCallVoidMethod("touch", "", "sample"), 0) << lastError();
    int32_t value = 0;
    ASSERT_EQ(xnbGetIntField("sample", "intValue", &value), 0) << lastError();
    // Each call adds one, so -2 becomes 0 after two calls; a call that was dropped or run twice
    // would leave another value.
    EXPECT_EQ(value, 0);

    // The list field: add through its own name, then count through the owner.
    char* list = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbGetObjectFieldI("sample", "list", &list)), 0) << lastError();
    ASSERT_EQ(xnbCreateNamedStringFromUTF8("third", "c", 1), 0) << lastError();
    unsigned char added = 0;
    // The handed-off name is the target here and the string is passed by its own name. The
    // signature gives the declared parameter type, Object, and not the type of the argument.
    ASSERT_EQ(xnbCallBooleanMethod("add", "Ljava/lang/Object;", list, &added, "third"), 0) << lastError();
    EXPECT_EQ(added, 1);
    ASSERT_EQ(xnbCallIntMethod("listSize", "", "sample", &value), 0) << lastError();
    // Counted by the owner: the two elements from the start and the one just added, so the name
    // led to the object's own list and not to a copy.
    EXPECT_EQ(value, 3);
}

TEST_F(E2ETest, ObjectNamesAreHandedOffAndReleased) {
    char* text = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbGetObjectFieldI("sample", "text", &text)), 0) << lastError();
    ASSERT_NE(text, nullptr);
    std::string name = text;
    EXPECT_NE(name, "null");
    EXPECT_EQ(utf8Of(name.c_str()),
              "Gr\xc3\xbc\xc3\x9f"
              "e, \xe2\x82\xac 5");

    // Each hand-off is a name of its own: releasing one leaves the other.
    char* again = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbGetObjectFieldI("sample", "text", &again)), 0) << lastError();
    EXPECT_NE(name, again);
    ASSERT_EQ(xnbReleaseObjectReference(name.c_str()), 0) << lastError();
    int64_t count = 0;
    char* bytes = nullptr;
    EXPECT_EQ(xnbGetStringAsUTF8(name.c_str(), &bytes, &count), XNB_STATUS_NO_SUCH_OBJECT);
    EXPECT_EQ(lastError(), "No such object name: " + name);
    EXPECT_EQ(utf8Of(again),
              "Gr\xc3\xbc\xc3\x9f"
              "e, \xe2\x82\xac 5");

    // Releasing a published name, null or nothing changes nothing.
    EXPECT_EQ(xnbReleaseObjectReference("sample"), 0) << lastError();
    EXPECT_EQ(xnbReleaseObjectReference("null"), 0) << lastError();
    EXPECT_EQ(xnbReleaseObjectReference(nullptr), 0) << lastError();
    int32_t value = 0;
    EXPECT_EQ(xnbGetIntField("sample", "intValue", &value), 0) << lastError();
}

TEST_F(E2ETest, ObjectFieldsTakeNamesAndNull) {
    ASSERT_EQ(xnbSetObjectField("sample", "next", "other"), 0) << lastError();
    char* next = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbCallObjectMethodI("getNext", "", "sample", &next)), 0) << lastError();
    int32_t value = 0;
    // The object came back under a new name, so it is recognised by its field: 7 is the value of
    // "other", while "sample" starts with -2.
    ASSERT_EQ(xnbGetIntField(next, "intValue", &value), 0) << lastError();
    EXPECT_EQ(value, 7);

    ASSERT_EQ(xnbSetObjectField("sample", "next", nullptr), 0) << lastError();
    // The pointer still holds the earlier name here, so finding it null afterwards shows that the
    // call stored the null.
    ASSERT_EQ(XNB_HANDOFF(xnbGetObjectFieldI("sample", "next", &next)), 0) << lastError();
    EXPECT_EQ(next, nullptr) << "a null reference is handed off as a null pointer";
    // A start value that is not null, so that the check below cannot pass on a pointer left
    // untouched.
    next = const_cast<char*>("unset");
    ASSERT_EQ(XNB_HANDOFF(xnbCallObjectMethodI("nothing", "", "sample", &next)), 0) << lastError();
    EXPECT_EQ(next, nullptr);
    // "null" as a value is the null reference too.
    ASSERT_EQ(xnbSetObjectField("sample", "objectValue", "null"), 0) << lastError();
    next = const_cast<char*>("unset");
    ASSERT_EQ(XNB_HANDOFF(xnbGetObjectFieldI("sample", "objectValue", &next)), 0) << lastError();
    EXPECT_EQ(next, nullptr);

    ASSERT_EQ(xnbSetObjectField(e2e::kSample, "label", "greeting"), 0) << lastError();
    char* label = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbGetObjectFieldI(e2e::kSample, "label", &label)), 0) << lastError();
    // 17 bytes with a zero byte among them, hence the explicit length.
    EXPECT_EQ(utf8Of(label), std::string("h\xc3\xa9llo\0w\xc3\xb6rld \xe2\x82\xac", 17));
}

TEST_F(E2ETest, ObjectsAreCreatedByConstructorAndUsed) {
    ASSERT_EQ(xnbCreateNamedStringFromUTF8("made",
                                           "m\xc3\xa4"
                                           "de",
                                           5),
              0)
        << lastError();
    char* made = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbInstantiateObjectI(kSample, "ILjava/lang/String;", &made, 9, "made")), 0) << lastError();
    std::string name = made;
    int32_t value = 0;
    ASSERT_EQ(xnbGetIntField(name.c_str(), "intValue", &value), 0) << lastError();
    EXPECT_EQ(value, 9);
    ASSERT_EQ(xnbCallIntMethod("plusInt", "I", name.c_str(), &value, 1), 0) << lastError();
    EXPECT_EQ(value, 10);

    char* list = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbInstantiateObjectI("java.util.ArrayList", "I", &list, 4)), 0) << lastError();
    unsigned char added = 0;
    ASSERT_EQ(xnbCallBooleanMethod("add", "Ljava/lang/Object;", list, &added, name.c_str()), 0) << lastError();
    ASSERT_EQ(xnbCallIntMethod("size", "", list, &value), 0) << lastError();
    EXPECT_EQ(value, 1);
    // The object stays reachable through the list once its own name is gone.
    ASSERT_EQ(xnbReleaseObjectReference(name.c_str()), 0) << lastError();
    char* first = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbCallObjectMethodI("get", "I", list, &first, 0)), 0) << lastError();
    ASSERT_EQ(xnbGetIntField(first, "intValue", &value), 0) << lastError();
    EXPECT_EQ(value, 9);
}

TEST_F(E2ETest, ArraysAreCreatedNamedOrHandedOff) {
    ASSERT_EQ(xnbCreateNamedArray("squares", "int", 3), 0) << lastError();
    int32_t squares[3] = {1, 4, 9};
    ASSERT_EQ(xnbSetIntArrayElements("squares", 0, 3, squares), 0) << lastError();
    int64_t sum = 0;
    ASSERT_EQ(xnbCallStaticLongMethod(kSample, "sum", "[I", &sum, "squares"), 0) << lastError();
    EXPECT_EQ(sum, 14);

    char* strings = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbCreateArrayI("Ljava/lang/String;", 3, &strings)), 0) << lastError();
    std::string name = strings;
    const char* values[3] = {"greeting", nullptr, "ebcdicText"};
    ASSERT_EQ(xnbSetObjectArrayElements(name.c_str(), 0, 3, values), 0) << lastError();
    ASSERT_EQ(xnbSetObjectArrayElement(name.c_str(), 0, "null"), 0) << lastError();
    char unset[] = "unset";
    char* got[3] = {unset, unset, unset};
    ASSERT_EQ(XNB_HANDOFF(xnbGetObjectArrayElementsI(name.c_str(), 0, 3, got)), 0) << lastError();
    EXPECT_EQ(got[0], nullptr);
    EXPECT_EQ(got[1], nullptr);
    EXPECT_EQ(utf8Of(got[2]), std::string("Gr\xc3\xbc\xc3\x9f"
                                          "e\0[\xc3\x84\xc2\xac]",
                                          14));

    // Element types given as a primitive name, a letter and a descriptor.
    struct Case {
        const char* type;
        const char* expectedClass;
    } cases[] = {{"double", "[D"}, {"J", "[J"}, {"[I", "[[I"}, {"java.lang.Object", "[Ljava.lang.Object;"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        char* array = nullptr;
        ASSERT_EQ(XNB_HANDOFF(xnbCreateArrayI(c.type, 2, &array)), 0) << lastError();
        int32_t length = -1;
        ASSERT_EQ(xnbGetArrayLength(array, &length), 0) << lastError();
        EXPECT_EQ(length, 2);
        char* cls = nullptr;
        ASSERT_EQ(XNB_HANDOFF(xnbCallObjectMethodI("getClass", "", array, &cls)), 0) << lastError();
        char* clsName = nullptr;
        ASSERT_EQ(XNB_HANDOFF(xnbCallObjectMethodI("getName", "", cls, &clsName)), 0) << lastError();
        EXPECT_EQ(utf8Of(clsName), c.expectedClass);
    }
}

// Every failure the server reports comes back with its status and the
// server's detail in the status's own pattern; the connection goes on.
TEST_F(E2ETest, ServerFailuresComeBackAsStatusesWithTheirDetail) {
    ASSERT_EQ(xnbCreateNamedStringFromUTF8("boom", "boom", 4), 0) << lastError();
    struct Case {
        const char* what;
        int status;
        const char* text;
        int (*call)();
        bool prefix = false;  // text is the start of the last error text
    } cases[] = {
        {"unknown object", 1, "No such object name: nobody",
         [] {
             int32_t v;
             return xnbGetIntField("nobody", "intValue", &v);
         }},
        {"unknown argument name", 1, "No such object name: nobody",
         [] { return xnbSetObjectField("sample", "objectValue", "nobody"); }},
        {"unknown field", 2, "No such field name: missing",
         [] {
             int32_t v;
             return xnbGetIntField("sample", "missing", &v);
         }},
        {"field of another type", 2,
         "No such field name: text in pelo.nativebridge.e2e.Sample is java.lang.String, not int",
         [] {
             int32_t v;
             return xnbGetIntField("sample", "text", &v);
         }},
        {"instance field through the class", 2,
         "No such field name: intValue in pelo.nativebridge.e2e.Sample is not static, and the class was named instead "
         "of an object",
         [] {
             int32_t v;
             return xnbGetIntField(kSample, "intValue", &v);
         }},
        {"unknown method", 3,
         "No such method name: absent(I) in pelo.nativebridge.e2e.Sample, which has no method of that name",
         [] {
             int32_t v;
             return xnbCallIntMethod("absent", "I", "sample", &v, 1);
         }},
        {"method with other parameters", 3,
         "No such method name: plusInt(J) in pelo.nativebridge.e2e.Sample, which has plusInt(int)",
         [] {
             int32_t v;
             return xnbCallIntMethod("plusInt", "J", "sample", &v, int64_t{1});
         }},
        {"no such constructor", 3,
         "No such method name: pelo.nativebridge.e2e.Sample(J), which has the constructors Sample() and "
         "Sample(int, String)",
         [] {
             char* n;
             return XNB_HANDOFF(xnbInstantiateObjectI(kSample, "J", &n, int64_t{1}));
         }},
        {"final field", 4, "Illegal access: constant in pelo.nativebridge.e2e.Sample is final",
         [] { return xnbSetIntField("sample", "constant", 2); }},
        {"string under a published name", 4, "Illegal access: cannot replace published name sample",
         [] { return xnbCreateNamedStringFromUTF8("sample", "x", 1); }},
        // The text goes on with the frames where it was thrown, in brackets.
        {"exception thrown", 5,
         "Java exception: java.lang.IllegalStateException: boom [at "
         "pelo.nativebridge.e2e.Sample.fail(Sample.java:",
         [] { return xnbCallStaticVoidMethod(kSample, "fail", "Ljava/lang/String;", "boom"); }, true},
        {"value of the wrong class", 5, nullptr, [] { return xnbSetObjectField("sample", "text", "numbers"); }},
        {"wrong return type", 6,
         "Method has wrong return type: twice(I) in pelo.nativebridge.e2e.Sample returns int, not long",
         [] {
             int64_t v;
             return xnbCallStaticLongMethod(kSample, "twice", "I", &v, 1);
         }},
        {"void call of a method with a value", 6,
         "Method has wrong return type: twice(I) in pelo.nativebridge.e2e.Sample returns int, not void",
         [] { return xnbCallStaticVoidMethod(kSample, "twice", "I", 1); }},
        {"unknown class", 7, "No such class: no.such.Type",
         [] {
             int32_t v;
             return xnbCallStaticIntMethod("no.such.Type", "x", "", &v);
         }},
        {"unknown element type", 7, "No such class: no.such.Type",
         [] { return xnbCreateNamedArray("bad", "no.such.Type", 1); }},
        {"instance call of a static method", 8, "Mismatched call.  Method is static: twice(I)",
         [] {
             int32_t v;
             return xnbCallIntMethod("twice", "I", "sample", &v, 1);
         }},
        {"static call of an instance method", 9, "Mismatched call.  Method is not static: plusInt(I)",
         [] {
             int32_t v;
             return xnbCallStaticIntMethod(kSample, "plusInt", "I", &v, 1);
         }},
        {"run of another type", 10, "Array is of wrong type: numbers is int[]",
         [] {
             int64_t v[1];
             return xnbGetLongArrayElements("numbers", 0, 1, v);
         }},
        // Refused by the library before sending, so the server's own check
        // of signature elements is not reached from here.
        {"signature element that is no descriptor", 11, "Illegal signature character 'Q' specified.",
         [] {
             int32_t v;
             return xnbCallIntMethod("plusInt", "QI", "sample", &v, "sample");
         }},
        {"string request on another object", 12, "Object \"notString\" is not a string",
         [] {
             char* b;
             int64_t n;
             return xnbGetStringAsUTF8("notString", &b, &n);
         }},
        {"array request on another object", 13, "Object \"sample\" is not an array",
         [] {
             int32_t n;
             return xnbGetArrayLength("sample", &n);
         }},
        {"run past the end", 14, "Array index out of bounds: numbers: start 2, length 2, array length 3",
         [] {
             int32_t v[2];
             return xnbGetIntArrayElements("numbers", 2, 2, v);
         }},
        {"element past the end", 14, "Array index out of bounds: numbers: start 3, length 1, array length 3",
         [] { return xnbSetIntArrayElement("numbers", 3, 1); }},
        {"negative array length", 14, "Array index out of bounds: negative array length -1",
         [] { return xnbCreateNamedArray("bad", "int", -1); }},
        {"null as the target", 26, "Dereferencing a null object reference: intValue",
         [] {
             int32_t v;
             return xnbGetIntField("null", "intValue", &v);
         }},
        {"null as the call target", 26, "Dereferencing a null object reference: plusInt(I)",
         [] {
             int32_t v;
             return xnbCallIntMethod("plusInt", "I", "null", &v, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.status) << lastError();
        if (c.text) {
            EXPECT_EQ(c.prefix ? lastError().substr(0, strlen(c.text)) : lastError(), c.text);
        }
    }
    // None of them hurt the connection, nor changed what they were refused on.
    int32_t numbers[3] = {};
    ASSERT_EQ(xnbGetIntArrayElements("numbers", 0, 3, numbers), 0) << lastError();
    EXPECT_EQ(numbers[2], 30);
    int32_t constant = 0;
    ASSERT_EQ(xnbGetIntField("sample", "constant", &constant), 0) << lastError();
    EXPECT_EQ(constant, 1);
}

TEST_F(E2ETest, NullTargetsAreRefusedBeforeAnythingIsSent) {
    int32_t value = 0;
    // A null pointer as target, unlike the name "null" in the table above. As a value, as in
    // xnbSetObjectField, a null pointer is accepted.
    EXPECT_EQ(xnbGetIntField(nullptr, "intValue", &value), XNB_STATUS_NULL_OBJECT);
    EXPECT_EQ(xnbCallIntMethod("plusInt", "I", nullptr, &value, 1), XNB_STATUS_NULL_OBJECT);
    EXPECT_EQ(xnbGetArrayLength(nullptr, &value), XNB_STATUS_NULL_OBJECT);
    // The stream is still in step: the next request gets its own answer.
    ASSERT_EQ(xnbGetIntField("other", "intValue", &value), 0) << lastError();
    // Asked of "other", whose 7 differs from the -2 of "sample", so an answer meant for one of the
    // refused requests would be noticed.
    EXPECT_EQ(value, 7);
}

}  // namespace
