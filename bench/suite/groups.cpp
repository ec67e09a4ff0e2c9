// groups.cpp: the library beside its raw references, one group of figures per child process.
#include "groups.h"
#include <cstdlib>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "allocations.h"
#include "connections.h"
#include "exchanges.h"
#include "measure.h"
#include "peers.h"
#include "peloNativeBridge.h"
#include "peloNativeBridge.hpp"

namespace bench {
namespace {

// The raw exchanges are built from the same names as the library calls, so both sides of a
// comparison carry the same request.
constexpr const char* kObject = "order";
constexpr const char* kField = "quantity";
constexpr const char* kCustomer = "Customer#42";

// Turns a library status into a bool and reports the error text under the call's name. The text
// may be null, which %s must not be given.
bool checked(int status, const char* what) {
    if (status == 0) return true;
    const char* text = xnbGetLastErrorMessage();
    failure("%s: status %d: %s", what, status, text != nullptr ? text : "(no text)");
    return false;
}

// Also checks the value, so a fast but wrong answer fails the measurement. The caller passes what
// its peer is set to answer: 7 from the in-process peer, 17 from the Java server.
bool getInt(int32_t expected) {
    int32_t value = 0;
    if (!checked(xnbGetIntField(kObject, kField, &value), "xnbGetIntField")) return false;
    if (value == expected) return true;
    failure("xnbGetIntField gave %d, not %d", value, expected);
    return false;
}

bool callAdd() {
    int32_t sum = 0;
    // "II" declares the two int arguments, 3 and 4.
    if (!checked(xnbCallIntMethod("add", "II", kObject, &sum, 3, 4), "xnbCallIntMethod")) return false;
    if (sum == 7) return true;
    failure("xnbCallIntMethod gave %d, not 7", sum);
    return false;
}

// One measured request (or array transfer): what the library calls, and
// the bytes it moves, which the raw references move too.
struct Request {
    // Becomes the first part of the printed keys, as in "get.lib.ns" and "get.raw.ns".
    const char* name;
    Exchange exchange;
    // Makes the request once and checks its answer; false means that the figure cannot be used.
    std::function<bool()> library;
};

void reportPerRequest(const std::string& key, const PerRequest& r, bool withAllocations) {
    report(key + ".ns", r.ns);
    report(key + ".cpu", r.cpuNs);
    // Only the library's own allocations are counted, so a raw figure has none to show.
    if (withAllocations) report(key + ".allocs", r.allocations);
}

// Runs first and second in the order the round gives, so neither always
// meets a warmer machine.
bool inTurn(int round, const std::function<bool()>& first, const std::function<bool()>& second) {
    // Round 0 runs first and then second, round 1 the other way about. If the one that starts
    // fails, the other is not run.
    if (round % 2 == 0) return first() && second();
    return second() && first();
}

// Measures each request through the library and, in the round's turn,
// the same bytes raw through measureRaw; 0 when every figure was taken.
int besideRaw(const GroupOptions& o, const std::vector<Request>& requests,
              const std::function<bool(const Exchange&, PerRequest*)>& measureRaw) {
    for (const Request& r : requests) {
        std::string key = r.name;
        bool ok = inTurn(
            o.round,
            [&] {
                PerRequest result;
                // The allocation counter goes to the library's loop only; measureRaw runs its loop
                // without one.
                if (!timedLoop(o.durationMs, r.library, &result, allocationsSoFar)) return false;
                reportPerRequest(key + ".lib", result, true);
                return true;
            },
            [&] {
                PerRequest result;
                if (!measureRaw(r.exchange, &result)) return false;
                reportPerRequest(key + ".raw", result, false);
                return true;
            });
        if (!ok) return 1;
    }
    return 0;
}

// The library's one connection for the group's lifetime: to an answering
// peer on the other end of a socket pair, or to the real server.
class Connection {
public:
    explicit Connection(std::vector<Exchange> exchanges) {
        int fds[2];
        if (!socketPair(fds)) return;
        peer_ = std::make_unique<AnsweringPeer>(fds[1], std::move(exchanges));
        connected_ = checked(xnbInitializeNativeBridge(fds[0], 0), "xnbInitializeNativeBridge");
    }
    explicit Connection(const std::string& serverPath)
        : connected_(
              checked(xnbCreateNativeBridgeConnection(serverPath.c_str(), 0), "xnbCreateNativeBridgeConnection")) {}
    ~Connection() {
        if (connected_) xnbCloseNativeBridgeConnection();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool connected() const { return connected_; }

private:
    std::unique_ptr<AnsweringPeer> peer_;  // outlives the connection: its thread ends when the library closes
    bool connected_ = false;
};

// A raw client and its peer thread over a fresh socket pair.
struct RawPair {
    // Members are destroyed in reverse order, so peer must stay declared before client; swapped,
    // the peer would go first, while its thread still had an open connection.
    std::unique_ptr<AnsweringPeer> peer;
    Fd client;

    explicit RawPair(const Exchange& exchange) {
        int fds[2];
        // Leaves peer null; callers notice the failure by client.fd being below 0.
        if (!socketPair(fds)) return;
        peer = std::make_unique<AnsweringPeer>(fds[1], std::vector<Exchange>{exchange});
        client.fd = fds[0];
    }
    // The client's end closes first, which ends the peer's thread.
};

int exchangeGroup(const GroupOptions& o) {
    std::vector<Request> requests;
    requests.push_back({"get", getIntField(kObject, kField, 7), [] { return getInt(7); }});
    requests.push_back({"set", setIntField(kObject, kField, 8),
                        [] { return checked(xnbSetIntField(kObject, kField, 8), "xnbSetIntField"); }});
    requests.push_back({"call", callIntMethod2("add", kObject, 3, 4, 7), callAdd});
    requests.push_back(
        {"object", callObjectMethod0("customer", kObject, kCustomer), [] {
             char* name = nullptr;
             if (!checked(XNB_HANDOFF(xnbCallObjectMethodI("customer", "", kObject, &name)), "xnbCallObjectMethodI"))
                 return false;
             if (name != nullptr && strcmp(name, kCustomer) == 0) return true;
             failure("xnbCallObjectMethodI gave \"%s\"", name != nullptr ? name : "(null)");
             return false;
         }});
    std::vector<Exchange> all;
    for (const Request& r : requests) all.push_back(r.exchange);
    Connection library(all);
    if (!library.connected()) return 1;
    return besideRaw(o, requests, [&](const Exchange& exchange, PerRequest* out) {
        RawPair raw(exchange);
        if (raw.client.fd < 0) return false;
        RawClient client(raw.client.fd, exchange);
        return timedLoop(o.durationMs, [&] { return client.roundTrip(); }, out);
    });
}

void reportThroughput(const std::string& key, const Throughput& t) {
    report(key + ".rate", t.perSecond);
    report(key + ".cpu", t.cpuNsPerRequest);
}

int threadsGroup(const GroupOptions& o) {
    Exchange get = getIntField(kObject, kField, 7);
    Connection library({get});
    if (!library.connected()) return 1;
    // Keys carry the thread count, such as "lib.16.rate" and "raw.16.rate".
    for (int threads : {1, 4, 16, 32, 64}) {
        std::string n = std::to_string(threads);
        bool ok = inTurn(
            o.round,
            [&] {
                Throughput t;
                // The thread's index is ignored because all threads call through the library's one
                // connection.
                if (!threadedRate(threads, o.durationMs, [](int) { return getInt(7); }, &t)) return false;
                reportThroughput("lib." + n, t);
                return true;
            },
            [&] {
                // Each thread takes the one mutex, writes its request, reads its answer, lets go.
                RawPair raw(get);
                if (raw.client.fd < 0) return false;
                std::vector<std::unique_ptr<RawClient>> clients;
                // All clients use the same descriptor, but each thread has a client of its own,
                // chosen by its index.
                for (int i = 0; i < threads; ++i) clients.push_back(std::make_unique<RawClient>(raw.client.fd, get));
                std::mutex turn;
                Throughput t;
                bool measured = threadedRate(
                    threads, o.durationMs,
                    [&](int i) {
                        // Held for the write and the read together. Released in between, another
                        // thread could read the answer meant for this one.
                        std::lock_guard<std::mutex> hold(turn);
                        return clients[static_cast<size_t>(i)]->roundTrip();
                    },
                    &t);
                if (!measured) return false;
                reportThroughput("raw." + n, t);
                return true;
            });
        if (!ok) return 1;
    }
    return 0;
}

// A raw client of the Java echo peer that has been told the exchange.
struct EchoClient {
    // Declared before client, which uses this descriptor, so the client is destroyed first.
    Fd fd;
    std::unique_ptr<RawClient> client;

    // client is left null when the connection fails or the peer refuses the exchange, so callers
    // must test it before use.
    EchoClient(const std::string& path, const Exchange& exchange) : fd(connectUnix(path)) {
        if (fd.fd < 0) return;
        client = std::make_unique<RawClient>(fd.fd, exchange);
        if (!client->announceToEcho()) {
            failure("the echo peer did not take the exchange");
            client.reset();
        }
    }
};

// Measures each request through the library and raw to the Java echo peer.
int besideEcho(const GroupOptions& o, const std::vector<Request>& requests) {
    return besideRaw(o, requests, [&](const Exchange& exchange, PerRequest* out) {
        EchoClient echo(o.echoPath, exchange);
        return echo.client && timedLoop(o.durationMs, [&] { return echo.client->roundTrip(); }, out);
    });
}

// count field gets in one pelo::Batch; *bytes gets what the library
// allocated for them, all of it held until the batch has its answers.
bool batchOfGets(int count, uint64_t* bytes) {
    static const pelo::Object order = pelo::Object::published(kObject);
    pelo::Batch batch;
    std::vector<pelo::Pending<int32_t>> gets;
    gets.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) gets.push_back(batch.get<int32_t>(order, kField));
    const uint64_t before = allocatedBytesSoFar();
    if (!batch.tryRun()) return checked(XNB_STATUS_BAD_ARGUMENT, "pelo::Batch::tryRun");
    *bytes = allocatedBytesSoFar() - before;
    for (const auto& get : gets) {
        if (!checked(get.status(), "a batched field get")) return false;
        if (*get.result() != 17) {
            failure("a batched field get gave %d, not 17", *get.result());
            return false;
        }
    }
    return true;
}

int javaGroup(const GroupOptions& o) {
    Connection library(o.serverPath);
    if (!library.connected()) return 1;
    std::vector<Request> requests;
    requests.push_back({"get", getIntField(kObject, kField, 17), [] { return getInt(17); }});
    requests.push_back({"call", callIntMethod2("add", kObject, 3, 4, 7), callAdd});
    if (int rc = besideEcho(o, requests)) return rc;
    // Batches of field gets, each followed by two single gets, the second
    // timed as the reference: taken between the batches, it meets the same
    // machine as they do (a round trip here is now 25 µs, now 120 µs, for
    // seconds at a time), and not the first get after a long batch, whose
    // peer has gone idle meanwhile.  The CPU and allocations are per batch
    // and its gets.
    for (int count : {20, 1000}) {
        PerRequest result;
        uint64_t bytes = 0;
        int64_t batchNs = 0, getNs = 0, pairs = 0;
        auto pair = [&] {
            const int64_t start = nowNs();
            if (!batchOfGets(count, &bytes)) return false;
            const int64_t batchEnd = nowNs();
            if (!getInt(17)) return false;
            const int64_t between = nowNs();
            if (!getInt(17)) return false;
            batchNs += batchEnd - start;
            getNs += nowNs() - between;
            ++pairs;
            return true;
        };
        if (!timedLoop(o.durationMs, pair, &result, allocationsSoFar)) return 1;
        const std::string key = "batch" + std::to_string(count);
        result.ns = static_cast<double>(batchNs) / static_cast<double>(pairs);
        reportPerRequest(key + ".lib", result, true);
        report(key + ".ref.ns", static_cast<double>(getNs) / static_cast<double>(pairs));
        report(key + ".bytes", static_cast<double>(bytes) / count);
    }
    return 0;
}

// CPU per call of both processes together, the JVM's read through its
// probe before and after a loop of calls; false (said why) on a failure.
bool bothProcessesCpuPerCall(int durationMs, double* nativeNs, double* jvmNs) {
    int64_t jvmBefore = 0, jvmAfter = 0;
    if (!checked(xnbCallLongMethod("cpuNanos", "", "probe", &jvmBefore), "cpuNanos")) return false;
    const int64_t cpuBefore = processCpuNs();
    const int64_t end = nowNs() + int64_t{durationMs} * 1000000;
    int64_t count = 0;
    for (; nowNs() < end; ++count) {
        if (!callAdd()) return false;
    }
    const int64_t cpu = processCpuNs() - cpuBefore;
    if (!checked(xnbCallLongMethod("cpuNanos", "", "probe", &jvmAfter), "cpuNanos")) return false;
    if (count == 0 || jvmBefore < 0) return false;
    *nativeNs = static_cast<double>(cpu) / static_cast<double>(count);
    *jvmNs = static_cast<double>(jvmAfter - jvmBefore) / static_cast<double>(count);
    return true;
}

// Method calls on the real server, one at a time and from 16 threads; the
// references are raw clients of the Java echo peer, one connection each.
int callsGroup(const GroupOptions& o) {
    constexpr int kThreads = 16;
    Connection library(o.serverPath);
    if (!library.connected()) return 1;
    const Exchange call = callIntMethod2("add", kObject, 3, 4, 7);
    if (besideEcho(o, {{"call", call, callAdd}}) != 0) return 1;
    double nativeCpu = 0, jvmCpu = 0;
    if (!bothProcessesCpuPerCall(o.durationMs, &nativeCpu, &jvmCpu)) return 1;
    report("call.both.cpu", nativeCpu + jvmCpu);
    report("call.jvm.cpu", jvmCpu);
    const std::string n = std::to_string(kThreads);
    bool ok = inTurn(
        o.round,
        [&] {
            Throughput t;
            if (!threadedRate(kThreads, o.durationMs, [](int) { return callAdd(); }, &t)) return false;
            reportThroughput(n + ".lib", t);
            return true;
        },
        [&] {
            std::vector<std::unique_ptr<EchoClient>> echoes;
            for (int i = 0; i < kThreads; ++i) {
                echoes.push_back(std::make_unique<EchoClient>(o.echoPath, call));
                if (!echoes.back()->client) return false;
            }
            Throughput t;
            if (!threadedRate(
                    kThreads, o.durationMs, [&](int i) { return echoes[static_cast<size_t>(i)]->client->roundTrip(); },
                    &t))
                return false;
            reportThroughput(n + ".raw", t);
            return true;
        });
    return ok ? 0 : 1;
}

// The Java side invokes this function during the invocation groups. The first status that is not 0
// is returned at once, and then no result is set.
int add(RequestToInvokeFunction* call) {
    int32_t a = 0, b = 0;
    int s = xnbGetIntArgument(call, &a);
    if (s == 0) s = xnbGetIntArgument(call, &b);
    return s != 0 ? s : xnbSetIntResult(call, a + b);
}

int invocationsGroup(const GroupOptions& o) {
    Connection library(o.serverPath);
    if (!library.connected() || !checked(xnbRegisterNativeFunction("add", add), "xnbRegisterNativeFunction")) return 1;
    for (int inFlight : {1, 16, 64}) {
        int64_t perSecond = 0;
        int s = xnbCallStaticLongMethod("pelo.nativebridge.bench.BenchPeers", "driveInvocations", "II", &perSecond,
                                        inFlight, o.durationMs);
        if (!checked(s, "driveInvocations")) return 1;
        report(std::to_string(inFlight) + ".rate", static_cast<double>(perSecond));
    }
    return 0;
}

// The same with invocation threads kept for reuse, read by the library at
// the first invocation of this (fresh) process.
int reusedThreadInvocationsGroup(const GroupOptions& o) {
    // Must be set before invocationsGroup causes the first invocation, since a later change would
    // not be seen. It stays set for the rest of the process, which is harmless because a process
    // runs just one group.
    setenv("PELO_INVOCATION_THREADS", "reuse", 1);
    return invocationsGroup(o);
}

int arraysGroup(const GroupOptions& o) {
    // 64 MiB becomes 67,108,864 bytes and 16,777,216 ints. The byte count also has to fit an
    // int32_t, so arrayMiB must stay below 2048.
    const size_t bytes = static_cast<size_t>(o.arrayMiB) << 20;
    const auto byteCount = static_cast<int32_t>(bytes);
    const auto intCount = static_cast<int32_t>(bytes / 4);
    std::vector<signed char> byteValues(bytes);
    // Values depend on the index, so elements that are lost or out of place show up in the
    // comparison at the end.
    for (size_t i = 0; i < bytes; ++i) byteValues[i] = static_cast<signed char>(i * 7 + 3);
    std::vector<int32_t> intValues(bytes / 4);
    for (size_t i = 0; i < intValues.size(); ++i) intValues[i] = static_cast<int32_t>(i * 2654435761u);
    // The gets write into buffers of their own; reading back into the source arrays would leave
    // nothing to compare with.
    std::vector<signed char> byteBuffer(bytes);
    std::vector<int32_t> intBuffer(intValues.size());

    Connection library(o.serverPath);
    // The named arrays must exist on the server before the first transfer.
    if (!library.connected() || !checked(xnbCreateNamedArray("benchBytes", "byte", byteCount), "xnbCreateNamedArray") ||
        !checked(xnbCreateNamedArray("benchInts", "int", intCount), "xnbCreateNamedArray"))
        return 1;
    std::vector<Request> transfers;
    // Each set stands before its get because the get reads what the set stored. The lambdas hold
    // references to the local vectors and counts, which live until the function returns.
    transfers.push_back({"setBytes", setByteArray("benchBytes", byteValues), [&] {
                             return checked(xnbSetByteArrayElements("benchBytes", 0, byteCount, byteValues.data()),
                                            "xnbSetByteArrayElements");
                         }});
    transfers.push_back({"getBytes", getByteArray("benchBytes", byteValues), [&] {
                             return checked(xnbGetByteArrayElements("benchBytes", 0, byteCount, byteBuffer.data()),
                                            "xnbGetByteArrayElements");
                         }});
    transfers.push_back({"setInts", setIntArray("benchInts", intValues), [&] {
                             return checked(xnbSetIntArrayElements("benchInts", 0, intCount, intValues.data()),
                                            "xnbSetIntArrayElements");
                         }});
    transfers.push_back({"getInts", getIntArray("benchInts", intValues), [&] {
                             return checked(xnbGetIntArrayElements("benchInts", 0, intCount, intBuffer.data()),
                                            "xnbGetIntArrayElements");
                         }});
    for (const Request& t : transfers) {
        std::string key = t.name;
        // Prints under the request's name plus the suffix, such as "setBytes.echo", and returns
        // false without printing when the transfer fails.
        auto measured = [&](const char* what, const std::function<bool()>& once) {
            double rate = 0;
            if (!transferRate(o.reps, bytes, once, &rate)) return false;
            report(key + what, rate);
            return true;
        };
        // Three ways to move the same bytes: through the library to the real server, raw to the
        // Java echo peer, and raw over a socket pair to a peer in this process.
        const std::function<bool()> figures[] = {
            [&] { return measured(".lib", t.library); },
            [&] {
                EchoClient echo(o.echoPath, t.exchange);
                return echo.client && measured(".echo", [&] { return echo.client->roundTrip(); });
            },
            [&] {
                int fds[2];
                if (!socketPair(fds)) return false;
                // Declared before client, so the client's end is closed first, as in RawPair.
                FixedPeer peer(fds[1], t.exchange);
                Fd client(fds[0]);
                RawClient raw(client.fd, t.exchange);
                return measured(".socket", [&] { return raw.roundTrip(); });
            },
        };
        // A different one goes first each round.
        for (int i = 0; i < 3; ++i) {
            // In round 1 the order is 1, 2, 0: echo, socket, library.
            if (!figures[(o.round + i) % 3]()) return 1;
        }
    }
    // What went to Java came back unchanged.
    if (memcmp(byteBuffer.data(), byteValues.data(), bytes) != 0 || intBuffer != intValues) {
        failure("an array came back from the server changed");
        return 1;
    }
    xnbReleaseObjectReference("benchBytes");
    xnbReleaseObjectReference("benchInts");
    return 0;
}

}  // namespace

int runGroup(const GroupOptions& options) {
    const std::pair<const char*, int (*)(const GroupOptions&)> groups[] = {
        {"exchange", exchangeGroup},
        {"threads", threadsGroup},
        {"java", javaGroup},
        {"invocations", invocationsGroup},
        {"invocations-reuse", reusedThreadInvocationsGroup},
        {"arrays", arraysGroup},
        {"calls", callsGroup},
        {"connections", connectionsGroup},
    };
    for (const auto& [name, run] : groups) {
        if (options.group == name) return run(options);
    }
    failure("no group named %s", options.group.c_str());
    return 2;
}

}  // namespace bench
