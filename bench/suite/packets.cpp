// packets.cpp: the bytes of the measured requests and their answers.
#include "packets.h"

#include <cstring>

namespace bench {

// Keeps the low 8 bits of v.
Bytes& Bytes::u8(unsigned v) {
    bytes.push_back(static_cast<unsigned char>(v));
    return *this;
}

// High byte first: 0x1234 becomes 12 34. Bits above the low 16 are dropped.
Bytes& Bytes::u16(unsigned v) { return u8((v >> 8) & 0xFF).u8(v & 0xFF); }

// Goes through uint32_t so that negative values split into plain bit patterns: -2 becomes FF FF FF
// FE.
Bytes& Bytes::i32(int32_t v) {
    auto bits = static_cast<uint32_t>(v);
    return u16(bits >> 16).u16(bits & 0xFFFF);
}

// The count holds 16 bits, so v must be at most 65,535 bytes long for count and bytes to agree.
Bytes& Bytes::text(std::string_view v) {
    u16(static_cast<unsigned>(v.size()));
    return raw(v.data(), v.size());
}

// Copies bytes as they lie in memory. Values wider than a byte must already be in wire order,
// which bigEndian() sees to.
Bytes& Bytes::raw(const void* data, size_t count) {
    auto* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + count);
    return *this;
}

// The code follows the kind byte and the four id bytes, so the request must hold at least 7 bytes.
uint16_t Exchange::code() const { return static_cast<uint16_t>((request[5] << 8) | request[6]); }

// Requests and answers keep the id in the same place, so this and idOf() serve both.
void setId(unsigned char* packet, uint32_t id) {
    packet[1] = static_cast<unsigned char>(id >> 24);
    packet[2] = static_cast<unsigned char>(id >> 16);
    packet[3] = static_cast<unsigned char>(id >> 8);
    packet[4] = static_cast<unsigned char>(id);
}

uint32_t idOf(const unsigned char* packet) {
    // Widening to uint32_t before the shift keeps a first byte of 0x80 or more out of the sign bit
    // of int.
    return (uint32_t{packet[1]} << 24) | (uint32_t{packet[2]} << 16) | (uint32_t{packet[3]} << 8) | packet[4];
}

namespace {

// Seven bytes: kind 1, an id of zero to be filled in by setId(), and the code.
Bytes requestHeader(uint16_t code) { return Bytes().u8(1).i32(0).u16(code); }
// Nine bytes: kind 2, the id and status 0. An answer with one int value is therefore 13 bytes
// long.
Bytes answerHeader() { return Bytes().u8(2).i32(0).i32(0); }

Exchange make(Bytes request, Bytes response) { return {std::move(request.bytes), std::move(response.bytes)}; }

std::vector<unsigned char> bigEndian(const std::vector<int32_t>& values) {
    Bytes out;
    out.bytes.reserve(values.size() * 4);
    for (int32_t v : values) out.i32(v);
    // The explicit move is needed because a member of a local is not moved on return by itself;
    // without it the whole array would be copied.
    return std::move(out.bytes);
}

}  // namespace

// With object "obj" and field "x" the request has 7 + 5 + 3 = 15 bytes.
Exchange getIntField(std::string_view object, std::string_view field, int32_t value) {
    return make(requestHeader(kGetIntField).text(object).text(field), answerHeader().i32(value));
}

Exchange setIntField(std::string_view object, std::string_view field, int32_t value) {
    return make(requestHeader(kSetIntField).text(object).text(field).i32(value), answerHeader());
}

// The text "II" goes with the two ints at the end, as the empty text in callObjectMethod0() goes
// with none.
Exchange callIntMethod2(std::string_view method, std::string_view object, int32_t a, int32_t b, int32_t result) {
    return make(requestHeader(kCallIntMethod).u8(0).text(method).text("II").text(object).i32(a).i32(b),
                answerHeader().i32(result));
}

Exchange callObjectMethod0(std::string_view method, std::string_view object, std::string_view resultName) {
    return make(requestHeader(kCallObjectMethod).u8(0).text(method).text("").text(object),
                answerHeader().text(resultName));
}

// The answer repeats the count before the elements: 1,048,576 elements make an answer of 9 + 4 +
// 1,048,576 bytes, while the request stays small.
Exchange getByteArray(std::string_view array, const std::vector<signed char>& elements) {
    auto count = static_cast<int32_t>(elements.size());
    return make(requestHeader(kGetByteArray).text(array).i32(0).i32(count),
                answerHeader().i32(count).raw(elements.data(), elements.size()));
}

// The reverse of getByteArray(): the elements travel in the request, and the answer is the bare
// 9-byte header.
Exchange setByteArray(std::string_view array, const std::vector<signed char>& elements) {
    auto count = static_cast<int32_t>(elements.size());
    return make(requestHeader(kSetByteArray).text(array).i32(0).i32(count).raw(elements.data(), elements.size()),
                answerHeader());
}

// The count is in elements, not bytes: three ints send count 3 and 12 bytes, an answer of 25 bytes
// in all.
Exchange getIntArray(std::string_view array, const std::vector<int32_t>& elements) {
    auto count = static_cast<int32_t>(elements.size());
    std::vector<unsigned char> wire = bigEndian(elements);
    return make(requestHeader(kGetIntArray).text(array).i32(0).i32(count),
                answerHeader().i32(count).raw(wire.data(), wire.size()));
}

Exchange setIntArray(std::string_view array, const std::vector<int32_t>& elements) {
    auto count = static_cast<int32_t>(elements.size());
    std::vector<unsigned char> wire = bigEndian(elements);
    return make(requestHeader(kSetIntArray).text(array).i32(0).i32(count).raw(wire.data(), wire.size()),
                answerHeader());
}

}  // namespace bench
