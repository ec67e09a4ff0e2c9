// request_bench.cpp: one request's round trip against a peer that answers at once, from C and through the C++ layer.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "peloNativeBridge.h"
#include "peloNativeBridge.hpp"

namespace {

// A minimal Java side: answers every field get of an int with 7, reading
// requests in whatever pieces they arrive.
void answerIntGets(int fd) {
    // Carries an incomplete request over from one read to the next.
    std::vector<unsigned char> in;
    unsigned char buffer[65536];
    std::vector<unsigned char> out;
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return;
        in.insert(in.end(), buffer, buffer + got);
        size_t at = 0;
        out.clear();
        for (;;) {
            // type, id, code, two texts
            if (in.size() - at < 7 + 2) break;
            // Each text is a two-byte length and its characters. For "Order#17" and "quantity" a
            // request takes 7 + 10 + 10 = 27 bytes.
            size_t p = at + 7;
            size_t n1 = (in[p] << 8) | in[p + 1];
            // The last 2 makes sure that the second length can be read as well.
            if (in.size() < p + 2 + n1 + 2) break;
            size_t q = p + 2 + n1;
            size_t n2 = (in[q] << 8) | in[q + 1];
            if (in.size() < q + 2 + n2) break;
            // Bytes 1 to 4 repeat the request's id, and the last four are the int 7, most
            // significant byte first.
            unsigned char response[13] = {2, in[at + 1], in[at + 2], in[at + 3], in[at + 4], 0, 0, 0, 0, 0, 0, 0, 7};
            out.insert(out.end(), response, response + sizeof response);
            at = q + 2 + n2;
        }
        // Drops the answered requests and keeps the start of an unfinished one.
        in.erase(in.begin(), in.begin() + static_cast<long>(at));
        if (!out.empty() && write(fd, out.data(), out.size()) < 0) return;
    }
}

// get returns the field's value, or -1 with the thread's last error text.
template <class Get>
void fieldRoundTrips(benchmark::State& state, Get get) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread java(answerIntGets, fds[1]);
    xnbInitializeNativeBridge(fds[0], 0);
    get();  // the C++ form makes its object on the first call
    for (auto _ : state) {
        if (get() != 7) {
            state.SkipWithError(xnbGetLastErrorMessage());
            break;
        }
    }
    xnbCloseNativeBridgeConnection();
    shutdown(fds[1], SHUT_RDWR);
    java.join();
    close(fds[1]);
    state.SetItemsProcessed(state.iterations());
}

void BM_GetIntFieldRoundTrip(benchmark::State& state) {
    fieldRoundTrips(state, [] {
        int32_t value = 0;
        return xnbGetIntField("Order#17", "quantity", &value) == 0 ? value : -1;
    });
}
BENCHMARK(BM_GetIntFieldRoundTrip)->UseRealTime();

// The same through a pelo::Object of the connection, which checks the
// connection before each call.
void BM_CppGetIntFieldRoundTrip(benchmark::State& state) {
    std::optional<pelo::Object> order;
    fieldRoundTrips(state, [&] {
        if (!order) order = pelo::Object::adopt("Order#17");
        auto value = order->tryGet<int32_t>("quantity");
        return value ? *value : -1;
    });
    // This peer answers field gets alone: the name is not released.
    if (order) order->giveAway();
}
BENCHMARK(BM_CppGetIntFieldRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
