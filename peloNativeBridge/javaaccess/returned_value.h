// returned_value.h: how a field's value or a method's result comes back into the caller's place.
#pragma once

#include <type_traits>

#include "javaaccess/handoff.h"
#include "runtime/batch.h"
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

// The answer of a field get or a call into the caller's place, kept by
// value so that it can wait in a batch.
template <class T>
struct ValueAnswer {
    T* out;
    int read() { return ReturnedValue<T>::read(out); }
};

// A queued request's object name is not handed off (the thread's one
// pending hand-off cannot hold a batch's names): it becomes the caller's own.
template <>
struct ValueAnswer<char*> {
    char** out;
    bool queued;
    int read() { return queued ? readObjectNameAsOwn(out) : ReturnedValue<char*>::read(out); }
};

template <class T>
AnswerReader answerInto(T* out) {
    if constexpr (std::is_same_v<T, char*>) {
        return AnswerReader(ValueAnswer<char*>{out, batchOpen()});
    } else {
        return AnswerReader(ValueAnswer<T>{out});
    }
}

}  // namespace pnb
