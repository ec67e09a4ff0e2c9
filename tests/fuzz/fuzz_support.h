// fuzz_support.h: what the fuzz targets share: byte building, the stream target's input format, the library's packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

// Big-endian bytes, as the wire has them.
struct Bytes {
    std::vector<uint8_t> data;
    Bytes& u8(uint8_t v) { return data.push_back(v), *this; }
    Bytes& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    Bytes& i32(int32_t v) {
        auto u = static_cast<uint32_t>(v);
        return u16(static_cast<uint16_t>(u >> 16)).u16(static_cast<uint16_t>(u));
    }
    Bytes& i64(int64_t v) {
        auto u = static_cast<uint64_t>(v);
        return i32(static_cast<int32_t>(u >> 32)).i32(static_cast<int32_t>(u));
    }
    Bytes& raw(std::string_view s) {
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& raw(const std::vector<uint8_t>& v) {
        data.insert(data.end(), v.begin(), v.end());
        return *this;
    }
    Bytes& utf(std::string_view s) { return u16(static_cast<uint16_t>(s.size())).raw(s); }
    Bytes& bin(std::string_view s) { return i32(static_cast<int32_t>(s.size())).raw(s); }
};

// Reads big-endian values off a byte range; past the end every read fails
// and leaves the reader failed.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    size_t left() const { return ok_ ? size_ - at_ : 0; }
    size_t offset() const { return at_; }
    bool take(size_t n, const uint8_t** out) {
        if (!ok_ || size_ - at_ < n) return ok_ = false;
        *out = data_ + at_;
        at_ += n;
        return true;
    }
    uint64_t be(size_t n) {
        const uint8_t* p;
        if (!take(n, &p)) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(be(1)); }
    uint16_t u16() { return static_cast<uint16_t>(be(2)); }
    int32_t i32() { return static_cast<int32_t>(static_cast<uint32_t>(be(4))); }
    std::string bytes(size_t n) {
        const uint8_t* p;
        if (!take(n, &p)) return {};
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    std::string utf() { return bytes(u16()); }
    // Up to n bytes: what is left when fewer remain.
    std::string upTo(size_t n) { return bytes(n < left() ? n : left()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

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
    kSlotInt,       // xnbGetIntField("fuzz.int", "value")
    kSlotString,    // xnbGetStringAsUTF8("fuzz.string")
    kSlotObject,    // XNB_HANDOFF(xnbGetObjectFieldI("fuzz.object", "owner"))
    kSlotArray,     // XNB_HANDOFF(xnbGetObjectArrayElementsI("fuzz.array", 0, 3))
    kSlotTables,    // structure population and bit fields on "fuzz.struct"
    kSlotOther,     // every other request: names handed off before, native functions' own requests
    kSlots
};
inline constexpr int kRequesterSlots = kSlotOther;  // the slots with a requester of their own
inline constexpr const char* kSlotObjects[kRequesterSlots] = {"fuzz.int", "fuzz.string", "fuzz.object", "fuzz.array",
                                                             "fuzz.struct"};
inline constexpr int32_t kArrayLength = 3;

enum ChunkOp : uint8_t { kOpRaw = 0, kOpAnswer = 1, kOpAnswerNext = 2 };

struct Chunk {
    uint8_t op;     // as in the input; kind() tells what it does
    uint8_t slot;   // answers only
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
    return out.data;
}

// The argument letters of Java's requests to run functions.
inline constexpr const char* kArgumentLetters = "BCSIJFDZON";

// ---- Method signatures as the descriptor grammar splits them: "["*, then
// a type letter or "L" ... ";"; anything else is refused where it stands.
struct SignatureElement {
    size_t start;
    size_t length;
};

struct SplitSignature {
    std::vector<SignatureElement> elements;
    int status = 0;  // 11 when the grammar refuses the signature
    std::string text;
};

inline SplitSignature splitSignature(const std::string& s) {
    SplitSignature m;
    size_t at = 0;
    while (at < s.size()) {
        size_t scan = at;
        for (;;) {
            if (scan == s.size()) {
                m.status = 11;
                m.text = "Invalid signature string:  array character '[' encountered with nothing following";
                return m;
            }
            char c = s[scan];
            if (c != '\0' && std::string_view("ZBCSIJFD").find(c) != std::string_view::npos) {
                m.elements.push_back({at, scan - at + 1});
                at = scan + 1;
                break;
            }
            if (c == '[') {
                ++scan;
                continue;
            }
            if (c == 'L') {
                size_t semicolon = s.find(';', scan);
                if (semicolon == std::string::npos) {
                    m.status = 11;
                    m.text = "Missing terminating semicolon in signature class name";
                    return m;
                }
                m.elements.push_back({at, semicolon - at + 1});
                at = semicolon + 1;
                break;
            }
            m.status = 11;
            m.text = std::string("Illegal signature character '") + c + "' specified.";
            return m;
        }
    }
    return m;
}

// ---- What the library writes: requests of every code and responses to
// Java's requests.  A packet that does not parse is a finding: the library
// must only ever write whole packets.
struct LibraryPacket {
    uint8_t type = 0;
    int32_t id = 0;
    uint16_t code = 0;        // requests
    std::string object;       // the object a request acts on ("" when it names none)
    std::string field;
    int32_t status = 0;       // responses
    char letter = 0;          // responses of status 0
    std::string bytes;        // the whole packet
};

// Wire widths in the type order of the request codes: int, boolean, byte,
// char, short, long, float, double (object: a UTF text).
inline constexpr size_t kTypeWidths[] = {4, 1, 1, 2, 2, 8, 4, 8};

// Needs exactly the bytes of one packet from read(n); false at the end of
// the stream between packets.  Unknown codes and letters are findings.
template <class Read>
bool readLibraryPacket(Read read, LibraryPacket* p) {
    std::string head;
    if (!read(1, &head)) return false;
    p->bytes = head;
    auto need = [&](size_t n) {
        std::string s;
        if (!read(n, &s)) finding("the library ended the stream inside a packet");
        p->bytes += s;
        return s;
    };
    auto number = [&](size_t n) {
        std::string s = need(n);
        uint64_t v = 0;
        for (unsigned char c : s) v = v << 8 | c;
        return v;
    };
    auto text = [&] { return need(static_cast<size_t>(number(2))); };
    auto value = [&](size_t type) {
        if (type >= 8) return text();
        return need(kTypeWidths[type]);
    };
    auto arguments = [&](const std::string& signature) {
        SplitSignature split = splitSignature(signature);
        if (split.status) finding("the library sent a call whose signature does not split", signature);
        for (const SignatureElement& e : split.elements) {
            if (e.length > 1) {
                text();
                continue;
            }
            static constexpr std::string_view kLetters = "IZBCSJFD";  // the type order
            value(kLetters.find(signature[e.start]));
        }
    };
    p->type = static_cast<uint8_t>(head[0]);
    p->id = static_cast<int32_t>(static_cast<uint32_t>(number(4)));
    if (p->type == 1) {
        p->code = static_cast<uint16_t>(number(2));
        uint16_t c = p->code;
        if (c >= 1 && c <= 9) {  // get a field
            p->object = text();
            p->field = text();
        } else if (c >= 10 && c <= 18) {  // set a field
            p->object = text();
            p->field = text();
            value(c - 10u);
        } else if (c >= 20 && c <= 29) {  // call a method
            need(1);
            p->field = text();
            std::string signature = text();
            p->object = text();
            arguments(signature);
        } else if (c >= 30 && c <= 38) {  // get array elements
            p->object = text();
            need(8);
        } else if (c >= 40 && c <= 48) {  // set array elements
            p->object = text();
            need(4);
            auto count = static_cast<int32_t>(static_cast<uint32_t>(number(4)));
            for (int32_t i = 0; i < count; ++i) value(c - 40u);
        } else if (c == 50 || c == 51 || c == 70 || c == 62) {
            p->object = text();
        } else if (c >= 52 && c <= 55) {  // create a string, named by us (52, 54) or by Java
            if (c % 2 == 0) p->object = text();
            int64_t n = static_cast<int32_t>(static_cast<uint32_t>(number(4)));
            if (n < 0) finding("the library sent a negative byte count");
            need(static_cast<size_t>(n));
        } else if (c == 60 || c == 61) {  // create an array, named by us (60) or by Java
            if (c == 60) p->object = text();
            text();
            need(4);
        } else if (c == 71) {  // create an object
            p->object = text();
            arguments(text());
        } else {
            finding("the library sent a request of an unknown code", std::to_string(c));
        }
        return true;
    }
    if (p->type == 2) {
        p->status = static_cast<int32_t>(static_cast<uint32_t>(number(4)));
        if (p->status != 0) {
            text();
            need(8);
            return true;
        }
        p->letter = need(1)[0];
        switch (p->letter) {
        case 'B': case 'Z': need(1); break;
        case 'C': case 'S': need(2); break;
        case 'I': case 'F': need(4); break;
        case 'J': case 'D': need(8); break;
        case 'O': text(); break;
        case 'N': case 'V': break;
        default: finding("the library answered with an unknown result letter", std::string(1, p->letter));
        }
        return true;
    }
    finding("the library wrote a packet of unknown type", std::to_string(p->type));
}

}  // namespace pelofuzz
