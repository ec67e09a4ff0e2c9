// exchanges.h: whole requests the library sends and the answers a peer gives them, for the benchmarks and their raw twins.
//
// The raw references send exactly these bytes, and the in-process peer
// checks that the library sends them too, so a library request and its raw
// twin always move the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/bridge_codes.h"
#include "wire.h"

namespace pelowire {

// The request codes, as the protocol's table names them (kGetField the
// first of its family).
#define PELOWIRE_REQUEST_CODE(name, code, family, text) inline constexpr uint16_t name = code;
PNB_REQUESTS_TO_JAVA(PELOWIRE_REQUEST_CODE)
#undef PELOWIRE_REQUEST_CODE
inline constexpr int kIntIndex = 0;
inline constexpr int kByteIndex = 2;

// A request and the answer a peer gives it; the request id (bytes 1 to 4)
// is a placeholder, set per use.
struct Exchange {
    std::vector<unsigned char> request;
    std::vector<unsigned char> response;

    uint16_t code() const { return static_cast<uint16_t>((request[5] << 8) | request[6]); }
};

// Copies the id field of a request into a response (or a request).
inline void setId(unsigned char* packet, uint32_t id) {
    packet[1] = static_cast<unsigned char>(id >> 24);
    packet[2] = static_cast<unsigned char>(id >> 16);
    packet[3] = static_cast<unsigned char>(id >> 8);
    packet[4] = static_cast<unsigned char>(id);
}
inline uint32_t idOf(const unsigned char* packet) {
    return (uint32_t{packet[1]} << 24) | (uint32_t{packet[2]} << 16) | (uint32_t{packet[3]} << 8) | packet[4];
}

namespace exchange {
inline Exchange make(Bytes request, Bytes response) { return {std::move(request).take(), std::move(response).take()}; }
template <class T>
Bytes elements(const std::vector<T>& values) {
    Bytes out;
    for (T v : values) {
        if constexpr (sizeof(T) == 1) {
            out.u8(static_cast<uint8_t>(v));
        } else {
            out.i32(v);
        }
    }
    return out;
}
template <class T>
Exchange getArray(uint16_t code, std::string_view array, const std::vector<T>& values) {
    auto count = static_cast<int32_t>(values.size());
    return make(requestHead(0, code).utf(array).i32(0).i32(count), answerHead(0).i32(count).raw(elements(values)));
}
template <class T>
Exchange setArray(uint16_t code, std::string_view array, const std::vector<T>& values) {
    auto count = static_cast<int32_t>(values.size());
    return make(requestHead(0, code).utf(array).i32(0).i32(count).raw(elements(values)), answerHead(0));
}
}  // namespace exchange

// Answers carry status 0 and, for getters and calls, the value.
inline Exchange getIntField(std::string_view object, std::string_view field, int32_t value) {
    return exchange::make(requestHead(0, kGetField + kIntIndex).utf(object).utf(field), answerHead(0).i32(value));
}
inline Exchange setIntField(std::string_view object, std::string_view field, int32_t value) {
    return exchange::make(requestHead(0, kSetField + kIntIndex).utf(object).utf(field).i32(value), answerHead(0));
}
inline Exchange callIntMethod2(std::string_view method, std::string_view object, int32_t a, int32_t b, int32_t result) {
    return exchange::make(requestHead(0, kCallMethod + kIntIndex).u8(0).utf(method).utf("II").utf(object).i32(a).i32(b),
                          answerHead(0).i32(result));
}
inline Exchange callObjectMethod0(std::string_view method, std::string_view object, std::string_view resultName) {
    return exchange::make(requestHead(0, kCallMethod + kObjectIndex).u8(0).utf(method).utf("").utf(object),
                          answerHead(0).utf(resultName));
}
// Array runs from index 0: the elements go in wire form (big-endian).
inline Exchange getByteArray(std::string_view array, const std::vector<signed char>& elements) {
    return exchange::getArray(kGetArray + kByteIndex, array, elements);
}
inline Exchange setByteArray(std::string_view array, const std::vector<signed char>& elements) {
    return exchange::setArray(kSetArray + kByteIndex, array, elements);
}
inline Exchange getIntArray(std::string_view array, const std::vector<int32_t>& elements) {
    return exchange::getArray(kGetArray + kIntIndex, array, elements);
}
inline Exchange setIntArray(std::string_view array, const std::vector<int32_t>& elements) {
    return exchange::setArray(kSetArray + kIntIndex, array, elements);
}

}  // namespace pelowire
