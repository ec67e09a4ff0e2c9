// java_types.h: each Java primitive type named once: its code offset and wire primitives.
#pragma once

#include <cstdint>

#include "runtime/wire.h"

namespace pnb {

// JavaType<T>::index is the type's offset in every family of request
// codes; write() and read() move one value in its wire form.
template <class T>
struct JavaType;

template <>
struct JavaType<int32_t> {
    static constexpr JavaTypeIndex index = kTypeInt;
    static int write(int32_t v) { return writeInt(v); }
    static int read(int32_t* out) { return readInt(out); }
};

template <>
struct JavaType<unsigned char> {  // boolean: true only for exactly 1
    static constexpr JavaTypeIndex index = kTypeBoolean;
    static int write(unsigned char v) { return writeBoolean(v); }
    static int read(unsigned char* out) { return readBoolean(out); }
};

template <>
struct JavaType<signed char> {
    static constexpr JavaTypeIndex index = kTypeByte;
    static int write(signed char v) { return writeByte(v); }
    // Exactly one byte of the caller's storage is written.
    static int read(signed char* out) {
        int32_t byte;
        if (int rc = readByte(&byte)) return rc;
        *out = static_cast<signed char>(byte);
        return 0;
    }
};

template <>
struct JavaType<uint16_t> {
    static constexpr JavaTypeIndex index = kTypeChar;
    static int write(uint16_t v) { return writeChar(v); }
    static int read(uint16_t* out) { return readChar(out); }
};

template <>
struct JavaType<int16_t> {
    static constexpr JavaTypeIndex index = kTypeShort;
    static int write(int16_t v) { return writeShort(v); }
    static int read(int16_t* out) { return readShort(out); }
};

template <>
struct JavaType<int64_t> {
    static constexpr JavaTypeIndex index = kTypeLong;
    static int write(int64_t v) { return writeLong(v); }
    static int read(int64_t* out) { return readLong(out); }
};

template <>
struct JavaType<float> {
    static constexpr JavaTypeIndex index = kTypeFloat;
    static int write(float v) { return writeFloat(v); }
    static int read(float* out) { return readFloat(out); }
};

template <>
struct JavaType<double> {
    static constexpr JavaTypeIndex index = kTypeDouble;
    static int write(double v) { return writeDouble(v); }
    static int read(double* out) { return readDouble(out); }
};

}  // namespace pnb
