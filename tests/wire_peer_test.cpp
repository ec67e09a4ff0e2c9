// wire_peer_test.cpp: the test peers' packet readers take exactly the packets the protocol's shapes describe, and nothing less.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchanges.h"
#include "wire.h"

namespace {

using pelowire::Bytes;
using pelowire::Packet;
using pelowire::Read;

// Reads one library packet off bytes; the offset tells how far it got.
Read readLibrary(const std::string& bytes, Packet* p, size_t* at) {
    *at = 0;
    // The source advances the offset as bytes are taken from it. Resetting it first lets a test
    // reuse the same variables for many reads.
    return pelowire::readLibraryPacket(pelowire::textSource(bytes, *at), p);
}

// Walks the table of shapes, so a request added there is covered without a new test. A family of n
// types takes the codes from first to first + n - 1, and the position within it must come back as
// the type index.
TEST(WirePeer, EveryRequestToJavaReadsBackWholeByItsShape) {
    for (const pnb::shapes::Shape& shape : pnb::shapes::kShapes) {
        if (!shape.toJava) continue;
        for (int type = 0; type < shape.family; ++type) {
            auto code = static_cast<uint16_t>(shape.first + type);
            SCOPED_TRACE(std::string(shape.name) + " code " + std::to_string(code));
            std::string bytes = pelowire::requestHead(77, code)
                                    .raw(pelowire::samplePayload(shape.request, shape.requestParts, type))
                                    .text();
            Packet p;
            size_t at;
            // The extra text stands for a following packet; without it, a reader that takes too
            // much would merely run out of bytes.
            ASSERT_EQ(readLibrary(bytes + "tail", &p, &at), Read::kPacket);
            EXPECT_EQ(p.bytes, bytes);
            EXPECT_EQ(at, bytes.size()) << "it read into the next packet";
            EXPECT_EQ(p.id, 77);
            EXPECT_EQ(p.code, code);
            EXPECT_EQ(p.typeIndex, type);
            // Stops the test on a mismatch, as the loop below indexes both lists by the same
            // count.
            ASSERT_EQ(p.parts.size(), shape.requestParts);
            for (size_t i = 0; i < shape.requestParts; ++i) EXPECT_STREQ(p.parts[i].label, shape.request[i].label);
            // Cut anywhere, the packet is never taken whole.
            for (size_t cut = 1; cut < bytes.size(); ++cut) {
                // Cuts start at one byte because an empty input is not a cut packet: it reads as
                // kEnd, the end between two packets.
                ASSERT_EQ(readLibrary(bytes.substr(0, cut), &p, &at), Read::kCut) << "cut after " << cut;
            }
        }
    }
}

TEST(WirePeer, EveryAnswerFromJavaReadsBackWholeByTheShapeOfItsRequest) {
    for (const pnb::shapes::Shape& shape : pnb::shapes::kShapes) {
        if (!shape.toJava) continue;
        for (int type = 0; type < shape.family; ++type) {
            auto code = static_cast<uint16_t>(shape.first + type);
            SCOPED_TRACE(std::string(shape.name) + " code " + std::to_string(code));
            std::string bytes =
                pelowire::answerHead(9).raw(pelowire::samplePayload(shape.response, shape.responseParts, type)).text();
            size_t at = 0;
            Packet p;
            // An answer carries the id of its request but not the code, and its shape depends on
            // that code. The reader therefore asks the callback, which here gives the code under
            // test for any id.
            ASSERT_EQ(pelowire::readJavaPacket(
                          pelowire::textSource(bytes, at), [&](int32_t) { return code; }, &p),
                      Read::kPacket);
            EXPECT_EQ(at, bytes.size());
            EXPECT_EQ(p.bytes, bytes);
            ASSERT_EQ(p.parts.size(), shape.responseParts);
        }
    }
}

TEST(WirePeer, ValuesAndArgumentsTakeTheirTypesWidths) {
    // Three longs after a count of 3; a call's int, name and double.
    const int kLong = 5, kDouble = 7;
    // The width of the elements follows from the type index in the code: a count of 3 with the
    // index of long means 24 bytes.
    std::string array =
        pelowire::requestHead(1, pelowire::kSetArray + kLong).utf("a").i32(0).i32(3).i64(1).i64(2).i64(3).text();
    // Nothing on the wire gives the length of the arguments. The reader has to split "ILx;D" to
    // know that four bytes, a name and eight bytes follow the target; the double in the code is
    // the result type and says nothing about them.
    std::string call = pelowire::requestHead(2, pelowire::kCallMethod + kDouble)
                           .u8(0)
                           .utf("m")
                           .utf("ILx;D")
                           .utf("t")
                           .i32(1)
                           .utf("n")
                           .f64(2.5)
                           .text();
    for (const std::string& bytes : {array, call}) {
        Packet p;
        size_t at;
        ASSERT_EQ(readLibrary(bytes + "!", &p, &at), Read::kPacket);
        EXPECT_EQ(at, bytes.size());
    }
}

// Each kind of bad input has a result of its own, so a failing peer can say what was wrong. An
// error found early wins: the signature "Q" is reported as such although no argument follows it.
TEST(WirePeer, WhatTheLibraryMayNotWriteIsToldApart) {
    struct Case {
        const char* name;
        std::string bytes;
        Read read;
    };
    const Case cases[] = {
        {"nothing at all", "", Read::kEnd},
        {"a cut header", "\x01\x00\x00", Read::kCut},
        {"packet type 7", Bytes().u8(7).i32(1).text(), Read::kUnknownType},
        {"request code 19, between two families", pelowire::requestHead(1, 19).text(), Read::kUnknownCode},
        {"request code 90, past every family", pelowire::requestHead(1, 90).text(), Read::kUnknownCode},
        {"a call whose signature does not split",
         pelowire::requestHead(1, pelowire::kCallMethod).u8(0).utf("m").utf("Q").utf("t").text(), Read::kBadSignature},
        {"a negative byte count", pelowire::requestHead(1, pelowire::kCreateStringUtf8).i32(-1).text(),
         Read::kBadCount},
        {"a result letter outside the table", pelowire::answerHead(1).u8('X').text(), Read::kUnknownLetter},
        {"an answer cut in its codes", pelowire::errorAnswer(1, 3, "no").i32(-1).text(), Read::kCut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p;
        size_t at;
        // The second read only serves the message; gtest evaluates what is streamed only when the
        // check fails.
        EXPECT_EQ(readLibrary(c.bytes, &p, &at), c.read) << pelowire::describe(readLibrary(c.bytes, &p, &at));
    }
}

TEST(WirePeer, AnAnswerToJavaCarriesItsResultOrItsErrorAndCodes) {
    Packet p;
    size_t at;
    ASSERT_EQ(readLibrary(pelowire::answerHead(4).u8('J').i64(-2).text(), &p, &at), Read::kPacket);
    EXPECT_EQ(p.letter, 'J');
    // The value is kept as the bytes that came, not as a number, so it is compared with the same
    // long in wire form.
    EXPECT_EQ(p.value, Bytes().i64(-2).text());
    // An error answer ends in two ints, the system code and then the component code; different
    // values show that they are not swapped.
    ASSERT_EQ(readLibrary(pelowire::errorAnswer(5, 22, "own").i32(7).i32(-1).text(), &p, &at), Read::kPacket);
    EXPECT_EQ(p.status, 22);
    EXPECT_EQ(p.message, "own");
    EXPECT_EQ(p.systemCode, 7);
    EXPECT_EQ(p.componentCode, -1);
    for (char letter : {'N', 'V'}) {
        ASSERT_EQ(readLibrary(pelowire::answerHead(6).u8(static_cast<uint8_t>(letter)).text(), &p, &at), Read::kPacket);
        // The letter is the last byte of such an answer: nine bytes of head and the letter itself
        // make ten.
        EXPECT_EQ(at, size_t{10}) << letter << " has no value";
    }
}

TEST(WirePeer, ARequestOfJavaCarriesItsTaggedArguments) {
    // After the function name and a 16-bit count, each argument starts with its own letter: O with
    // a name, N with nothing after it, S with two bytes. No signature is needed to split them.
    std::string bytes = pelowire::requestHead(3, 2).utf("f").u16(3).u8('O').utf("x").u8('N').u8('S').i16(-1).text();
    size_t at = 0;
    Packet p;
    // The packet is a request and brings its own code, so the callback's 0 is only there to
    // satisfy the parameter.
    ASSERT_EQ(pelowire::readJavaPacket(
                  pelowire::textSource(bytes, at), [](int32_t) { return uint16_t{0}; }, &p),
              Read::kPacket);
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(p.text("function"), "f");
    // The N argument counts although it is a letter alone.
    EXPECT_EQ(p.number("arguments"), 3);
}

}  // namespace
