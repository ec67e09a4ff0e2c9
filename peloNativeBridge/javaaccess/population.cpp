// population.cpp: copying between Java objects and native structures driven by field tables.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "javaaccess/population.h"
#include "peloNativeBridge.h"
#include "runtime/connection.h"
#include "runtime/exchange.h"
#include "runtime/java_types.h"
#include "runtime/memory.h"
#include "runtime/status.h"

namespace pnb {
namespace {

// What one entry carries from its source to its destination.  A boolean
// destination fed from a floating source looks at the floating value, so
// 0.5 counts as true although it truncates to 0.
struct CarriedValue {
    int64_t integer;
    double floating;
    bool fromFloating;
};

// Truncation toward zero that saturates: NaN gives 0, values beyond the
// 64-bit range give its nearest end.
int64_t truncateToInteger(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

CarriedValue fromInteger(int64_t value) { return {value, static_cast<double>(value), false}; }
CarriedValue fromFloating(double value) { return {truncateToInteger(value), value, true}; }

// strchr() would take 0x154 for 'T': only the plain characters qualify.
bool isLetterOf(const char* letters, int32_t letter) {
    return letter > 0 && letter < 128 && strchr(letters, letter) != nullptr;
}
// The Java side of an entry: a primitive, or 'T' for a String copied as text.
constexpr char kTextLetter = 'T';
bool isJavaLetter(int32_t letter) { return letter == kTextLetter || isLetterOf(kPrimitiveLetters, letter); }
bool isNativeLetter(int32_t letter) { return isLetterOf("CcSsIiJjFDT", letter); }

int invalidJavaLetter(int32_t letter) {
    return failWith(XNB_STATUS_BAD_ARGUMENT, "Invalid Java type character '%c' encountered in NBFieldworking struct.",
                    letter);
}
int invalidNativeLetter(int32_t letter) {
    return failWith(XNB_STATUS_BAD_ARGUMENT, "Invalid C type character '%c' encountered in NBFieldworking struct.",
                    letter);
}
int javaTextNeedsNativeText() {
    return failWith(XNB_STATUS_BAD_ARGUMENT,
                    "Invalid NBFieldworking struct: Java type character 'T' may only be used with C "
                    "type character 'T'.");
}
int nativeTextNeedsJavaText() {
    return failWith(XNB_STATUS_BAD_ARGUMENT,
                    "Invalid NBFieldworking struct: C type character 'T' may only be used with Java "
                    "type character 'T'.");
}

// The Java letter's checks: a letter outside the table, or "T" paired with
// anything but "T".
int checkJavaLetter(const NBFieldworking& entry) {
    if (!isJavaLetter(entry.javaType)) return invalidJavaLetter(entry.javaType);
    if (entry.javaType == kTextLetter && entry.nativeType != kTextLetter) return javaTextNeedsNativeText();
    return 0;
}

int checkNativeLetter(const NBFieldworking& entry) {
    if (!isNativeLetter(entry.nativeType)) return invalidNativeLetter(entry.nativeType);
    if (entry.nativeType == kTextLetter && entry.javaType != kTextLetter) return nativeTextNeedsJavaText();
    return 0;
}

// Members may sit at any offset, so they are reached byte-wise.
template <class T>
T loadMember(const unsigned char* at) {
    T value;
    memcpy(&value, at, sizeof value);
    return value;
}

template <class T>
void storeMember(unsigned char* at, T value) {
    memcpy(at, &value, sizeof value);
}

// The field functions of each primitive, which the entries go through.
template <class T>
struct FieldFunctions;
#define PNB_FIELD_FUNCTIONS(Name, CType, letter, java, about, write, read) \
    template <>                                                            \
    struct FieldFunctions<CType> {                                         \
        static constexpr auto get = xnbGet##Name##Field;                   \
        static constexpr auto set = xnbSet##Name##Field;                   \
    };
PNB_JAVA_PRIMITIVES(PNB_FIELD_FUNCTIONS)
#undef PNB_FIELD_FUNCTIONS

// What a Java value of each primitive carries.
CarriedValue carried(unsigned char v) { return fromInteger(v != 0 ? 1 : 0); }
CarriedValue carried(uint16_t v) { return fromInteger(v & 0xFF); }  // only the low 8 bits travel this way
CarriedValue carried(float v) { return fromFloating(v); }
CarriedValue carried(double v) { return fromFloating(v); }
template <class T>
CarriedValue carried(T v) {
    return fromInteger(v);
}

// What a Java field of each primitive is given.
template <class T>
T javaValue(const CarriedValue& value) {
    if constexpr (std::is_same_v<T, unsigned char>) {
        bool truth = value.fromFloating ? value.floating != 0 : value.integer != 0;
        return truth ? 1 : 0;
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(value.floating);
    } else {
        return static_cast<T>(value.integer);
    }
}

// A sentinel no status takes: the letter was no primitive's.
constexpr int kNoPrimitive = -1;

int fetchJavaValue(const char* object, const NBFieldworking& entry, CarriedValue* out) {
    int rc = withPrimitive(entry.javaType, kNoPrimitive, [&]<class T>() {
        T v = 0;
        int got = FieldFunctions<T>::get(object, entry.fieldName, &v);
        *out = carried(v);
        return got;
    });
    return rc == kNoPrimitive ? invalidJavaLetter(entry.javaType) : rc;
}

void storeNativeValue(unsigned char* at, int32_t nativeType, const CarriedValue& value) {
    switch (nativeType) {
    case 'C':
    case 'c': storeMember(at, static_cast<uint8_t>(value.integer)); break;
    case 'S':
    case 's': storeMember(at, static_cast<uint16_t>(value.integer)); break;
    case 'I':
    case 'i': storeMember(at, static_cast<uint32_t>(value.integer)); break;
    case 'J':
    case 'j': storeMember(at, value.integer); break;
    case 'F': storeMember(at, static_cast<float>(value.floating)); break;
    case 'D': storeMember(at, value.floating); break;
    }
}

CarriedValue loadNativeValue(const unsigned char* at, int32_t nativeType) {
    switch (nativeType) {
    case 'C': return fromInteger(loadMember<int8_t>(at));
    case 'c': return fromInteger(loadMember<uint8_t>(at));
    case 'S': return fromInteger(loadMember<int16_t>(at));
    case 's': return fromInteger(loadMember<uint16_t>(at));
    case 'I': return fromInteger(loadMember<int32_t>(at));
    case 'i': return fromInteger(loadMember<uint32_t>(at));
    case 'F': return fromFloating(loadMember<float>(at));
    case 'D': return fromFloating(loadMember<double>(at));
    default: return fromInteger(loadMember<int64_t>(at));  // 'J' and 'j'
    }
}

int setJavaValue(const char* object, const NBFieldworking& entry, const CarriedValue& value) {
    int rc = withPrimitive(entry.javaType, kNoPrimitive, [&]<class T>() {
        return FieldFunctions<T>::set(object, entry.fieldName, javaValue<T>(value));
    });
    return rc == kNoPrimitive ? invalidJavaLetter(entry.javaType) : rc;
}

// Returned names are short as a rule; a longer one gets an allocator block.
constexpr size_t kNameStackBytes = 256;

// Storage for one handed-off name that lives as long as this object, that
// is, until the entry that asked for it is done.
struct NameStorage {
    char onStack[kNameStackBytes];
    Owned<char> onHeap;
};

// Completes an I function's call with the hand-off, the name landing in storage.
int completeHandOff(int status, NameStorage* storage) {
    if (!xnbSaveStatus(status)) return xnbGetLastStatus();
    uint64_t size = xnbGetAllocaLen();
    void* place = storage->onStack;
    if (size > sizeof storage->onStack) {
        char* heap = nullptr;
        if (int rc = PNB_ALLOCATE(heap, malloc, size)) return rc;
        storage->onHeap.reset(heap);
        place = heap;
    }
    return xnbUnloadAlloca(place);
}

// Drops the Java side's reference to a name taken for one entry.  Its
// outcome changes nothing, and a failure already met keeps its own last
// error text, whatever the release sets.
void releaseName(const char* name, int failure) {
    SavedError keep(failure);
    xnbReleaseObjectReference(name);
}

struct ReleaseString {
    void operator()(char* bytes) const { xnbReleaseString(bytes); }
};

int copyTextToStruct(const char* object, const NBFieldworking& entry, unsigned char* member) {
    NameStorage storage;
    char* name = nullptr;
    if (int rc = completeHandOff(xnbGetObjectFieldI(object, entry.fieldName, &name), &storage)) return rc;
    char* bytes = nullptr;
    int64_t count = 0;
    int fetched = xnbGetStringAsUTF8(name, &bytes, &count);
    releaseName(name, fetched);
    if (fetched != 0) return fetched;
    std::unique_ptr<char, ReleaseString> owned(bytes);
    if (int rc = checkNativeLetter(entry)) return rc;
    if (entry.length > static_cast<uint64_t>(count)) {
        memcpy(member, bytes, strlen(bytes) + 1);  // stops at the text's first NUL
    } else {
        memcpy(member, bytes, entry.length - 1);
        member[entry.length - 1] = '\0';
    }
    return 0;
}

int copyTextToObject(const char* object, const NBFieldworking& entry, const unsigned char* member) {
    const char* text = reinterpret_cast<const char*>(member);
    size_t count = strnlen(text, entry.length);
    NameStorage storage;
    char* name = nullptr;
    if (int rc = completeHandOff(xnbCreateStringFromUTF8I(text, static_cast<int64_t>(count), &name), &storage)) {
        return rc;
    }
    int set = xnbSetObjectField(object, entry.fieldName, name);
    releaseName(name, set);
    return set;
}

int structEntryFromObject(const char* object, unsigned char* structure, const NBFieldworking& entry) {
    if (int rc = checkJavaLetter(entry)) return rc;
    unsigned char* member = structure + entry.offset;
    if (entry.javaType == kTextLetter) {
        if (entry.length == 0) {
            return failWith(XNB_STATUS_BAD_ARGUMENT,
                            "Invalid NBFieldworking struct: text field \"%s\" has length 0, no room "
                            "for its terminating NUL.",
                            orNull(entry.fieldName));
        }
        return copyTextToStruct(object, entry, member);
    }
    CarriedValue value{};
    if (int rc = fetchJavaValue(object, entry, &value)) return rc;
    if (int rc = checkNativeLetter(entry)) return rc;
    storeNativeValue(member, entry.nativeType, value);
    return 0;
}

int objectEntryFromStruct(const char* object, const unsigned char* structure, const NBFieldworking& entry) {
    if (int rc = checkNativeLetter(entry)) return rc;
    const unsigned char* member = structure + entry.offset;
    if (entry.nativeType == kTextLetter) {
        if (int rc = checkJavaLetter(entry)) return rc;
        return copyTextToObject(object, entry, member);
    }
    CarriedValue value = loadNativeValue(member, entry.nativeType);
    if (int rc = checkJavaLetter(entry)) return rc;
    return setJavaValue(object, entry, value);
}

template <class Structure, class Transfer>
int populate(const char* function, const char* object, Structure* structure, const NBFieldworking* table,
             uint64_t count, Transfer transfer) {
    if (int rc = beginPopulation(function, object, table, count, "field table")) return rc;
    for (uint64_t i = 0; i < count; ++i) {
        if (int rc = transfer(object, structure, table[i])) return rc;
    }
    return 0;
}

}  // namespace

int beginPopulation(const char* function, const char* object, const void* table, uint64_t count,
                    const char* tableName) {
    dmsg(1, "Call to %s() for object \"%s\"\n", function, orNull(object));
    if (int rc = createDefaultConnection()) return rc;
    if (int rc = checkNullObject(object)) return rc;
    if (!table && count > 0) {
        return failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the %s is null for %lu entries", function, tableName,
                        static_cast<unsigned long>(count));
    }
    return 0;
}

}  // namespace pnb

extern "C" {

XNB_API int xnbPopulateStructFromObject(const char* obj, void* s, NBFieldworking* t, uint64_t n) {
    return pnb::populate(__func__, obj, static_cast<unsigned char*>(s), t, n, pnb::structEntryFromObject);
}
XNB_API int xnbPopulateObjectFromStruct(const char* obj, void* s, NBFieldworking* t, uint64_t n) {
    return pnb::populate(__func__, obj, static_cast<const unsigned char*>(s), t, n, pnb::objectEntryFromStruct);
}

}  // extern "C"
