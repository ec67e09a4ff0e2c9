// peloNativeBridge.hpp: typed C++20 calls over the C interface, checked at compile time.
//
// Header only; every call goes through the functions of peloNativeBridge.h,
// so the C interface and its symbols are all a program links against.
//
// Objects.  pelo::Object names one Java object.  Object::published(name)
// names an object the Java side published; the C++ side never releases it.
// Every object a call returns (a field, a method result, a new object,
// string or array) is a hand-off: its name is copied into a heap block of
// the Object, never onto the stack, and its Java reference is released with
// xnbReleaseObjectReference() when the last copy goes.  Copies share the
// name through a reference count (copying is cheap and thread-safe);
// release() lets it go earlier.  A default Object is the null reference.
// The object arguments of a native function are Java's names for that call:
// borrowed, like published ones.
//
// Calls.  The signature of a call is formed at compile time from the C++
// types of its arguments:
//     order.call<double>("total");                      ""
//     adder.call<int32_t>("add", int32_t{2}, int64_t{3});  "IJ"
//     order.call<void>("addItem", "tea");                 "Ljava/lang/String;"
// bool Z, int8_t B, char16_t C, int16_t S, int32_t I, int64_t J, float F,
// double D; texts (std::string, std::string_view, literals) are Java
// strings created for the call and released after it; pelo::Object is
// "Ljava/lang/Object;", nullptr a null of that type, pelo::Array<T> an array
// of T.  Where the Java parameter differs from what C++ deduces, say so:
// pelo::jlong{2} for a long given an int literal (jboolean, jbyte, jchar,
// jshort, jint, jlong, jfloat, jdouble), pelo::as<"java.util.List">(obj) for
// an object parameter of another class.  An argument of any other type does
// not compile.  Results: void, the scalar types above, pelo::Object,
// pelo::Array<T> and std::string (the string's UTF-8 text).  callStatic<R>()
// and construct() take a class name; fields take get<T>() and set(); a
// class's static fields are reached through Object::published(className).
//
// Errors.  Every operation has two forms.  The plain one (call, get, set,
// construct, ...) throws pelo::BridgeError with the status and the thread's
// last error text.  The try form (tryCall, tryGet, trySet, tryConstruct, ...)
// never throws and returns a pelo::Result<T> holding the value or a
// pelo::Error; it is all there is when the program is built without
// exceptions.
//
// Native functions.  pelo::registerFunction(name, callable) reads the
// callable's arguments by its parameter types and sets its return value as
// the result; pelo::runFunction(handle, callable) does the same inside a
// function that Java finds by symbol.  Parameters: the scalar types, texts
// (std::string, std::string_view: a String, null refused;
// std::optional<std::string>: null allowed), pelo::Object, pelo::Array<T>.
// Results: those, void, and pelo::Result of them; an object result's name
// passes to Java with it.  A pelo::FunctionError thrown inside
// reaches Java as status 22 with its message and codes; any other exception
// as status 22 with its what() and codes -1; a BridgeError of a failed call
// inside passes its status on.  Nothing crosses the C edge.
//
// Structures.  pelo::fields<S>(&S::member, "javaField", ...) builds the
// field table of xnbPopulateStructFromObject()/xnbPopulateObjectFromStruct()
// from member pointers, and pelo::bitfields<S>() the bit runs.
#ifndef PELO_NATIVE_BRIDGE_HPP
#define PELO_NATIVE_BRIDGE_HPP

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "peloNativeBridge.h"

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define PELO_EXCEPTIONS 1
#else
#define PELO_EXCEPTIONS 0
#endif
#if PELO_EXCEPTIONS && defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace pelo {

// ---- Texts, errors, results -------------------------------------------------

// A NUL-terminated text argument: a literal, a char pointer or a std::string.
class CString {
public:
    CString(const char* text) noexcept : text_(text) {}
    CString(const std::string& text) noexcept : text_(text.c_str()) {}
    const char* c_str() const noexcept { return text_; }

private:
    const char* text_;
};

// What a failed operation left: its status, the thread's last error text,
// and for status 22 the return codes of a native function.
struct Error {
    int status = XNB_STATUS_INTERNAL_ERROR;
    std::string message;
    int systemCode = -1;
    int componentCode = -1;

    // status with the calling thread's last error text.
    static Error last(int status) {
        const char* text = xnbGetLastErrorMessage();
        return Error{status, text ? text : "", -1, -1};
    }
};

// Thrown by the plain forms: a status of peloNativeBridge.h and its text.
class BridgeError : public std::runtime_error {
public:
    BridgeError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// Thrown by a native function for an error of its own: Java receives status
// 22 with the message and the two return codes.
class FunctionError : public BridgeError {
public:
    explicit FunctionError(const std::string& message, int systemCode = -1, int componentCode = -1)
        : BridgeError(XNB_STATUS_NATIVE_FUNCTION_ERROR, message), systemCode_(systemCode), componentCode_(componentCode) {}
    int systemCode() const noexcept { return systemCode_; }
    int componentCode() const noexcept { return componentCode_; }

private:
    int systemCode_;
    int componentCode_;
};

namespace detail {

inline Error errorOf(const FunctionError& e) {
    return Error{XNB_STATUS_NATIVE_FUNCTION_ERROR, e.what(), e.systemCode(), e.componentCode()};
}

// operator* of a failed Result is a caller's bug that must not go unseen.
inline void requireValue(bool ok) {
    if (!ok) {
        std::fputs("pelo: the value of a failed pelo::Result was used\n", stderr);
        std::abort();
    }
}

#if PELO_EXCEPTIONS
[[noreturn]] inline void throwError(const Error& e) {
    if (e.status == XNB_STATUS_NATIVE_FUNCTION_ERROR) throw FunctionError(e.message, e.systemCode, e.componentCode);
    throw BridgeError(e.status, e.message);
}
#endif

}  // namespace detail

// The outcome of a try form: a value, or the Error of the failure.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
    Result(const FunctionError& e) : Result(detail::errorOf(e)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    // 0 on success.
    int status() const noexcept { return ok() ? 0 : std::get<1>(state_).status; }
    // The failure; only for a failed result.
    const Error& error() const {
        detail::requireValue(!ok());
        return std::get<1>(state_);
    }

    // The value; aborts the process for a failed result.
    T& operator*() & { return std::get<0>(checked()); }
    const T& operator*() const& { return std::get<0>(checked()); }
    T&& operator*() && { return std::get<0>(std::move(checked())); }
    T* operator->() { return &**this; }
    const T* operator->() const { return &**this; }
    template <class U>
    T valueOr(U&& fallback) const& {
        return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }

#if PELO_EXCEPTIONS
    // The value; throws the failure as BridgeError (FunctionError for 22).
    T& value() & {
        if (!ok()) detail::throwError(std::get<1>(state_));
        return std::get<0>(state_);
    }
    const T& value() const& {
        if (!ok()) detail::throwError(std::get<1>(state_));
        return std::get<0>(state_);
    }
    T&& value() && {
        if (!ok()) detail::throwError(std::get<1>(state_));
        return std::get<0>(std::move(state_));
    }
#endif

private:
    std::variant<T, Error>& checked() {
        detail::requireValue(ok());
        return state_;
    }
    const std::variant<T, Error>& checked() const {
        detail::requireValue(ok());
        return state_;
    }
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}
    Result(const FunctionError& e) : error_(detail::errorOf(e)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    int status() const noexcept { return error_ ? error_->status : 0; }
    const Error& error() const {
        detail::requireValue(!ok());
        return *error_;
    }
#if PELO_EXCEPTIONS
    void value() const {
        if (error_) detail::throwError(*error_);
    }
#endif

private:
    std::optional<Error> error_;
};

namespace detail {

// The status of one C call as a Result.
inline Result<void> checked(int status) {
    if (status != 0) return Error::last(status);
    return {};
}

// Completes an I function that named a list of objects: the names go into
// storage, one heap block, that the caller keeps while it copies them.
inline Result<void> unloadInto(int status, std::unique_ptr<char[]>& storage) {
    if (!xnbSaveStatus(status)) return checked(xnbGetLastStatus());
    storage = std::make_unique<char[]>(xnbGetAllocaLen() + 1);
    return checked(xnbUnloadAlloca(storage.get()));
}

}  // namespace detail

// ---- Objects ------------------------------------------------------------------

template <class T>
class Array;

namespace detail {
struct ObjectAccess;
}

// A Java object name that the C++ side holds; see the top of this file.
class Object {
public:
    // The null reference.
    Object() noexcept = default;
    Object(std::nullptr_t) noexcept {}

    // A name that the Java side published: copied, never released.
    static Object published(std::string_view name) { return Object(make(name, false)); }
    // A name the Java side handed out (a native function's argument or a
    // name from the C interface): copied, released when the last copy goes.
    static Object adopt(std::string_view name) { return Object(make(name, true)); }

    Object(const Object& other) noexcept : held_(other.held_) {
        if (held_) held_->references.fetch_add(1, std::memory_order_relaxed);
    }
    Object(Object&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
    Object& operator=(Object other) noexcept {
        std::swap(held_, other.held_);
        return *this;
    }
    ~Object() { drop(); }

    // The name for the C interface; nullptr for the null reference.
    const char* name() const noexcept { return held_ ? held_->name : nullptr; }
    bool isNull() const noexcept { return held_ == nullptr; }
    explicit operator bool() const noexcept { return held_ != nullptr; }
    // Whether the last copy will release the Java reference.
    bool releasesReference() const noexcept { return held_ && held_->owned.load(std::memory_order_acquire); }
    // How many copies share the name (0 for the null reference).
    long useCount() const noexcept { return held_ ? held_->references.load(std::memory_order_relaxed) : 0; }
    // Same name.  Each hand-off of one Java object has a name of its own, so
    // two objects that compare unequal may still stand for one Java object.
    friend bool operator==(const Object& a, const Object& b) noexcept {
        return a.held_ == b.held_ || (a.held_ && b.held_ && std::string_view(a.name()) == b.name());
    }

    // Releases the Java reference now, for this object and all its copies.
    Result<void> tryRelease() {
        if (!held_ || !held_->owned.exchange(false, std::memory_order_acq_rel)) return {};
        return detail::checked(xnbReleaseObjectReference(held_->name));
    }
    // The name, given away: no copy releases it (Java takes it as a result).
    const char* giveAway() noexcept {
        if (held_) held_->owned.store(false, std::memory_order_release);
        return name();
    }

    template <class R, class... A>
    Result<R> tryCall(CString method, const A&... args) const;
    template <class T>
    Result<T> tryGet(CString field) const;
    template <class T>
    Result<void> trySet(CString field, const T& value) const;
    // The text of a Java String as UTF-8 bytes, or as EBCDIC bytes.
    Result<std::string> tryText() const { return textIn(xnbGetStringAsUTF8); }
    Result<std::string> tryTextAsEBCDIC() const { return textIn(xnbGetStringAsEBCDIC); }

#if PELO_EXCEPTIONS
    template <class R = void, class... A>
    R call(CString method, const A&... args) const {
        return tryCall<R>(method, args...).value();
    }
    template <class T>
    T get(CString field) const {
        return tryGet<T>(field).value();
    }
    template <class T>
    void set(CString field, const T& value) const {
        trySet(field, value).value();
    }
    std::string text() const { return tryText().value(); }
    std::string textAsEBCDIC() const { return tryTextAsEBCDIC().value(); }
    void release() { tryRelease().value(); }
#endif

private:
    friend struct detail::ObjectAccess;

    Result<std::string> textIn(int (*fetch)(const char*, char**, int64_t*)) const {
        char* bytes = nullptr;
        int64_t count = 0;
        if (int rc = fetch(name(), &bytes, &count)) return Error::last(rc);
        std::string text(bytes, static_cast<size_t>(count));
        xnbReleaseString(bytes);
        return text;
    }

    struct Held {
        std::atomic<long> references{1};
        std::atomic<bool> owned;
        char* name;
    };

    explicit Object(Held* held) noexcept : held_(held) {}

    // One block: the count, then the name's bytes.
    static Held* allocate(size_t bytes, bool owned) {
        void* block = ::operator new(sizeof(Held) + bytes);
        Held* held = new (block) Held{};
        held->owned.store(owned, std::memory_order_relaxed);
        held->name = reinterpret_cast<char*>(held + 1);
        return held;
    }
    static Held* make(std::string_view name, bool owned) {
        Held* held = allocate(name.size() + 1, owned);
        name.copy(held->name, name.size());
        held->name[name.size()] = '\0';
        return held;
    }
    static void destroy(Held* held) noexcept {
        held->~Held();
        ::operator delete(held);
    }

    // Completes an I function that named one object: the name is unloaded
    // straight into the new object's block.
    static Result<Object> fromHandoff(int status) {
        if (!xnbSaveStatus(status)) {
            if (int last = xnbGetLastStatus()) return Error::last(last);
            return Object();  // a null reference: nothing was pending
        }
        Held* held = allocate(static_cast<size_t>(xnbGetAllocaLen()) + 1, true);
        if (int rc = xnbUnloadAlloca(held->name)) {
            destroy(held);
            return Error::last(rc);
        }
        return Object(held);
    }

    void drop() noexcept {
        if (!held_ || held_->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (held_->owned.load(std::memory_order_acquire)) xnbReleaseObjectReference(held_->name);
        destroy(held_);
        held_ = nullptr;
    }

    Held* held_ = nullptr;
};

namespace detail {
struct ObjectAccess {
    static Result<Object> fromHandoff(int status) { return Object::fromHandoff(status); }
};
}  // namespace detail

// A new Java String with the UTF-8 text, released when the last copy goes.
inline Result<Object> tryJavaString(std::string_view utf8) {
    char* name = nullptr;
    return detail::ObjectAccess::fromHandoff(
        xnbCreateStringFromUTF8I(utf8.data(), static_cast<int64_t>(utf8.size()), &name));
}

// A new Java String from EBCDIC bytes.
inline Result<Object> tryJavaStringFromEBCDIC(std::string_view ebcdic) {
    char* name = nullptr;
    return detail::ObjectAccess::fromHandoff(
        xnbCreateStringFromEBCDICI(ebcdic.data(), static_cast<int64_t>(ebcdic.size()), &name));
}

// ---- Java types of C++ types ----------------------------------------------------

// Typed wrappers for a Java parameter type other than the deduced one.
struct jboolean { bool value; };
struct jbyte { int8_t value; };
struct jchar { char16_t value; };
struct jshort { int16_t value; };
struct jint { int32_t value; };
struct jlong { int64_t value; };
struct jfloat { float value; };
struct jdouble { double value; };

namespace detail {

// A text of N characters fixed at compile time; usable as a template argument.
template <size_t N>
struct Chars {
    char text[N + 1] = {};
    constexpr Chars() = default;
    constexpr Chars(const char (&s)[N + 1]) {
        for (size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    static constexpr size_t size() { return N; }
    constexpr const char* c_str() const { return text; }
};
template <size_t M>
Chars(const char (&)[M]) -> Chars<M - 1>;

template <size_t... N>
constexpr auto concat(const Chars<N>&... parts) {
    Chars<(size_t{0} + ... + N)> out;
    size_t at = 0;
    auto append = [&](const auto& part) {
        for (size_t i = 0; i < part.size(); ++i) out.text[at++] = part.text[i];
    };
    (append(parts), ...);
    return out;
}

// "Lname;" with slashes, or the text itself when it is already an array
// descriptor ("[I", "[Ljava/lang/String;").
template <Chars Class>
constexpr auto classDescriptor() {
    if constexpr (Class.size() > 0 && Class.text[0] == '[') {
        return Class;
    } else {
        Chars<Class.size() + 2> out;
        out.text[0] = 'L';
        for (size_t i = 0; i < Class.size(); ++i) out.text[i + 1] = Class.text[i] == '.' ? '/' : Class.text[i];
        out.text[Class.size() + 1] = ';';
        return out;
    }
}

// The eight primitive types, each named once: its letter, the type the C
// interface holds it in, the type a variadic call passes it as, and the C
// functions of each family.
template <class T>
struct Primitive;

#define PELO_PRIMITIVE(T, NATIVE, PASS, LETTER, FAMILY)                                  \
    template <>                                                                          \
    struct Primitive<T> {                                                                \
        using Native = NATIVE;                                                           \
        using Pass = PASS;                                                               \
        static constexpr Chars<1> descriptor{LETTER};                                    \
        static constexpr auto getField = xnbGet##FAMILY##Field;                          \
        static constexpr auto setField = xnbSet##FAMILY##Field;                          \
        static constexpr auto call = xnbCall##FAMILY##Method;                            \
        static constexpr auto callStatic = xnbCallStatic##FAMILY##Method;                \
        static constexpr auto getElements = xnbGet##FAMILY##ArrayElements;               \
        static constexpr auto setElements = xnbSet##FAMILY##ArrayElements;              \
        static constexpr auto getArgument = xnbGet##FAMILY##Argument;                    \
        static constexpr auto setResult = xnbSet##FAMILY##Result;                        \
    };
PELO_PRIMITIVE(bool, unsigned char, int, "Z", Boolean)
PELO_PRIMITIVE(int8_t, signed char, int, "B", Byte)
PELO_PRIMITIVE(char16_t, uint16_t, int, "C", Char)
PELO_PRIMITIVE(int16_t, int16_t, int, "S", Short)
PELO_PRIMITIVE(int32_t, int32_t, int, "I", Int)
PELO_PRIMITIVE(int64_t, int64_t, int64_t, "J", Long)
PELO_PRIMITIVE(float, float, double, "F", Float)
PELO_PRIMITIVE(double, double, double, "D", Double)
#undef PELO_PRIMITIVE

// long long is a Java long too where int64_t is long.
template <class T>
    requires(std::is_same_v<T, long long> && !std::is_same_v<long long, int64_t>)
struct Primitive<T> : Primitive<int64_t> {};

template <class T>
concept PrimitiveType = requires { Primitive<T>::descriptor; };

// The wrapper's own primitive type.
template <class T>
struct Wrapped;
template <> struct Wrapped<jboolean> { using type = bool; };
template <> struct Wrapped<jbyte> { using type = int8_t; };
template <> struct Wrapped<jchar> { using type = char16_t; };
template <> struct Wrapped<jshort> { using type = int16_t; };
template <> struct Wrapped<jint> { using type = int32_t; };
template <> struct Wrapped<jlong> { using type = int64_t; };
template <> struct Wrapped<jfloat> { using type = float; };
template <> struct Wrapped<jdouble> { using type = double; };

template <class T>
concept WrappedType = requires { typename Wrapped<T>::type; };

template <class T>
constexpr typename Primitive<T>::Native toNative(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? 1 : 0;
    } else {
        return static_cast<typename Primitive<T>::Native>(value);
    }
}

template <class T>
constexpr T fromNative(typename Primitive<T>::Native value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value != 0;
    } else {
        return static_cast<T>(value);
    }
}

template <class T>
concept TextType = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                   std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                   (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>);

template <class T>
struct IsArray : std::false_type {};
template <class T>
struct IsArray<Array<T>> : std::true_type {};

}  // namespace detail

// An argument with the Java class of its parameter given:
// pelo::as<"java.util.List">(list), pelo::as<"[Ljava/lang/String;">(names).
template <detail::Chars Class, class V>
struct As {
    const V& value;
};
template <detail::Chars Class, class V>
As<Class, V> as(const V& value) {
    return As<Class, V>{value};
}

namespace detail {

// How each argument type is described, prepared and passed to a variadic
// C call.  prepare() gives what must live until the call returns.
template <class T>
struct Argument;

template <PrimitiveType T>
struct Argument<T> {
    static constexpr auto descriptor = Primitive<T>::descriptor;
    using Prepared = typename Primitive<T>::Pass;
    static Result<Prepared> prepare(T value) { return static_cast<Prepared>(toNative(value)); }
    static Prepared pass(Prepared value) { return value; }
};

template <WrappedType T>
struct Argument<T> : Argument<typename Wrapped<T>::type> {
    using Base = Argument<typename Wrapped<T>::type>;
    static auto prepare(T wrapper) { return Base::prepare(wrapper.value); }
};

template <>
struct Argument<Object> {
    static constexpr Chars descriptor{"Ljava/lang/Object;"};
    using Prepared = const char*;
    static Result<Prepared> prepare(const Object& value) { return value.name(); }
    static Prepared pass(Prepared name) { return name; }
};

template <>
struct Argument<std::nullptr_t> : Argument<Object> {
    static Result<Prepared> prepare(std::nullptr_t) { return static_cast<const char*>(nullptr); }
};

template <TextType T>
struct Argument<T> {
    static constexpr Chars descriptor{"Ljava/lang/String;"};
    using Prepared = Object;
    static Result<Object> prepare(std::string_view text) { return tryJavaString(text); }
    static const char* pass(const Object& string) { return string.name(); }
};

template <class E>
struct Argument<Array<E>> {
    static constexpr auto descriptor = concat(Chars{"["}, Argument<E>::descriptor);
    using Prepared = const char*;
    static Result<Prepared> prepare(const Array<E>& array) { return array.object().name(); }
    static Prepared pass(Prepared name) { return name; }
};

template <Chars Class, class V>
struct Argument<As<Class, V>> : Argument<std::remove_cvref_t<std::decay_t<V>>> {
    using Base = Argument<std::remove_cvref_t<std::decay_t<V>>>;
    static constexpr auto descriptor = classDescriptor<Class>();
    static auto prepare(const As<Class, V>& typed) { return Base::prepare(typed.value); }
};

template <class T>
concept JavaArgument = requires { Argument<T>::descriptor; };

template <class T>
using ArgumentType = std::remove_cvref_t<T>;

template <class... A>
inline constexpr auto signature = concat(Chars{""}, Argument<A>::descriptor...);

template <class... A>
constexpr bool checkArguments() {
    static_assert((JavaArgument<A> && ...),
                  "pelo: an argument type has no Java descriptor; use bool, int8_t, char16_t, int16_t, int32_t, "
                  "int64_t, float, double, a text, pelo::Object, pelo::Array<T>, nullptr, a typed wrapper "
                  "(pelo::jlong{...}) or pelo::as<\"class\">(...)");
    return (JavaArgument<A> && ...);
}

template <class T, class V>
void prepareInto(std::optional<typename Argument<T>::Prepared>& slot, const V& value, std::optional<Error>& failure) {
    if (failure) return;
    auto prepared = Argument<T>::prepare(value);
    if (prepared) {
        slot.emplace(std::move(*prepared));
    } else {
        failure = prepared.error();
    }
}

// Prepares every argument in order, stopping at the first failure, then
// runs call with the values to pass; what was prepared lives until then.
template <class R, class Call, class... A>
Result<R> withArguments(Call&& call, const A&... args) {
    std::optional<Error> failure;
    std::tuple<std::optional<typename Argument<ArgumentType<A>>::Prepared>...> prepared;
    std::apply([&](auto&... slots) { (prepareInto<ArgumentType<A>>(slots, args, failure), ...); }, prepared);
    if (failure) return *failure;
    return std::apply([&](auto&... held) { return call(Argument<ArgumentType<A>>::pass(*held)...); }, prepared);
}

// How each result type is called for, read and made.
template <class R>
struct Returns;

template <PrimitiveType R>
struct Returns<R> {
    template <class... P>
    static Result<R> instance(const char* method, const char* sig, const char* object, P... args) {
        typename Primitive<R>::Native out{};
        if (int rc = Primitive<R>::call(method, sig, object, &out, args...)) return Error::last(rc);
        return fromNative<R>(out);
    }
    template <class... P>
    static Result<R> statik(const char* cls, const char* method, const char* sig, P... args) {
        typename Primitive<R>::Native out{};
        if (int rc = Primitive<R>::callStatic(cls, method, sig, &out, args...)) return Error::last(rc);
        return fromNative<R>(out);
    }
    static Result<R> field(const char* object, const char* field) {
        typename Primitive<R>::Native out{};
        if (int rc = Primitive<R>::getField(object, field, &out)) return Error::last(rc);
        return fromNative<R>(out);
    }
};

template <>
struct Returns<void> {
    template <class... P>
    static Result<void> instance(const char* method, const char* sig, const char* object, P... args) {
        return checked(xnbCallVoidMethod(method, sig, object, args...));
    }
    template <class... P>
    static Result<void> statik(const char* cls, const char* method, const char* sig, P... args) {
        return checked(xnbCallStaticVoidMethod(cls, method, sig, args...));
    }
};

template <>
struct Returns<Object> {
    template <class... P>
    static Result<Object> instance(const char* method, const char* sig, const char* object, P... args) {
        char* name = nullptr;
        return ObjectAccess::fromHandoff(xnbCallObjectMethodI(method, sig, object, &name, args...));
    }
    template <class... P>
    static Result<Object> statik(const char* cls, const char* method, const char* sig, P... args) {
        char* name = nullptr;
        return ObjectAccess::fromHandoff(xnbCallStaticObjectMethodI(cls, method, sig, &name, args...));
    }
    static Result<Object> field(const char* object, const char* field) {
        char* name = nullptr;
        return ObjectAccess::fromHandoff(xnbGetObjectFieldI(object, field, &name));
    }
};

// A result made from the object a call returned: a text, an array.
template <class R, class Make>
Result<R> madeFrom(Result<Object> object, Make make) {
    if (!object) return object.error();
    return make(std::move(*object));
}

template <>
struct Returns<std::string> {
    static Result<std::string> text(Result<Object> string) {
        return madeFrom<std::string>(std::move(string), [](Object s) { return s.tryText(); });
    }
    template <class... P>
    static Result<std::string> instance(const char* method, const char* sig, const char* object, P... args) {
        return text(Returns<Object>::instance(method, sig, object, args...));
    }
    template <class... P>
    static Result<std::string> statik(const char* cls, const char* method, const char* sig, P... args) {
        return text(Returns<Object>::statik(cls, method, sig, args...));
    }
    static Result<std::string> field(const char* object, const char* field) {
        return text(Returns<Object>::field(object, field));
    }
};

template <class E>
struct Returns<Array<E>> {
    static Result<Array<E>> array(Result<Object> object) {
        return madeFrom<Array<E>>(std::move(object), [](Object o) { return Array<E>(std::move(o)); });
    }
    template <class... P>
    static Result<Array<E>> instance(const char* method, const char* sig, const char* object, P... args) {
        return array(Returns<Object>::instance(method, sig, object, args...));
    }
    template <class... P>
    static Result<Array<E>> statik(const char* cls, const char* method, const char* sig, P... args) {
        return array(Returns<Object>::statik(cls, method, sig, args...));
    }
    static Result<Array<E>> field(const char* object, const char* field) {
        return array(Returns<Object>::field(object, field));
    }
};

template <class R>
concept JavaResult = requires { sizeof(Returns<R>); };

template <class R>
constexpr bool checkResult() {
    static_assert(JavaResult<R>,
                  "pelo: the result type has no Java type; use void, bool, int8_t, char16_t, int16_t, int32_t, "
                  "int64_t, float, double, std::string, pelo::Object or pelo::Array<T>");
    return JavaResult<R>;
}

}  // namespace detail

// ---- Calls, fields, objects ---------------------------------------------------

template <class R, class... A>
Result<R> Object::tryCall(CString method, const A&... args) const {
    if constexpr (detail::checkResult<R>() && detail::checkArguments<detail::ArgumentType<A>...>()) {
        const char* sig = detail::signature<detail::ArgumentType<A>...>.c_str();
        return detail::withArguments<R>(
            [&](auto... passed) { return detail::Returns<R>::instance(method.c_str(), sig, name(), passed...); },
            args...);
    } else {
        return Error{};
    }
}

// A static method of the class: callStatic<int32_t>("pelo.demo.Order", "sum", scores).
template <class R, class... A>
Result<R> tryCallStatic(CString className, CString method, const A&... args) {
    if constexpr (detail::checkResult<R>() && detail::checkArguments<detail::ArgumentType<A>...>()) {
        const char* sig = detail::signature<detail::ArgumentType<A>...>.c_str();
        return detail::withArguments<R>(
            [&](auto... passed) {
                return detail::Returns<R>::statik(className.c_str(), method.c_str(), sig, passed...);
            },
            args...);
    } else {
        return Error{};
    }
}

// A new object of the class, by the constructor the argument types select.
template <class... A>
Result<Object> tryConstruct(CString className, const A&... args) {
    if constexpr (detail::checkArguments<detail::ArgumentType<A>...>()) {
        const char* sig = detail::signature<detail::ArgumentType<A>...>.c_str();
        return detail::withArguments<Object>(
            [&](auto... passed) {
                char* name = nullptr;
                return detail::ObjectAccess::fromHandoff(xnbInstantiateObjectI(className.c_str(), sig, &name, passed...));
            },
            args...);
    } else {
        return Error{};
    }
}

template <class T>
Result<T> Object::tryGet(CString field) const {
    static_assert(!std::is_void_v<T> && detail::JavaResult<T>,
                  "pelo: the field type has no Java type; use bool, int8_t, char16_t, int16_t, int32_t, int64_t, "
                  "float, double, std::string, pelo::Object or pelo::Array<T>");
    return detail::Returns<T>::field(name(), field.c_str());
}

template <class T>
Result<void> Object::trySet(CString field, const T& value) const {
    using V = detail::ArgumentType<T>;
    if constexpr (detail::checkArguments<V>()) {
        if constexpr (detail::PrimitiveType<V>) {
            return detail::checked(detail::Primitive<V>::setField(name(), field.c_str(), detail::toNative(value)));
        } else if constexpr (detail::WrappedType<V>) {
            return trySet(field, value.value);
        } else {
            return detail::withArguments<void>(
                [&](const char* passed) { return detail::checked(xnbSetObjectField(name(), field.c_str(), passed)); },
                value);
        }
    } else {
        return Error{};
    }
}

#if PELO_EXCEPTIONS
template <class R = void, class... A>
R callStatic(CString className, CString method, const A&... args) {
    return tryCallStatic<R>(className, method, args...).value();
}
template <class... A>
Object construct(CString className, const A&... args) {
    return tryConstruct(className, args...).value();
}
inline Object javaString(std::string_view utf8) { return tryJavaString(utf8).value(); }
inline Object javaStringFromEBCDIC(std::string_view ebcdic) { return tryJavaStringFromEBCDIC(ebcdic).value(); }
#endif

// ---- Arrays ---------------------------------------------------------------------

// A Java array of T: a primitive type of the table above, or Object.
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
        const char* type = elementClass.c_str();
        if constexpr (detail::PrimitiveType<T>) type = detail::Primitive<T>::descriptor.c_str();
        char* name = nullptr;
        auto created = detail::ObjectAccess::fromHandoff(xnbCreateArrayI(type, length, &name));
        if (!created) return created.error();
        return Array(std::move(*created));
    }

    const Object& object() const noexcept { return object_; }
    const char* name() const noexcept { return object_.name(); }

    Result<int32_t> tryLength() const {
        int32_t length = 0;
        if (int rc = xnbGetArrayLength(name(), &length)) return Error::last(rc);
        return length;
    }

    // Reads out.size() elements from start on.
    Result<void> tryRead(int32_t start, std::span<T> out) const {
        const auto count = static_cast<int32_t>(out.size());
        if constexpr (std::is_same_v<T, Object>) {
            std::vector<char*> names(out.size(), nullptr);
            std::unique_ptr<char[]> storage;
            auto rc = detail::unloadInto(xnbGetObjectArrayElementsI(name(), start, count, names.data()), storage);
            if (!rc) return rc;
            for (size_t i = 0; i < out.size(); ++i) out[i] = names[i] ? Object::adopt(names[i]) : Object();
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
        const auto count = static_cast<int32_t>(values.size());
        if constexpr (std::is_same_v<T, Object>) {
            std::vector<const char*> names;
            names.reserve(values.size());
            for (const Object& value : values) names.push_back(value.name());
            return detail::checked(xnbSetObjectArrayElements(name(), start, count, names.data()));
        } else {
            using Native = typename detail::Primitive<T>::Native;
            return detail::checked(
                detail::Primitive<T>::setElements(name(), start, count, reinterpret_cast<const Native*>(values.data())));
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
        std::vector<T> all(static_cast<size_t>(length()));
        read(0, all);
        return all;
    }
#endif

private:
    Object object_;
};

// ---- Structures ------------------------------------------------------------------

// The Java type of a structure member other than the deduced one:
// pelo::fields<S>(&S::grade, "grade", pelo::java<'C'>).
template <char Letter>
struct JavaLetter {};
template <char Letter>
inline constexpr JavaLetter<Letter> java{};

namespace detail {

// A member's native letter and the Java letter it pairs with by default.
template <class M>
struct Member;
template <> struct Member<bool> { static constexpr char native = 'c', javaType = 'Z'; };
template <> struct Member<int8_t> { static constexpr char native = 'C', javaType = 'B'; };
template <> struct Member<uint8_t> { static constexpr char native = 'c', javaType = 'B'; };
template <> struct Member<int16_t> { static constexpr char native = 'S', javaType = 'S'; };
template <> struct Member<uint16_t> { static constexpr char native = 's', javaType = 'C'; };
template <> struct Member<char16_t> { static constexpr char native = 's', javaType = 'C'; };
template <> struct Member<int32_t> { static constexpr char native = 'I', javaType = 'I'; };
template <> struct Member<uint32_t> { static constexpr char native = 'i', javaType = 'I'; };
template <> struct Member<int64_t> { static constexpr char native = 'J', javaType = 'J'; };
template <> struct Member<uint64_t> { static constexpr char native = 'j', javaType = 'J'; };
template <> struct Member<float> { static constexpr char native = 'F', javaType = 'F'; };
template <> struct Member<double> { static constexpr char native = 'D', javaType = 'D'; };
// A text buffer: a Java String as UTF-8, cut to fit and NUL-terminated.
template <size_t N> struct Member<char[N]> { static constexpr char native = 'T', javaType = 'T'; };
template <class M>
    requires(std::is_same_v<M, long long> && !std::is_same_v<long long, int64_t>)
struct Member<M> : Member<int64_t> {};

template <class S, class M>
uint64_t offsetOf(M S::*member) {
    static const S probe{};
    return static_cast<uint64_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                 reinterpret_cast<const char*>(&probe));
}

template <class M>
constexpr bool checkMember() {
    static_assert(requires { Member<M>::native; },
                  "pelo: the member type has no native letter; use bool, int8_t ... uint64_t, float, double or "
                  "char[N]");
    return requires { Member<M>::native; };
}

template <class M>
constexpr char defaultJavaLetter() {
    if constexpr (checkMember<M>()) {
        return Member<M>::javaType;
    } else {
        return 0;
    }
}

template <class S, class M, char JavaType>
void addField(std::vector<NBFieldworking>& table, M S::*member, const char* javaField) {
    if constexpr (checkMember<M>()) {
        table.push_back(NBFieldworking{javaField, JavaType, Member<M>::native, offsetOf(member),
                                       static_cast<uint64_t>(sizeof(M))});
    }
}

template <class S>
void addFields(std::vector<NBFieldworking>&) {}
template <class S, class M, class... Rest>
void addFields(std::vector<NBFieldworking>& table, M S::*member, const char* javaField, Rest... rest);
template <class S, class M, char Letter, class... Rest>
void addFields(std::vector<NBFieldworking>& table, M S::*member, const char* javaField, JavaLetter<Letter>,
               Rest... rest);

template <class S, class M, class... Rest>
void addFields(std::vector<NBFieldworking>& table, M S::*member, const char* javaField, Rest... rest) {
    addField<S, M, defaultJavaLetter<M>()>(table, member, javaField);
    addFields<S>(table, rest...);
}

template <class S, class M, char Letter, class... Rest>
void addFields(std::vector<NBFieldworking>& table, M S::*member, const char* javaField, JavaLetter<Letter>,
               Rest... rest) {
    static_assert(Letter == 'Z' || Letter == 'B' || Letter == 'C' || Letter == 'S' || Letter == 'I' || Letter == 'J' ||
                      Letter == 'F' || Letter == 'D',
                  "pelo: the Java letter of a scalar member is one of Z B C S I J F D");
    static_assert(defaultJavaLetter<M>() != 'T', "pelo: a text member pairs only with a Java String");
    addField<S, M, Letter>(table, member, javaField);
    addFields<S>(table, rest...);
}

}  // namespace detail

// A field table for copying between a Java object and a structure S.
template <class S>
class Fields {
public:
    explicit Fields(std::vector<NBFieldworking> table) : table_(std::move(table)) {}

    std::span<const NBFieldworking> table() const noexcept { return table_; }

    // Fills the structure from the object's fields.
    Result<void> tryFromObject(const Object& object, S& target) const {
        return detail::checked(xnbPopulateStructFromObject(object.name(), &target, entries(), table_.size()));
    }
    // Sets the object's fields from the structure.
    Result<void> tryToObject(const Object& object, const S& source) const {
        // The library only reads the structure in this direction.
        return detail::checked(
            xnbPopulateObjectFromStruct(object.name(), const_cast<S*>(&source), entries(), table_.size()));
    }
#if PELO_EXCEPTIONS
    void fromObject(const Object& object, S& target) const { tryFromObject(object, target).value(); }
    void toObject(const Object& object, const S& source) const { tryToObject(object, source).value(); }
#endif

private:
    NBFieldworking* entries() const { return const_cast<NBFieldworking*>(table_.data()); }
    std::vector<NBFieldworking> table_;
};

// pelo::fields<Order>(&Order::quantity, "quantity", &Order::grade, "grade", pelo::java<'C'>, ...):
// offsets and native letters from the members, Java letters from their
// types unless a pelo::java<'L'> follows.  The names are not copied: pass
// literals or texts that outlive the table.
template <class S, class... Parts>
Fields<S> fields(Parts... parts) {
    static_assert(std::is_standard_layout_v<S> && std::is_default_constructible_v<S>,
                  "pelo: a structure is a standard-layout type that can be default-constructed");
    std::vector<NBFieldworking> table;
    table.reserve(sizeof...(Parts));
    detail::addFields<S>(table, parts...);
    return Fields<S>(std::move(table));
}

// A run of flag bits in an unsigned member of S, one Java boolean field per
// bit, bit 0 (value 1) first; a null name leaves its bit alone.
template <class S>
class Bitfields {
public:
    template <class M>
    Bitfields(M S::*member, std::initializer_list<const char*> javaFields) : names_(javaFields) {
        static_assert(std::is_standard_layout_v<S> && std::is_default_constructible_v<S>,
                      "pelo: a structure is a standard-layout type that can be default-constructed");
        static_assert(std::is_unsigned_v<M> && (sizeof(M) == 1 || std::endian::native == std::endian::little),
                      "pelo: flag bits live in an unsigned integer member");
        if (names_.size() > sizeof(M) * 8) names_.resize(sizeof(M) * 8);
        descriptor_ = NBBitfieldDescriptor{names_.data(), names_.size(), detail::offsetOf(member)};
    }
    Bitfields(const Bitfields& other) : Bitfields(other.names_, other.descriptor_.offset) {}
    Bitfields& operator=(const Bitfields&) = delete;

    Result<void> tryFromObject(const Object& object, S& target) const {
        return detail::checked(xnbPopulateBitfieldsFromBooleans(object.name(), &target, descriptor(), 1));
    }
    Result<void> tryToObject(const Object& object, const S& source) const {
        return detail::checked(
            xnbPopulateBooleansFromBitfields(object.name(), const_cast<S*>(&source), descriptor(), 1));
    }
#if PELO_EXCEPTIONS
    void fromObject(const Object& object, S& target) const { tryFromObject(object, target).value(); }
    void toObject(const Object& object, const S& source) const { tryToObject(object, source).value(); }
#endif

private:
    Bitfields(std::vector<const char*> names, uint64_t offset)
        : names_(std::move(names)), descriptor_{names_.data(), names_.size(), offset} {}
    NBBitfieldDescriptor* descriptor() const { return const_cast<NBBitfieldDescriptor*>(&descriptor_); }
    std::vector<const char*> names_;
    NBBitfieldDescriptor descriptor_;
};

template <class S, class M>
Bitfields<S> bitfields(M S::*member, std::initializer_list<const char*> javaFields) {
    return Bitfields<S>(member, javaFields);
}

// ---- Native functions ------------------------------------------------------------

namespace detail {

// The parameters and result of a callable with fixed parameter types; none
// for anything else (a generic lambda, an overloaded function object).
template <class F>
struct Signature {};
template <class F>
    requires requires { &F::operator(); }
struct Signature<F> : Signature<decltype(&F::operator())> {};
template <class R, class... P>
struct Signature<R (*)(P...)> {
    using Result = R;
    using Parameters = std::tuple<std::remove_cvref_t<P>...>;
};
template <class R, class... P>
struct Signature<R (*)(P...) noexcept> : Signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...)> : Signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...) const> : Signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...) noexcept> : Signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...) const noexcept> : Signature<R (*)(P...)> {};

// How each parameter type is read from the invocation: into what it is kept
// as while the function runs.
template <class T>
struct Parameter;

template <PrimitiveType T>
struct Parameter<T> {
    using Kept = T;
    static int read(RequestToInvokeFunction* h, std::optional<Kept>& out) {
        typename Primitive<T>::Native value{};
        int rc = Primitive<T>::getArgument(h, &value);
        if (rc == 0) out.emplace(fromNative<T>(value));
        return rc;
    }
};

// Object arguments are the Java side's names for the call: borrowed.
template <>
struct Parameter<Object> {
    using Kept = Object;
    static int read(RequestToInvokeFunction* h, std::optional<Kept>& out) {
        char* name = nullptr;
        int rc = xnbGetObjectArgument(h, &name, 1);
        if (rc == 0) out.emplace(name ? Object::published(name) : Object());
        return rc;
    }
};

template <class E>
struct Parameter<Array<E>> {
    using Kept = Array<E>;
    static int read(RequestToInvokeFunction* h, std::optional<Kept>& out) {
        std::optional<Object> object;
        int rc = Parameter<Object>::read(h, object);
        if (rc == 0) out.emplace(std::move(*object));
        return rc;
    }
};

inline int readText(RequestToInvokeFunction* h, std::optional<std::string>& out, int nullPermitted) {
    char* text = nullptr;
    int64_t length = 0;
    int rc = xnbGetStringArgumentAsUTF8(h, &text, &length, nullPermitted);
    if (rc == 0 && text) {
        out.emplace(text, static_cast<size_t>(length));
        xnbReleaseString(text);
    }
    return rc;
}

template <>
struct Parameter<std::string> {
    using Kept = std::string;
    static int read(RequestToInvokeFunction* h, std::optional<Kept>& out) { return readText(h, out, 0); }
};

template <>
struct Parameter<std::string_view> : Parameter<std::string> {};

// A String parameter that may be null.
template <>
struct Parameter<std::optional<std::string>> {
    using Kept = std::optional<std::string>;
    static int read(RequestToInvokeFunction* h, std::optional<Kept>& out) {
        std::optional<std::string> text;
        int rc = readText(h, text, 1);
        if (rc == 0) out.emplace(std::move(text));
        return rc;
    }
};

template <class T>
concept JavaParameter = requires { typename Parameter<T>::Kept; };

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Hands Java an error: 22 carries its message and codes; any other status
// has its text as the thread's last error text already.
inline int failedWith(RequestToInvokeFunction* h, const Error& error) {
    if (error.status != XNB_STATUS_NATIVE_FUNCTION_ERROR) return error.status;
    xnbSetReturnCodes(h, error.systemCode, error.componentCode);
    xnbSetNativeFunctionError(h, "%s", error.message.c_str());
    return XNB_STATUS_NATIVE_FUNCTION_ERROR;
}

template <class R>
int setResult(RequestToInvokeFunction* h, R&& value) {
    using V = std::remove_cvref_t<R>;
    if constexpr (PrimitiveType<V>) {
        return Primitive<V>::setResult(h, toNative(value));
    } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
        return xnbSetStringResultFromUTF8(h, value.data(), static_cast<int64_t>(value.size()));
    } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
        return value ? setResult(h, *value) : xnbSetObjectResult(h, nullptr);
    } else if constexpr (std::is_same_v<V, Object>) {
        // Java takes the name over with the result.
        Object given = value;
        return xnbSetObjectResult(h, given.giveAway());
    } else if constexpr (IsArray<V>::value) {
        return setResult(h, value.object());
    } else if constexpr (IsResult<V>::value) {
        if (!value) return failedWith(h, value.error());
        if constexpr (std::is_same_v<V, Result<void>>) {
            return xnbSetVoidResult(h);
        } else {
            return setResult(h, *value);
        }
    } else {
        static_assert(sizeof(V) == 0,
                      "pelo: a native function returns void, bool, int8_t, char16_t, int16_t, int32_t, int64_t, float, "
                      "double, std::string, std::optional<std::string>, pelo::Object, pelo::Array<T> or a "
                      "pelo::Result of one of them");
        return XNB_STATUS_INTERNAL_ERROR;
    }
}

template <class F, class... P>
int runTyped(RequestToInvokeFunction* h, F& f, std::tuple<P...>*) {
    static_assert((JavaParameter<P> && ...),
                  "pelo: a parameter type has no Java type; use bool, int8_t, char16_t, int16_t, int32_t, int64_t, "
                  "float, double, std::string, std::string_view, std::optional<std::string>, pelo::Object or "
                  "pelo::Array<T>");
    // Arguments come in order and each once; the first that fails ends the
    // call with the library's status and text.
    int rc = 0;
    std::tuple<std::optional<typename Parameter<P>::Kept>...> kept;
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((rc = rc != 0 ? rc : Parameter<P>::read(h, std::get<I>(kept))), ...);
    }(std::index_sequence_for<P...>{});
    if (rc != 0) return rc;
    return std::apply(
        [&](auto&... arguments) {
            using R = typename Signature<F>::Result;
            if constexpr (std::is_void_v<R>) {
                f(*arguments...);
                return xnbSetVoidResult(h);
            } else {
                return setResult(h, f(*arguments...));
            }
        },
        kept);
}

template <class F>
concept FixedSignature = requires { typename Signature<F>::Parameters; };

template <class F>
int runGuarded(RequestToInvokeFunction* h, F& f) {
    static_assert(FixedSignature<std::remove_cvref_t<F>>,
                  "pelo: a native function is a function or a function object whose parameters have fixed types "
                  "(not auto)");
#if PELO_EXCEPTIONS
    try {
        return runTyped(h, f, static_cast<typename Signature<F>::Parameters*>(nullptr));
    } catch (const FunctionError& e) {
        return failedWith(h, errorOf(e));
    } catch (const BridgeError& e) {
        return failedWith(h, Error{e.status(), e.what()});
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;  // a cancelled thread must go on unwinding
#endif
    } catch (const std::exception& e) {
        return failedWith(h, Error{XNB_STATUS_NATIVE_FUNCTION_ERROR, e.what()});
    } catch (...) {
        return failedWith(h, Error{XNB_STATUS_NATIVE_FUNCTION_ERROR, "unknown C++ exception"});
    }
#else
    return runTyped(h, f, static_cast<typename Signature<F>::Parameters*>(nullptr));
#endif
}

// Captureless lambdas and other empty function objects need no state: one
// entry point per type makes a fresh one per call.
template <class F>
int statelessEntry(RequestToInvokeFunction* h) {
    F f{};
    return runGuarded(h, f);
}

// Callables with state (captures, function pointers) take one of a fixed
// number of entry points, each with a slot of its own.  Registrations are
// never undone, so neither are slots.
inline constexpr size_t kFunctionSlots = 128;

struct FunctionSlot {
    void* state = nullptr;
    int (*run)(void* state, RequestToInvokeFunction* h) = nullptr;
};
inline FunctionSlot functionSlots[kFunctionSlots];
inline std::atomic<size_t> functionSlotsTaken{0};

template <size_t I>
int slotEntry(RequestToInvokeFunction* h) {
    const FunctionSlot& slot = functionSlots[I];
    return slot.run(slot.state, h);
}

template <size_t... I>
constexpr std::array<NativeFunction, sizeof...(I)> slotEntries(std::index_sequence<I...>) {
    return {&slotEntry<I>...};
}

inline constexpr auto slotEntryTable = slotEntries(std::make_index_sequence<kFunctionSlots>{});

template <class F>
int runSlot(void* state, RequestToInvokeFunction* h) {
    return runGuarded(h, *static_cast<F*>(state));
}

template <class F>
inline constexpr bool statelessCallable =
    std::is_class_v<F> && std::is_empty_v<F> && std::is_default_constructible_v<F>;

}  // namespace detail

// Reads the arguments of the invocation by the callable's parameter types,
// runs it and sets its result; for functions Java finds by symbol:
//     extern "C" int twice(RequestToInvokeFunction* h) {
//         return pelo::runFunction(h, [](int32_t x) { return 2 * x; });
//     }
template <class F>
int runFunction(RequestToInvokeFunction* handle, F&& callable) {
    return detail::runGuarded(handle, callable);
}

// Makes the callable runnable by Java under name; the newest registration of
// a name wins.  Fails with 24 when every slot for callables with state is
// taken (empty callables, such as lambdas without captures, take none).
template <class F>
Result<void> tryRegisterFunction(CString name, F callable) {
    using C = std::decay_t<F>;
    if constexpr (detail::statelessCallable<C>) {
        return detail::checked(xnbRegisterNativeFunction(name.c_str(), &detail::statelessEntry<C>));
    } else {
        size_t slot = detail::functionSlotsTaken.fetch_add(1);
        if (slot >= detail::kFunctionSlots) {
            return Error{XNB_STATUS_BAD_ARGUMENT, "no slot left for another native function with state"};
        }
        // Published to the invocation threads by the registry's lock.
        detail::functionSlots[slot] = detail::FunctionSlot{new C(std::move(callable)), &detail::runSlot<C>};
        return detail::checked(xnbRegisterNativeFunction(name.c_str(), detail::slotEntryTable[slot]));
    }
}

#if PELO_EXCEPTIONS
template <class F>
void registerFunction(CString name, F callable) {
    tryRegisterFunction(name, std::move(callable)).value();
}
#endif

}  // namespace pelo

#endif  // PELO_NATIVE_BRIDGE_HPP
