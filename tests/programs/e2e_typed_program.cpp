// e2e_typed_program.cpp: a native program of typed functions, launched by Java and called through a bound interface.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "peloNativeBridge.hpp"

int main() {
    constexpr const char* sampleClass = "pelo.nativebridge.e2e.Sample";
    pelo::registerFunction("add", [](int32_t a, int64_t b) { return a + b; });
    pelo::registerFunction("greet", [](std::string_view name) { return "hello, " + std::string(name); });
    pelo::registerFunction("maybe",
                           [](bool give) { return give ? std::optional<std::string>("given") : std::nullopt; });
    pelo::registerFunction("divide", [](int32_t a, int32_t b) {
        if (b == 0) throw pelo::FunctionError{"cannot divide by zero", 33, 1};
        return a / b;
    });
    // Functions that call back into Java while Java waits for them.
    pelo::registerFunction("describe", [](pelo::Object o) { return o.call<std::string>("toString"); });
    pelo::registerFunction("scaledCopy", [=](pelo::Object sample, int32_t factor) {
        return pelo::construct(sampleClass, sample.get<int32_t>("intValue") * factor, sample.get<std::string>("text"));
    });
    pelo::registerFunction("boxedSum", [](pelo::Object sample) {
        sample.set("boxedCount", sample.call<int32_t>("addBoxed", sample.get<int32_t>("boxedCount"), 1));
        return sample.get<int32_t>("boxedCount");
    });
    pelo::registerFunction("javaFailure",
                           [=] { pelo::callStatic(sampleClass, "failWithCause", "asked by native code"); });
    // Registered first: Java may call as soon as the connection is taken.
    auto java = pelo::Connection::tryLaunched();
    if (!java) {
        std::fprintf(stderr, "e2e_typed_program: %s\n", java.error().message.c_str());
        return 1;
    }
    std::move(*java).serve();
}
