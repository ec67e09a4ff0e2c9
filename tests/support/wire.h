// wire.h: the peer's side of the wire for the tests, the fuzz targets and the benchmarks: bytes built and read big-endian, and whole packets of the library read by the protocol's shapes.
//
// Header only and free of GoogleTest, so that the fuzz targets (built with
// their own instrumentation) and the benchmarks take it as they are.  The
// shapes and the types' wire widths come from the protocol's tables; what a
// test expects of the bytes it states itself.
#pragma once

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/bridge_shapes.h"
#include "runtime/bridge_types.h"

namespace pelowire {

// A big-endian byte builder: Bytes().u8(1).i32(id).utf("name").
class Bytes {
public:
    Bytes() = default;
    Bytes& u8(uint8_t v) {
        data_.push_back(v);
        return *this;
    }
    Bytes& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    Bytes& i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
    Bytes& i32(int32_t v) {
        auto u = static_cast<uint32_t>(v);
        return u16(static_cast<uint16_t>(u >> 16)).u16(static_cast<uint16_t>(u));
    }
    Bytes& i64(int64_t v) {
        auto u = static_cast<uint64_t>(v);
        return i32(static_cast<int32_t>(u >> 32)).i32(static_cast<int32_t>(u));
    }
    Bytes& f32(float v) { return i32(std::bit_cast<int32_t>(v)); }
    Bytes& f64(double v) { return i64(std::bit_cast<int64_t>(v)); }
    // 16-bit count, then the bytes.
    Bytes& utf(std::string_view text) { return u16(static_cast<uint16_t>(text.size())).raw(text); }
    // 32-bit count, then the bytes.
    Bytes& bin(std::string_view bytes) { return i32(static_cast<int32_t>(bytes.size())).raw(bytes); }
    Bytes& raw(std::string_view bytes) { return raw(bytes.data(), bytes.size()); }
    Bytes& raw(const std::vector<uint8_t>& bytes) { return raw(bytes.data(), bytes.size()); }
    Bytes& raw(const Bytes& bytes) { return raw(bytes.data_); }
    // Not inlined: g++ 12 under the sanitizers, seeing a builder of known
    // size grow, reports the vector's move of its old bytes as out of bounds.
    [[gnu::noinline]] Bytes& raw(const void* bytes, size_t count) {
        auto* p = static_cast<const uint8_t*>(bytes);
        data_.insert(data_.end(), p, p + count);
        return *this;
    }

    const std::vector<uint8_t>& data() const { return data_; }
    std::vector<uint8_t>&& take() && { return std::move(data_); }
    std::string text() const { return std::string(data_.begin(), data_.end()); }
    size_t size() const { return data_.size(); }
    bool operator==(const Bytes& other) const { return data_ == other.data_; }

private:
    std::vector<uint8_t> data_;
};

// The packet types and the headers a peer writes.
inline constexpr uint8_t kRequest = 1;
inline constexpr uint8_t kResponse = 2;
inline Bytes requestHead(int32_t id, uint16_t code) { return Bytes().u8(kRequest).i32(id).u16(code); }
inline Bytes answerHead(int32_t id, int32_t status = 0) { return Bytes().u8(kResponse).i32(id).i32(status); }
// An answer of a nonzero status: the message, and no payload.
inline Bytes errorAnswer(int32_t id, int32_t status, std::string_view message) {
    return answerHead(id, status).utf(message);
}

// Exactly count bytes from a descriptor, waiting as long as it takes;
// false at the end of the stream or on an error.
inline bool readExactly(int fd, void* data, size_t count) {
    auto* to = static_cast<uint8_t*>(data);
    while (count > 0) {
        ssize_t r = ::read(fd, to, count);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        to += r;
        count -= static_cast<size_t>(r);
    }
    return true;
}

// Sources for the packet readers below: read(n, &s) gives exactly n bytes,
// or false at the end.
inline auto descriptorSource(int fd) {
    return [fd](size_t n, std::string* out) {
        out->resize(n);
        return readExactly(fd, out->data(), n);
    };
}
// Bytes at hand, from offset at on, which moves past what is read.
inline auto textSource(const std::string& text, size_t& at) {
    return [&text, &at](size_t n, std::string* out) {
        if (text.size() - at < n) return false;
        *out = text.substr(at, n);
        at += n;
        return true;
    };
}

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

// ---- The Java types, from the protocol's table: the primitives' letters
// and wire widths in code order, then the object's letter.
#define PELOWIRE_LETTER(A, Name, CType, letter, java, about, width) letter,
#define PELOWIRE_WIDTH(A, Name, CType, letter, java, about, width) width,
inline constexpr char kTypeLetters[] = {PNB_PRIMITIVE_ROWS(PELOWIRE_LETTER, ) PNB_OBJECT_ROW(PELOWIRE_LETTER, ) '\0'};
inline constexpr size_t kPrimitiveWidths[] = {PNB_PRIMITIVE_ROWS(PELOWIRE_WIDTH, )};
#undef PELOWIRE_LETTER
#undef PELOWIRE_WIDTH
inline constexpr int kPrimitives = static_cast<int>(std::size(kPrimitiveWidths));
inline constexpr int kObjectIndex = kPrimitives;
#define PELOWIRE_VOID_LETTER(A, Name, CType, letter, java, about, width) letter
inline constexpr char kVoidLetter = PNB_VOID_ROW(PELOWIRE_VOID_LETTER, );
#undef PELOWIRE_VOID_LETTER
// The tag of a null object among a native function's arguments and results.
inline constexpr char kNullLetter = 'N';

// The type index of a letter in code order (the object's included), or -1.
inline int indexOfLetter(char letter) {
    for (int i = 0; kTypeLetters[i]; ++i) {
        if (kTypeLetters[i] == letter) return i;
    }
    return -1;
}

// The wire bytes of a primitive of the letter; 0 for any other letter.
inline size_t widthOfLetter(char letter) {
    int i = indexOfLetter(letter);
    return i >= 0 && i < kPrimitives ? kPrimitiveWidths[i] : 0;
}

// ---- Sample payloads by a shape: what a request or an answer of a code
// of that type index carries, with every count 2, so values and arguments
// are more than one.  A text is its label (a signature "IJ", with two
// arguments to match); each object name is its label and a number, so that
// no two are alike, and goes to names when given.
inline void putSampleValue(Bytes& b, int type, const char* label, std::vector<std::string>* names) {
    if (type == kObjectIndex) {
        std::string name = std::string(label) + "#" + std::to_string(names ? names->size() + 1 : 1);
        b.utf(name);
        if (names) names->push_back(name);
    } else if (type >= 0 && type < kPrimitives) {
        for (size_t i = 0; i < kPrimitiveWidths[type]; ++i) b.u8(static_cast<uint8_t>(0xA0 + i));
    }
}

inline Bytes samplePayload(const pnb::shapes::Part* parts, size_t count, int type,
                           std::vector<std::string>* names = nullptr) {
    using pnb::shapes::Form;
    Bytes b;
    for (size_t i = 0; i < count; ++i) {
        const char* label = parts[i].label;
        switch (parts[i].form) {
        case Form::U8: b.u8(1); break;
        case Form::U16: b.u16(2); break;
        case Form::I32: b.i32(2); break;
        case Form::Utf: b.utf(std::string_view(label) == "signature" ? "IJ" : label); break;
        case Form::Name: putSampleValue(b, kObjectIndex, label, names); break;
        case Form::Bin: b.bin(std::string("\0b", 2)); break;
        case Form::Value: putSampleValue(b, type, label, names); break;
        case Form::Values:
            putSampleValue(b, type, label, names);
            putSampleValue(b, type, label, names);
            break;
        case Form::Arguments: b.i32(7).i64(8); break;
        case Form::Tagged: b.u16(2).u8('I').i32(5).u8('N'); break;
        case Form::Result: b.u8('O').utf("r"); break;
        }
    }
    return b;
}

// ---- Method signatures as the descriptor grammar splits them: "["*, then
// a type letter or "L" ... ";"; anything else is refused where it stands,
// with the library's texts.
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
            if (c != '\0' && indexOfLetter(c) >= 0 && indexOfLetter(c) < kPrimitives) {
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

// ---- Whole packets of the library: its requests to Java, read by their
// shapes, and its answers to Java's requests, in the success or the error
// form.

// One part of a request, as its shape names it.
struct Part {
    pnb::shapes::Form form;
    const char* label;
    int64_t number = 0;  // U8, U16, I32, and the count of Bin, Values and Arguments
    std::string text;    // Utf, Name, Bin; the wire bytes of Value, Values and Arguments
};

struct Packet {
    uint8_t type = 0;
    int32_t id = 0;
    // Requests.
    uint16_t code = 0;
    const pnb::shapes::Shape* shape = nullptr;
    int typeIndex = 0;  // the type of a family's code, in code order
    std::vector<Part> parts;
    // Answers to Java's requests.
    int32_t status = 0;
    char letter = 0;    // status 0: the result's letter
    std::string value;  // status 0: its wire bytes, or an object's name
    std::string message;
    int32_t systemCode = 0, componentCode = 0;
    // The whole packet as it came.
    std::string bytes;

    // The part of that label, or null.
    const Part* part(std::string_view label) const {
        for (const Part& p : parts) {
            if (label == p.label) return &p;
        }
        return nullptr;
    }
    std::string text(std::string_view label) const {
        const Part* p = part(label);
        return p ? p->text : std::string();
    }
    int64_t number(std::string_view label) const {
        const Part* p = part(label);
        return p ? p->number : 0;
    }
    // The object a request acts on or names: its first name, or the name
    // or class it creates; "" when it names none.
    std::string object() const {
        for (const Part& p : parts) {
            if (p.form == pnb::shapes::Form::Name) return p.text;
        }
        for (const char* label : {"name", "class"}) {
            if (const Part* p = part(label); p && p->form == pnb::shapes::Form::Utf) return p->text;
        }
        return {};
    }
};

// What reading a packet came to.
enum class Read {
    kPacket,  // a whole packet
    kEnd,     // the stream ended between packets
    kCut,     // the stream ended inside a packet
    kUnknownType,
    kUnknownCode,
    kBadSignature,   // a call whose signature does not split
    kBadCount,       // a negative byte count
    kUnknownLetter,  // an answer's result letter outside the table
};

inline const char* describe(Read r) {
    switch (r) {
    case Read::kPacket: return "a packet";
    case Read::kEnd: return "the end of the stream";
    case Read::kCut: return "the library ended the stream inside a packet";
    case Read::kUnknownType: return "the library wrote a packet of unknown type";
    case Read::kUnknownCode: return "the library sent a request of an unknown code";
    case Read::kBadSignature: return "the library sent a call whose signature does not split";
    case Read::kBadCount: return "the library sent a negative byte count";
    case Read::kUnknownLetter: return "the library answered with an unknown result letter";
    }
    return "?";
}

namespace detail {

// Reads packets off a source, by the shapes of their parts.
template <class Source>
class PacketReader {
public:
    PacketReader(Source& read, Packet* p) : read_(read), p_(p) {}

    bool cut() const { return cut_; }
    std::string need(size_t n) {
        std::string s;
        if (cut_ || !read_(n, &s)) {
            cut_ = true;
            return std::string();
        }
        p_->bytes += s;
        return s;
    }
    uint64_t number(size_t n) {
        std::string s = need(n);
        uint64_t v = 0;
        for (unsigned char c : s) v = v << 8 | c;
        return v;
    }
    int32_t i32() { return static_cast<int32_t>(static_cast<uint32_t>(number(4))); }
    std::string utf() { return need(static_cast<size_t>(number(2))); }
    // One value of the type of that index: a primitive's bytes, an object's
    // name, void's nothing.
    std::string value(int type) {
        return type >= 0 && type < kPrimitives ? need(kPrimitiveWidths[type]) : type == kObjectIndex ? utf() : "";
    }
    // A native type letter and its value; false for a letter outside the table.
    bool tagged(char* letter, std::string* value) {
        std::string l = need(1);
        if (cut_) return true;
        *letter = l[0];
        if (*letter == kNullLetter || *letter == kVoidLetter) return true;
        int type = indexOfLetter(*letter);
        if (type < 0) return false;
        *value = this->value(type);
        return true;
    }

    Read parts(const pnb::shapes::Part* shape, size_t count, int typeIndex) {
        using pnb::shapes::Form;
        for (size_t i = 0; i < count; ++i) {
            Part part{shape[i].form, shape[i].label, 0, {}};
            switch (part.form) {
            case Form::U8: part.number = static_cast<int64_t>(number(1)); break;
            case Form::U16: part.number = static_cast<int64_t>(number(2)); break;
            case Form::I32: part.number = i32(); break;
            case Form::Utf:
            case Form::Name: part.text = utf(); break;
            case Form::Bin:
                part.number = i32();
                if (cut_) return Read::kCut;
                if (part.number < 0) return Read::kBadCount;
                part.text = need(static_cast<size_t>(part.number));
                break;
            case Form::Value: part.text = value(typeIndex); break;
            case Form::Values: {
                // Counted by the number just before; a negative one counts none.
                int64_t n = p_->parts.empty() ? 0 : p_->parts.back().number;
                for (int64_t k = 0; k < n && !cut_; ++k) part.text += value(typeIndex);
                part.number = n < 0 ? 0 : n;
                break;
            }
            case Form::Arguments: {
                std::string signature = p_->text("signature");
                SplitSignature split = splitSignature(signature);
                if (split.status) return Read::kBadSignature;
                for (const SignatureElement& e : split.elements) {
                    part.text += e.length > 1 ? utf() : value(indexOfLetter(signature[e.start]));
                }
                part.number = static_cast<int64_t>(split.elements.size());
                break;
            }
            case Form::Tagged: {
                part.number = static_cast<int64_t>(number(2));
                for (int64_t k = 0; k < part.number && !cut_; ++k) {
                    char letter = 0;
                    std::string v;
                    if (!tagged(&letter, &v)) return Read::kUnknownLetter;
                    part.text += letter;
                    part.text += v;
                }
                break;
            }
            case Form::Result: {
                char letter = 0;
                if (!tagged(&letter, &part.text)) return Read::kUnknownLetter;
                part.number = letter;
                break;
            }
            }
            if (cut_) return Read::kCut;
            p_->parts.push_back(std::move(part));
        }
        return Read::kPacket;
    }

    // The header, and then the whole of a request (of the direction toJava
    // says) or an answer's status and, for a nonzero one, its message.
    Read start(bool toJava) {
        *p_ = Packet();
        std::string head;
        if (!read_(1, &head)) return Read::kEnd;
        p_->bytes = head;
        p_->type = static_cast<uint8_t>(head[0]);
        p_->id = i32();
        if (cut_) return Read::kCut;
        if (p_->type == kRequest) return request(toJava);
        if (p_->type != kResponse) return Read::kUnknownType;
        p_->status = i32();
        if (p_->status != 0) p_->message = utf();
        return cut_ ? Read::kCut : Read::kPacket;
    }

    // A request of the given direction, after its header.
    Read request(bool toJava) {
        p_->code = static_cast<uint16_t>(number(2));
        if (cut_) return Read::kCut;
        p_->shape = pnb::shapes::shapeOf(toJava, p_->code);
        if (!p_->shape) return Read::kUnknownCode;
        p_->typeIndex = p_->code - p_->shape->first;
        return parts(p_->shape->request, p_->shape->requestParts, p_->typeIndex);
    }

private:
    Source& read_;
    Packet* p_;
    bool cut_ = false;
};

}  // namespace detail

// Reads one packet the library wrote: a request to Java by its shape, or an
// answer to one of Java's requests (a result, or the error form with its
// message and two codes).  read(n, &s) must give exactly n bytes or false
// at the end of the stream.  On anything but kPacket the stream cannot be
// followed any further.
template <class Source>
Read readLibraryPacket(Source&& read, Packet* p) {
    detail::PacketReader<Source> in(read, p);
    Read r = in.start(true);
    if (r != Read::kPacket || p->type == kRequest) return r;
    if (p->status != 0) {
        p->systemCode = in.i32();
        p->componentCode = in.i32();
        return in.cut() ? Read::kCut : Read::kPacket;
    }
    if (!in.tagged(&p->letter, &p->value)) return Read::kUnknownLetter;
    return in.cut() ? Read::kCut : Read::kPacket;
}

// Reads one packet Java wrote: a request to native code by its shape, or an
// answer to one of the library's requests, whose payload has the shape of
// the answer to the request of code codeOf(id).  An answer's parts are its
// payload's (its message for a nonzero status).
template <class Source, class CodeOf>
Read readJavaPacket(Source&& read, CodeOf&& codeOf, Packet* p) {
    detail::PacketReader<Source> in(read, p);
    Read r = in.start(false);
    if (r != Read::kPacket || p->type == kRequest || p->status != 0) return r;
    p->code = codeOf(p->id);
    p->shape = pnb::shapes::shapeOf(true, p->code);
    if (!p->shape) return Read::kUnknownCode;
    p->typeIndex = p->code - p->shape->first;
    return in.parts(p->shape->response, p->shape->responseParts, p->typeIndex);
}

}  // namespace pelowire
