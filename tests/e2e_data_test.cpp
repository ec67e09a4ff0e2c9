// e2e_data_test.cpp: strings in both encodings, structures and bit fields, long arrays both ways at once, and what a connection leaves behind, against the real server.
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.h"

namespace {

using e2e::E2ETest;

// The two published texts, as UTF-8 and as code page IBM1047 bytes; both
// hold a NUL and characters outside ASCII.
const std::string kGreetingUtf8("h\xc3\xa9llo\0w\xc3\xb6rld \xe2\x82\xac", 17);
const std::string kEbcdicTextUtf8(
    "Gr\xc3\xbc\xc3\x9f"
    "e\0[\xc3\x84\xc2\xac]",
    14);
const std::string kEbcdicTextEbcdic("\xc7\x99\xdc\x59\x85\x00\xad\x63\xb0\xbd", 10);

std::string bytesOf(int (*get)(const char*, char**, int64_t*), const char* name) {
    char* bytes = nullptr;
    int64_t count = -1;
    int rc = get(name, &bytes, &count);
    EXPECT_EQ(rc, 0) << xnbGetLastErrorMessage();
    if (rc != 0) return "(failed)";
    std::string text(bytes, static_cast<size_t>(count));
    EXPECT_EQ(bytes[count], '\0');
    xnbReleaseString(bytes);
    return text;
}

TEST_F(E2ETest, StringsTravelAsExactBytesInBothEncodings) {
    EXPECT_EQ(bytesOf(xnbGetStringAsUTF8, "greeting"), kGreetingUtf8);
    EXPECT_EQ(bytesOf(xnbGetStringAsUTF8, "ebcdicText"), kEbcdicTextUtf8);
    EXPECT_EQ(bytesOf(xnbGetStringAsEBCDIC, "ebcdicText"), kEbcdicTextEbcdic);

    struct Case {
        const char* what;
        int (*createNamed)(const char*, const char*, int64_t);
        int (*create)(const char*, int64_t, char**);
        const std::string& bytes;
    } cases[] = {
        {"from UTF-8", xnbCreateNamedStringFromUTF8, xnbCreateStringFromUTF8I, kEbcdicTextUtf8},
        {"from EBCDIC", xnbCreateNamedStringFromEBCDIC, xnbCreateStringFromEBCDICI, kEbcdicTextEbcdic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.createNamed("made", c.bytes.data(), static_cast<int64_t>(c.bytes.size())), 0) << lastError();
        char* handed = nullptr;
        ASSERT_EQ(XNB_HANDOFF(c.create(c.bytes.data(), static_cast<int64_t>(c.bytes.size()), &handed)), 0)
            << lastError();
        for (const char* name : {"made", static_cast<const char*>(handed)}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(bytesOf(xnbGetStringAsUTF8, name), kEbcdicTextUtf8);
            EXPECT_EQ(bytesOf(xnbGetStringAsEBCDIC, name), kEbcdicTextEbcdic);
            // Ten characters, the NUL among them, on the Java side too.
            int32_t length = 0;
            ASSERT_EQ(xnbCallStaticIntMethod(e2e::kSample, "textLength", "Ljava/lang/String;", &length, name), 0)
                << lastError();
            EXPECT_EQ(length, 10);
        }
        xnbReleaseObjectReference(handed);
    }

    // The empty text, and a text replaced under the same name.
    ASSERT_EQ(xnbCreateNamedStringFromUTF8("made", "", 0), 0) << lastError();
    EXPECT_EQ(bytesOf(xnbGetStringAsUTF8, "made"), "");
    EXPECT_EQ(bytesOf(xnbGetStringAsEBCDIC, "made"), "");
}

struct Record {
    int32_t i;
    int64_t j;
    double d;
    float f;
    int16_t s;
    uint16_t c;
    signed char b;
    unsigned char z;
    int64_t widened;  // an int field kept in a 64-bit member
    char text[32];
};

TEST_F(E2ETest, StructuresAreCopiedFromAndToObjects) {
    NBFieldworking table[] = {
        {"intValue", 'I', 'I', offsetof(Record, i), sizeof(int32_t)},
        {"longValue", 'J', 'J', offsetof(Record, j), sizeof(int64_t)},
        {"doubleValue", 'D', 'D', offsetof(Record, d), sizeof(double)},
        {"floatValue", 'F', 'F', offsetof(Record, f), sizeof(float)},
        {"shortValue", 'S', 'S', offsetof(Record, s), sizeof(int16_t)},
        {"charValue", 'C', 's', offsetof(Record, c), sizeof(uint16_t)},
        {"byteValue", 'B', 'C', offsetof(Record, b), 1},
        {"booleanValue", 'Z', 'c', offsetof(Record, z), 1},
        {"counter", 'I', 'J', offsetof(Record, widened), sizeof(int64_t)},
        {"text", 'T', 'T', offsetof(Record, text), sizeof(Record::text)},
    };
    const uint64_t entries = sizeof table / sizeof table[0];
    Record r;
    memset(&r, 0x5a, sizeof r);
    ASSERT_EQ(xnbPopulateStructFromObject("sample", &r, table, entries), 0) << lastError();
    EXPECT_EQ(r.i, -2);
    EXPECT_EQ(r.j, int64_t{1} << 40);
    EXPECT_EQ(r.d, -0.25);
    EXPECT_EQ(r.f, 1.5f);
    EXPECT_EQ(r.s, -300);
    EXPECT_EQ(r.c, 0xE9);
    EXPECT_EQ(r.b, -7);
    EXPECT_EQ(r.z, 1);
    EXPECT_EQ(r.widened, 5);
    EXPECT_STREQ(r.text,
                 "Gr\xc3\xbc\xc3\x9f"
                 "e, \xe2\x82\xac 5");

    r.i = 123456;
    r.j = -1;
    r.d = 2.5;
    r.f = -0.5f;
    r.s = 77;
    r.c = 0x20AC;
    r.b = 100;
    r.z = 0;
    r.widened = -9;
    snprintf(r.text, sizeof r.text, "neu: \xc3\xa4\xc3\xb6\xc3\xbc");
    ASSERT_EQ(xnbPopulateObjectFromStruct("other", &r, table, entries), 0) << lastError();

    int32_t i = 0;
    int64_t j = 0;
    double d = 0;
    float f = 0;
    int16_t s = 0;
    uint16_t c = 0;
    signed char b = 0;
    unsigned char z = 1;
    ASSERT_EQ(xnbGetIntField("other", "intValue", &i), 0) << lastError();
    ASSERT_EQ(xnbGetLongField("other", "longValue", &j), 0) << lastError();
    ASSERT_EQ(xnbGetDoubleField("other", "doubleValue", &d), 0) << lastError();
    ASSERT_EQ(xnbGetFloatField("other", "floatValue", &f), 0) << lastError();
    ASSERT_EQ(xnbGetShortField("other", "shortValue", &s), 0) << lastError();
    ASSERT_EQ(xnbGetCharField("other", "charValue", &c), 0) << lastError();
    ASSERT_EQ(xnbGetByteField("other", "byteValue", &b), 0) << lastError();
    ASSERT_EQ(xnbGetBooleanField("other", "booleanValue", &z), 0) << lastError();
    EXPECT_EQ(i, 123456);
    EXPECT_EQ(j, -1);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(f, -0.5f);
    EXPECT_EQ(s, 77);
    EXPECT_EQ(c, 0x20AC);
    EXPECT_EQ(b, 100);
    EXPECT_EQ(z, 0);
    ASSERT_EQ(xnbGetIntField(e2e::kSample, "counter", &i), 0) << lastError();
    EXPECT_EQ(i, -9);
    char* text = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbGetObjectFieldI("other", "text", &text)), 0) << lastError();
    EXPECT_EQ(utf8Of(text), "neu: \xc3\xa4\xc3\xb6\xc3\xbc");

    // A failing entry stops the copy with the server's status.
    NBFieldworking missing[] = {{"missing", 'I', 'I', 0, 4}};
    EXPECT_EQ(xnbPopulateStructFromObject("sample", &r, missing, 1), XNB_STATUS_NO_SUCH_FIELD);
    EXPECT_EQ(lastError(), "No such field name: missing");
    // A table that writes a final field is refused, and the text says which class holds it.
    NBFieldworking finalField[] = {{"constant", 'I', 'I', 0, 4}};
    EXPECT_EQ(xnbPopulateObjectFromStruct("sample", &r, finalField, 1), XNB_STATUS_ILLEGAL_ACCESS);
    EXPECT_EQ(lastError(), "Illegal access: constant in pelo.nativebridge.e2e.Sample is final");
}

TEST_F(E2ETest, BitFieldsFollowBooleanFields) {
    // flag0..flag8, with bit 3 left alone: nine entries over two bytes.
    const char* names[] = {"flag0", "flag1", "flag2", nullptr, "flag4", "flag5", "flag6", "flag7", "flag8"};
    NBBitfieldDescriptor descriptor = {names, 9, 1};
    unsigned char bytes[3] = {0xEE, 0x08, 0xFE};
    ASSERT_EQ(xnbPopulateBitfieldsFromBooleans("sample", bytes, &descriptor, 1), 0) << lastError();
    // flag0 and flag2 set, bit 3 kept, flag8 in bit 0 of the next byte, the
    // bits past the ninth entry untouched.
    EXPECT_EQ(bytes[0], 0xEE);
    EXPECT_EQ(bytes[1], 0x0D);
    EXPECT_EQ(bytes[2], 0xFF);

    bytes[1] = 0xF2;  // flag1, flag4..flag7 set; bit 3 set but not a field
    bytes[2] = 0x00;
    ASSERT_EQ(xnbPopulateBooleansFromBitfields("sample", bytes, &descriptor, 1), 0) << lastError();
    const unsigned char expected[] = {0, 1, 0, 0, 1, 1, 1, 1, 0};
    for (int k = 0; k < 9; ++k) {
        SCOPED_TRACE(k);
        std::string field = "flag" + std::to_string(k);
        unsigned char value = 2;
        ASSERT_EQ(xnbGetBooleanField("sample", field.c_str(), &value), 0) << lastError();
        EXPECT_EQ(value, expected[k]);
    }
}

// One thread reads a long array while another writes it: each side sends
// more than a socket holds while the other's packet is still arriving.
TEST_F(E2ETest, LongArraysMoveBothWaysAtOnce) {
    const int32_t count = 1 << 21;  // 8 MiB of ints
    ASSERT_EQ(xnbCreateNamedArray("long", "int", count), 0) << lastError();
    constexpr int kRounds = 8;
    int getFailures = 0;
    int setFailures = 0;
    std::thread getter([&] {
        std::vector<int32_t> values(static_cast<size_t>(count));
        for (int i = 0; i < kRounds; i++) getFailures += xnbGetIntArrayElements("long", 0, count, values.data()) != 0;
    });
    std::thread setter([&] {
        std::vector<int32_t> values(static_cast<size_t>(count), 7);
        for (int i = 0; i < kRounds; i++) setFailures += xnbSetIntArrayElements("long", 0, count, values.data()) != 0;
    });
    getter.join();
    setter.join();
    EXPECT_EQ(getFailures, 0);
    EXPECT_EQ(setFailures, 0);
    int32_t last = 0;
    ASSERT_EQ(xnbGetIntArrayElements("long", count - 1, 1, &last), 0) << lastError();
    EXPECT_EQ(last, 7);
}

// Everything a connection received or created is dropped with it: the
// next connection finds no object of the first one left on the server.
TEST_F(E2ETest, EndedConnectionLeavesNoObjectOnTheServer) {
    char* name = nullptr;
    ASSERT_EQ(xnbCreateNamedStringFromUTF8("mine", "x", 1), 0) << lastError();
    ASSERT_EQ(xnbCreateNamedArray("myArray", "long", 10), 0) << lastError();
    ASSERT_EQ(XNB_HANDOFF(xnbInstantiateObjectI(e2e::kSample, "", &name)), 0) << lastError();
    ASSERT_EQ(XNB_HANDOFF(xnbGetObjectFieldI("sample", "list", &name)), 0) << lastError();
    int32_t held = 0;
    ASSERT_EQ(xnbCallStaticIntMethod(e2e::kCallbacks, "heldByThisConnection", "", &held), 0) << lastError();
    EXPECT_EQ(held, 4);

    EXPECT_EQ(xnbCloseNativeBridgeConnection(), 0);
    ASSERT_EQ(xnbCreateNativeBridgeConnection(server_.socketPath.c_str(), 0), 0) << lastError();
    int32_t others = -1;
    ASSERT_EQ(xnbCallStaticIntMethod(e2e::kCallbacks, "heldByOtherConnections", "", &others), 0) << lastError();
    EXPECT_EQ(others, 0);
    // The names of the old connection mean nothing to the new one.
    int64_t length = 0;
    char* bytes = nullptr;
    EXPECT_EQ(xnbGetStringAsUTF8("mine", &bytes, &length), XNB_STATUS_NO_SUCH_OBJECT);
}

}  // namespace
