// arrays.hpp: pelo::Array<T>, a Java array of a primitive type or of objects,
// read and written in runs of elements.
#ifndef PELO_NATIVE_BRIDGE_ARRAYS_HPP
#define PELO_NATIVE_BRIDGE_ARRAYS_HPP

// The C interface serves every standard; the rest needs C++20.
#include "detail/config.hpp"
#include "peloNativeBridge.h"
#if PELO_CPP20

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "detail/java_types.hpp"
#include "errors.hpp"
#include "objects.hpp"
namespace pelo {

// A Java array of T: a primitive type of detail/java_types.hpp, or Object.
template <class T>
class Array {
    static_assert(detail::PrimitiveType<T> || std::is_same_v<T, Object>,
                  "pelo: array elements are bool, int8_t, char16_t, int16_t, int32_t, int64_t, float, double or "
                  "pelo::Object");

public:
    // The null reference.
    Array() = default;
    explicit Array(Object object) noexcept : object_(std::move(object)) {}

    // A new array of length elements; object arrays of elementClass.
    static Result<Array> tryCreate(int32_t length, CString elementClass = "java.lang.Object") {
        return createOn(xnbGetConnectionId(), length, elementClass);
    }
    // The same on the connection on (xnbGetConnectionId(), as the call starts).
    static Result<Array> createOn(uint64_t on, int32_t length, CString elementClass = "java.lang.Object") {
        const char* type = elementClass.c_str();
        if constexpr (detail::PrimitiveType<T>) type = detail::Primitive<T>::descriptor.c_str();
        char* name = nullptr;
        auto created = detail::ObjectAccess::fromHandoff(xnbCreateArrayI(type, length, &name), on);
        if (!created) return created.error();
        return Array(std::move(*created));
    }

    const Object& object() const noexcept { return object_; }
    const char* name() const noexcept { return object_.name(); }

    Result<int32_t> tryLength() const {
        if (auto usable = detail::ObjectAccess::usable(object_); !usable) return usable.error();
        int32_t length = 0;
        if (int rc = xnbGetArrayLength(name(), &length)) return Error::last(rc);
        return length;
    }

    // Reads out.size() elements from start on.
    Result<void> tryRead(int32_t start, std::span<T> out) const {
        if (auto usable = detail::ObjectAccess::usable(object_); !usable) return usable;
        const auto count = static_cast<int32_t>(out.size());
        if constexpr (std::is_same_v<T, Object>) {
            const uint64_t on = detail::ObjectAccess::origin(object_);
            std::vector<char*> names(out.size(), nullptr);
            std::unique_ptr<char[]> storage;
            auto rc = detail::unloadInto(xnbGetObjectArrayElementsI(name(), start, count, names.data()), storage);
            if (!rc) return rc;
            const uint64_t of = on != 0 ? on : xnbGetConnectionId();
            for (size_t i = 0; i < out.size(); ++i) {
                out[i] = names[i] ? detail::ObjectAccess::adopted(names[i], of) : Object();
            }
            return {};
        } else {
            // bool and char16_t have the size and representation of the C
            // interface's unsigned char and uint16_t.
            using Native = typename detail::Primitive<T>::Native;
            static_assert(sizeof(Native) == sizeof(T));
            return detail::checked(
                detail::Primitive<T>::getElements(name(), start, count, reinterpret_cast<Native*>(out.data())));
        }
    }

    // Writes the values from start on.
    Result<void> tryWrite(int32_t start, std::span<const T> values) const {
        if (auto usable = detail::ObjectAccess::usable(object_); !usable) return usable;
        const auto count = static_cast<int32_t>(values.size());
        if constexpr (std::is_same_v<T, Object>) {
            std::vector<const char*> names;
            names.reserve(values.size());
            for (const Object& value : values) {
                if (auto usable = detail::ObjectAccess::usable(value); !usable) return usable;
                names.push_back(value.name());
            }
            return detail::checked(xnbSetObjectArrayElements(name(), start, count, names.data()));
        } else {
            using Native = typename detail::Primitive<T>::Native;
            return detail::checked(detail::Primitive<T>::setElements(name(), start, count,
                                                                     reinterpret_cast<const Native*>(values.data())));
        }
    }

#if PELO_EXCEPTIONS
    static Array create(int32_t length, CString elementClass = "java.lang.Object") {
        return tryCreate(length, elementClass).value();
    }
    int32_t length() const { return tryLength().value(); }
    void read(int32_t start, std::span<T> out) const { tryRead(start, out).value(); }
    void write(int32_t start, std::span<const T> values) const { tryWrite(start, values).value(); }
    // All elements.
    std::vector<T> elements() const {
        const auto count = static_cast<size_t>(length());
        if constexpr (std::is_same_v<T, bool>) {
            // std::vector<bool> packs its bits: there are no bools to read into.
            auto flags = std::make_unique<bool[]>(count);
            read(0, std::span<bool>(flags.get(), count));
            return std::vector<bool>(flags.get(), flags.get() + count);
        } else {
            std::vector<T> all(count);
            read(0, all);
            return all;
        }
    }
#endif

private:
    Object object_;
};

}  // namespace pelo

#endif  // PELO_CPP20
#endif  // PELO_NATIVE_BRIDGE_ARRAYS_HPP
