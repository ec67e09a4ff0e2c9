// fields_test.cpp: the field getters and setters against a scripted Java side.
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
#include "primitives.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Runs each field call on a background thread while the test's own thread plays Java: it reads the
// request, checks the names and value bytes, answers, and then collects the result. A sent call
// waits for its answer, so waitFor() comes after respond(). A typed suite puts the eight primitive
// types through the same tests; single tests cover object fields, boolean conversion, refused
// arguments, a broken-off answer and the trace text. Results and error texts are taken inside the
// background lambda and compared on the test's thread.
class FieldTest : public PeerTest {};

// One field type: its functions and codes, and a value with its wire form.
template <class T>
struct Field : Primitive<T> {
    using Type = T;
    static int get(const char* o, const char* f, T* out) { return Primitive<T>::getField(o, f, out); }
    static int set(const char* o, const char* f, T v) { return Primitive<T>::setField(o, f, v); }
    // The codes run in step with the type index: the single tests below expect 2 for the boolean
    // getter and 11 for its setter, 3 for the byte getter and 6 for the long getter.
    static constexpr int getCode = kGetFieldCode + Primitive<T>::index;
    static constexpr int setCode = kSetFieldCode + Primitive<T>::index;
};

// In each of these types sample() and wire() state the same value separately, so a wrong
// conversion in the library cannot also change what the test expects. A negative int shows whether
// the sign survives: -2 is FF FF FF FE.
struct IntField : Field<int32_t> {
    static int32_t sample() { return -2; }
    static Bytes wire() { return Bytes().i32(-2); }
};
struct BooleanField : Field<unsigned char> {
    static unsigned char sample() { return 1; }
    static Bytes wire() { return Bytes().u8(1); }
};
struct ByteField : Field<signed char> {
    static signed char sample() { return -128; }
    // The lowest byte value, -128, has only the top bit set: 0x80.
    static Bytes wire() { return Bytes().u8(0x80); }
};
struct CharField : Field<uint16_t> {
    // The top bit is set and the two bytes differ, so both a sign extension and a swap of the
    // bytes would show.
    static uint16_t sample() { return 0xFEFF; }
    static Bytes wire() { return Bytes().u16(0xFEFF); }
};
struct ShortField : Field<int16_t> {
    static int16_t sample() { return -32768; }
    // The length is given because the value holds a zero byte, at which a plain C string would
    // end.
    static Bytes wire() { return Bytes().raw(std::string("\x80\x00", 2)); }
};
struct LongField : Field<int64_t> {
    static int64_t sample() { return INT64_C(-0x0102030405060708); }
    // Two's complement by hand: inverting 01 02 03 04 05 06 07 08 gives FE FD FC FB FA F9 F8 F7,
    // and adding 1 makes the last byte F8.
    static Bytes wire() { return Bytes().raw(std::string("\xFE\xFD\xFC\xFB\xFA\xF9\xF8\xF8", 8)); }
};
struct FloatField : Field<float> {
    static float sample() { return 1.5f; }
    // 1.5 is 1.1 in binary with exponent 0: the biased exponent 127 and the top fraction bit give
    // 3F C0 00 00. Such a value is exact, so the tests can compare with plain equality.
    static Bytes wire() { return Bytes().raw(std::string("\x3F\xC0\x00\x00", 4)); }
};
struct DoubleField : Field<double> {
    static double sample() { return 1.0; }
    // 1.0 has an empty fraction and the biased exponent 1023, which gives 3F F0 and six zero
    // bytes.
    static Bytes wire() { return Bytes().raw(std::string("\x3F\xF0\x00\x00\x00\x00\x00\x00", 8)); }
};

template <class F>
class PrimitiveFieldTest : public FieldTest {};

using PrimitiveFields =
    ::testing::Types<IntField, BooleanField, ByteField, CharField, ShortField, LongField, FloatField, DoubleField>;
// Each TYPED_TEST below runs once for each type in the list.
TYPED_TEST_SUITE(PrimitiveFieldTest, PrimitiveFields);

Bytes names(const char* object, const char* field) { return Bytes().utf(object).utf(field); }

TYPED_TEST(PrimitiveFieldTest, GetterSendsNamesAndStoresTheWireValue) {
    using T = typename TypeParam::Type;
    auto call = inBackground([] {
        T value{};
        int rc = TypeParam::get("obj#1", "count", &value);
        return std::pair(rc, value);
    });
    // The base class depends on the template parameter, so its members are found only through
    // this->.
    auto h = this->peer.readRequest(TypeParam::getCode);
    this->peer.expect(names("obj#1", "count"));
    this->peer.respond(h.id, TypeParam::wire());
    auto [rc, value] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(value, TypeParam::sample());
}

TYPED_TEST(PrimitiveFieldTest, SetterSendsNamesAndTheValueInWireForm) {
    auto call = inBackground([] { return TypeParam::set("obj#1", "count", TypeParam::sample()); });
    auto h = this->peer.readRequest(TypeParam::setCode);
    this->peer.expect(names("obj#1", "count"));
    this->peer.expect(TypeParam::wire());
    // Checked before the answer goes out: a setter that sent more than the value, such as eight
    // bytes for an int, would be caught here.
    EXPECT_TRUE(this->peer.quiet());
    this->peer.respond(h.id);
    EXPECT_EQ(waitFor(call), 0);
}

TYPED_TEST(PrimitiveFieldTest, JavaErrorIsReturnedAndOutPlaceUntouched) {
    using T = typename TypeParam::Type;
    // The library builds the text from the status and the message: status 2 with "count" becomes
    // "No such field name: count".
    struct Case {
        int status;
        const char* message;
        const char* text;
    } cases[] = {
        {2, "count", "No such field name: count"},
        {5, "java.lang.IllegalStateException", "Java exception: java.lang.IllegalStateException"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        auto call = inBackground([] {
            // A preset value that differs from the answers, so that a store on the error path
            // would show.
            T value = static_cast<T>(42);
            int rc = TypeParam::get("obj", "count", &value);
            return std::tuple(rc, value, lastError());
        });
        auto h = this->peer.readRequest(TypeParam::getCode);
        this->peer.expect(names("obj", "count"));
        this->peer.respondError(h.id, c.status, c.message);
        auto [rc, value, text] = waitFor(call);
        EXPECT_EQ(rc, c.status);
        EXPECT_EQ(value, static_cast<T>(42));
        EXPECT_EQ(text, c.text);
    }
    // A failed setter's status comes back the same way.
    auto call = inBackground([] { return std::pair{TypeParam::set("obj", "x", TypeParam::sample()), lastError()}; });
    auto h = this->peer.readRequest(TypeParam::setCode);
    this->peer.expect(names("obj", "x"));
    this->peer.expect(TypeParam::wire());
    this->peer.respondError(h.id, 4, "private x");
    auto [rc, text] = waitFor(call);
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(text, "Illegal access: private x");
}

TYPED_TEST(PrimitiveFieldTest, NullArgumentsAreRefusedBeforeAnythingIsSent) {
    using T = typename TypeParam::Type;
    expectRefusedBeforeSending(this->peer, {
                                               {"object", 26, "Attempting to dereference a null object reference",
                                                [] {
                                                    T v = static_cast<T>(9);
                                                    int rc = TypeParam::get(nullptr, "f", &v);
                                                    return v == static_cast<T>(9) ? rc : -1;
                                                }},
                                               {"object (set)", 26, "Attempting to dereference a null object reference",
                                                [] { return TypeParam::set(nullptr, "f", TypeParam::sample()); }},
                                               {"field", 24, "The field name must not be null",
                                                [] {
                                                    T v = static_cast<T>(9);
                                                    int rc = TypeParam::get("o", nullptr, &v);
                                                    return v == static_cast<T>(9) ? rc : -1;
                                                }},
                                               {"field (set)", 24, "The field name must not be null",
                                                [] { return TypeParam::set("o", nullptr, TypeParam::sample()); }},
                                               {"out place", 24, "The out place must not be null",
                                                [] { return TypeParam::get("o", "f", nullptr); }},
                                           });
}

// Values whose wire form is not their plain bit pattern.
TEST_F(FieldTest, BooleanSetterSendsTrueOnlyForOne) {
    // 255 and 0x11 have their lowest bit set, so a setter that only masked that bit would send 1
    // for them; the expected byte is 0 for each value but 1.
    struct Case {
        unsigned char value;
        uint8_t wire;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {255, 0}, {0x11, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.value));
        auto call = inBackground([&] { return xnbSetBooleanField("o", "flag", c.value); });
        auto h = peer.readRequest(11);
        peer.expect(names("o", "flag").u8(c.wire));
        peer.respond(h.id);
        EXPECT_EQ(waitFor(call), 0);
    }
}

TEST_F(FieldTest, BooleanGetterStoresOneForAnyNonzeroByte) {
    // 2 and 0x80 have a clear lowest bit and still must give 1. The preset 7 in the lambda shows
    // that a zero byte is stored too.
    for (uint8_t wire : {0, 1, 2, 0x80, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(wire));
        auto call = inBackground([] {
            unsigned char v = 7;
            int rc = xnbGetBooleanField("o", "flag", &v);
            return std::pair(rc, v);
        });
        auto h = peer.readRequest(2);
        peer.expect(names("o", "flag"));
        peer.respond(h.id, Bytes().u8(wire));
        auto [rc, v] = waitFor(call);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(v, wire ? 1 : 0);
    }
}

TEST_F(FieldTest, ByteGetterWritesExactlyOneByte) {
    auto call = inBackground([] {
        // The target is the fourth of eight bytes filled with 0xAA, so a write that is too wide or
        // misplaced changes a neighbour.
        unsigned char storage[8];
        std::memset(storage, 0xAA, sizeof storage);
        int rc = xnbGetByteField("o", "b", reinterpret_cast<signed char*>(&storage[3]));
        return std::pair(rc, std::string(reinterpret_cast<char*>(storage), sizeof storage));
    });
    auto h = peer.readRequest(3);
    peer.expect(names("o", "b"));
    peer.respond(h.id, Bytes().u8(0x7F));
    auto [rc, storage] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(storage, std::string("\xAA\xAA\xAA\x7F\xAA\xAA\xAA\xAA", 8));
}

TEST_F(FieldTest, TheNameNullIsSentUnchanged) {
    auto call = inBackground([] {
        // The text "null" is not a null pointer: the call is sent and Java decides. Its status 1
        // comes back and the preset 5 stays.
        int32_t v = 5;
        return std::pair{xnbGetIntField("null", "f", &v), v};
    });
    auto h = peer.readRequest(1);
    peer.expect(names("null", "f"));
    peer.respondError(h.id, 1, "null");
    auto [rc, v] = waitFor(call);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(v, 5);
}

TEST_F(FieldTest, ObjectSetterSendsTheNameOrNullForANullValue) {
    // A null pointer travels as the text "null", while an empty string stays an empty text; the
    // two must not be mixed up.
    struct Case {
        const char* value;
        const char* wire;
    } cases[] = {{"str#12", "str#12"}, {nullptr, "null"}, {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        auto call = inBackground([&] { return xnbSetObjectField("o", "owner", c.value); });
        auto h = peer.readRequest(18);
        peer.expect(names("o", "owner").utf(c.wire));
        peer.respond(h.id);
        EXPECT_EQ(waitFor(call), 0);
    }
}

TEST_F(FieldTest, ObjectGetterHandsTheNameOff) {
    // The name is copied into a std::string before the lambda returns, so the checks do not depend
    // on how long the handed-off storage lives.
    auto call = inBackground([] {
        char* name = nullptr;
        int rc = XNB_HANDOFF(xnbGetObjectFieldI("o", "owner", &name));
        return std::pair(rc, std::string(name ? name : "<null>"));
    });
    auto h = peer.readRequest(9);
    peer.expect(names("o", "owner"));
    peer.respond(h.id, Bytes().utf("person#3"));
    auto [rc, name] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(name, "person#3");
}

TEST_F(FieldTest, ObjectGetterOnANullReferenceNeedsNoStorage) {
    auto call = inBackground([] {
        // Starts as a non-null pointer, so a null afterwards proves that the getter wrote it.
        char* name = const_cast<char*>("untouched");
        int rc = xnbGetObjectFieldI("o", "owner", &name);
        // The braces matter: a braced list is evaluated from left to right, so xnbSaveStatus()
        // runs before the length and the last status are read.
        return std::tuple{rc, name == nullptr, xnbSaveStatus(rc), xnbGetAllocaLen(), xnbGetLastStatus()};
    });
    auto h = peer.readRequest(9);
    peer.expect(names("o", "owner"));
    peer.respond(h.id, Bytes().utf("null"));
    auto [rc, isNull, save, len, last] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(isNull);
    EXPECT_EQ(save, 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(last, 0);
}

TEST_F(FieldTest, ObjectGetterErrorLeavesPointerUntouched) {
    auto call = inBackground([] {
        // An array of its own gives an address to compare with, so the check is on the pointer
        // itself and not on the text it points to.
        char marker[] = "untouched";
        char* name = marker;
        int rc = xnbGetObjectFieldI("o", "missing", &name);
        // xnbSaveStatus() is expected to return 0 even for the failed call, while the last status
        // read after it is still 2.
        return std::tuple{rc, name == marker, xnbSaveStatus(rc), xnbGetLastStatus(), lastError()};
    });
    auto h = peer.readRequest(9);
    peer.expect(names("o", "missing"));
    peer.respondError(h.id, 2, "missing");
    auto [rc, same, save, last, text] = waitFor(call);
    EXPECT_EQ(rc, 2);
    EXPECT_TRUE(same);
    EXPECT_EQ(save, 0);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(text, "No such field name: missing");
}

TEST_F(FieldTest, NullObjectGetterAndSetterAreRefused) {
    const char* nullObject = "Attempting to dereference a null object reference";
    expectRefusedBeforeSending(
        peer, {
                  {"get null object", 26, nullObject,
                   [] {
                       char* n = nullptr;
                       return xnbGetObjectFieldI(nullptr, "f", &n);
                   }},
                  {"get null field", 24, "The field name must not be null",
                   [] {
                       char* n = nullptr;
                       return xnbGetObjectFieldI("o", nullptr, &n);
                   }},
                  {"get null out", 24, "The out place must not be null",
                   [] { return xnbGetObjectFieldI("o", "f", nullptr); }},
                  {"set null object", 26, nullObject, [] { return xnbSetObjectField(nullptr, "f", "v"); }},
                  {"set null field", 24, "The field name must not be null",
                   [] { return xnbSetObjectField("o", nullptr, "v"); }},
              });
}

TEST_F(FieldTest, TextsTooLongForTheWireAreRefusedBeforeAnythingIsSent) {
    std::string longName(65536, 'x');
    const char* tooLong = longName.c_str();
    expectRefusedBeforeSending(
        peer,
        {
            {"long field", 24, "The field name is 65536 bytes long, more than the 65535 bytes a UTF text can carry",
             [&] { return xnbSetObjectField("o", tooLong, "v"); }},
            {"long object", 24, "The object name is 65536 bytes long, more than the 65535 bytes a UTF text can carry",
             [&] { return xnbSetObjectField(tooLong, "f", "v"); }},
            {"long value", 24,
             "The object name value is 65536 bytes long, more than the 65535 bytes a UTF text can carry",
             [&] { return xnbSetObjectField("o", "f", tooLong); }},
        });
    // The connection is still in step.
    auto call = inBackground([] { return xnbSetIntField("o", "f", 1); });
    auto h = peer.readRequest(10);
    peer.expect(names("o", "f").i32(1));
    peer.respond(h.id);
    EXPECT_EQ(waitFor(call), 0);
}

TEST_F(FieldTest, TruncatedValueFailsAndEndsTheConnection) {
    auto call = inBackground([] {
        int64_t v = 3;
        int rc = xnbGetLongField("o", "f", &v);
        return std::pair(rc, lastError());
    });
    auto h = peer.readRequest(6);
    peer.expect(names("o", "f"));
    // Four of the eight bytes arrive. The close that follows turns the wait for the other four
    // into an end-of-file; with the connection left open the getter would go on waiting.
    peer.respond(h.id, Bytes().i32(1));  // half of the long
    peer.close();
    auto [rc, text] = waitFor(call);
    EXPECT_EQ(rc, 20);
    EXPECT_EQ(text, "Error calling read(): Unexpected end-of-file");
}

// Diagnostics reach the trace service; the child process reads them back.
TEST(FieldDiagnostics, EachCallNamesItselfTheObjectAndTheField) {
    // In this style the child starts the test program afresh and runs this test in it, instead of
    // going on from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this line again with its own process id, and only the child uses the path, so
    // runs side by side do not share a trace file.
    std::string path = ::testing::TempDir() + "fields_trace_" + std::to_string(getpid()) + ".log";
    // The peer's inner scope closes before the trace is read, so both calls are done by then. The
    // first call has a null object and still has to leave its line, with "(null)" for the name.
    // The child reports through its exit status, and _exit() leaves without running the test
    // program's own cleanup.
    EXPECT_EXIT(
        {
            setenv("PELO_TRACE_FILE", path.c_str(), 1);
            {
                ScriptedPeer peer;
                auto call = inBackground([] { return xnbSetDoubleField(nullptr, "ratio", 1.0); });
                waitFor(call);
                auto call2 = inBackground([] {
                    char* n;
                    return xnbGetObjectFieldI("obj#4", "owner", &n);
                });
                auto h = peer.readRequest(9);
                peer.expect(names("obj#4", "owner"));
                peer.respondError(h.id, 2, "owner");
                waitFor(call2);
            }
            std::string all = takeFile(path);
            bool ok = all.find("XNBRCLBF: Call to xnbSetDoubleField() for object \"(null)\", field \"ratio\"\n") !=
                          std::string::npos &&
                      all.find("XNBRCLBF: Call to xnbGetObjectFieldI() for object \"obj#4\", field \"owner\"\n") !=
                          std::string::npos;
            if (!ok) fprintf(stderr, "trace was:\n%s", all.c_str());
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
