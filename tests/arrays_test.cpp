// arrays_test.cpp: array element runs both ways, their refusals, length and creation.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "joined_call.h"
#include "peloNativeBridge.h"
#include "primitives.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Gets and sets open with the same three fields. A set puts its elements right behind them, so
// tests append to what this returns.
Bytes arrayRequest(const char* name, int32_t start, int32_t length) { return Bytes().utf(name).i32(start).i32(length); }

template <class T>
bool sameBits(T a, T b) {
    // Comparing bytes lets a NaN match itself and tells -0.0 from 0.0, neither of which == does.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The cases of one Java primitive element type, beside its functions and
// wire form.  A case pairs a value on one side with what the other side
// must see.
template <class T>
struct Element;

template <>
struct Element<int32_t> : Primitive<int32_t> {
    // The first value is the one given and the second the one expected: wire and stored for a get,
    // native and wire for a set. 0x01020304 has four different bytes, so a wrong byte order shows.
    static std::vector<std::pair<int32_t, int32_t>> cases() {
        return {{0, 0}, {-2, -2}, {INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}, {0x01020304, 0x01020304}};
    }
    // The product is cut to its low 32 bits, so neighbours differ widely and both signs occur:
    // index 1 gives -1640531535, index 2 gives 1013904226.
    static int32_t nth(size_t i) { return static_cast<int32_t>(i * 2654435761u); }
};

// Any nonzero wire byte reads as 1; only a native 1 is sent as true.
template <>
struct Element<unsigned char> : Primitive<unsigned char> {
    static std::vector<std::pair<unsigned char, unsigned char>> cases() { return {{0, 0}, {1, 1}, {2, 1}, {255, 1}}; }
    // Sending does not mirror reading: 2 on the wire is stored as 1, yet a native 2 goes out as 0.
    // So this type needs a second table, which the free sendCases() picks up.
    static std::vector<std::pair<unsigned char, unsigned char>> sendCases() {
        return {{0, 0}, {1, 1}, {2, 0}, {255, 0}};
    }
    // The pattern 1, 0, 0 repeats every 3 elements, which does not divide 65536, so a run shifted
    // by 64 KiB no longer matches. Both values are also ones that are sent unchanged.
    static unsigned char nth(size_t i) { return static_cast<unsigned char>(i % 3 == 0); }
};

template <>
struct Element<signed char> : Primitive<signed char> {
    static std::vector<std::pair<signed char, signed char>> cases() {
        return {{0, 0}, {-1, -1}, {-128, -128}, {127, 127}, {0x41, 0x41}};
    }
    // 37 is odd, so the low bytes run through all 256 values before they repeat; index 4 gives
    // 148, stored as -108.
    static signed char nth(size_t i) { return static_cast<signed char>(i * 37); }
};

template <>
struct Element<uint16_t> : Primitive<uint16_t> {
    static std::vector<std::pair<uint16_t, uint16_t>> cases() {
        return {{0, 0}, {0x0141, 0x0141}, {0xFFFF, 0xFFFF}, {0x8000, 0x8000}};
    }
    static uint16_t nth(size_t i) { return static_cast<uint16_t>(i * 40503u); }
};

template <>
struct Element<int16_t> : Primitive<int16_t> {
    static std::vector<std::pair<int16_t, int16_t>> cases() {
        return {{0, 0}, {-2, -2}, {INT16_MIN, INT16_MIN}, {INT16_MAX, INT16_MAX}, {0x0102, 0x0102}};
    }
    static int16_t nth(size_t i) { return static_cast<int16_t>(i * 40503u); }
};

template <>
struct Element<int64_t> : Primitive<int64_t> {
    static std::vector<std::pair<int64_t, int64_t>> cases() {
        return {
            {0, 0}, {-2, -2}, {INT64_MIN, INT64_MIN}, {INT64_MAX, INT64_MAX}, {0x0102030405060708, 0x0102030405060708}};
    }
    static int64_t nth(size_t i) { return static_cast<int64_t>(i * 0x9E3779B97F4A7C15ull); }
};

template <>
struct Element<float> : Primitive<float> {
    // NaN and -0.0 need sameBits() for a meaningful check, and 1e-45f rounds to the smallest
    // positive float, which would become 0 if subnormals were flushed.
    static std::vector<std::pair<float, float>> cases() {
        constexpr float inf = std::numeric_limits<float>::infinity();
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        return {{1.5f, 1.5f}, {-0.0f, -0.0f}, {inf, inf}, {nan, nan}, {1e-45f, 1e-45f}};
    }
    // Quarter steps from -1000 are exact in float over the range used, so each index has its own
    // value: index 0 gives -1000 and index 4000 gives 0.
    static float nth(size_t i) { return static_cast<float>(i) * 0.25f - 1000.0f; }
};

template <>
struct Element<double> : Primitive<double> {
    static std::vector<std::pair<double, double>> cases() {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return {{1.0, 1.0}, {-2.7, -2.7}, {-inf, -inf}, {5e-324, 5e-324}};
    }
    // Most thirds have no exact binary form, so the low mantissa bytes are filled and a lost or
    // swapped byte shows.
    static double nth(size_t i) { return static_cast<double>(i) / 3.0; }
};

template <class T>
auto sendCases() {
    // The requires expression looks for a sendCases() in the type's own Element. unsigned char has
    // one; the other types use the same table both ways.
    if constexpr (requires { Element<T>::sendCases(); }) {
        return Element<T>::sendCases();
    } else {
        return Element<T>::cases();
    }
}

template <class T>
class ArrayElements : public ClosingPeerTest {
protected:
    // A type's request code is a base plus its index; for int32_t the tests further down see 30
    // for a get and 40 for a set.
    static int getCode() { return kGetArrayCode + Element<T>::index; }
    static int setCode() { return kSetArrayCode + Element<T>::index; }
};

TYPED_TEST_SUITE(ArrayElements, PrimitiveTypes);

TYPED_TEST(ArrayElements, GetStoresEachWireElementInOrder) {
    using T = TypeParam;
    using E = Element<T>;
    auto cases = E::cases();
    const int32_t n = static_cast<int32_t>(cases.size());
    std::vector<T> out(cases.size());
    // The call runs in the background because it waits for an answer that this thread has yet to
    // send. Start 3 is an index into Java's array and goes out on the wire; storing begins at
    // out[0].
    auto call = run([&] { return E::getElements("arr#1", 3, n, out.data()); });
    auto h = this->peer.readRequest(this->getCode());
    this->peer.expect(arrayRequest("arr#1", 3, n));
    Bytes payload;
    payload.i32(n);
    for (auto [wire, stored] : cases) E::put(payload, wire);
    this->peer.respond(h.id, payload);
    Outcome o = call.get();
    ASSERT_EQ(o.rc, 0) << o.error;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sameBits(out[i], cases[i].second)) << +out[i] << " != " << +cases[i].second;
    }
    // Blocks are counted after the connection closes and must match the earlier count, so neither
    // the call nor the connection may keep memory.
    EXPECT_EQ(this->blocksAfterClose(), this->before);
}

TYPED_TEST(ArrayElements, SetSendsEachElementInWireForm) {
    using T = TypeParam;
    using E = Element<T>;
    auto cases = sendCases<T>();
    const int32_t n = static_cast<int32_t>(cases.size());
    std::vector<T> in;
    Bytes expected = arrayRequest("arr#1", 0, n);
    for (auto [native, wire] : cases) {
        in.push_back(native);
        E::put(expected, wire);
    }
    auto call = run([&] { return E::setElements("arr#1", 0, n, in.data()); });
    auto h = this->peer.readRequest(this->setCode());
    this->peer.expect(expected);
    this->peer.respond(h.id);
    Outcome o = call.get();
    EXPECT_EQ(o.rc, 0) << o.error;
}

// The one-element setter puts on the wire exactly what the plural call does.
TYPED_TEST(ArrayElements, SingleElementSetterSendsThePluralRequest) {
    using T = TypeParam;
    using E = Element<T>;
    // back() takes the last pair of the table. For unsigned char that is 255 sent as 0, so the
    // single setter must convert just as the plural one does.
    auto [native, wire] = sendCases<T>().back();
    auto call = run([&] { return E::setElement("arr#1", 5, native); });
    auto h = this->peer.readRequest(this->setCode());
    Bytes expected = arrayRequest("arr#1", 5, 1);
    E::put(expected, wire);
    this->peer.expect(expected);
    this->peer.respond(h.id);
    EXPECT_EQ(call.get().rc, 0);
}

// Runs several times the size of the pieces they are converted in, both
// ways, so every piece boundary is crossed with a pattern that shows a slip.
TYPED_TEST(ArrayElements, LongRunsStreamWholeBothWays) {
    using T = TypeParam;
    using E = Element<T>;
    // Three times 64 KiB plus 7 elements: 49159 for a 4-byte type, 196615 for a 1-byte one. The
    // extra 7 leave a remainder that does not fill a piece.
    const size_t n = 3 * 64 * 1024 / sizeof(T) + 7;
    std::vector<T> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = E::nth(i);
    Bytes wire;
    for (T v : values) E::put(wire, v);

    auto set = run([&] { return E::setElements("big", 0, static_cast<int32_t>(n), values.data()); });
    auto h = this->peer.readRequest(this->setCode());
    this->peer.expect(arrayRequest("big", 0, static_cast<int32_t>(n)));
    // The run has to be drained before the answer goes out, since the setter waits for that answer
    // after its last element. The bytes are compared as a whole, giving one failure instead of
    // thousands.
    auto sent = this->peer.read(wire.size());
    EXPECT_TRUE(sent == wire.data()) << "elements differ on the wire";
    this->peer.respond(h.id);
    ASSERT_EQ(set.get().rc, 0);

    std::vector<T> out(n);
    auto get = run([&] { return E::getElements("big", 0, static_cast<int32_t>(n), out.data()); });
    h = this->peer.readRequest(this->getCode());
    this->peer.expect(arrayRequest("big", 0, static_cast<int32_t>(n)));
    // The bytes expected from the setter come back as the getter's answer, so both directions are
    // checked against one wire image.
    this->peer.respond(h.id, Bytes().i32(static_cast<int32_t>(n)).raw(wire.data()));
    Outcome o = get.get();
    ASSERT_EQ(o.rc, 0) << o.error;
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i) wrong += !sameBits(out[i], values[i]);
    EXPECT_EQ(wrong, 0u);
}

// A count other than the length asked for is no answer to the request:
// fewer elements would leave the buffer's tail as the caller had it, looking
// like a result.  Every element sent is consumed, so the next request still
// finds its response, and the buffer (with the guard behind it) is left as
// the caller had it.
TYPED_TEST(ArrayElements, CountOtherThanLengthFailsAndStoresNothing) {
    using T = TypeParam;
    using E = Element<T>;
    const int32_t length = 4;
    const size_t guard = 16;
    // The counts cover none, some, one too few and far too many. The last, 5004, exceeds the 4 +
    // 16 slots of the buffer, so storing as many as Java sent would run past even the guard.
    for (int32_t sent : {0, 2, 3, length + 5000}) {
        SCOPED_TRACE(sent);
        std::vector<T> buffer(length + guard);
        std::memset(buffer.data(), 0xA5, buffer.size() * sizeof(T));
        const std::vector<T> untouched = buffer;

        auto call = run([&] { return E::getElements("arr", 0, length, buffer.data()); });
        auto h = this->peer.readRequest(this->getCode());
        this->peer.expect(arrayRequest("arr", 0, length));
        Bytes payload;
        payload.i32(sent);
        for (int32_t i = 0; i < sent; ++i) E::put(payload, E::nth(static_cast<size_t>(i)));
        this->peer.respond(h.id, payload);
        Outcome o = call.get();
        EXPECT_EQ(o.rc, XNB_STATUS_INTERNAL_ERROR);
        // The space before the number keeps it from matching the end of a longer one: for sent = 2
        // the text must hold " 2 elements where 4 ".
        EXPECT_NE(o.error.find(" " + std::to_string(sent) + " elements where 4 "), std::string::npos) << o.error;
        EXPECT_EQ(std::memcmp(buffer.data(), untouched.data(), buffer.size() * sizeof(T)), 0)
            << "the buffer or the guard behind it was written";

        // A second request on the same connection tests the stream position. For int32_t and sent
        // = 3, 12 element bytes follow the count; leaving any of them unread would make the next
        // answer start in the wrong place.
        int32_t arrayLength = 0;
        auto next = run([&] { return xnbGetArrayLength("arr", &arrayLength); });
        h = this->peer.readRequest(62);
        this->peer.expect(Bytes().utf("arr"));
        this->peer.respond(h.id, Bytes().i32(9));
        EXPECT_EQ(next.get().rc, 0) << "the stream fell out of step";
        EXPECT_EQ(arrayLength, 9);
    }
    EXPECT_EQ(this->blocksAfterClose(), this->before);
}

// Nothing after a negative count can be trusted, so the connection ends.
TYPED_TEST(ArrayElements, NegativeCountReadsNothingAndEndsTheConnection) {
    using T = TypeParam;
    using E = Element<T>;
    std::vector<T> buffer(2);
    std::memset(buffer.data(), 0x5A, buffer.size() * sizeof(T));
    const std::vector<T> untouched = buffer;
    auto call = run([&] { return E::getElements("arr", 0, 2, buffer.data()); });
    auto h = this->peer.readRequest(this->getCode());
    this->peer.expect(arrayRequest("arr", 0, 2));
    this->peer.respond(h.id, Bytes().i32(-1));
    Outcome o = call.get();
    EXPECT_EQ(o.rc, XNB_STATUS_INTERNAL_ERROR);
    EXPECT_NE(o.error.find("-1"), std::string::npos) << o.error;
    EXPECT_EQ(std::memcmp(buffer.data(), untouched.data(), buffer.size() * sizeof(T)), 0);
    EXPECT_TRUE(this->peer.closedByLibrary());
}

TYPED_TEST(ArrayElements, JavaStatusLeavesTheBufferUntouched) {
    using T = TypeParam;
    using E = Element<T>;
    std::vector<T> buffer(3);
    std::memset(buffer.data(), 0x5A, buffer.size() * sizeof(T));
    const std::vector<T> untouched = buffer;
    auto call = run([&] { return E::getElements("arr", 8, 3, buffer.data()); });
    auto h = this->peer.readRequest(this->getCode());
    this->peer.expect(arrayRequest("arr", 8, 3));
    // An error answer carries a status and a detail in place of count and elements. Status 14 is
    // returned as it is, and the detail "8" ends up at the close of the message.
    this->peer.respondError(h.id, 14, "8");
    Outcome o = call.get();
    EXPECT_EQ(o.rc, 14);
    EXPECT_EQ(o.error, "Array index out of bounds: 8");
    EXPECT_EQ(std::memcmp(buffer.data(), untouched.data(), buffer.size() * sizeof(T)), 0);
}

class Arrays : public ClosingPeerTest {};

TEST_F(Arrays, RefusesBadRunsBeforeSendingAnything) {
    int32_t ints[2] = {1, 2};
    const char* nullArray = "Attempting to dereference a null object reference";
    // Each entry holds a label, the status, the message and the call. With length -3 and a null
    // buffer together, it is the length that is reported. The refusal of the single-element setter
    // names the plural function, so look for that name in a log. A null array gives 26, while the
    // other refusals here give 24.
    expectRefusedBeforeSending(
        peer, {
                  {"getter, negative start", 24, "xnbGetIntArrayElements(): the start index -1 is negative",
                   [&] { return xnbGetIntArrayElements("a", -1, 2, ints); }},
                  {"getter, negative length", 24, "xnbGetDoubleArrayElements(): the length -3 is negative",
                   [&] { return xnbGetDoubleArrayElements("a", 0, -3, nullptr); }},
                  {"setter, negative length", 24, "xnbSetIntArrayElements(): the length -1 is negative",
                   [&] { return xnbSetIntArrayElements("a", 0, -1, ints); }},
                  {"setter, negative start", 24, "xnbSetByteArrayElements(): the start index -5 is negative",
                   [&] { return xnbSetByteArrayElement("a", -5, 1); }},
                  {"setter, null buffer", 24, "xnbSetLongArrayElements(): the element buffer is null for length 2",
                   [&] { return xnbSetLongArrayElements("a", 0, 2, nullptr); }},
                  {"object getter, negative length", 24, "xnbGetObjectArrayElementsI(): the length -1 is negative",
                   [&] {
                       char* names[1];
                       return xnbGetObjectArrayElementsI("a", 0, -1, names);
                   }},
                  {"getter, null array", 26, nullArray, [&] { return xnbGetIntArrayElements(nullptr, 0, 2, ints); }},
                  {"setter, null array", 26, nullArray, [&] { return xnbSetIntArrayElements(nullptr, 0, 2, ints); }},
                  {"length, null array", 26, nullArray,
                   [&] {
                       int32_t n;
                       return xnbGetArrayLength(nullptr, &n);
                   }},
                  {"named array, null name", 24, "xnbCreateNamedArray(): the name of the new array is null",
                   [] { return xnbCreateNamedArray(nullptr, "int", 3); }},
                  {"named array, null type", 24, "xnbCreateNamedArray(): the element type text is null",
                   [] { return xnbCreateNamedArray("a", nullptr, 3); }},
                  {"array, null type", 24, "xnbCreateArrayI(): the element type text is null",
                   [] {
                       char* name;
                       return xnbCreateArrayI(nullptr, 3, &name);
                   }},
              });
    EXPECT_EQ(ints[0], 1);
}

// An element name the wire cannot carry, deep in a long run, must not
// leave the first part of the request sent.
TEST_F(Arrays, RefusesAnElementNameTooLongBeforeSendingAnything) {
    // 65536 is one more than a 16-bit length can hold. The names before it come to about 80000
    // bytes (5000 of 16 characters), so a check made name by name while sending could find part of
    // the request already gone.
    const std::string tooLong(65536, 'n');
    std::vector<const char*> names(5000, "some-object-name");
    names.back() = tooLong.c_str();
    auto call =
        run([&] { return xnbSetObjectArrayElements("a", 0, static_cast<int32_t>(names.size()), names.data()); });
    Outcome o = call.get();
    EXPECT_EQ(o.rc, XNB_STATUS_BAD_ARGUMENT);
    EXPECT_NE(o.error.find("element 4999"), std::string::npos) << o.error;
    EXPECT_TRUE(peer.quiet());
}

TEST_F(Arrays, LengthZeroStillAsksAndStoresNothing) {
    // A null buffer is accepted when the length is 0, since nothing is stored. The request still
    // goes out, so Java can refuse the array or the start index.
    auto call = run([] { return xnbGetIntArrayElements("a", 2, 0, nullptr); });
    auto h = peer.readRequest(30);
    peer.expect(arrayRequest("a", 2, 0));
    peer.respond(h.id, Bytes().i32(0));
    EXPECT_EQ(call.get().rc, 0);
}

TEST_F(Arrays, ObjectElementsAreHandedOffWithNullAsNullPointer) {
    auto call = runJoined([] {
        char* names[4] = {};
        int rc = XNB_HANDOFF(xnbGetObjectArrayElementsI("objs", 1, 3, names));
        std::vector<std::string> got;
        // The marker "<null>" tells a null pointer from a string that reads "null", which is how a
        // null reference travels on the wire. The names are copied into strings before the lambda
        // and its array end.
        for (int i = 0; i < 3; ++i) got.push_back(names[i] ? names[i] : "<null>");
        EXPECT_EQ(names[3], nullptr);
        return std::pair(rc, got);
    });
    auto h = peer.readRequest(38);
    peer.expect(arrayRequest("objs", 1, 3));
    peer.respond(h.id, Bytes().i32(3).utf("ab").utf("null").utf("c"));
    auto [rc, got] = call.get();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, (std::vector<std::string>{"ab", "<null>", "c"}));
    EXPECT_EQ(blocksAfterClose(), before);
}

// A count other than the length fails like the primitive gets: no name is
// handed off (an earlier pending one is gone too), and the caller's
// pointers are not left as they were (garbage when uninitialised): each of
// the length asked for is null, and none behind them is written.
TEST_F(Arrays, ObjectCountOtherThanLengthHandsOffNothingAndNullsThePointers) {
    const int32_t length = 3;
    // Both too few and too many are tried. 7 stays below the 11 slots of names, so names stored
    // beyond the length would land in the guard slots and be seen.
    for (int32_t sent : {0, 1, 2, 7}) {
        SCOPED_TRACE(sent);
        char sentinel = 0;
        auto call = runJoined([&] {
            char* earlier = nullptr;
            xnbGetObjectFieldI("o", "f", &earlier);  // left pending, never unloaded
            char* names[length + 8];
            // The slots start at an address that is neither null nor a name, so a slot set to null
            // and a slot left alone can be told apart.
            for (auto& n : names) n = &sentinel;
            int rc = XNB_HANDOFF(xnbGetObjectArrayElementsI("objs", 0, length, names));
            std::string error = lastError();
            bool allNull = true, guardKept = true;
            for (int i = 0; i < length; ++i) allNull = allNull && names[i] == nullptr;
            for (int i = length; i < length + 8; ++i) guardKept = guardKept && names[i] == &sentinel;
            // Both values must be 0: neither "earlier#1" nor a name received with the wrong count
            // may remain for a later hand-off.
            uint64_t pendingBytes = xnbGetAllocaLen();
            int pending = xnbSaveStatus(0);
            return std::tuple(rc, error, allNull, guardKept, pendingBytes, pending);
        });
        auto h = peer.readRequest(9);
        peer.expect(Bytes().utf("o").utf("f"));
        peer.respond(h.id, Bytes().utf("earlier#1"));
        h = peer.readRequest(38);
        peer.expect(arrayRequest("objs", 0, length));
        Bytes payload;
        payload.i32(sent);
        for (int i = 0; i < sent; ++i) payload.utf("name" + std::to_string(i));
        peer.respond(h.id, payload);
        auto [rc, error, allNull, guardKept, pendingBytes, pending] = call.get();
        EXPECT_EQ(rc, XNB_STATUS_INTERNAL_ERROR);
        EXPECT_NE(error.find(" " + std::to_string(sent) + " elements where 3 "), std::string::npos) << error;
        EXPECT_TRUE(allNull);
        EXPECT_TRUE(guardKept);
        EXPECT_EQ(pendingBytes, 0u);
        EXPECT_EQ(pending, 0) << "a name is still pending";

        // For sent = 7 all seven names have to be read off the stream, including the four that
        // were not asked for, or the answer to this request would be misread.
        int32_t n = 0;
        auto next = run([&] { return xnbGetArrayLength("objs", &n); });
        h = peer.readRequest(62);
        peer.expect(Bytes().utf("objs"));
        peer.respond(h.id, Bytes().i32(7));
        EXPECT_EQ(next.get().rc, 0) << "the stream fell out of step";
    }
    EXPECT_EQ(blocksAfterClose(), before);
}

TEST_F(Arrays, ObjectNegativeCountEndsTheConnection) {
    auto call = run([] {
        char* names[2];
        return xnbGetObjectArrayElementsI("objs", 0, 2, names);
    });
    auto h = peer.readRequest(38);
    peer.expect(arrayRequest("objs", 0, 2));
    peer.respond(h.id, Bytes().i32(-3));
    Outcome o = call.get();
    EXPECT_EQ(o.rc, XNB_STATUS_INTERNAL_ERROR);
    EXPECT_NE(o.error.find("-3"), std::string::npos) << o.error;
    EXPECT_TRUE(peer.closedByLibrary());
}

TEST_F(Arrays, ObjectSettersSendNullPointersAsNull) {
    const char* names[3] = {"a", nullptr, "null"};
    auto plural = run([&] { return xnbSetObjectArrayElements("objs", 0, 3, names); });
    auto h = peer.readRequest(48);
    // A null pointer and the text "null" look the same on the wire, so an element really named
    // "null" cannot be told from a null reference; the last two names go out alike.
    peer.expect(arrayRequest("objs", 0, 3).utf("a").utf("null").utf("null"));
    peer.respond(h.id);
    EXPECT_EQ(plural.get().rc, 0);

    auto single = run([] { return xnbSetObjectArrayElement("objs", 2, nullptr); });
    h = peer.readRequest(48);
    peer.expect(arrayRequest("objs", 2, 1).utf("null"));
    peer.respond(h.id);
    EXPECT_EQ(single.get().rc, 0);
}

TEST_F(Arrays, LengthAndCreation) {
    int32_t n = -1;
    auto length = run([&] { return xnbGetArrayLength("arr", &n); });
    auto h = peer.readRequest(62);
    peer.expect(Bytes().utf("arr"));
    peer.respond(h.id, Bytes().i32(12));
    EXPECT_EQ(length.get().rc, 0);
    EXPECT_EQ(n, 12);

    // The caller's name goes unchanged, even "null".
    auto named = run([] { return xnbCreateNamedArray("null", "int", 3); });
    h = peer.readRequest(60);
    // Name, type and length go out in this order. The answer carries no name because the caller
    // chose it, whereas xnbCreateArrayI below gets its name from Java.
    peer.expect(Bytes().utf("null").utf("int").i32(3));
    peer.respond(h.id);
    EXPECT_EQ(named.get().rc, 0);

    auto created = runJoined([] {
        char* name = nullptr;
        int rc = XNB_HANDOFF(xnbCreateArrayI("Ljava/lang/String;", 4, &name));
        return std::pair(rc, std::string(name ? name : "<null>"));
    });
    h = peer.readRequest(61);
    peer.expect(Bytes().utf("Ljava/lang/String;").i32(4));
    peer.respond(h.id, Bytes().utf("array#7"));
    auto [rc, name] = created.get();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(name, "array#7");

    // A negative length is not refused on this side when an array is created: it is sent, and
    // Java's exception comes back as status 5 with its class name in the message. Element runs, by
    // contrast, refuse a negative length before sending.
    auto refused = run([] {
        char* none = nullptr;
        return XNB_HANDOFF(xnbCreateArrayI("int", -1, &none));
    });
    h = peer.readRequest(61);
    peer.expect(Bytes().utf("int").i32(-1));
    peer.respondError(h.id, 5, "java.lang.NegativeArraySizeException");
    Outcome o = refused.get();
    EXPECT_EQ(o.rc, 5);
    EXPECT_EQ(o.error, "Java exception: java.lang.NegativeArraySizeException");
    EXPECT_EQ(blocksAfterClose(), before);
}

// An array length below 0 answers no array: refused, the caller's length
// untouched, and the connection goes on.
TEST_F(Arrays, ANegativeLengthFromJavaIsRefusedWith21) {
    // The second value is the lowest int32_t. Its pass uses the same peer as the first, so it can
    // reach Java just when the connection has survived the first refusal.
    for (int32_t sent : {-3, INT32_MIN}) {
        SCOPED_TRACE(sent);
        int32_t n = 77;
        auto call = run([&] { return xnbGetArrayLength("arr", &n); });
        auto h = peer.readRequest(62);
        EXPECT_EQ(peer.readUTF(), "arr");
        peer.respond(h.id, Bytes().i32(sent));
        Outcome o = call.get();
        EXPECT_EQ(o.rc, XNB_STATUS_INTERNAL_ERROR);
        EXPECT_EQ(o.error, "xnbGetArrayLength(): Java sent an array length of " + std::to_string(sent) + ", below 0");
        EXPECT_EQ(n, 77);
    }
    int32_t n = -1;
    auto empty = run([&] { return xnbGetArrayLength("arr", &n); });
    auto h = peer.readRequest(62);
    EXPECT_EQ(peer.readUTF(), "arr");
    peer.respond(h.id, Bytes().i32(0));
    EXPECT_EQ(empty.get().rc, 0);
    EXPECT_EQ(n, 0);
}

TEST_F(Arrays, LengthIsUntouchedOnJavaStatus) {
    int32_t n = 77;
    auto call = run([&] { return xnbGetArrayLength("str", &n); });
    auto h = peer.readRequest(62);
    peer.respondError(h.id, 13, "str");
    Outcome o = call.get();
    EXPECT_EQ(o.rc, 13);
    EXPECT_EQ(o.error, "Object \"str\" is not an array");
    EXPECT_EQ(n, 77);
}

// The diagnostics name each call; a single-element setter shows the
// plural call with length 1, and a null array is "(null)".
TEST(ArrayDiagnostics, NameEachCall) {
    char path[] = "/tmp/arrays_trace_XXXXXX";
    // mkstemp replaces the X's in path with a unique name and creates the file, so path can be
    // used as the trace file after it. The descriptor itself is not needed.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The variable is set before the peer starts and the calls run, since their lines are to go to
    // that file.
    setenv("PELO_TRACE_FILE", path, 1);
    {
        ScriptedPeer peer;
        auto one = run([] { return xnbSetIntArrayElement("arr", 5, 7); });
        auto h = peer.readRequest(40);
        peer.expect(arrayRequest("arr", 5, 1).i32(7));
        peer.respond(h.id);
        EXPECT_EQ(one.get().rc, 0);
        uint16_t chars[2];
        // The refused call sends nothing, so the peer has no request to answer here. Its line is
        // still expected in the trace, which means a null array must not stop the call from being
        // logged.
        EXPECT_EQ(runNow([&] { return xnbGetCharArrayElements(nullptr, 1, 2, chars); }).rc, 26);
        auto named = run([] { return xnbCreateNamedArray("n", "I", 2); });
        h = peer.readRequest(60);
        peer.expect(Bytes().utf("n").utf("I").i32(2));
        peer.respond(h.id);
        EXPECT_EQ(named.get().rc, 0);
    }
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    for (const char* text : {
             "Call to xnbSetIntArrayElements() for index 5 and length 1 of array object \"arr\"",
             "Call to xnbGetCharArrayElements() for index 1 and length 2 of array object \"(null)\"",
             "Call to xnbCreateNamedArray(), creating array object \"n\" of type \"I\" and length 2",
         }) {
        EXPECT_NE(all.find(text), std::string::npos) << text << "\nin:\n" << all;
    }
    EXPECT_EQ(all.find("xnbSetIntArrayElement()"), std::string::npos) << "the single setter logs nothing of its own";
}

}  // namespace
