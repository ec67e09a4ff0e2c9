// e2e_soak_test.cpp: 32 native threads and 32 Java invocations at once against the real Java server, for a bounded time.
//
// The native threads make mixed requests (fields, instance and static
// calls, strings, arrays, object names through the hand-off, and nested
// calls that have Java run a native function), each with values no other
// thread uses, so an answer that reached the wrong caller shows.  Among
// them are requests the server refuses and goes on from: field gets on
// array types past its type limit, and strings past its byte quota, whose
// bytes it skips unread.
// Meanwhile Java keeps 32 invocations in flight whose functions call back
// into Java, and one more thread meets the server's refusals over sockets
// of its own: connections past the server's limit, told so, and a peer
// that sends without reading, no longer read until it reads its answers.
// Resident memory and descriptors of both processes at the end must be
// within 5% of their values after the warm-up (medians of samples
// over two seconds each; under a sanitizer the library's live blocks stand
// for the native side's memory).
//
// PELO_SOAK_SECONDS sets the time (default 20); the warm-up is a quarter
// of it, at least 5 seconds.  One "SOAK" line gives the figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "functions.h"
#include "java_server.h"
#include "peloNativeBridge.h"
#include "peloPlatform.h"
#include "process_figures.h"

using faults::figuresOf;
using faults::ProcessFigures;

namespace {

constexpr const char* kSample = "pelo.nativebridge.e2e.Sample";
constexpr const char* kCallbacks = "pelo.nativebridge.e2e.Callbacks";
constexpr const char* kSoak = "pelo.nativebridge.e2e.Soak";
constexpr int kNativeThreads = 32;
constexpr int kJavaInvokers = 32;
// The server's bounds, low enough for the mix to pass: its own few types
// fit many times over, and its strings and arrays are a few bytes each.
// The quota is small enough that a string twice its size still fits in
// one read of the server's I/O thread: larger packets would be handed to
// reader threads of their own, whose number, and descriptors, drift with
// the timing.
// The mix itself names five types; its probes name 32 array types of
// nearly one length, so the texts of their refusals take blocks of one
// size, which the allocator reuses instead of growing.
constexpr int kTypeLimit = 12;
constexpr int64_t kByteQuota = 16 << 10;
// Rounds before a thread starts its refused requests, so the types the
// rest of the mix needs are counted first.
constexpr int64_t kRefusalsFrom = 64;
// The server's limits in the soak, narrowed so that the refusals come soon.
constexpr int kMaxConnections = 4;
constexpr int kAnswerBacklogBytes = 64 * 1024;
// How long sampleBoth() takes.
constexpr double kSampling = 2.2;

std::string lastError() {
    const char* text = xnbGetLastErrorMessage();
    return text ? text : "(no last error text)";
}

// Doubles its argument through Java and adds one.
int soakCall(RequestToInvokeFunction* h) {
    int32_t x = 0;
    if (int rc = xnbGetIntArgument(h, &x)) return rc;
    int32_t twice = 0;
    if (int rc = xnbCallStaticIntMethod(kSample, "twice", "I", &twice, x)) return rc;
    return xnbSetIntResult(h, twice + 1);
}

int square(RequestToInvokeFunction* h) {
    int32_t x = 0;
    if (int rc = xnbGetIntArgument(h, &x)) return rc;
    return xnbSetIntResult(h, x * x);
}

struct Tally {
    std::atomic<int64_t> operations{0};
    std::atomic<int64_t> failures{0};
    std::mutex lock;
    std::string first;

    void fail(const std::string& what) {
        if (failures.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> guard(lock);
            first = what;
        }
    }
};

// One round of one native thread's mix.  A function of its own: the names
// that XNB_HANDOFF hands off live in the caller's frame until it returns,
// so a loop around them would grow the stack by every round's names.
__attribute__((noinline)) void oneRound(int thread, int64_t round, const char* me, Tally& tally) {
    int32_t v = thread * 10'000'000 + static_cast<int32_t>(round % 10'000'000);
    auto check = [&](bool right, const char* what, int32_t value) {
        tally.operations.fetch_add(1, std::memory_order_relaxed);
        if (!right) {
            tally.fail("thread " + std::to_string(thread) + ": " + what + " for " + std::to_string(value) + ": " +
                       lastError());
        }
    };
    int32_t got = 0;
    check(xnbSetIntField(me, "intValue", v) == 0 && xnbGetIntField(me, "intValue", &got) == 0 && got == v, "int field",
          v);
    got = 0;
    check(xnbCallIntMethod("plusInt", "I", me, &got, 7) == 0 && got == v + 7, "instance call", v);
    got = 0;
    check(xnbCallStaticIntMethod(kSample, "twice", "I", &got, v) == 0 && got == 2 * v, "static call", v);

    std::string text = "s" + std::to_string(v);
    char* string = nullptr;
    bool stringRight =
        XNB_HANDOFF(xnbCreateStringFromUTF8I(text.data(), static_cast<int64_t>(text.size()), &string)) == 0;
    if (stringRight) {
        char* bytes = nullptr;
        int64_t count = 0;
        stringRight =
            xnbGetStringAsUTF8(string, &bytes, &count) == 0 && std::string(bytes, static_cast<size_t>(count)) == text;
        if (bytes) xnbReleaseString(bytes);
        stringRight = xnbReleaseObjectReference(string) == 0 && stringRight;
    }
    check(stringRight, "string", v);

    char* array = nullptr;
    bool arrayRight = XNB_HANDOFF(xnbCreateArrayI("int", 3, &array)) == 0;
    if (arrayRight) {
        int32_t in[3] = {v, -v, v ^ 0x5a5a};
        int32_t out[3] = {};
        arrayRight = xnbSetIntArrayElements(array, 0, 3, in) == 0 && xnbGetIntArrayElements(array, 0, 3, out) == 0 &&
                     memcmp(in, out, sizeof in) == 0;
        arrayRight = xnbReleaseObjectReference(array) == 0 && arrayRight;
    }
    check(arrayRight, "array", v);

    // The object through the hand-off: a name of its own each time, released again.
    char* next = nullptr;
    bool nextRight = xnbSetObjectField(me, "next", me) == 0 && XNB_HANDOFF(xnbGetObjectFieldI(me, "next", &next)) == 0;
    got = 0;
    nextRight = nextRight && next && xnbGetIntField(next, "intValue", &got) == 0 && got == v;
    if (next) nextRight = xnbReleaseObjectReference(next) == 0 && nextRight;
    check(nextRight && xnbSetObjectField(me, "next", nullptr) == 0, "object hand-off", v);

    // Requests the server refuses and goes on from.  Array types beyond its
    // limit are refused (4); those it counted before are found, and have no
    // such field (2).
    if (round >= kRefusalsFrom && round % 8 == 0) {
        std::string type = std::string(100 + static_cast<size_t>((thread * 7 + round / 8) % 32), '[') + "I";
        int32_t none = 0;
        int rc = xnbGetIntField(type.c_str(), "x", &none);
        check(rc == 2 || (rc == 4 && lastError().find("type limit reached") != std::string::npos), "type limit",
              static_cast<int32_t>(type.size()));
    }
    if (round >= kRefusalsFrom && round % 16 == 0) {
        // Twice the quota: refused before its bytes are read, which are skipped.
        static const std::string pastQuota(2 * kByteQuota, 'q');
        char* name = nullptr;
        int rc = XNB_HANDOFF(xnbCreateStringFromUTF8I(pastQuota.data(), static_cast<int64_t>(pastQuota.size()), &name));
        check(rc == 4 && lastError().find("quota reached") != std::string::npos, "byte quota", v);
    }

    // Java runs a native function while this call waits.
    if (round % 4 == 0) {
        int32_t x = static_cast<int32_t>(round % 40'000);
        std::string function = "f" + std::to_string(thread);
        got = 0;
        check(xnbCreateNamedStringFromUTF8(function.c_str(), "square", 6) == 0 &&
                  xnbCallStaticIntMethod(kCallbacks, "callRegistered", "Ljava/lang/String;I", &got, function.c_str(),
                                         x) == 0 &&
                  got == x * x,
              "nested call", x);
    }
}

// One native thread's mix, round after round until told to stop.
void mixedRequests(int thread, const std::atomic<bool>& running, Tally& tally) {
    char* object = nullptr;
    if (XNB_HANDOFF(xnbInstantiateObjectI(kSample, "", &object)) != 0) {
        tally.fail("thread " + std::to_string(thread) + ": instantiate: " + lastError());
        return;
    }
    for (int64_t round = 0; running; ++round) oneRound(thread, round, object, tally);
    xnbReleaseObjectReference(object);
}

// A peer of the Java server on a socket of its own, outside the library,
// for what the library never does: connect past the server's limit, and
// send without reading.
class RawPeer {
public:
    explicit RawPeer(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawPeer() {
        if (fd_ >= 0) close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool open() const { return fd_ >= 0; }

    // A request for the int field intValue of the published "sample", id 7.
    static std::string getField() {
        std::string packet = {'\x01', 0, 0, 0, 7, 0, 1};
        for (const char* text : {"sample", "intValue"}) {
            packet += static_cast<char>(strlen(text) >> 8);
            packet += static_cast<char>(strlen(text) & 0xff);
            packet += text;
        }
        return packet;
    }

    bool send(const std::string& bytes) { return write(bytes.data(), bytes.size(), 10000) == bytes.size(); }

    // Writes until the server takes no more for stallMs or all went; the bytes written.
    size_t write(const char* bytes, size_t count, int stallMs) {
        size_t sent = 0;
        while (sent < count) {
            ssize_t n = ::send(fd_, bytes + sent, count - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, stallMs) == 0) break;
        }
        return sent;
    }

    bool read(void* into, size_t count) {
        char* at = static_cast<char*>(into);
        while (count > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return false;
            ssize_t n = ::read(fd_, at, count);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return false;
            }
            at += n;
            count -= static_cast<size_t>(n);
        }
        return true;
    }

    // Reads a response to id 7: its status, and its message or int value.
    bool reply(int32_t* status, std::string* message, int32_t* value) {
        unsigned char head[9];
        if (!read(head, sizeof head) || head[0] != 2) return false;
        *status = static_cast<int32_t>(static_cast<uint32_t>(head[5]) << 24 | head[6] << 16 | head[7] << 8 | head[8]);
        unsigned char tail[4];
        if (*status == 0) {
            if (!read(tail, 4)) return false;
            *value =
                static_cast<int32_t>(static_cast<uint32_t>(tail[0]) << 24 | tail[1] << 16 | tail[2] << 8 | tail[3]);
            return true;
        }
        if (!read(tail, 2)) return false;
        message->assign(static_cast<size_t>(tail[0] << 8 | tail[1]), '\0');
        return message->empty() || read(message->data(), message->size());
    }

private:
    int fd_ = -1;
};

struct Refusals {
    std::atomic<int64_t> connections{0};  // peers refused past the connection limit
    std::atomic<int64_t> unreadStops{0};  // floods the server stopped reading
};

// Connects until the server refuses, with the library's connection open
// beside: the peers within the limit are served, the next is told why.
// (A peer of the round before may not have been seen to close yet, so the
// refusal may come one peer early.)
void connectPastTheLimit(const std::string& path, Refusals& refusals, Tally& tally) {
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < kMaxConnections; ++i) {
        peers.push_back(std::make_unique<RawPeer>(path));
        int32_t status = -1, value = 0;
        std::string message;
        tally.operations.fetch_add(1, std::memory_order_relaxed);
        if (!peers.back()->open() || !peers.back()->send(RawPeer::getField()) ||
            !peers.back()->reply(&status, &message, &value)) {
            tally.fail("raw peer " + std::to_string(i) + ": no answer");
            return;
        }
        if (status == 0) {
            if (i == kMaxConnections - 1) {  // the library's connection is the other one
                tally.fail("raw peer " + std::to_string(i) + " served past the limit");
            }
            continue;
        }
        if (status != 20 || message.find("no room for another connection") == std::string::npos) {
            tally.fail("raw peer " + std::to_string(i) + ": status " + std::to_string(status) + " " + message);
        }
        ++refusals.connections;
        return;
    }
}

// Sends requests without reading until the server stops reading, then
// reads every answer: none is lost, and the server reads on.
void floodWithoutReading(const std::string& path, Refusals& refusals, Tally& tally) {
    RawPeer peer(path);
    const std::string one = RawPeer::getField();
    std::string batch;
    for (int i = 0; i < 4096; ++i) batch += one;
    constexpr size_t kMostBatches = 400;  // some 30 MB of requests, 20 MB of answers kept were it not stopped
    size_t sent = 0;
    bool stopped = false;
    for (size_t b = 0; b < kMostBatches && peer.open() && !stopped; ++b) {
        size_t n = peer.write(batch.data(), batch.size(), 300);
        sent += n;
        if (n < batch.size()) {
            stopped = true;
        }
    }
    tally.operations.fetch_add(1, std::memory_order_relaxed);
    if (!stopped) {
        tally.fail("a peer that reads nothing was read on for " + std::to_string(sent) + " bytes");
        return;
    }
    ++refusals.unreadStops;
    size_t whole = sent / one.size();
    for (size_t i = 0; i < whole; ++i) {
        int32_t status = -1, value = 0;
        std::string message;
        if (!peer.reply(&status, &message, &value) || status != 0) {
            tally.fail("answer " + std::to_string(i) + " of " + std::to_string(whole) + " to a flood: status " +
                       std::to_string(status) + " " + message);
            return;
        }
    }
    size_t part = sent % one.size();
    int32_t status = -1, value = 0;
    std::string message;
    if (part != 0 && (!peer.send(one.substr(part)) || !peer.reply(&status, &message, &value) || status != 0)) {
        tally.fail("the last answer to a flood: status " + std::to_string(status));
    }
}

void meetRefusals(const std::string& path, const std::atomic<bool>& running, Refusals& refusals, Tally& tally) {
    for (int64_t round = 0; running; ++round) {
        if (round % 2 == 0) {
            connectPastTheLimit(path, refusals, tally);
        } else {
            floodWithoutReading(path, refusals, tally);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Figures of both processes and the library's live blocks: the median of
// samples taken over two seconds, so one moment's in-flight requests or a
// collector's swing does not decide.
struct Sample {
    ProcessFigures native;
    ProcessFigures java;
    int64_t blocks = 0;
};

Sample sampleBoth(pid_t java) {
    constexpr int kSamples = 11;
    std::vector<Sample> samples(kSamples);
    for (auto& s : samples) {
        s.native = figuresOf();
        s.java = figuresOf(java);
        s.blocks = static_cast<int64_t>(pelomemdebug_outstanding());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto median = [&](auto field) {
        std::vector<int64_t> values;
        for (const auto& s : samples) values.push_back(field(s));
        std::nth_element(values.begin(), values.begin() + kSamples / 2, values.end());
        return values[kSamples / 2];
    };
    Sample m;
    m.native.threads = median([](const Sample& s) { return s.native.threads; });
    m.native.descriptors = median([](const Sample& s) { return s.native.descriptors; });
    m.native.residentKb = median([](const Sample& s) { return s.native.residentKb; });
    m.java.threads = median([](const Sample& s) { return s.java.threads; });
    m.java.descriptors = median([](const Sample& s) { return s.java.descriptors; });
    m.java.residentKb = median([](const Sample& s) { return s.java.residentKb; });
    m.blocks = median([](const Sample& s) { return s.blocks; });
    return m;
}

double secondsSetting() {
    const char* text = getenv("PELO_SOAK_SECONDS");
    double seconds = text ? strtod(text, nullptr) : 20;
    return seconds > 0 ? seconds : 20;
}

bool within5Percent(int64_t warm, int64_t end) {
    return warm > 0 && end >= 0 && (end > warm ? end - warm : warm - end) * 100 <= warm * 5;
}

TEST(E2ESoak, MixedRequestsBothWaysStayRightAndFlat) {
    const double seconds = secondsSetting();
    const double warmUp = std::max(5.0, seconds / 4);
    alarm(static_cast<unsigned>(seconds + 240));

    // The server's heap is fixed and touched at start, and its malloc keeps
    // few arenas, so its resident memory says what it holds, not how far
    // its heap or arenas have grown so far.
    setenv("MALLOC_ARENA_MAX", "2", 1);
    e2e::JavaServer server;
    std::vector<std::string> options = e2e::kTestJvmOptions;
    for (const char* o : {"-Xms192m", "-Xmx192m", "-XX:+AlwaysPreTouch", "-Xss512k"}) options.push_back(o);
    options.push_back("-Dpelo.e2e.typeLimit=" + std::to_string(kTypeLimit));
    options.push_back("-Dpelo.e2e.byteQuota=" + std::to_string(kByteQuota));
    options.push_back("-Dpelo.e2e.maxConnections=" + std::to_string(kMaxConnections));
    options.push_back("-Dpelo.e2e.answerBacklogBytes=" + std::to_string(kAnswerBacklogBytes));
    ASSERT_EQ(e2e::startJavaServer(&server, 60000, options), "");
    unsetenv("MALLOC_ARENA_MAX");
    ASSERT_EQ(xnbCreateNativeBridgeConnection(server.socketPath.c_str(), 0), 0) << lastError();
    ASSERT_EQ(xnbRegisterNativeFunction("soakCall", soakCall), 0);
    ASSERT_EQ(xnbRegisterNativeFunction("soakText", faults::shout), 0);
    ASSERT_EQ(xnbRegisterNativeFunction("square", square), 0);

    ASSERT_EQ(xnbCallStaticVoidMethod(kSoak, "start", "I", kJavaInvokers), 0) << lastError();
    Tally tally;
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < kNativeThreads; ++t) threads.emplace_back([&, t] { mixedRequests(t, running, tally); });
    Refusals refusals;
    threads.emplace_back([&] { meetRefusals(server.socketPath, running, refusals, tally); });

    std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
    const int64_t operationsWarm = tally.operations.load();
    const Sample warm = sampleBoth(server.pid);
    const double endSampleAt = std::max(seconds - kSampling, warmUp + kSampling);
    std::this_thread::sleep_until(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(endSampleAt)));
    const Sample end = sampleBoth(server.pid);
    running = false;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    char* summary = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbCallStaticObjectMethodI(kSoak, "stop", "", &summary)), 0) << lastError();
    char* bytes = nullptr;
    int64_t count = 0;
    ASSERT_EQ(xnbGetStringAsUTF8(summary, &bytes, &count), 0) << lastError();
    std::string javaSummary(bytes, static_cast<size_t>(count));
    xnbReleaseString(bytes);
    long long javaCalls = 0, javaFailures = 0;
    char javaFirst[512] = "";
    sscanf(javaSummary.c_str(), "%lld %lld %511[^\n]", &javaCalls, &javaFailures, javaFirst);

    printf(
        "SOAK %.0f s (warm-up %.0f s): %d native threads made %lld requests (%lld after the warm-up), %lld "
        "wrong; Java's %d threads made %lld invocations that called back into Java, %lld wrong; %lld connections "
        "refused past the limit, %lld floods no longer read; native %s "
        "blocks=%lld after the warm-up, %s blocks=%lld at the end; Java %s after the warm-up, %s at the end\n",
        elapsed, warmUp, kNativeThreads, static_cast<long long>(tally.operations.load()),
        static_cast<long long>(tally.operations.load() - operationsWarm), static_cast<long long>(tally.failures.load()),
        kJavaInvokers, javaCalls, javaFailures, static_cast<long long>(refusals.connections.load()),
        static_cast<long long>(refusals.unreadStops.load()), warm.native.text().c_str(),
        static_cast<long long>(warm.blocks), end.native.text().c_str(), static_cast<long long>(end.blocks),
        warm.java.text().c_str(), end.java.text().c_str());
    EXPECT_EQ(tally.failures.load(), 0) << tally.first;
    EXPECT_EQ(javaFailures, 0) << javaFirst;
    EXPECT_GT(tally.operations.load(), 0);
    EXPECT_GT(javaCalls, 0);
    EXPECT_GT(refusals.connections.load(), 0);
    EXPECT_GT(refusals.unreadStops.load(), 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's runtime holds most of the native side's resident memory
    // and moves it by its own rules (AddressSanitizer's allocator keeps what
    // is freed and grows by it all the time; ThreadSanitizer's shadow swings
    // by several percent): here the library's own blocks stand for the
    // native side's memory, with room for what the requests in flight hold.
    EXPECT_LE(end.blocks, warm.blocks + warm.blocks / 20 + 8 * (kNativeThreads + kJavaInvokers)) << "native blocks";
#else
    EXPECT_TRUE(within5Percent(warm.native.residentKb, end.native.residentKb)) << "native resident memory";
#endif
    // The thread that meets the refusals holds one socket at a time, open at one sample and not at
    // another: a single descriptor either way is that socket, not a leak.
    EXPECT_TRUE(within5Percent(warm.native.descriptors, end.native.descriptors) ||
                std::llabs(end.native.descriptors - warm.native.descriptors) <= 1)
        << "native descriptors";
    EXPECT_TRUE(within5Percent(warm.java.residentKb, end.java.residentKb)) << "Java resident memory";
    EXPECT_TRUE(within5Percent(warm.java.descriptors, end.java.descriptors)) << "Java descriptors";

    xnbCloseNativeBridgeConnection();
    EXPECT_EQ(e2e::stopJavaServer(&server, 10000), 0);
    alarm(0);
}

}  // namespace
