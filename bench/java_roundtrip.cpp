// java_roundtrip.cpp: requests through the real library to the real Java
// server (fixture objects), with the JVM's default compilers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "java_server.h"
#include "peloNativeBridge.h"

namespace {

// Filled in by main before the benchmarks run; they read its socketPath to connect.
e2e::JavaServer server;

// On failure the benchmark is already marked as skipped, so the caller only has to return before
// its loop.
bool connected(benchmark::State& state) {
    if (xnbCreateNativeBridgeConnection(server.socketPath.c_str(), 0) == 0) return true;
    state.SkipWithError(xnbGetLastErrorMessage());
    return false;
}

// Returns void so that a benchmark can leave its loop with "return fail(state)".
void fail(benchmark::State& state) { state.SkipWithError(xnbGetLastErrorMessage()); }

void BM_JavaGetIntField(benchmark::State& state) {
    if (!connected(state)) return;
    for (auto _ : state) {
        int32_t value;
        if (xnbGetIntField("sample", "intValue", &value) != 0) return fail(state);
        benchmark::DoNotOptimize(value);
    }
    xnbCloseNativeBridgeConnection();
}
// Most of the work happens in the server's process while this thread waits, so wall time is
// measured instead of this thread's CPU time.
BENCHMARK(BM_JavaGetIntField)->UseRealTime();

void BM_JavaCallIntMethod(benchmark::State& state) {
    if (!connected(state)) return;
    for (auto _ : state) {
        int32_t value;
        // "I" declares one int argument, the trailing 1; the result comes back through value.
        if (xnbCallIntMethod("plusInt", "I", "sample", &value, 1) != 0) return fail(state);
        benchmark::DoNotOptimize(value);
    }
    xnbCloseNativeBridgeConnection();
}
BENCHMARK(BM_JavaCallIntMethod)->UseRealTime();

// Requests from several threads share the one connection.
void BM_JavaGetIntFieldThreads(benchmark::State& state) {
    // Only thread 0 connects. The benchmark library holds all threads at the start of the loop
    // until each has arrived, so none sends a request before the connection is there.
    if (state.thread_index() == 0 && !connected(state)) return;
    for (auto _ : state) {
        int32_t value;
        if (xnbGetIntField("sample", "intValue", &value) != 0) return fail(state);
        benchmark::DoNotOptimize(value);
    }
    // The threads also wait for each other at the end of the loop, so no request is still running
    // here.
    if (state.thread_index() == 0) xnbCloseNativeBridgeConnection();
}
BENCHMARK(BM_JavaGetIntFieldThreads)->Threads(8)->UseRealTime();

// A whole array each way; the argument is the element count.
template <class T, int (*Get)(const char*, int32_t, int32_t, T*), int (*Set)(const char*, int32_t, int32_t, const T*)>
void arrayRoundTrip(benchmark::State& state, const char* type) {
    if (!connected(state)) return;
    const auto count = static_cast<int32_t>(state.range(0));
    if (xnbCreateNamedArray("benchArray", type, count) != 0) return fail(state);
    std::vector<T> values(static_cast<size_t>(count), T(1));
    for (auto _ : state) {
        // The set comes first, so the get reads back what was just stored; the values are not
        // compared.
        if (Set("benchArray", 0, count, values.data()) != 0 || Get("benchArray", 0, count, values.data()) != 0)
            return fail(state);
    }
    // The 2 counts both directions: 262,144 ints make 1 MiB each way, 2 MiB per iteration.
    state.SetBytesProcessed(state.iterations() * 2 * count * static_cast<int64_t>(sizeof(T)));
    xnbReleaseObjectReference("benchArray");
    xnbCloseNativeBridgeConnection();
}

void BM_JavaByteArrayRoundTrip(benchmark::State& state) {
    arrayRoundTrip<signed char, xnbGetByteArrayElements, xnbSetByteArrayElements>(state, "byte");
}
BENCHMARK(BM_JavaByteArrayRoundTrip)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime();

void BM_JavaIntArrayRoundTrip(benchmark::State& state) {
    arrayRoundTrip<int32_t, xnbGetIntArrayElements, xnbSetIntArrayElements>(state, "int");
}
// As many bytes as the larger byte array, 1 MiB, so the two figures can be compared.
BENCHMARK(BM_JavaIntArrayRoundTrip)->Arg(1 << 18)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // An empty string means that the server is up and server.socketPath can be used.
    std::string failure = e2e::startJavaServer(&server, 60000, {});
    if (!failure.empty()) {
        fprintf(stderr, "java_roundtrip: the Java server did not start: %s\n", failure.c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return e2e::stopJavaServer(&server, 10000) == 0 ? 0 : 1;
}
