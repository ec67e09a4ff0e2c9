// batch.hpp: pelo::Batch, many requests in one round trip, each with a
// pelo::Pending<T> handle to its typed result.
//
//     pelo::Batch batch;
//     auto quantity = batch.get<int32_t>(order, "quantity");
//     auto total = batch.call<double>(order, "total");
//     batch.set(order, "note", "checked");
//     batch.run();                    // sends them all, waits once
//     int32_t q = quantity.value();   // or the request's BridgeError
//
// Adding a request sends nothing: it keeps copies of its object, names and
// arguments.  run() sends every request one after the other, as the very
// packet it would be alone, and waits once for all the answers, which
// come in any order.  A request that fails fails only its handle:
// value() throws its BridgeError, result() holds its pelo::Error.  A
// handle of a batch that has not run holds 24.  After run() the batch is
// empty and may be filled again; the handles keep their outcomes.
//
// Deadline: the whole batch has one, the calling thread's request timeout
// (xnbSetRequestTimeout(), PELO_REQUEST_TIMEOUT_MS) counted from the start
// of run(); a request without an answer by then holds 29.  Closing the
// connection gives 28 to every request still waiting.  The Java side may
// carry out the requests of one batch in any order.
//
// What a batch can hold: field gets and sets, instance and static method
// calls (results void, the scalar types, pelo::Object, pelo::Array<T>),
// the text of a Java String (text()) and runs of primitive array elements
// (read()).  A text result of a get or a call takes a second round trip,
// so it is not offered: get the pelo::Object, then read its text() in the
// next batch.  Text arguments become Java strings as run() begins (a round
// trip each; pass a pelo::Object string to save it) and are released
// once the batch has its answers.  A pelo::as<"class">(value) argument
// refers to its value, which must live until run() has returned.
//
// Memory: a queued request holds its handle's state, the copies of its
// texts and arguments and, while run() waits, at most 192 bytes of the
// library's memory beside its names (and a batch 5.2 KB more).  The server
// ends a connection that has more requests waiting than its limit (10,000
// by default), so keep a batch below it.
//
// A Batch is used by one thread at a time; its handles may be read from
// any thread once run() has returned.
#ifndef PELO_NATIVE_BRIDGE_BATCH_HPP
#define PELO_NATIVE_BRIDGE_BATCH_HPP

// The C interface serves every standard; the rest needs C++20.
#include "detail/config.hpp"
#include "peloNativeBridge.h"
#if PELO_CPP20

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "detail/java_types.hpp"
#include "errors.hpp"
#include "objects.hpp"

namespace pelo {

class Batch;

namespace detail {

// The outcome a handle shares with its request.
template <class T>
struct Outcome {
    std::optional<Result<T>> result;
};

inline Error notRun() {
    return Error{XNB_STATUS_BAD_ARGUMENT, "the pelo::Batch holding this request has not run", -1, -1};
}

// One request of a batch.  queue() makes its C call with the thread's batch
// open; complete() gives it the outcome of a queued call, fail() that of a
// call refused before it was queued.
class BatchRequest {
public:
    virtual ~BatchRequest() = default;
    virtual int queue() = 0;
    virtual void complete() = 0;
    virtual void fail(Error error) = 0;
};

// A text argument is kept as its own copy until run() prepares it.
template <class A>
using Kept = std::conditional_t<TextType<std::remove_cvref_t<A>>, std::string, std::remove_cvref_t<A>>;

// What a batched request of result R needs: the place the C call fills and
// how the value is made of it.
template <class R>
struct BatchResult;

template <PrimitiveType R>
struct BatchResult<R> {
    using Out = typename Primitive<R>::Native;
    template <class... P>
    static int instance(const char* method, const char* sig, const char* object, Out* out, P... args) {
        return Primitive<R>::call(method, sig, object, out, args...);
    }
    template <class... P>
    static int statik(const char* cls, const char* method, const char* sig, Out* out, P... args) {
        return Primitive<R>::callStatic(cls, method, sig, out, args...);
    }
    static int field(const char* object, const char* name, Out* out) {
        return Primitive<R>::getField(object, name, out);
    }
    static Result<R> make(Out& out) { return fromNative<R>(out); }
};

template <>
struct BatchResult<void> {
    struct Out {};
    template <class... P>
    static int instance(const char* method, const char* sig, const char* object, Out*, P... args) {
        return xnbCallVoidMethod(method, sig, object, args...);
    }
    template <class... P>
    static int statik(const char* cls, const char* method, const char* sig, Out*, P... args) {
        return xnbCallStaticVoidMethod(cls, method, sig, args...);
    }
    static Result<void> make(Out&) { return {}; }
};

// In a batch an object result is a name of the caller's own, not a hand-off.
template <>
struct BatchResult<Object> {
    using Out = char*;
    template <class... P>
    static int instance(const char* method, const char* sig, const char* object, Out* out, P... args) {
        return xnbCallObjectMethodI(method, sig, object, out, args...);
    }
    template <class... P>
    static int statik(const char* cls, const char* method, const char* sig, Out* out, P... args) {
        return xnbCallStaticObjectMethodI(cls, method, sig, out, args...);
    }
    static int field(const char* object, const char* name, Out* out) { return xnbGetObjectFieldI(object, name, out); }
    static Result<Object> make(Out& out) {
        if (!out) return Object();
        Object made = Object::adopt(out);
        xnbReleaseString(std::exchange(out, nullptr));
        return made;
    }
};

template <class E>
struct BatchResult<Array<E>> : BatchResult<Object> {
    static Result<Array<E>> make(Out& out) {
        auto object = BatchResult<Object>::make(out);
        if (!object) return object.error();
        return Array<E>(std::move(*object));
    }
};

template <class R>
concept BatchableResult = requires { sizeof(BatchResult<R>); };

// A request that gives a T: its handle's outcome and how it ends.
template <class T>
class BatchRequestOf : public BatchRequest {
public:
    explicit BatchRequestOf(std::shared_ptr<Outcome<T>> outcome) : outcome_(std::move(outcome)) {}
    void fail(Error error) override { outcome_->result.emplace(std::move(error)); }

protected:
    void give(Result<T> result) { outcome_->result.emplace(std::move(result)); }

private:
    std::shared_ptr<Outcome<T>> outcome_;
};

// The request's prepared arguments, kept until its answer has come.
template <class... A>
class PreparedArguments {
public:
    explicit PreparedArguments(const A&... args) : kept_(args...) {}

    // Prepares every argument, stopping at the first failure.
    std::optional<Error> prepare() {
        std::optional<Error> failure;
        std::apply(
            [&](auto&... slots) {
                std::apply([&](const auto&... values) { (prepareInto<ArgumentType<A>>(slots, values, failure), ...); },
                           kept_);
            },
            prepared_);
        return failure;
    }
    template <class Call>
    int pass(Call&& call) {
        return std::apply([&](auto&... held) { return call(Argument<ArgumentType<A>>::pass(*held)...); }, prepared_);
    }

private:
    std::tuple<Kept<A>...> kept_;
    std::tuple<std::optional<typename Argument<ArgumentType<A>>::Prepared>...> prepared_;
};

// The first failure of a request's C call, when it was not queued.
inline int notQueued(int status) { return status == XNB_STATUS_QUEUED ? 0 : status; }

template <class R, class... A>
class CallRequest final : public BatchRequestOf<R> {
public:
    CallRequest(std::shared_ptr<Outcome<R>> outcome, bool isStatic, const Object& object, std::string target,
                std::string method, const A&... args)
        : BatchRequestOf<R>(std::move(outcome)),
          static_(isStatic),
          object_(object),
          target_(std::move(target)),
          method_(std::move(method)),
          arguments_(args...) {}

    int queue() override {
        if (auto failure = arguments_.prepare()) {
            this->fail(*failure);
            return 0;
        }
        const char* sig = signature<ArgumentType<A>...>.c_str();
        return arguments_.pass([&](auto... passed) {
            if (static_) return BatchResult<R>::statik(target_.c_str(), method_.c_str(), sig, &out_, passed...);
            return BatchResult<R>::instance(method_.c_str(), sig, object_.name(), &out_, passed...);
        });
    }
    void complete() override { this->give(BatchResult<R>::make(out_)); }

private:
    bool static_;
    Object object_;
    std::string target_;
    std::string method_;
    PreparedArguments<A...> arguments_;
    typename BatchResult<R>::Out out_{};
};

template <class T>
class GetRequest final : public BatchRequestOf<T> {
public:
    GetRequest(std::shared_ptr<Outcome<T>> outcome, const Object& object, std::string field)
        : BatchRequestOf<T>(std::move(outcome)), object_(object), field_(std::move(field)) {}
    int queue() override { return BatchResult<T>::field(object_.name(), field_.c_str(), &out_); }
    void complete() override { this->give(BatchResult<T>::make(out_)); }

private:
    Object object_;
    std::string field_;
    typename BatchResult<T>::Out out_{};
};

template <class V>
class SetRequest final : public BatchRequestOf<void> {
public:
    SetRequest(std::shared_ptr<Outcome<void>> outcome, const Object& object, std::string field, const V& value)
        : BatchRequestOf<void>(std::move(outcome)), object_(object), field_(std::move(field)), value_(value) {}

    int queue() override {
        if constexpr (PrimitiveType<V>) {
            return Primitive<V>::setField(object_.name(), field_.c_str(), toNative(value_));
        } else if constexpr (WrappedType<V>) {
            return Primitive<Wrapped<V>>::setField(object_.name(), field_.c_str(), toNative(value_.value));
        } else {
            if (auto failure = value_.prepare()) {
                this->fail(*failure);
                return 0;
            }
            return value_.pass(
                [&](const char* passed) { return xnbSetObjectField(object_.name(), field_.c_str(), passed); });
        }
    }
    void complete() override { this->give(Result<void>()); }

private:
    Object object_;
    std::string field_;
    // A scalar as it is; an object, text or array prepared as a call's argument.
    std::conditional_t<PrimitiveType<V> || WrappedType<V>, V, PreparedArguments<V>> value_;
};

class TextRequest final : public BatchRequestOf<std::string> {
public:
    TextRequest(std::shared_ptr<Outcome<std::string>> outcome, const Object& string)
        : BatchRequestOf<std::string>(std::move(outcome)), string_(string) {}
    ~TextRequest() override {
        if (bytes_) xnbReleaseString(bytes_);
    }
    int queue() override { return xnbGetStringAsUTF8(string_.name(), &bytes_, &count_); }
    void complete() override {
        give(std::string(bytes_, static_cast<size_t>(count_)));
        xnbReleaseString(std::exchange(bytes_, nullptr));
    }

private:
    Object string_;
    char* bytes_ = nullptr;
    int64_t count_ = 0;
};

template <class E>
class ReadRequest final : public BatchRequestOf<std::vector<E>> {
public:
    ReadRequest(std::shared_ptr<Outcome<std::vector<E>>> outcome, const Array<E>& array, int32_t start, int32_t length)
        : BatchRequestOf<std::vector<E>>(std::move(outcome)),
          array_(array.object()),
          start_(start),
          length_(length),
          elements_(length > 0 ? static_cast<size_t>(length) : 0) {}
    int queue() override { return Primitive<E>::getElements(array_.name(), start_, length_, elements_.data()); }
    void complete() override {
        std::vector<E> values(elements_.size());
        for (size_t i = 0; i < elements_.size(); ++i) values[i] = fromNative<E>(elements_[i]);
        this->give(std::move(values));
    }

private:
    Object array_;
    int32_t start_;
    int32_t length_;
    std::vector<typename Primitive<E>::Native> elements_;
};

}  // namespace detail

// The handle to one request's typed result; see the top of this file.
template <class T>
class Pending {
public:
    // Whether run() has given the request its outcome.
    bool done() const noexcept { return outcome_->result.has_value(); }
    // The outcome; before run(), 24.
    const Result<T>& result() const {
        static const Result<T> pending(detail::notRun());
        return done() ? *outcome_->result : pending;
    }
    int status() const noexcept { return done() ? outcome_->result->status() : XNB_STATUS_BAD_ARGUMENT; }
#if PELO_EXCEPTIONS
    // The value, or the request's failure thrown as BridgeError.
    decltype(auto) value() const {
        if constexpr (std::is_void_v<T>) {
            result().value();
        } else {
            return result().value();
        }
    }
#endif

private:
    friend class Batch;
    explicit Pending(std::shared_ptr<detail::Outcome<T>> outcome) : outcome_(std::move(outcome)) {}
    std::shared_ptr<detail::Outcome<T>> outcome_;
};

// Requests gathered and sent together; see the top of this file.
class Batch {
public:
    Batch() = default;
    Batch(Batch&&) noexcept = default;
    Batch& operator=(Batch&&) noexcept = default;

    // Requests not run yet.
    size_t size() const noexcept { return requests_.size(); }
    bool empty() const noexcept { return requests_.empty(); }

    // A field of object: get<int32_t>(order, "quantity").
    template <class T>
    Pending<T> get(const Object& object, CString field) {
        static_assert(!std::is_void_v<T> && detail::BatchableResult<T>,
                      "pelo::Batch: a field is got as bool, int8_t, char16_t, int16_t, int32_t, int64_t, float, "
                      "double, pelo::Object or pelo::Array<T>; a text takes a second round trip (get the "
                      "pelo::Object, then text() in the next batch)");
        return add<T, detail::GetRequest<T>>(object, std::string(field.c_str()));
    }

    // Sets a field, with the value types of Object::set().
    template <class T>
    Pending<void> set(const Object& object, CString field, const T& value) {
        static_assert(detail::checkArguments<detail::Kept<T>>());
        return add<void, detail::SetRequest<detail::Kept<T>>>(object, std::string(field.c_str()), value);
    }

    // An instance method, with the argument types of Object::call().
    template <class R = void, class... A>
    Pending<R> call(const Object& object, CString method, const A&... args) {
        checkCall<R, A...>();
        return add<R, detail::CallRequest<R, detail::Kept<A>...>>(false, object, std::string(),
                                                                  std::string(method.c_str()), args...);
    }

    // A static method of the class.
    template <class R = void, class... A>
    Pending<R> callStatic(CString className, CString method, const A&... args) {
        checkCall<R, A...>();
        return add<R, detail::CallRequest<R, detail::Kept<A>...>>(true, Object(), std::string(className.c_str()),
                                                                  std::string(method.c_str()), args...);
    }

    // The UTF-8 text of a Java String.
    Pending<std::string> text(const Object& string) { return add<std::string, detail::TextRequest>(string); }

    // length elements of a primitive array from start on.
    template <class E>
    Pending<std::vector<E>> read(const Array<E>& array, int32_t start, int32_t length) {
        static_assert(detail::PrimitiveType<E>, "pelo::Batch: read() takes arrays of a primitive type");
        return add<std::vector<E>, detail::ReadRequest<E>>(array, start, length);
    }

    // Sends every request and waits for all the answers; the handles then
    // hold them and the batch is empty.  Fails, each handle holding the
    // failure too, only when the batch could not run at all: for 24 when
    // the calling thread runs another batch at the same time.
    Result<void> tryRun() {
        std::vector<std::unique_ptr<detail::BatchRequest>> requests = std::move(requests_);
        requests_.clear();
        std::vector<detail::BatchRequest*> queued;
        queued.reserve(requests.size());
        std::vector<XnbBatchOutcome> outcomes(requests.size());
        if (int rc = xnbBatchBegin()) {
            Error error = Error::last(rc);
            for (auto& request : requests) request->fail(error);
            return error;
        }
        // The C batch is ended whatever happens while requests are queued.
        struct Ending {
            std::vector<XnbBatchOutcome>& outcomes;
            size_t count = 0;
            bool ended = false;
            void end() {
                ended = true;
                xnbBatchRun(outcomes.data(), count);
            }
            ~Ending() {
                if (!ended) end();
                for (size_t i = 0; i < count; ++i) xnbReleaseString(outcomes[i].message);
            }
        } ending{outcomes};
        for (auto& request : requests) {
            int rc = request->queue();
            if (rc == XNB_STATUS_QUEUED) {
                queued.push_back(request.get());
                ending.count = queued.size();
            } else if (rc != 0) {
                request->fail(Error::last(rc));
            }
        }
        ending.end();
        for (size_t i = 0; i < queued.size(); ++i) {
            const XnbBatchOutcome& outcome = outcomes[i];
            if (outcome.status == 0) {
                queued[i]->complete();
            } else {
                queued[i]->fail(Error{outcome.status, outcome.message ? outcome.message : "", -1, -1});
            }
        }
        return {};
    }

#if PELO_EXCEPTIONS
    void run() { tryRun().value(); }
#endif

private:
    template <class R, class... A>
    static constexpr void checkCall() {
        static_assert(detail::BatchableResult<R>,
                      "pelo::Batch: a call returns void, bool, int8_t, char16_t, int16_t, int32_t, int64_t, float, "
                      "double, pelo::Object or pelo::Array<T>; a text takes a second round trip (return the "
                      "pelo::Object, then text() in the next batch)");
        static_assert(detail::checkArguments<detail::Kept<A>...>());
    }

    template <class T, class Request, class... P>
    Pending<T> add(P&&... parts) {
        auto outcome = std::make_shared<detail::Outcome<T>>();
        requests_.push_back(std::make_unique<Request>(outcome, std::forward<P>(parts)...));
        return Pending<T>(std::move(outcome));
    }

    std::vector<std::unique_ptr<detail::BatchRequest>> requests_;
};

}  // namespace pelo

#endif  // PELO_CPP20
#endif  // PELO_NATIVE_BRIDGE_BATCH_HPP
