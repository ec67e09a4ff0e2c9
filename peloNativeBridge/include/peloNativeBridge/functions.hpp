// functions.hpp: native functions that Java runs, written as C++ callables
// whose parameter types say how their arguments are read.
//
// pelo::registerFunction(name, callable) reads the callable's arguments by
// its parameter types and sets its return value as the result;
// pelo::runFunction(handle, callable) does the same inside a function that
// Java finds by symbol.  Parameters: the scalar types, texts (std::string,
// std::string_view: a String, null refused; std::optional<std::string>:
// null allowed), pelo::Object, pelo::Array<T>.  Results: those, void, and
// pelo::Result of them; an object result's name passes to Java with it.  A
// pelo::FunctionError thrown inside reaches Java as status 22 with its
// message and codes; any other exception as status 22 with its what() and
// codes -1; a BridgeError of a failed call inside passes its status on.
// Nothing crosses the C edge.
#ifndef PELO_NATIVE_BRIDGE_FUNCTIONS_HPP
#define PELO_NATIVE_BRIDGE_FUNCTIONS_HPP

// The C interface serves every standard; the rest needs C++20.
#include "detail/config.hpp"
#include "peloNativeBridge.h"
#if PELO_CPP20

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#if PELO_EXCEPTIONS && defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "arrays.hpp"
#include "detail/java_types.hpp"
#include "errors.hpp"
#include "objects.hpp"
namespace pelo {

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

// Object arguments are the Java side's names for the call: borrowed from
// the connection that made the call.
template <>
struct Parameter<Object> {
    using Kept = Object;
    static int read(RequestToInvokeFunction* h, std::optional<Kept>& out) {
        char* name = nullptr;
        int rc = xnbGetObjectArgument(h, &name, 1);
        if (rc == 0) out.emplace(name ? ObjectAccess::borrowed(name) : Object());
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
        // An ended connection's name would stand for another object here.
        if (value.connectionEnded()) return XNB_STATUS_CONNECTION_CLOSED;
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

#endif  // PELO_CPP20
#endif  // PELO_NATIVE_BRIDGE_FUNCTIONS_HPP
