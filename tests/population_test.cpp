// population_test.cpp: field tables between Java objects and native structures.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "joined_call.h"
#include "peloNativeBridge.h"
#include "primitives.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Copies the value's bytes as they lie in memory, so an expected member is in the machine's own
// byte order and width. For example, bytesOf<int16_t>(0x41) gives two bytes. The wire side of a
// case is built with Bytes instead, and the two must not be mixed.
template <class T>
std::vector<uint8_t> bytesOf(T value) {
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// The field codes of an entry's Java letter; 'T' goes as an object.
int getCodeOf(char javaLetter) {
    // A negative index means the letter has no primitive slot of its own. It then lands on the
    // object slot, which is how text fields come to be asked for as objects.
    int index = indexOfLetter(javaLetter);
    return kGetFieldCode + (index < 0 ? kObjectIndex : index);
}
// The get and set codes list the types in the same order, so moving from one to the other only
// changes the base. Text is fetched with 9 and set with 18 in the tests below.
int setCodeOf(char javaLetter) { return getCodeOf(javaLetter) - kGetFieldCode + kSetFieldCode; }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each test plays the Java side by hand. The library call is started with run(), the test then
// reads its requests in order and answers them, and only afterwards collects the result with
// get(). Collecting earlier would wait for a call that is itself waiting for an answer. The
// structure is shared by the library call and the test, so it may be inspected only once the call
// has finished.
class Population : public ClosingPeerTest {
protected:
    // The fill value marks bytes nobody has written, so a store outside the member shows up as a
    // byte that is no longer 0xEE.
    Population() { std::memset(structure, 0xEE, sizeof structure); }

    // Reads a field request of the given code for obj and field.
    int32_t fieldRequest(int code, const char* field) {
        // The body must be consumed here too, or the next read would start in the middle of this
        // request. The id is returned because the answer has to carry it.
        auto h = peer.readRequest(code);
        peer.expect(Bytes().utf("obj").utf(field));
        return h.id;
    }

    // Has room for the highest offset in use plus its member and the guard byte after it: the
    // eight-byte members at offset 8 have their guard at index 16.
    unsigned char structure[64];
};

// Java field to native member: each source gives an integer and a
// floating value, the member takes the one that suits it.
TEST_F(Population, StructFromObjectConvertsByTheTable) {
    struct Case {
        const char* name;
        char java;
        char native;
        Bytes wire;
        std::vector<uint8_t> member;
    };
    // Floating values lose their fraction towards zero, so -2.7 becomes -2, and values out of
    // range stop at the limit of a 64-bit member. Integers keep their low bits instead:
    // 0x100000002 stored in 32 bits is 2. A boolean is reduced to 0 or 1 first, so a wire byte of
    // 2 arrives as 1.
    const Case cases[] = {
        {"char 0x0141 to S keeps the low 8 bits", 'C', 'S', Bytes().u16(0x0141), bytesOf<int16_t>(0x41)},
        {"int -1 to c", 'I', 'c', Bytes().i32(-1), bytesOf<uint8_t>(0xFF)},
        {"int -1 to C", 'I', 'C', Bytes().i32(-1), bytesOf<uint8_t>(0xFF)},
        {"double -2.7 to I truncates", 'D', 'I', Bytes().f64(-2.7), bytesOf<int32_t>(-2)},
        {"boolean true to I", 'Z', 'I', Bytes().u8(1), bytesOf<int32_t>(1)},
        {"boolean byte 2 to J", 'Z', 'J', Bytes().u8(2), bytesOf<int64_t>(1)},
        {"boolean true to D", 'Z', 'D', Bytes().u8(1), bytesOf<double>(1.0)},
        {"byte -5 to s", 'B', 's', Bytes().u8(0xFB), bytesOf<uint16_t>(0xFFFB)},
        {"long to I keeps the low 32 bits", 'J', 'I', Bytes().i64(0x100000002), bytesOf<int32_t>(2)},
        {"long to j", 'J', 'j', Bytes().i64(-3), bytesOf<int64_t>(-3)},
        {"short -2 to D", 'S', 'D', Bytes().i16(-2), bytesOf<double>(-2.0)},
        {"int 7 to F", 'I', 'F', Bytes().i32(7), bytesOf<float>(7.0f)},
        {"float 2.5 to i", 'F', 'i', Bytes().f32(2.5f), bytesOf<uint32_t>(2)},
        {"double 1e40 to F", 'D', 'F', Bytes().f64(1e40), bytesOf<float>(std::numeric_limits<float>::infinity())},
        {"float 1e30 to J saturates", 'F', 'J', Bytes().f32(1e30f), bytesOf<int64_t>(INT64_MAX)},
        {"double -inf to J saturates", 'D', 'J', Bytes().f64(-kInf), bytesOf<int64_t>(INT64_MIN)},
        {"double NaN to J gives 0", 'D', 'J', Bytes().f64(kNaN), bytesOf<int64_t>(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fill is renewed for each case because a wider member from the case before would
        // spoil the guards. After "short -2 to D" has written bytes 8 to 15, "int 7 to F" expects
        // byte 12 to be 0xEE again.
        std::memset(structure, 0xEE, sizeof structure);
        // The member sits at offset 8 so that there is a guard byte on either side of it. The last
        // value is the text length, which the number conversions here leave at 0.
        NBFieldworking entry = {"f", c.java, c.native, 8, 0};
        auto call = run([&] { return xnbPopulateStructFromObject("obj", structure, &entry, 1); });
        peer.respond(fieldRequest(getCodeOf(c.java), "f"), c.wire);
        Outcome o = call.get();
        ASSERT_EQ(o.rc, 0) << o.error;
        // Comparing bytes rather than values also checks the width and the sign extension, and the
        // hexadecimal form makes a failure readable.
        EXPECT_EQ(hex(std::vector<uint8_t>(structure + 8, structure + 8 + c.member.size())), hex(c.member));
        EXPECT_EQ(structure[7], 0xEE);
        EXPECT_EQ(structure[8 + c.member.size()], 0xEE);
    }
    // Every block the calls took from the allocator must be back once the connection is closed, so
    // the count has to match the one from before.
    EXPECT_EQ(blocksAfterClose(), before);
}

// Native member to Java field, the other way round.
TEST_F(Population, ObjectFromStructConvertsByTheTable) {
    struct Case {
        const char* name;
        char native;
        std::vector<uint8_t> member;
        char java;
        Bytes wire;
    };
    // Upper-case native letters are read as signed and lower-case ones as unsigned: the byte 0xFF
    // is -1 through 'C' and 255 through 'c'. A Java long has no room for a larger unsigned value,
    // so 'j' with all bits set stays -1. The table does not mirror the other one: an 'S' member of
    // 0x0141 reaches a char field whole, while a char of 0x0141 reaches an 'S' member as 0x41. Any
    // non-zero floating value is true, even 0.5, which would be 0 as an integer.
    const Case cases[] = {
        {"S 0x0141 to char keeps all 16 bits", 'S', bytesOf<int16_t>(0x0141), 'C', Bytes().u16(0x0141)},
        {"c 0xFF to int", 'c', bytesOf<uint8_t>(0xFF), 'I', Bytes().i32(255)},
        {"C 0xFF to int", 'C', bytesOf<uint8_t>(0xFF), 'I', Bytes().i32(-1)},
        {"I 7 to double", 'I', bytesOf<int32_t>(7), 'D', Bytes().f64(7.0)},
        {"I 2 to boolean", 'I', bytesOf<int32_t>(2), 'Z', Bytes().u8(1)},
        {"I 0 to boolean", 'I', bytesOf<int32_t>(0), 'Z', Bytes().u8(0)},
        {"D 0.5 to boolean is true", 'D', bytesOf<double>(0.5), 'Z', Bytes().u8(1)},
        {"F -0.25 to boolean is true", 'F', bytesOf<float>(-0.25f), 'Z', Bytes().u8(1)},
        {"D 0.0 to boolean is false", 'D', bytesOf<double>(0.0), 'Z', Bytes().u8(0)},
        {"D -2.7 to short", 'D', bytesOf<double>(-2.7), 'S', Bytes().i16(-2)},
        {"D NaN to int gives 0", 'D', bytesOf<double>(kNaN), 'I', Bytes().i32(0)},
        {"D 1e300 to long saturates", 'D', bytesOf<double>(1e300), 'J', Bytes().i64(INT64_MAX)},
        {"D -1e300 to long saturates", 'D', bytesOf<double>(-1e300), 'J', Bytes().i64(INT64_MIN)},
        {"J to byte keeps the low 8 bits", 'J', bytesOf<int64_t>(0x12345), 'B', Bytes().u8(0x45)},
        {"J to short keeps the low 16 bits", 'J', bytesOf<int64_t>(0x12345), 'S', Bytes().i16(0x2345)},
        {"i 0xFFFFFFFF to long", 'i', bytesOf<uint32_t>(0xFFFFFFFF), 'J', Bytes().i64(4294967295)},
        {"s 0xFFFF to int", 's', bytesOf<uint16_t>(0xFFFF), 'I', Bytes().i32(65535)},
        {"j with the top bit is negative", 'j', bytesOf<int64_t>(-1), 'J', Bytes().i64(-1)},
        {"D 1.5 to float", 'D', bytesOf<double>(1.5), 'F', Bytes().f32(1.5f)},
        {"F to double widens", 'F', bytesOf<float>(0.1f), 'D', Bytes().f64(static_cast<double>(0.1f))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Offset 3 is not aligned for any of the wider types, so the library has to cope with
        // members at odd places. No refill is needed here, since each case writes all the bytes
        // that its call reads.
        std::memcpy(structure + 3, c.member.data(), c.member.size());
        NBFieldworking entry = {"f", c.java, c.native, 3, 0};
        auto call = run([&] { return xnbPopulateObjectFromStruct("obj", structure, &entry, 1); });
        auto h = peer.readRequest(setCodeOf(c.java));
        // The value follows the two names in the same request, already converted to the Java
        // field's type.
        peer.expect(Bytes().utf("obj").utf("f").raw(c.wire.data()));
        peer.respond(h.id);
        Outcome o = call.get();
        EXPECT_EQ(o.rc, 0) << o.error;
    }
}

// A text entry costs three requests: the field's name, its bytes, the release.
TEST_F(Population, TextFieldIsCutToLengthLessOne) {
    struct Case {
        std::string text;
        uint64_t length;
        std::string stored;  // up to and with its NUL
    };
    // One byte of the length is kept for the NUL: "abcdef" in 4 becomes "abc", in 6 "abcde", and
    // from 7 on it fits whole. A NUL inside the text ends it, so "ab", NUL, "cd" is stored as
    // three bytes. The literals are given with their sizes because a string built from a plain
    // pointer would lose the final NUL.
    const Case cases[] = {
        {"abcdef", 4, std::string("abc\0", 4)},
        {"abcdef", 6, std::string("abcde\0", 6)},
        {"abcdef", 7, std::string("abcdef\0", 7)},
        {"abcdef", 20, std::string("abcdef\0", 7)},
        {std::string("ab\0cd", 5), 20, std::string("ab\0", 3)},
        {"", 1, std::string("\0", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " in " + std::to_string(c.length));
        std::memset(structure, 0xEE, sizeof structure);
        NBFieldworking entry = {"label", 'T', 'T', 2, c.length};
        auto call = run([&] { return xnbPopulateStructFromObject("obj", structure, &entry, 1); });
        // The field is answered with the name of a string object, not with its text. The text
        // needs a request of its own under that name.
        peer.respond(fieldRequest(9, "label"), Bytes().utf("str#5"));
        auto h = peer.readRequest(50);
        peer.expect(Bytes().utf("str#5"));
        peer.respond(h.id, Bytes().bin(c.text));
        // The release comes last, after the bytes have arrived, because the name is of no use once
        // it has been released.
        h = peer.readRequest(70);
        peer.expect(Bytes().utf("str#5"));
        peer.respond(h.id);
        Outcome o = call.get();
        ASSERT_EQ(o.rc, 0) << o.error;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(structure + 2), c.stored.size()), c.stored);
        // The rest of the member is not padded with zeros. With length 20 the NUL of "abcdef" is
        // at index 8 of the structure, and index 9 must still hold the fill.
        EXPECT_EQ(structure[2 + c.stored.size()], 0xEE) << "written past the text";
        EXPECT_EQ(structure[1], 0xEE);
    }
    EXPECT_EQ(blocksAfterClose(), before);
}

// A returned name longer than the stack buffer goes through an allocator block.
TEST_F(Population, LongReturnedNamesAreHandledToo) {
    // The name has to come back unshortened in both later requests, since a cut name would mean
    // another object to Java.
    const std::string longName(3000, 'n');
    NBFieldworking entry = {"label", 'T', 'T', 0, 8};
    auto call = run([&] { return xnbPopulateStructFromObject("obj", structure, &entry, 1); });
    peer.respond(fieldRequest(9, "label"), Bytes().utf(longName));
    auto h = peer.readRequest(50);
    peer.expect(Bytes().utf(longName));
    peer.respond(h.id, Bytes().bin("xyz"));
    h = peer.readRequest(70);
    peer.expect(Bytes().utf(longName));
    peer.respond(h.id);
    EXPECT_EQ(call.get().rc, 0);
    EXPECT_STREQ(reinterpret_cast<char*>(structure), "xyz");

    // The second half reads the "xyz" that the first half stored. The member is 8 bytes long, but
    // the NUL after the third ends the text that is sent.
    NBFieldworking back = {"label", 'T', 'T', 0, 8};
    auto set = run([&] { return xnbPopulateObjectFromStruct("obj", structure, &back, 1); });
    h = peer.readRequest(53);
    peer.expect(Bytes().bin("xyz"));
    peer.respond(h.id, Bytes().utf(longName));
    h = peer.readRequest(18);
    peer.expect(Bytes().utf("obj").utf("label").utf(longName));
    peer.respond(h.id);
    // The string made for this call is given up once the field refers to it, so the long name is
    // still needed after the set has been answered.
    h = peer.readRequest(70);
    peer.expect(Bytes().utf(longName));
    peer.respond(h.id);
    EXPECT_EQ(set.get().rc, 0);
    EXPECT_EQ(blocksAfterClose(), before);
}

TEST_F(Population, TextMemberBecomesAStringInThreeRequests) {
    struct Case {
        std::string member;  // length bytes
        std::string sent;
    };
    // The first member fills all 8 bytes without a NUL, and the byte after it is 0xEE, so reading
    // on to look for a NUL would send too much. A member of length 0 gives an empty string in this
    // direction, whereas the other direction refuses that length because it has no room for a NUL.
    const Case cases[] = {
        {"abcdefgh", "abcdefgh"},
        {std::string("hi\0xxxxx", 8), "hi"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        std::memset(structure, 0xEE, sizeof structure);
        std::memcpy(structure + 4, c.member.data(), c.member.size());
        NBFieldworking entry = {"label", 'T', 'T', 4, c.member.size()};
        auto call = run([&] { return xnbPopulateObjectFromStruct("obj", structure, &entry, 1); });
        auto h = peer.readRequest(53);
        peer.expect(Bytes().bin(c.sent));
        peer.respond(h.id, Bytes().utf("str#8"));
        h = peer.readRequest(18);
        peer.expect(Bytes().utf("obj").utf("label").utf("str#8"));
        peer.respond(h.id);
        h = peer.readRequest(70);
        peer.expect(Bytes().utf("str#8"));
        peer.respond(h.id);
        Outcome o = call.get();
        EXPECT_EQ(o.rc, 0) << o.error;
    }
    EXPECT_EQ(blocksAfterClose(), before);
}

// The new string is released even when setting the field failed.
TEST_F(Population, FailedTextSetStillReleasesTheString) {
    // Three bytes take in the NUL, which also matches the entry's length of 3.
    std::memcpy(structure, "ok", 3);
    NBFieldworking entry = {"nosuch", 'T', 'T', 0, 3};
    auto call = run([&] { return xnbPopulateObjectFromStruct("obj", structure, &entry, 1); });
    auto h = peer.readRequest(53);
    peer.expect(Bytes().bin("ok"));
    peer.respond(h.id, Bytes().utf("str#2"));
    h = peer.readRequest(18);
    peer.expect(Bytes().utf("obj").utf("nosuch").utf("str#2"));
    // The peer sends only the status and the name. The full sentence expected below is put
    // together on the native side.
    peer.respondError(h.id, 2, "nosuch");
    h = peer.readRequest(70);
    peer.expect(Bytes().utf("str#2"));
    peer.respond(h.id);
    Outcome o = call.get();
    EXPECT_EQ(o.rc, 2);
    EXPECT_EQ(o.error, "No such field name: nosuch");
}

// The release after a failed text transfer runs for its own sake: when it
// fails too, the call still reports the first failure with that failure's text.
TEST_F(Population, FailedReleaseKeepsTheFirstFailureText) {
    std::memcpy(structure, "ok", 3);
    // One entry serves both directions, so the second call depends on the first having left "ok"
    // in the structure.
    NBFieldworking entry = {"label", 'T', 'T', 0, 3};

    auto toStruct = run([&] { return xnbPopulateStructFromObject("obj", structure, &entry, 1); });
    peer.respond(fieldRequest(9, "label"), Bytes().utf("obj#4"));
    auto h = peer.readRequest(50);
    peer.expect(Bytes().utf("obj#4"));
    peer.respondError(h.id, 12, "obj#4");
    h = peer.readRequest(70);
    peer.expect(Bytes().utf("obj#4"));
    // The release fails with a status other than the first failure's, so the returned code shows
    // which of the two was kept: 12 here, not 1.
    peer.respondError(h.id, 1, "obj#4");
    Outcome o = toStruct.get();
    EXPECT_EQ(o.rc, 12);
    EXPECT_EQ(o.error, "Object \"obj#4\" is not a string");
    EXPECT_STREQ(reinterpret_cast<char*>(structure), "ok");

    auto toObject = run([&] { return xnbPopulateObjectFromStruct("obj", structure, &entry, 1); });
    h = peer.readRequest(53);
    peer.expect(Bytes().bin("ok"));
    peer.respond(h.id, Bytes().utf("str#2"));
    h = peer.readRequest(18);
    peer.expect(Bytes().utf("obj").utf("label").utf("str#2"));
    peer.respondError(h.id, 2, "label");
    h = peer.readRequest(70);
    peer.expect(Bytes().utf("str#2"));
    peer.respondError(h.id, 1, "str#2");
    o = toObject.get();
    EXPECT_EQ(o.rc, 2);
    EXPECT_EQ(o.error, "No such field name: label");
    // The failed release must not be tried again, nor may anything else be sent after it.
    EXPECT_TRUE(peer.quiet());
    EXPECT_EQ(blocksAfterClose(), before);
}

// A null String field: its name is null, so fetching its bytes fails with 26
// and there is nothing to release.
TEST_F(Population, NullStringFieldEndsTheCallWith26) {
    // The second entry is sound by itself. It is there to show that its field is not asked for
    // once the first entry has failed.
    NBFieldworking table[2] = {{"label", 'T', 'T', 0, 8}, {"count", 'I', 'I', 8, 0}};
    auto call = run([&] { return xnbPopulateStructFromObject("obj", structure, table, 2); });
    peer.respond(fieldRequest(9, "label"), Bytes().utf("null"));
    Outcome o = call.get();
    // No request for the bytes was answered above, so the failure has to be found without asking
    // Java.
    EXPECT_EQ(o.rc, XNB_STATUS_NULL_OBJECT);
    EXPECT_EQ(o.error, "Attempting to dereference a null object reference");
    EXPECT_TRUE(peer.quiet());
    EXPECT_EQ(structure[0], 0xEE);
}

// Each check fails at its own moment: some before anything is sent for the
// entry, some only after its field was fetched.
TEST_F(Population, ChecksComeWhereTheyBelong) {
    const char* javaText =
        "Invalid NBFieldworking struct: Java type character 'T' may only be used with C type character 'T'.";
    const char* nativeText =
        "Invalid NBFieldworking struct: C type character 'T' may only be used with Java type character 'T'.";
    struct Case {
        const char* name;
        bool toStruct;
        NBFieldworking entry;
        int fetchedFirst;  // request code answered before the failure, or 0
        const char* text;
    };
    const Case cases[] = {
        {"java L",
         true,
         {"f", 'L', 'I', 0, 0},
         0,
         "Invalid Java type character 'L' encountered in NBFieldworking struct."},
        {"java T with native I", true, {"f", 'T', 'I', 0, 8}, 0, javaText},
        {"java I with native T, fetched first", true, {"f", 'I', 'T', 0, 8}, 1, nativeText},
        {"native x, fetched first",
         true,
         {"f", 'I', 'x', 0, 0},
         1,
         "Invalid C type character 'x' encountered in NBFieldworking struct."},
        {"text of length 0", true, {"f", 'T', 'T', 0, 0}, 0, "has length 0"},
        {"letter beyond a char", true, {"f", 0x100 + 'I', 'I', 0, 0}, 0, "Invalid Java type character"},
        {"to object: native x",
         false,
         {"f", 'I', 'x', 0, 0},
         0,
         "Invalid C type character 'x' encountered in NBFieldworking struct."},
        {"to object: native T with java I", false, {"f", 'I', 'T', 0, 8}, 0, nativeText},
        {"to object: java L",
         false,
         {"f", 'L', 'I', 0, 0},
         0,
         "Invalid Java type character 'L' encountered in NBFieldworking struct."},
        {"to object: java T with native I", false, {"f", 'T', 'I', 0, 0}, 0, javaText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(structure, 0, sizeof structure);
        NBFieldworking entry = c.entry;
        auto call = run([&] {
            return c.toStruct ? xnbPopulateStructFromObject("obj", structure, &entry, 1)
                              : xnbPopulateObjectFromStruct("obj", structure, &entry, 1);
        });
        if (c.fetchedFirst) peer.respond(fieldRequest(c.fetchedFirst, "f"), Bytes().i32(5));
        Outcome o = call.get();
        EXPECT_EQ(o.rc, XNB_STATUS_BAD_ARGUMENT);
        EXPECT_NE(o.error.find(c.text), std::string::npos) << o.error;
        EXPECT_TRUE(peer.quiet());
    }
}

// Entries before a failure stay transferred; those after it are not touched.
TEST_F(Population, FirstFailingEntryEndsTheCall) {
    NBFieldworking table[3] = {{"a", 'I', 'I', 0, 0}, {"b", 'S', 'S', 4, 0}, {"c", 'I', 'I', 8, 0}};
    auto call = run([&] { return xnbPopulateStructFromObject("obj", structure, table, 3); });
    peer.respond(fieldRequest(1, "a"), Bytes().i32(0x01020304));
    // The inner call reads the request before the error is sent, so the error carries the id of
    // the request for "b".
    peer.respondError(fieldRequest(5, "b"), 2, "b");
    Outcome o = call.get();
    EXPECT_EQ(o.rc, 2);
    EXPECT_EQ(o.error, "No such field name: b");
    int32_t a;
    std::memcpy(&a, structure, 4);
    EXPECT_EQ(a, 0x01020304);
    // The failed member and the one after it both keep the fill, and the quiet peer at the end
    // shows that "c" was not requested.
    EXPECT_EQ(structure[4], 0xEE);
    EXPECT_EQ(structure[8], 0xEE);
    EXPECT_TRUE(peer.quiet());
}

// With a count of 0 the table is not looked at, so a null table is accepted. A null object with an
// entry to transfer fails with nothing sent, in both directions, and the peer therefore has no
// part to play during these calls.
TEST_F(Population, EmptyTableAndNullObject) {
    EXPECT_EQ(runNow([&] { return xnbPopulateStructFromObject("obj", structure, nullptr, 0); }).rc, 0);
    EXPECT_EQ(runNow([&] { return xnbPopulateObjectFromStruct("obj", structure, nullptr, 0); }).rc, 0);
    NBFieldworking entry = {"f", 'I', 'I', 0, 0};
    for (bool toStruct : {true, false}) {
        Outcome o = runNow([&] {
            return toStruct ? xnbPopulateStructFromObject(nullptr, structure, &entry, 1)
                            : xnbPopulateObjectFromStruct(nullptr, structure, &entry, 1);
        });
        EXPECT_EQ(o.rc, XNB_STATUS_NULL_OBJECT);
        EXPECT_EQ(o.error, "Attempting to dereference a null object reference");
    }
    EXPECT_TRUE(peer.quiet());
}

}  // namespace
