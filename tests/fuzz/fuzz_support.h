// fuzz_support.h: what the fuzz targets share: byte building, the stream target's input format, the library's packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace pelofuzz {

// The one shared object the fuzz loader opens (loadSharedObject also tries
// the forms "NAME.so" and "libNAME.so" of a request's name).
inline constexpr const char* kSharedObjectFile = "libpelofuzz.so";

// A finding: the message goes to standard error and the process aborts, so
// libFuzzer keeps the input that led here.
[[noreturn]] inline void finding(const char* what, const std::string& detail = {}) {
    fprintf(stderr, "\n==pelofuzz== FINDING: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    fflush(stderr);
    abort();
}

// The byte builder, the reader of byte ranges and the signature grammar of
// the tests' wire library.
using pelowire::Bytes;
using pelowire::Cursor;
using pelowire::SignatureElement;
using pelowire::SplitSignature;
using pelowire::splitSignature;

// ---- The stream target's input: which requests are in flight, then chunks
// of the stream the Java side sends.  Every byte string is a valid input: a
// count that runs past the end takes what is left.
//
//   input  := kinds:u8 chunk*
//   chunk  := op:u8 body
//     op % 4 == 0 or 3  raw:       len:u16 bytes[len]          sent as they are
//     op % 4 == 1       answer:    slot:u8 len:u16 bytes[len]  sent after 02 and the id of the slot's
//                                                              oldest unanswered request
//     op % 4 == 2       answerNext: the same, once the slot has a request not yet answered
//                                  (the next request of a slot that makes several)

enum Slot : uint8_t {
    kSlotInt,     // xnbGetIntField("fuzz.int", "value")
    kSlotString,  // xnbGetStringAsUTF8("fuzz.string")
    kSlotObject,  // XNB_HANDOFF(xnbGetObjectFieldI("fuzz.object", "owner"))
    kSlotArray,   // XNB_HANDOFF(xnbGetObjectArrayElementsI("fuzz.array", 0, 3))
    kSlotTables,  // structure population and bit fields on "fuzz.struct"
    kSlotOther,   // every other request: names handed off before, native functions' own requests
    kSlots
};
inline constexpr int kRequesterSlots = kSlotOther;  // the slots with a requester of their own
inline constexpr const char* kSlotObjects[kRequesterSlots] = {"fuzz.int", "fuzz.string", "fuzz.object", "fuzz.array",
                                                              "fuzz.struct"};
inline constexpr int32_t kArrayLength = 3;

enum ChunkOp : uint8_t { kOpRaw = 0, kOpAnswer = 1, kOpAnswerNext = 2 };

struct Chunk {
    uint8_t op;    // as in the input; kind() tells what it does
    uint8_t slot;  // answers only
    std::string bytes;
    ChunkOp kind() const { return op % 4 == 1 ? kOpAnswer : op % 4 == 2 ? kOpAnswerNext : kOpRaw; }
};

struct StreamInput {
    uint8_t kinds = 0x1F;  // bit k: slot k's requester runs
    std::vector<Chunk> chunks;
};

inline StreamInput parseStreamInput(const uint8_t* data, size_t size) {
    StreamInput input;
    Cursor in(data, size);
    if (size == 0) return input;
    input.kinds = in.u8();
    while (in.left() > 0) {
        Chunk chunk;
        chunk.op = in.u8();
        if (chunk.kind() != kOpRaw) chunk.slot = in.u8();
        size_t length = in.left() >= 2 ? in.u16() : in.left();
        chunk.bytes = in.upTo(length);
        input.chunks.push_back(std::move(chunk));
    }
    return input;
}

inline std::vector<uint8_t> serializeStreamInput(const StreamInput& input) {
    Bytes out;
    out.u8(input.kinds);
    for (const Chunk& chunk : input.chunks) {
        out.u8(chunk.op);
        if (chunk.kind() != kOpRaw) out.u8(chunk.slot);
        out.u16(static_cast<uint16_t>(chunk.bytes.size())).raw(chunk.bytes);
    }
    return out.data();
}

// The argument letters of Java's requests to run functions.
inline constexpr const char* kArgumentLetters = "BCSIJFDZON";

// ---- What the library writes: requests of every code and responses to
// Java's requests.  A packet that does not parse is a finding: the library
// must only ever write whole packets.
using LibraryPacket = pelowire::Packet;

// Needs exactly the bytes of one packet from read(n); false at the end of
// the stream between packets.  Unknown codes and letters are findings.
template <class Read>
bool nextLibraryPacket(Read read, LibraryPacket* p) {
    pelowire::Read r = pelowire::readLibraryPacket(read, p);
    switch (r) {
    case pelowire::Read::kPacket: return true;
    case pelowire::Read::kEnd: return false;
    case pelowire::Read::kUnknownType: finding(pelowire::describe(r), std::to_string(p->type));
    case pelowire::Read::kUnknownCode: finding(pelowire::describe(r), std::to_string(p->code));
    case pelowire::Read::kBadSignature: finding(pelowire::describe(r), p->text("signature"));
    case pelowire::Read::kUnknownLetter: finding(pelowire::describe(r), std::string(1, p->letter));
    default: finding(pelowire::describe(r));
    }
}

}  // namespace pelofuzz
