// without_exceptions.cpp: the try forms serve code built without exceptions.
#include <cstdint>
#include <string>

#include "peloNativeBridge.hpp"

// The macro is tested rather than the build flag, so a build that leaves the throwing calls in
// stops here.
static_assert(!PELO_EXCEPTIONS, "built with -fno-exceptions");

namespace {

struct Point {
    int32_t x;
    double y;
    char label[8];
};

// The check has to depend on T: a missing member then makes the concept false, where a plain type
// would make it a compile error.
template <class T>
concept HasThrowingCall = requires(const T& o) { o.template call<int32_t>("m"); };
static_assert(!HasThrowingCall<pelo::Object>, "the throwing forms are left out");

pelo::Result<int64_t> sum(const pelo::Object& adder) {
    auto base = adder.tryGet<int64_t>("base");
    // Returning the error converts it into this function's own result type, so the first failure
    // is passed on and no later call is made.
    if (!base) return base.error();
    auto added = adder.tryCall<int64_t>("add", int32_t{2}, pelo::jlong{3}, "text", pelo::Object());
    if (!added) return added.error();
    if (auto set = adder.trySet("last", *added); !set) return set.error();
    return *base + *added;
}

pelo::Result<void> everythingElse(const pelo::Object& o) {
    auto made = pelo::tryConstruct("pelo.Point", 1, 2.0);
    auto text = pelo::tryCallStatic<std::string>("pelo.Texts", "name", pelo::as<"java.lang.CharSequence">(o));
    auto array = pelo::Array<double>::tryCreate(3);
    double values[3] = {1, 2, 3};
    if (array) {
        auto written = array->tryWrite(0, values);
        if (!written) return written;
    }
    static const auto table = pelo::fields<Point>(&Point::x, "x", &Point::y, "y", &Point::label, "label");
    Point p{};
    if (auto copied = table.tryFromObject(o, p); !copied) return copied;
    // A failure of the construction or of the text call shows only here, as status 24 in place of
    // its own.
    return (made && text) ? pelo::Result<void>() : pelo::Result<void>(pelo::Error{24, "failed"});
}

pelo::Result<void> functions() {
    auto first = pelo::tryRegisterFunction("half", [](int32_t x) -> pelo::Result<int32_t> {
        // The declared return type lets one lambda return either an error or a number: 3 gives the
        // error "odd", 8 gives 4.
        if (x % 2) return pelo::FunctionError("odd", 1, 2);
        return x / 2;
    });
    if (!first) return first;
    int32_t offset = 3;
    // The offset is captured by value because the registered function outlives this frame. With x
    // = 2 and "abc" it gives 2 + 3 + 3 = 8.
    return pelo::tryRegisterFunction(
        "plus", [offset](int32_t x, std::string_view s) { return x + offset + int32_t(s.size()); });
}

}  // namespace

int useAll(const pelo::Object& o) { return sum(o).status() + everythingElse(o).status() + functions().status(); }
