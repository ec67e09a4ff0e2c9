// fields.cpp: reading and writing the fields of Java objects, one request each.
#include <type_traits>

#include "javaaccess/returned_value.h"
#include "javaaccess/signature.h"
#include "runtime/batch.h"
#include "runtime/exchange.h"
#include "runtime/java_types.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

// The object name goes out before the field name, and a setter's value follows both. Getters and
// setters share this opening, so a change of order here alters both kinds of request. The first
// write that fails ends the sequence and its status is handed back.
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

// A set has no answer to read.
struct NoAnswer {
    int read() { return 0; }
};

int requestGetField(const char* object, const char* field, uint16_t code, const AnswerReader& answer) {
    return exchangeQueueable(object, field, code, [&] { return writeNames(object, field); }, answer);
}

int requestSetField(const char* object, const char* field, uint16_t code, PayloadStep writeValue) {
    auto writeRequest = [&] {
        if (int rc = writeNames(object, field)) return rc;
        return writeValue();
    };
    return exchangeQueueable(object, field, code, writeRequest, AnswerReader(NoAnswer{}));
}

// Called ahead of the argument checks, so a refused call is traced too. Either name may therefore
// still be null here, and orNull stands between it and the %s conversions.
void traceFieldCall(const char* function, const char* object, const char* field) {
    dmsg(1, "Call to %s() for object \"%s\", field \"%s\"\n", function, orNull(object), orNull(field));
}

template <class T>
int getField(const char* function, const char* object, const char* field, T* out) {
    traceFieldCall(function, object, field);
    if (int rc = checkFieldArguments(object, field)) return rc;
    if (!out) return failWith(XNB_STATUS_BAD_ARGUMENT, "The out place must not be null");
    return requestGetField(object, field, kGetField + ReturnedValue<T>::index, answerInto(out));
}

template <class T>
int setField(const char* function, const char* object, const char* field, T value) {
    traceFieldCall(function, object, field);
    if (int rc = checkFieldArguments(object, field)) return rc;
    if constexpr (std::is_same_v<T, const char*>) {
        // A null value is a null reference, so only a long one is refused.
        if (value) {
            if (int rc = checkTextArgument(value, "object name value")) return rc;
        }
    }
    return requestSetField(object, field, kSetField + JavaType<T>::index, [&] { return JavaType<T>::write(value); });
}

}  // namespace

}  // namespace pnb

using pnb::getField;
using pnb::setField;

extern "C" XNB_API int xnbGetIntField(const char* obj, const char* field, int32_t* out) {
    return getField(__func__, obj, field, out);
}
extern "C" XNB_API int xnbGetBooleanField(const char* obj, const char* field, unsigned char* out) {
    return getField(__func__, obj, field, out);
}
extern "C" XNB_API int xnbGetByteField(const char* obj, const char* field, signed char* out) {
    return getField(__func__, obj, field, out);
}
extern "C" XNB_API int xnbGetCharField(const char* obj, const char* field, uint16_t* out) {
    return getField(__func__, obj, field, out);
}
extern "C" XNB_API int xnbGetShortField(const char* obj, const char* field, int16_t* out) {
    return getField(__func__, obj, field, out);
}
extern "C" XNB_API int xnbGetLongField(const char* obj, const char* field, int64_t* out) {
    return getField(__func__, obj, field, out);
}
extern "C" XNB_API int xnbGetFloatField(const char* obj, const char* field, float* out) {
    return getField(__func__, obj, field, out);
}
extern "C" XNB_API int xnbGetDoubleField(const char* obj, const char* field, double* out) {
    return getField(__func__, obj, field, out);
}
extern "C" XNB_API int xnbGetObjectFieldI(const char* obj, const char* field, char** out) {
    return getField(__func__, obj, field, out);
}

extern "C" XNB_API int xnbSetIntField(const char* obj, const char* field, int32_t v) {
    return setField(__func__, obj, field, v);
}
extern "C" XNB_API int xnbSetBooleanField(const char* obj, const char* field, unsigned char v) {
    return setField(__func__, obj, field, v);
}
extern "C" XNB_API int xnbSetByteField(const char* obj, const char* field, signed char v) {
    return setField(__func__, obj, field, v);
}
extern "C" XNB_API int xnbSetCharField(const char* obj, const char* field, uint16_t v) {
    return setField(__func__, obj, field, v);
}
extern "C" XNB_API int xnbSetShortField(const char* obj, const char* field, int16_t v) {
    return setField(__func__, obj, field, v);
}
extern "C" XNB_API int xnbSetLongField(const char* obj, const char* field, int64_t v) {
    return setField(__func__, obj, field, v);
}
extern "C" XNB_API int xnbSetFloatField(const char* obj, const char* field, float v) {
    return setField(__func__, obj, field, v);
}
extern "C" XNB_API int xnbSetDoubleField(const char* obj, const char* field, double v) {
    return setField(__func__, obj, field, v);
}
extern "C" XNB_API int xnbSetObjectField(const char* obj, const char* field, const char* v) {
    return setField(__func__, obj, field, v);
}
