// returned_value.h: how a field's value or a method's result comes back into the caller's place.
#pragma once

#include "javaaccess/handoff.h"
#include "runtime/java_types.h"

namespace pnb {

// ReturnedValue<T>: the type's index in the get-field and call codes and
// how the response's value lands in the caller's T: a primitive in its
// wire form, an object name through the hand-off, no value at all for void.
template <class T>
struct ReturnedValue {
    static constexpr JavaTypeIndex index = JavaType<T>::index;
    static int read(T* out) { return JavaType<T>::read(out); }
};

template <>
struct ReturnedValue<char*> {
    static constexpr JavaTypeIndex index = JavaType<char*>::index;
    static int read(char** out) { return readObjectNameForAlloca(out); }
};

template <>
struct ReturnedValue<void> {
    static constexpr JavaTypeIndex index = JavaType<void>::index;
    static int read(void*) { return 0; }
};

}  // namespace pnb
