// arrays.cpp: reading and writing runs of Java array elements, array length and creation.
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "javaaccess/handoff.h"
#include "peloNativeBridge.h"
#include "runtime/batch.h"
#include "runtime/exchange.h"
#include "runtime/java_types.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {
namespace {

// Elements arriving are read straight into the caller's memory and turned
// round in pieces of this many bytes: a piece is turned round while the
// next is still arriving and while it is still in the cache, and the large
// reads go past the bounded input buffer.
constexpr size_t kChunkBytes = 64 * 1024;

template <class T>
T fromWireOrder(T value) {
    if constexpr (sizeof(T) == 1 || std::endian::native == std::endian::big) {
        return value;
    } else {
        if constexpr (sizeof(T) == 2) {
            return std::bit_cast<T>(__builtin_bswap16(std::bit_cast<uint16_t>(value)));
        } else if constexpr (sizeof(T) == 4) {
            return std::bit_cast<T>(__builtin_bswap32(std::bit_cast<uint32_t>(value)));
        } else {
            return std::bit_cast<T>(__builtin_bswap64(std::bit_cast<uint64_t>(value)));
        }
    }
}

// Sixteen bytes as eight 16-bit lanes.  Swapping the bytes of each lane and
// then the lanes of each element needs only shifts and lane shuffles, which
// every vector unit has; a byte shuffle is not in the baseline instruction
// set, so the compiler would turn the elements round one at a time.
using Lanes = uint16_t __attribute__((vector_size(16)));

// Turns count elements from one byte order to the other, from into to,
// which may be the same place and need not be aligned for T; the swap is
// its own inverse.
template <class T>
void turnRound(const T* from, unsigned char* to, size_t count) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (std::endian::native == std::endian::big) {
        memmove(to, from, count * sizeof(T));
    } else {
        constexpr size_t perBlock = sizeof(Lanes) / sizeof(T);
        size_t i = 0;
        for (; i + perBlock <= count; i += perBlock) {
            Lanes v;
            memcpy(&v, from + i, sizeof v);
            v = (v << 8) | (v >> 8);
            if constexpr (sizeof(T) == 4) v = __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
            if constexpr (sizeof(T) == 8) v = __builtin_shufflevector(v, v, 3, 2, 1, 0, 7, 6, 5, 4);
            memcpy(to + i * sizeof(T), &v, sizeof v);
        }
        for (; i < count; ++i) {
            T value = fromWireOrder(from[i]);
            memcpy(to + i * sizeof(T), &value, sizeof value);
        }
    }
}

// A run in wire form lies in the caller's buffer; make it native in place.
template <class T>
void convertInPlace(T* elements, size_t count) {
    if constexpr (std::is_same_v<T, unsigned char>) {
        for (size_t i = 0; i < count; ++i) elements[i] = elements[i] != 0 ? 1 : 0;
    } else if constexpr (sizeof(T) > 1) {
        turnRound(elements, reinterpret_cast<unsigned char*>(elements), count);
    }
}

// Every primitive element's wire form is exactly as wide as the native one,
// so the bytes can land in the caller's buffer and be turned round there.
template <class T>
int readElements(T* out, int32_t count) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    constexpr size_t perChunk = kChunkBytes / sizeof(T);
    size_t left = static_cast<size_t>(count);
    while (left > 0) {
        size_t n = left < perChunk ? left : perChunk;
        if (int rc = readFully(out, n * sizeof(T))) return rc;
        convertInPlace(out, n);
        out += n;
        left -= n;
    }
    return 0;
}

// The byte run needs no conversion: one block, straight into the buffer.
template <>
int readElements<signed char>(signed char* out, int32_t count) {
    return readFully(out, static_cast<size_t>(count));
}

// Writes count elements from the caller's buffer in their wire form.
template <class T>
int writeElements(const T* from, int32_t count) {
    if constexpr (std::is_same_v<T, const char*>) {
        for (int32_t i = 0; i < count; ++i) {
            if (int rc = writeObjectName(from[i])) return rc;
        }
        return 0;
    } else if constexpr (std::is_same_v<T, signed char>) {
        return writeFully(from, static_cast<size_t>(count));  // already in wire form
    } else {
        return writeRun(static_cast<size_t>(count), sizeof(T), [&](unsigned char* to, size_t first, size_t n) {
            if constexpr (std::is_same_v<T, unsigned char>) {
                for (size_t i = 0; i < n; ++i) to[i] = from[first + i] == 1 ? 1 : 0;  // only exactly 1 is true
            } else {
                turnRound(from + first, to, n);
            }
        });
    }
}

// A name too long for the wire found half-way through a large run would
// leave part of the request sent; look at them all before sending any.
int checkElementNames(const char* function, const char* const* names, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        size_t size = names[i] ? strlen(names[i]) : 0;
        if (size > kMaxUTFLength) {
            return failWith(XNB_STATUS_BAD_ARGUMENT,
                            "%s(): element %ld is a name of %zu bytes, longer than the %zu a name can have", function,
                            static_cast<long>(i), size, kMaxUTFLength);
        }
    }
    return 0;
}

// Refused before anything is sent: Java would answer them, but a setter
// must not read a buffer of negative size, and nothing good comes of asking.
int checkRun(const char* function, int32_t start, int32_t length, const void* buffer) {
    if (start < 0) {
        return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the start index %ld is negative", function,
                        static_cast<long>(start));
    }
    if (length < 0) {
        return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the length %ld is negative", function,
                        static_cast<long>(length));
    }
    if (length > 0 && !buffer) {
        return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the element buffer is null for length %ld", function,
                        static_cast<long>(length));
    }
    return 0;
}

// A count other than the length asked for answers some other request; the
// caller's buffer is given nothing of it.
int countMismatch(const char* function, int32_t received, int32_t length, const char* outcome) {
    return failWith(XNB_STATUS_INTERNAL_ERROR, "%s(): Java sent %ld elements where %ld were asked for; %s", function,
                    static_cast<long>(received), static_cast<long>(length), outcome);
}

int negativeCount(const char* function, int32_t received) {
    return failWith(XNB_STATUS_INTERNAL_ERROR, "%s(): Java sent an element count of %ld, below 0", function,
                    static_cast<long>(received));
}

int writeRunRequest(const char* array, int32_t start, int32_t length) {
    if (int rc = writeObjectName(array)) return rc;
    if (int rc = writeInt(start)) return rc;
    return writeInt(length);
}

// The request of every getter; readElements reads the response payload.
int requestGetArrayElements(const char* function, const char* array, int32_t start, int32_t length, uint16_t code,
                            PayloadStep readPayload, const void* buffer) {
    dmsg(1, "Call to %s() for index %ld and length %ld of array object \"%s\"\n", function, static_cast<long>(start),
         static_cast<long>(length), orNull(array));
    if (int rc = checkRun(function, start, length, buffer)) return rc;
    return exchangeOn(array, code, [&] { return writeRunRequest(array, start, length); }, readPayload);
}

// A run of primitive elements straight into the caller's buffer, which a
// count other than the length asked for leaves untouched.
template <class T>
struct ElementsAnswer {
    const char* function;
    T* out;
    int32_t length;
    int32_t received;
    int read() {
        if (int rc = readInt(&received)) return rc;
        // Nothing after a negative count can be trusted: end the connection.
        if (received < 0) return negativeCount(function, received);
        if (received != length) return skipBytes(static_cast<uint64_t>(received) * sizeof(T));
        return readElements(out, received);
    }
    int finish() { return received == length ? 0 : countMismatch(function, received, length, "none was stored"); }
};

// checkElements looks at the elements once the run is known to be sound.
int requestSetArrayElements(const char* function, const char* array, int32_t start, int32_t length, uint16_t code,
                            PayloadStep checkElements, PayloadStep writeElements, const void* elements) {
    dmsg(1, "Call to %s() for index %ld and length %ld of array object \"%s\"\n", function, static_cast<long>(start),
         static_cast<long>(length), orNull(array));
    if (int rc = checkRun(function, start, length, elements)) return rc;
    if (int rc = checkElements()) return rc;
    return exchangeOn(array, code, [&] {
        if (int rc = writeObjectName(array)) return rc;
        if (int rc = writeInt(start)) return rc;
        if (int rc = writeInt(length)) return rc;
        return writeElements();
    });
}

template <class T>
int getArrayElements(const char* function, const char* array, int32_t start, int32_t length, T* out) {
    dmsg(1, "Call to %s() for index %ld and length %ld of array object \"%s\"\n", function, static_cast<long>(start),
         static_cast<long>(length), orNull(array));
    if (int rc = checkRun(function, start, length, out)) return rc;
    return exchangeQueueable(
        array, nullptr, kGetArray + JavaType<T>::index, [&] { return writeRunRequest(array, start, length); },
        AnswerReader(ElementsAnswer<T>{function, out, length, 0}));
}

int getArrayElements(const char* function, const char* array, int32_t start, int32_t length, char** out) {
    int32_t received = 0;
    int status = requestGetArrayElements(
        function, array, start, length, kGetArray + JavaType<char*>::index,
        [&] {
            if (int rc = readObjectNamesForAlloca(out, length, &received)) return rc;
            // Nothing after a negative count can be trusted: end the connection.
            return received < 0 ? negativeCount(function, received) : 0;
        },
        out);
    if (status == 0 && received != length) {
        // Nothing may look like a result: no names wait for the caller, and
        // its pointers, perhaps never initialised, name no object.
        discardPendingNames();
        for (int32_t i = 0; i < length; ++i) out[i] = nullptr;
        return countMismatch(function, received, length, "no name was handed off and every name pointer is null");
    }
    return status;
}

template <class T>
int setArrayElements(const char* function, const char* array, int32_t start, int32_t length, const T* elements) {
    auto checkElements = [&] {
        if constexpr (std::is_same_v<T, const char*>) {
            return checkElementNames(function, elements, length);
        } else {
            return 0;  // every value can travel
        }
    };
    return requestSetArrayElements(
        function, array, start, length, kSetArray + JavaType<T>::index, checkElements,
        [&] { return writeElements(elements, length); }, elements);
}

int getArrayLength(const char* function, const char* array, int32_t* out) {
    dmsg(1, "Call to %s() for array object \"%s\"\n", function, orNull(array));
    if (!out) return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the out length is null", function);
    int32_t length = 0;
    int rc =
        exchangeOn(array, kGetArrayLength, [&] { return writeObjectName(array); }, [&] { return readInt(&length); });
    if (rc != 0) return rc;
    // No array has a negative length: the answer belongs to no array, and
    // a caller would take it for a count to loop or allocate by.  The int
    // was read whole, so the connection goes on.
    if (length < 0) {
        return failWith(XNB_STATUS_INTERNAL_ERROR, "%s(): Java sent an array length of %ld, below 0", function,
                        static_cast<long>(length));
    }
    *out = length;
    return 0;
}

int createNamedArray(const char* function, const char* name, const char* type, int32_t length) {
    dmsg(1, "Call to %s(), creating array object \"%s\" of type \"%s\" and length %ld\n", function, orNull(name),
         orNull(type), static_cast<long>(length));
    if (!name) return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the name of the new array is null", function);
    if (!type) return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the element type text is null", function);
    return exchange(kCreateNamedArray, [&] {
        if (int rc = writeUTF(name)) return rc;
        if (int rc = writeUTF(type)) return rc;
        return writeInt(length);
    });
}

int createArray(const char* function, const char* type, int32_t length, char** out) {
    dmsg(1, "Call to %s(), creating array object of type \"%s\" and length %ld\n", function, orNull(type),
         static_cast<long>(length));
    if (!type) return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the element type text is null", function);
    if (!out) return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the out object name is null", function);
    return exchange(
        kCreateArray,
        [&] {
            if (int rc = writeUTF(type)) return rc;
            return writeInt(length);
        },
        [&] { return readObjectNameForAlloca(out); });
}

}  // namespace
}  // namespace pnb

using pnb::getArrayElements;
using pnb::setArrayElements;

extern "C" {

XNB_API int xnbGetIntArrayElements(const char* a, int32_t start, int32_t len, int32_t* out) {
    return getArrayElements(__func__, a, start, len, out);
}
XNB_API int xnbGetBooleanArrayElements(const char* a, int32_t start, int32_t len, unsigned char* out) {
    return getArrayElements(__func__, a, start, len, out);
}
XNB_API int xnbGetByteArrayElements(const char* a, int32_t start, int32_t len, signed char* out) {
    return getArrayElements(__func__, a, start, len, out);
}
XNB_API int xnbGetCharArrayElements(const char* a, int32_t start, int32_t len, uint16_t* out) {
    return getArrayElements(__func__, a, start, len, out);
}
XNB_API int xnbGetShortArrayElements(const char* a, int32_t start, int32_t len, int16_t* out) {
    return getArrayElements(__func__, a, start, len, out);
}
XNB_API int xnbGetLongArrayElements(const char* a, int32_t start, int32_t len, int64_t* out) {
    return getArrayElements(__func__, a, start, len, out);
}
XNB_API int xnbGetFloatArrayElements(const char* a, int32_t start, int32_t len, float* out) {
    return getArrayElements(__func__, a, start, len, out);
}
XNB_API int xnbGetDoubleArrayElements(const char* a, int32_t start, int32_t len, double* out) {
    return getArrayElements(__func__, a, start, len, out);
}
XNB_API int xnbGetObjectArrayElementsI(const char* a, int32_t start, int32_t len, char** out) {
    return getArrayElements(__func__, a, start, len, out);
}

XNB_API int xnbSetIntArrayElements(const char* a, int32_t start, int32_t len, const int32_t* v) {
    return setArrayElements(__func__, a, start, len, v);
}
XNB_API int xnbSetBooleanArrayElements(const char* a, int32_t start, int32_t len, const unsigned char* v) {
    return setArrayElements(__func__, a, start, len, v);
}
XNB_API int xnbSetByteArrayElements(const char* a, int32_t start, int32_t len, const signed char* v) {
    return setArrayElements(__func__, a, start, len, v);
}
XNB_API int xnbSetCharArrayElements(const char* a, int32_t start, int32_t len, const uint16_t* v) {
    return setArrayElements(__func__, a, start, len, v);
}
XNB_API int xnbSetShortArrayElements(const char* a, int32_t start, int32_t len, const int16_t* v) {
    return setArrayElements(__func__, a, start, len, v);
}
XNB_API int xnbSetLongArrayElements(const char* a, int32_t start, int32_t len, const int64_t* v) {
    return setArrayElements(__func__, a, start, len, v);
}
XNB_API int xnbSetFloatArrayElements(const char* a, int32_t start, int32_t len, const float* v) {
    return setArrayElements(__func__, a, start, len, v);
}
XNB_API int xnbSetDoubleArrayElements(const char* a, int32_t start, int32_t len, const double* v) {
    return setArrayElements(__func__, a, start, len, v);
}
XNB_API int xnbSetObjectArrayElements(const char* a, int32_t start, int32_t len, const char* const* v) {
    return setArrayElements(__func__, a, start, len, v);
}

// One element goes as the plural call with length 1, diagnostic included.
XNB_API int xnbSetIntArrayElement(const char* a, int32_t index, int32_t v) {
    return xnbSetIntArrayElements(a, index, 1, &v);
}
XNB_API int xnbSetBooleanArrayElement(const char* a, int32_t index, unsigned char v) {
    return xnbSetBooleanArrayElements(a, index, 1, &v);
}
XNB_API int xnbSetByteArrayElement(const char* a, int32_t index, signed char v) {
    return xnbSetByteArrayElements(a, index, 1, &v);
}
XNB_API int xnbSetCharArrayElement(const char* a, int32_t index, uint16_t v) {
    return xnbSetCharArrayElements(a, index, 1, &v);
}
XNB_API int xnbSetShortArrayElement(const char* a, int32_t index, int16_t v) {
    return xnbSetShortArrayElements(a, index, 1, &v);
}
XNB_API int xnbSetLongArrayElement(const char* a, int32_t index, int64_t v) {
    return xnbSetLongArrayElements(a, index, 1, &v);
}
XNB_API int xnbSetFloatArrayElement(const char* a, int32_t index, float v) {
    return xnbSetFloatArrayElements(a, index, 1, &v);
}
XNB_API int xnbSetDoubleArrayElement(const char* a, int32_t index, double v) {
    return xnbSetDoubleArrayElements(a, index, 1, &v);
}
XNB_API int xnbSetObjectArrayElement(const char* a, int32_t index, const char* v) {
    return xnbSetObjectArrayElements(a, index, 1, &v);
}

XNB_API int xnbGetArrayLength(const char* a, int32_t* out) { return pnb::getArrayLength(__func__, a, out); }
XNB_API int xnbCreateNamedArray(const char* name, const char* type, int32_t len) {
    return pnb::createNamedArray(__func__, name, type, len);
}
XNB_API int xnbCreateArrayI(const char* type, int32_t len, char** out) {
    return pnb::createArray(__func__, type, len, out);
}

}  // extern "C"
