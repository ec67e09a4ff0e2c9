// packets.h: the bytes of the requests the suite measures and of their answers, built by hand.
//
// The raw references send exactly these bytes, and the in-process peer
// checks that the library sends them too, so a library request and its raw
// twin always move the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bench {

// Big-endian writer of the wire's primitives.
struct Bytes {
    std::vector<unsigned char> bytes;

    Bytes& u8(unsigned v);
    Bytes& u16(unsigned v);
    Bytes& i32(int32_t v);
    Bytes& text(std::string_view v);  // 16-bit count, then the bytes
    Bytes& raw(const void* data, size_t count);
};

// A request and the answer a peer gives it; the request id (bytes 1 to 4)
// is a placeholder, set per use.
struct Exchange {
    std::vector<unsigned char> request;
    std::vector<unsigned char> response;

    uint16_t code() const;
};

// Copies the id field of a request into a response (or a request).
void setId(unsigned char* packet, uint32_t id);
uint32_t idOf(const unsigned char* packet);

// Request codes of the requests measured here.
constexpr uint16_t kGetIntField = 1;
constexpr uint16_t kSetIntField = 10;
constexpr uint16_t kCallIntMethod = 20;
constexpr uint16_t kCallObjectMethod = 28;
constexpr uint16_t kGetIntArray = 30;
constexpr uint16_t kGetByteArray = 32;
constexpr uint16_t kSetIntArray = 40;
constexpr uint16_t kSetByteArray = 42;

// Answers carry status 0 and, for getters and calls, the value.
Exchange getIntField(std::string_view object, std::string_view field, int32_t value);
Exchange setIntField(std::string_view object, std::string_view field, int32_t value);
Exchange callIntMethod2(std::string_view method, std::string_view object, int32_t a, int32_t b, int32_t result);
Exchange callObjectMethod0(std::string_view method, std::string_view object, std::string_view resultName);
// Array runs from index 0: the elements go in wire form (big-endian).
Exchange getByteArray(std::string_view array, const std::vector<signed char>& elements);
Exchange setByteArray(std::string_view array, const std::vector<signed char>& elements);
Exchange getIntArray(std::string_view array, const std::vector<int32_t>& elements);
Exchange setIntArray(std::string_view array, const std::vector<int32_t>& elements);

}  // namespace bench
