// bitfields_test.cpp: runs of bits in native structures against Java boolean fields.
#include <cstring>
#include <string>
#include <vector>

#include "joined_call.h"
#include "peloNativeBridge.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

class Bitfields : public ClosingPeerTest {
protected:
    // Answers a boolean get for field with the wire byte value.
    void answerGet(const char* field, uint8_t value) {
        auto h = peer.readRequest(2);
        peer.expect(Bytes().utf("obj").utf(field));
        peer.respond(h.id, Bytes().u8(value));
    }
    // Expects a boolean set of field to value and answers it.
    void expectSet(const char* field, uint8_t value) {
        auto h = peer.readRequest(11);
        peer.expect(Bytes().utf("obj").utf(field).u8(value));
        peer.respond(h.id);
    }
};

const char* const kNine[9] = {"b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8"};

// Nine names cover the whole first byte and the value-1 bit of the next,
// and not one bit more.
TEST_F(Bitfields, NineNamesSpanTwoBytes) {
    unsigned char s[4] = {0x00, 0xF0, 0x5A, 0xAA};
    NBBitfieldDescriptor d = {const_cast<const char**>(kNine), 9, 1};
    auto call = run([&] { return xnbPopulateBitfieldsFromBooleans("obj", s, &d, 1); });
    const uint8_t values[9] = {1, 0, 2, 0, 0, 1, 0, 1, 255};  // nonzero wire bytes are true
    for (int k = 0; k < 9; ++k) answerGet(kNine[k], values[k]);
    Outcome o = call.get();
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(s[0], 0x00);
    EXPECT_EQ(s[1], 0b10100101);
    EXPECT_EQ(s[2], 0x5B);  // only the value-1 bit joined
    EXPECT_EQ(s[3], 0xAA);

    auto back = run([&] { return xnbPopulateBooleansFromBitfields("obj", s, &d, 1); });
    for (int k = 0; k < 9; ++k) expectSet(kNine[k], values[k] != 0);
    EXPECT_EQ(back.get().rc, 0);
    EXPECT_EQ(blocksAfterClose(), before);
}

// A null name sends nothing, keeps its bit and does not shift the others.
TEST_F(Bitfields, NullNameKeepsItsBit) {
    const char* names[4] = {"a", nullptr, "c", "d"};
    unsigned char s[1] = {0b0010};
    NBBitfieldDescriptor d = {names, 4, 0};
    auto call = run([&] { return xnbPopulateBitfieldsFromBooleans("obj", s, &d, 1); });
    answerGet("a", 0);
    answerGet("c", 1);
    answerGet("d", 1);
    EXPECT_EQ(call.get().rc, 0);
    EXPECT_EQ(s[0], 0b1110);

    s[0] = 0b0101;
    auto back = run([&] { return xnbPopulateBooleansFromBitfields("obj", s, &d, 1); });
    expectSet("a", 1);
    expectSet("c", 1);
    expectSet("d", 0);
    EXPECT_EQ(back.get().rc, 0);
    EXPECT_TRUE(peer.quiet());
}

// Two runs on one byte apply in table order: a false field clears a bit the
// first run set, a true one sets a clear bit.
TEST_F(Bitfields, TwoDescriptorsOnOneByteApplyInOrder) {
    const char* first[2] = {"x", "y"};
    const char* second[3] = {"x2", nullptr, "z"};
    NBBitfieldDescriptor d[2] = {{first, 2, 0}, {second, 3, 0}};
    unsigned char s[1] = {0x80};
    auto call = run([&] { return xnbPopulateBitfieldsFromBooleans("obj", s, d, 2); });
    answerGet("x", 1);
    answerGet("y", 1);
    answerGet("x2", 0);  // clears what "x" set
    answerGet("z", 1);
    EXPECT_EQ(call.get().rc, 0);
    EXPECT_EQ(s[0], 0x80 | 0b110);
}

TEST_F(Bitfields, FailureStopsAtTheFailingField) {
    const char* names[3] = {"a", "nosuch", "c"};
    NBBitfieldDescriptor d = {names, 3, 0};
    unsigned char s[1] = {0};
    auto call = run([&] { return xnbPopulateBitfieldsFromBooleans("obj", s, &d, 1); });
    answerGet("a", 1);
    auto h = peer.readRequest(2);
    peer.expect(Bytes().utf("obj").utf("nosuch"));
    peer.respondError(h.id, 2, "nosuch");
    Outcome o = call.get();
    EXPECT_EQ(o.rc, 2);
    EXPECT_EQ(o.error, "No such field name: nosuch");
    EXPECT_EQ(s[0], 1);
    EXPECT_TRUE(peer.quiet());
}

TEST_F(Bitfields, EmptyRunsSendNothingAndNullObjectIsRefused) {
    NBBitfieldDescriptor empty = {nullptr, 0, 0};
    unsigned char s[1] = {0x3C};
    EXPECT_EQ(runNow([&] { return xnbPopulateBitfieldsFromBooleans("obj", s, &empty, 1); }).rc, 0);
    EXPECT_EQ(runNow([&] { return xnbPopulateBooleansFromBitfields("obj", s, nullptr, 0); }).rc, 0);
    for (bool toBits : {true, false}) {
        Outcome o = runNow([&] {
            return toBits ? xnbPopulateBitfieldsFromBooleans(nullptr, s, &empty, 1)
                          : xnbPopulateBooleansFromBitfields(nullptr, s, &empty, 1);
        });
        EXPECT_EQ(o.rc, XNB_STATUS_NULL_OBJECT);
        EXPECT_EQ(o.error, "Attempting to dereference a null object reference");
    }
    EXPECT_EQ(s[0], 0x3C);
    EXPECT_TRUE(peer.quiet());
}

}  // namespace
