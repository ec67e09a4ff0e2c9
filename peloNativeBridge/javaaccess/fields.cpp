// fields.cpp: reading and writing the fields of Java objects, one request each.
#include "javaaccess/handoff.h"
#include "javaaccess/java_types.h"
#include "javaaccess/signature.h"
#include "runtime/exchange.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

// Writes one value in its type's wire form; the argument points at a
// native value of the type, or is the object name itself.
using ValueWriter = int (*)(const void* value);

template <class T>
int writerOfValue(const void* value) {
    return JavaType<T>::write(*static_cast<const T*>(value));
}

constexpr ValueWriter writerOfInt = writerOfValue<int32_t>;
constexpr ValueWriter writerOfBoolean = writerOfValue<unsigned char>;
constexpr ValueWriter writerOfByte = writerOfValue<signed char>;
constexpr ValueWriter writerOfChar = writerOfValue<uint16_t>;
constexpr ValueWriter writerOfShort = writerOfValue<int16_t>;
constexpr ValueWriter writerOfLong = writerOfValue<int64_t>;
constexpr ValueWriter writerOfFloat = writerOfValue<float>;
constexpr ValueWriter writerOfDouble = writerOfValue<double>;
int writerOfObjectName(const void* name) { return writeObjectName(static_cast<const char*>(name)); }

// Per field type: its offset in the get and set codes, how a getter reads
// the response into the caller's place, and the setter's writer.
template <class T>
struct FieldType {
    static constexpr JavaTypeIndex index = JavaType<T>::index;
    static int read(T* out) { return JavaType<T>::read(out); }
};

template <>
struct FieldType<char*> {
    static constexpr JavaTypeIndex index = kTypeObject;
    static int read(char** out) { return readObjectNameForAlloca(out); }
};

template <class T> constexpr ValueWriter writerOf = nullptr;
template <> constexpr ValueWriter writerOf<int32_t> = writerOfInt;
template <> constexpr ValueWriter writerOf<unsigned char> = writerOfBoolean;
template <> constexpr ValueWriter writerOf<signed char> = writerOfByte;
template <> constexpr ValueWriter writerOf<uint16_t> = writerOfChar;
template <> constexpr ValueWriter writerOf<int16_t> = writerOfShort;
template <> constexpr ValueWriter writerOf<int64_t> = writerOfLong;
template <> constexpr ValueWriter writerOf<float> = writerOfFloat;
template <> constexpr ValueWriter writerOf<double> = writerOfDouble;

int writeNames(const char* object, const char* field) {
    if (int rc = writeObjectName(object)) return rc;
    return writeUTF(field);
}

// Checked before anything is sent; a null object name is the envelope's
// to refuse, with its own status.
int checkFieldArguments(const char* object, const char* field) {
    if (object) {
        if (int rc = checkTextArgument(object, "object name")) return rc;
    }
    return checkTextArgument(field, "field name");
}

int requestGetField(const char* object, const char* field, uint16_t code, PayloadStep readValue) {
    return exchangeOn(object, code, [&] { return writeNames(object, field); }, readValue);
}

int requestSetField(const char* object, const char* field, uint16_t code, ValueWriter writer,
                    const void* value) {
    auto writeRequest = [&] {
        if (int rc = writeNames(object, field)) return rc;
        return writer(value);
    };
    // The response carries no payload.
    return exchangeOn(object, code, writeRequest, [] { return 0; });
}

void traceFieldCall(const char* function, const char* object, const char* field) {
    dmsg(1, "Call to %s() for object \"%s\", field \"%s\"\n", function, orNull(object), orNull(field));
}

template <class T>
int getField(const char* function, const char* object, const char* field, T* out) {
    traceFieldCall(function, object, field);
    if (int rc = checkFieldArguments(object, field)) return rc;
    if (!out) return failWith(XNB_STATUS_BAD_ARGUMENT, "The out place must not be null");
    return requestGetField(object, field, kGetFieldBase + FieldType<T>::index,
                           [&] { return FieldType<T>::read(out); });
}

template <class T>
int setField(const char* function, const char* object, const char* field, T value) {
    traceFieldCall(function, object, field);
    if (int rc = checkFieldArguments(object, field)) return rc;
    return requestSetField(object, field, kSetFieldBase + FieldType<T>::index, writerOf<T>, &value);
}

int setObjectField(const char* function, const char* object, const char* field, const char* value) {
    traceFieldCall(function, object, field);
    if (int rc = checkFieldArguments(object, field)) return rc;
    // A null value is a null reference, so only a long one is refused.
    if (value) {
        if (int rc = checkTextArgument(value, "object name value")) return rc;
    }
    return requestSetField(object, field, kSetFieldBase + kTypeObject, writerOfObjectName, value);
}

}  // namespace

}  // namespace pnb

using pnb::getField;
using pnb::setField;

extern "C" XNB_API int xnbGetIntField(const char* obj, const char* field, int32_t* out) { return getField("xnbGetIntField", obj, field, out); }
extern "C" XNB_API int xnbGetBooleanField(const char* obj, const char* field, unsigned char* out) { return getField("xnbGetBooleanField", obj, field, out); }
extern "C" XNB_API int xnbGetByteField(const char* obj, const char* field, signed char* out) { return getField("xnbGetByteField", obj, field, out); }
extern "C" XNB_API int xnbGetCharField(const char* obj, const char* field, uint16_t* out) { return getField("xnbGetCharField", obj, field, out); }
extern "C" XNB_API int xnbGetShortField(const char* obj, const char* field, int16_t* out) { return getField("xnbGetShortField", obj, field, out); }
extern "C" XNB_API int xnbGetLongField(const char* obj, const char* field, int64_t* out) { return getField("xnbGetLongField", obj, field, out); }
extern "C" XNB_API int xnbGetFloatField(const char* obj, const char* field, float* out) { return getField("xnbGetFloatField", obj, field, out); }
extern "C" XNB_API int xnbGetDoubleField(const char* obj, const char* field, double* out) { return getField("xnbGetDoubleField", obj, field, out); }
extern "C" XNB_API int xnbGetObjectFieldI(const char* obj, const char* field, char** out) { return getField("xnbGetObjectFieldI", obj, field, out); }

extern "C" XNB_API int xnbSetIntField(const char* obj, const char* field, int32_t v) { return setField("xnbSetIntField", obj, field, v); }
extern "C" XNB_API int xnbSetBooleanField(const char* obj, const char* field, unsigned char v) { return setField("xnbSetBooleanField", obj, field, v); }
extern "C" XNB_API int xnbSetByteField(const char* obj, const char* field, signed char v) { return setField("xnbSetByteField", obj, field, v); }
extern "C" XNB_API int xnbSetCharField(const char* obj, const char* field, uint16_t v) { return setField("xnbSetCharField", obj, field, v); }
extern "C" XNB_API int xnbSetShortField(const char* obj, const char* field, int16_t v) { return setField("xnbSetShortField", obj, field, v); }
extern "C" XNB_API int xnbSetLongField(const char* obj, const char* field, int64_t v) { return setField("xnbSetLongField", obj, field, v); }
extern "C" XNB_API int xnbSetFloatField(const char* obj, const char* field, float v) { return setField("xnbSetFloatField", obj, field, v); }
extern "C" XNB_API int xnbSetDoubleField(const char* obj, const char* field, double v) { return setField("xnbSetDoubleField", obj, field, v); }
extern "C" XNB_API int xnbSetObjectField(const char* obj, const char* field, const char* v) { return pnb::setObjectField("xnbSetObjectField", obj, field, v); }
