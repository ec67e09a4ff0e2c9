// objects.hpp: pelo::Object, the Java object names the C++ side holds, and the
// typed calls, fields and constructors over them.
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
// Connections.  A name that a connection handed out (every hand-off, an
// adopted name, a native function's object argument, a name published
// through pelo::Connection::published()) belongs to that connection and
// dies with it: the server of a later connection hands out the same texts
// for other objects.  Such an Object knows its connection (connectionId()).
// Once that connection has ended, its last copy releases nothing and opens
// no connection, release() does nothing (the server let go of the object
// with the connection), and every call through it, or with it as an
// argument, fails with 28 (XNB_STATUS_CONNECTION_CLOSED, "The connection
// is closed") without a request; connectionEnded() tells beforehand.  A
// name from Object::published() belongs to no connection: the Java
// application chose it, and it means the same on each of them, so calls
// through it go to the connection of the moment (or connect to the default
// path, as a C call would).  The connection is checked as a call starts; a
// connection that ends while the call is under way gives it 28 from the
// library.  The check cannot see a connection that ends and is replaced by
// another thread in the instant between it and the request's sending: a
// program that reconnects while other threads still use the old
// connection's objects makes the new connection once those threads have
// seen the old one end.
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
// of T (arrays.hpp).  Where the Java parameter differs from what C++
// deduces, say so: pelo::jlong{2} for a long given an int literal
// (jboolean, jbyte, jchar, jshort, jint, jlong, jfloat, jdouble),
// pelo::as<"java.util.List">(obj) for an object parameter of another class.
// An argument of any other type does not compile.  Results: void, the
// scalar types above, pelo::Object, pelo::Array<T> and std::string (the
// string's UTF-8 text).  callStatic<R>() and construct() take a class name;
// fields take get<T>() and set(); a class's static fields are reached
// through Object::published(className).
#ifndef PELO_NATIVE_BRIDGE_OBJECTS_HPP
#define PELO_NATIVE_BRIDGE_OBJECTS_HPP

// The C interface serves every standard; the rest needs C++20.
#include "detail/config.hpp"
#include "peloNativeBridge.h"
#if PELO_CPP20

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "detail/java_types.hpp"
#include "errors.hpp"
namespace pelo {

namespace detail {
struct ObjectAccess;
}

// A Java object name that the C++ side holds; see the top of this file.
class Object {
public:
    // The null reference.
    Object() noexcept = default;
    Object(std::nullptr_t) noexcept {}

    // A name that the Java side published: copied, never released, and of
    // no connection.
    static Object published(std::string_view name) { return Object(make(name, false, false, 0)); }
    // A name the current connection handed out (a name from the C
    // interface): copied, released when the last copy goes, unless the
    // connection has ended by then.
    static Object adopt(std::string_view name) { return Object(make(name, true, true, xnbGetConnectionId())); }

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
    // The number (xnbGetConnectionId()) of the connection the name belongs
    // to; 0 for a published name, the null reference, and a name handed out
    // while no connection was open.
    uint64_t connectionId() const noexcept { return held_ && held_->bound ? held_->connection : 0; }
    // Whether the name belonged to a connection that has ended: nothing can
    // be done with it any more.
    bool connectionEnded() const noexcept {
        return held_ && held_->bound && (held_->connection == 0 || held_->connection != xnbGetConnectionId());
    }
    // Same name.  Each hand-off of one Java object has a name of its own, so
    // two objects that compare unequal may still stand for one Java object.
    friend bool operator==(const Object& a, const Object& b) noexcept {
        return a.held_ == b.held_ || (a.held_ && b.held_ && std::string_view(a.name()) == b.name());
    }

    // Releases the Java reference now, for this object and all its copies;
    // of an ended connection, nothing is left to release.
    Result<void> tryRelease() {
        if (!held_ || !held_->owned.exchange(false, std::memory_order_acq_rel)) return {};
        if (connectionEnded()) return {};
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
        if (connectionEnded()) return detail::connectionClosed();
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
        // Whether the name belongs to a connection, and to which; a name
        // handed out with none open has the connection 0, which has always
        // ended.
        bool bound;
        uint64_t connection;
        char* name;
    };

    explicit Object(Held* held) noexcept : held_(held) {}

    // One block: the count, then the name's bytes.
    static Held* allocate(size_t bytes, bool owned, bool bound, uint64_t connection) {
        void* block = ::operator new(sizeof(Held) + bytes);
        Held* held = new (block) Held{};
        held->owned.store(owned, std::memory_order_relaxed);
        held->bound = bound;
        held->connection = connection;
        held->name = reinterpret_cast<char*>(held + 1);
        return held;
    }
    static Held* make(std::string_view name, bool owned, bool bound, uint64_t connection) {
        Held* held = allocate(name.size() + 1, owned, bound, connection);
        name.copy(held->name, name.size());
        held->name[name.size()] = '\0';
        return held;
    }
    static void destroy(Held* held) noexcept {
        held->~Held();
        ::operator delete(held);
    }

    // Completes an I function that named one object: the name is unloaded
    // straight into the new object's block.  on is the connection the call
    // was made on, as it started; 0 when none was open, and the call then
    // connected to the default path itself, so the name is the current
    // connection's.
    static Result<Object> fromHandoff(int status, uint64_t on) {
        if (!xnbSaveStatus(status)) {
            if (int last = xnbGetLastStatus()) return Error::last(last);
            return Object();  // a null reference: nothing was pending
        }
        if (on == 0) on = xnbGetConnectionId();
        Held* held = allocate(static_cast<size_t>(xnbGetAllocaLen()) + 1, true, true, on);
        if (int rc = xnbUnloadAlloca(held->name)) {
            destroy(held);
            return Error::last(rc);
        }
        return Object(held);
    }

    void drop() noexcept {
        if (!held_ || held_->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        // A name of an ended connection may be a live object's of the next.
        if (held_->owned.load(std::memory_order_acquire) && !connectionEnded()) {
            xnbReleaseObjectReference(held_->name);
        }
        destroy(held_);
        held_ = nullptr;
    }

    Held* held_ = nullptr;
};

namespace detail {
struct ObjectAccess {
    // on: the connection the call was made on (origin()).
    static Result<Object> fromHandoff(int status, uint64_t on) { return Object::fromHandoff(status, on); }
    static Result<Object> fromHandoff(int status) { return Object::fromHandoff(status, xnbGetConnectionId()); }
    // A published name, as an object of the connection on: never released.
    static Object publishedOn(std::string_view name, uint64_t on) {
        return Object(Object::make(name, false, true, on));
    }
    // A native function's object argument: borrowed from the current connection.
    static Object borrowed(std::string_view name) {
        return Object(Object::make(name, false, true, xnbGetConnectionId()));
    }
    // A name of a counted list that the object's connection handed out.
    static Object adopted(std::string_view name, uint64_t on) { return Object(Object::make(name, true, true, on)); }
    // 28 for an object whose connection has ended.
    static Result<void> usable(const Object& object) {
        if (object.connectionEnded()) return connectionClosed();
        return {};
    }
    // The connection a call through the object is made on: its own, or for
    // a name of no connection the one open now.
    static uint64_t origin(const Object& object) {
        return object.held_ && object.held_->bound ? object.held_->connection : xnbGetConnectionId();
    }
};
}  // namespace detail

namespace detail {
inline Result<Object> javaStringOn(uint64_t on, std::string_view utf8) {
    char* name = nullptr;
    return ObjectAccess::fromHandoff(xnbCreateStringFromUTF8I(utf8.data(), static_cast<int64_t>(utf8.size()), &name),
                                     on);
}
inline Result<Object> javaStringFromEBCDICOn(uint64_t on, std::string_view ebcdic) {
    char* name = nullptr;
    return ObjectAccess::fromHandoff(
        xnbCreateStringFromEBCDICI(ebcdic.data(), static_cast<int64_t>(ebcdic.size()), &name), on);
}
}  // namespace detail

// A new Java String with the UTF-8 text, released when the last copy goes.
inline Result<Object> tryJavaString(std::string_view utf8) { return detail::javaStringOn(xnbGetConnectionId(), utf8); }

// A new Java String from EBCDIC bytes.
inline Result<Object> tryJavaStringFromEBCDIC(std::string_view ebcdic) {
    return detail::javaStringFromEBCDICOn(xnbGetConnectionId(), ebcdic);
}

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
struct Argument<T> : Argument<Wrapped<T>> {
    using Base = Argument<Wrapped<T>>;
    static auto prepare(T wrapper) { return Base::prepare(wrapper.value); }
};

template <>
struct Argument<Object> {
    static constexpr Chars descriptor{"Ljava/lang/Object;"};
    using Prepared = const char*;
    static Result<Prepared> prepare(const Object& value) {
        if (value.connectionEnded()) return connectionClosed();
        return value.name();
    }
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
    static Result<Prepared> prepare(const Array<E>& array) { return Argument<Object>::prepare(array.object()); }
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
    static Result<R> instance(uint64_t, const char* method, const char* sig, const char* object, P... args) {
        typename Primitive<R>::Native out{};
        if (int rc = Primitive<R>::call(method, sig, object, &out, args...)) return Error::last(rc);
        return fromNative<R>(out);
    }
    template <class... P>
    static Result<R> statik(uint64_t, const char* cls, const char* method, const char* sig, P... args) {
        typename Primitive<R>::Native out{};
        if (int rc = Primitive<R>::callStatic(cls, method, sig, &out, args...)) return Error::last(rc);
        return fromNative<R>(out);
    }
    static Result<R> field(uint64_t, const char* object, const char* field) {
        typename Primitive<R>::Native out{};
        if (int rc = Primitive<R>::getField(object, field, &out)) return Error::last(rc);
        return fromNative<R>(out);
    }
};

template <>
struct Returns<void> {
    template <class... P>
    static Result<void> instance(uint64_t, const char* method, const char* sig, const char* object, P... args) {
        return checked(xnbCallVoidMethod(method, sig, object, args...));
    }
    template <class... P>
    static Result<void> statik(uint64_t, const char* cls, const char* method, const char* sig, P... args) {
        return checked(xnbCallStaticVoidMethod(cls, method, sig, args...));
    }
};

template <>
struct Returns<Object> {
    template <class... P>
    static Result<Object> instance(uint64_t on, const char* method, const char* sig, const char* object, P... args) {
        char* name = nullptr;
        return ObjectAccess::fromHandoff(xnbCallObjectMethodI(method, sig, object, &name, args...), on);
    }
    template <class... P>
    static Result<Object> statik(uint64_t on, const char* cls, const char* method, const char* sig, P... args) {
        char* name = nullptr;
        return ObjectAccess::fromHandoff(xnbCallStaticObjectMethodI(cls, method, sig, &name, args...), on);
    }
    static Result<Object> field(uint64_t on, const char* object, const char* field) {
        char* name = nullptr;
        return ObjectAccess::fromHandoff(xnbGetObjectFieldI(object, field, &name), on);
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
    static Result<std::string> instance(uint64_t on, const char* method, const char* sig, const char* object,
                                        P... args) {
        return text(Returns<Object>::instance(on, method, sig, object, args...));
    }
    template <class... P>
    static Result<std::string> statik(uint64_t on, const char* cls, const char* method, const char* sig, P... args) {
        return text(Returns<Object>::statik(on, cls, method, sig, args...));
    }
    static Result<std::string> field(uint64_t on, const char* object, const char* field) {
        return text(Returns<Object>::field(on, object, field));
    }
};

template <class E>
struct Returns<Array<E>> {
    static Result<Array<E>> array(Result<Object> object) {
        return madeFrom<Array<E>>(std::move(object), [](Object o) { return Array<E>(std::move(o)); });
    }
    template <class... P>
    static Result<Array<E>> instance(uint64_t on, const char* method, const char* sig, const char* object, P... args) {
        return array(Returns<Object>::instance(on, method, sig, object, args...));
    }
    template <class... P>
    static Result<Array<E>> statik(uint64_t on, const char* cls, const char* method, const char* sig, P... args) {
        return array(Returns<Object>::statik(on, cls, method, sig, args...));
    }
    static Result<Array<E>> field(uint64_t on, const char* object, const char* field) {
        return array(Returns<Object>::field(on, object, field));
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
        if (connectionEnded()) return detail::connectionClosed();
        const char* sig = detail::signature<detail::ArgumentType<A>...>.c_str();
        const uint64_t on = detail::ObjectAccess::origin(*this);
        return detail::withArguments<R>(
            [&](auto... passed) { return detail::Returns<R>::instance(on, method.c_str(), sig, name(), passed...); },
            args...);
    } else {
        return Error{};
    }
}

namespace detail {

template <class R, class... A>
Result<R> callStaticOn(uint64_t on, CString className, CString method, const A&... args) {
    if constexpr (checkResult<R>() && checkArguments<ArgumentType<A>...>()) {
        const char* sig = signature<ArgumentType<A>...>.c_str();
        return withArguments<R>(
            [&](auto... passed) { return Returns<R>::statik(on, className.c_str(), method.c_str(), sig, passed...); },
            args...);
    } else {
        return Error{};
    }
}

template <class... A>
Result<Object> constructOn(uint64_t on, CString className, const A&... args) {
    if constexpr (checkArguments<ArgumentType<A>...>()) {
        const char* sig = signature<ArgumentType<A>...>.c_str();
        return withArguments<Object>(
            [&](auto... passed) {
                char* name = nullptr;
                return ObjectAccess::fromHandoff(xnbInstantiateObjectI(className.c_str(), sig, &name, passed...), on);
            },
            args...);
    } else {
        return Error{};
    }
}

}  // namespace detail

// A static method of the class: callStatic<int32_t>("pelo.demo.Order", "sum", scores).
template <class R, class... A>
Result<R> tryCallStatic(CString className, CString method, const A&... args) {
    return detail::callStaticOn<R>(xnbGetConnectionId(), className, method, args...);
}

// A new object of the class, by the constructor the argument types select.
template <class... A>
Result<Object> tryConstruct(CString className, const A&... args) {
    return detail::constructOn(xnbGetConnectionId(), className, args...);
}

template <class T>
Result<T> Object::tryGet(CString field) const {
    static_assert(!std::is_void_v<T> && detail::JavaResult<T>,
                  "pelo: the field type has no Java type; use bool, int8_t, char16_t, int16_t, int32_t, int64_t, "
                  "float, double, std::string, pelo::Object or pelo::Array<T>");
    if (connectionEnded()) return detail::connectionClosed();
    return detail::Returns<T>::field(detail::ObjectAccess::origin(*this), name(), field.c_str());
}

template <class T>
Result<void> Object::trySet(CString field, const T& value) const {
    using V = detail::ArgumentType<T>;
    if constexpr (detail::checkArguments<V>()) {
        if (connectionEnded()) return detail::connectionClosed();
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

}  // namespace pelo

#endif  // PELO_CPP20
#endif  // PELO_NATIVE_BRIDGE_OBJECTS_HPP
