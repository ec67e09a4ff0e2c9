// errors.hpp: what a failed operation leaves (pelo::Error, pelo::BridgeError,
// pelo::FunctionError), the pelo::Result of the try forms, and text arguments.
//
// Every operation of the C++ layer has two forms.  The plain one throws
// pelo::BridgeError with the status and the thread's last error text; the
// try form never throws and returns a pelo::Result<T> holding the value or a
// pelo::Error.  Built without exceptions, only the try forms are there.
#ifndef PELO_NATIVE_BRIDGE_ERRORS_HPP
#define PELO_NATIVE_BRIDGE_ERRORS_HPP

// The C interface serves every standard; the rest needs C++20.
#include "detail/config.hpp"
#include "peloNativeBridge.h"
#if PELO_CPP20

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace pelo {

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
        : BridgeError(XNB_STATUS_NATIVE_FUNCTION_ERROR, message),
          systemCode_(systemCode),
          componentCode_(componentCode) {}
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

// The failure of a call through a name whose connection has ended: it is
// refused before anything is sent, so the thread's last error text is not
// the call's.
inline Error connectionClosed() {
    return Error{XNB_STATUS_CONNECTION_CLOSED, xnbGetStatusText(XNB_STATUS_CONNECTION_CLOSED), -1, -1};
}

// Completes an I function that named a list of objects: the names go into
// storage, one heap block, that the caller keeps while it copies them.
inline Result<void> unloadInto(int status, std::unique_ptr<char[]>& storage) {
    if (!xnbSaveStatus(status)) return checked(xnbGetLastStatus());
    storage = std::make_unique<char[]>(xnbGetAllocaLen() + 1);
    return checked(xnbUnloadAlloca(storage.get()));
}

}  // namespace detail

}  // namespace pelo

#endif  // PELO_CPP20
#endif  // PELO_NATIVE_BRIDGE_ERRORS_HPP
