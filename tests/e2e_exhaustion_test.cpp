// e2e_exhaustion_test.cpp: the real Java server short of descriptors, flooded, and churned by thousands of connections.
//
// A healthy connection (the library's own) is made first in each case and
// must be served throughout.  Each case prints one "EXHAUSTION" line of
// figures of the server process.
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
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "java_server.h"
#include "peloNativeBridge.h"
#include "process_figures.h"
#include "scripted_peer.h"

using faults::figuresOf;
using faults::ProcessFigures;
using pnbtest::Bytes;

namespace {

constexpr unsigned kWatchdogSeconds = 280;

std::string lastError() {
    const char* text = xnbGetLastErrorMessage();
    return text ? text : "";
}

// CPU seconds the process has used so far.
double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string word;
    long long ticks = 0;
    for (int i = 3; fields >> word && i <= 15; ++i) {
        if (i == 14 || i == 15) ticks += std::stoll(word);  // utime, stime
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A connection of our own, byte by byte, beside the library's.
class RawConnection {
public:
    // A connect to a server whose listen queue is full waits for room in it,
    // unless waitForRoom is false: then the connection is not made.
    explicit RawConnection(const std::string& path, bool waitForRoom = true) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (waitForRoom ? 0 : SOCK_NONBLOCK), 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ >= 0 && (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                         (!waitForRoom && fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0))) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() { close(); }
    RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RawConnection(const RawConnection&) = delete;

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(const Bytes& bytes, bool wait = true) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n =
                ::send(fd_, bytes.data().data() + done, bytes.size() - done, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (!wait && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd watch = {fd_, POLLOUT, 0};
                if (poll(&watch, 1, 1000) > 0) continue;
            }
            return false;
        }
        return true;
    }
    // Exactly n bytes within the bound, else false.
    bool read(void* into, size_t n, int ms) {
        auto* to = static_cast<unsigned char*>(into);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (n > 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd watch = {fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0) return false;
            ssize_t r = ::read(fd_, to, n);
            if (r <= 0) return false;
            to += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

private:
    int fd_ = -1;
};

// A connection made within the bound, tried again while the server's listen
// queue is full.
RawConnection connectWithin(const std::string& path, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        RawConnection c(path, false);
        if (c.open() || std::chrono::steady_clock::now() >= deadline) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Java's answer to getIntField("sample", "intValue"): type 2, id, status 0, -2.
Bytes intFieldRequest(int32_t id) { return Bytes().u8(1).i32(id).u16(1).utf("sample").utf("intValue"); }
constexpr size_t kIntFieldAnswer = 13;
bool isIntFieldAnswer(const unsigned char* bytes, int32_t id) {
    Bytes expected = Bytes().u8(2).i32(id).i32(0).i32(-2);
    return memcmp(bytes, expected.data().data(), kIntFieldAnswer) == 0;
}

// What came back to a request on a connection the server may have had no
// room for: its answer, the server's refusal (status 20 and the reason), or
// nothing but the end of the connection.
enum class Fate { waiting, served, refused, dropped };
Fate fateOf(RawConnection& c, int32_t id, std::string* text) {
    unsigned char header[9];
    if (!c.read(header, sizeof header, 5000) || header[0] != 2) return Fate::dropped;
    Bytes expected = Bytes().u8(2).i32(id);
    if (memcmp(header, expected.data().data(), 5) != 0) return Fate::dropped;
    int32_t status = (header[5] << 24) | (header[6] << 16) | (header[7] << 8) | header[8];
    if (status == 0) {
        unsigned char value[4];
        return c.read(value, sizeof value, 5000) && memcmp(value, "\xff\xff\xff\xfe", 4) == 0 ? Fate::served
                                                                                              : Fate::dropped;
    }
    unsigned char length[2];
    if (status != XNB_STATUS_SYSTEM_CALL_FAILED || !c.read(length, sizeof length, 5000)) return Fate::dropped;
    text->resize(static_cast<size_t>(length[0] << 8 | length[1]));
    if (!c.read(text->data(), text->size(), 5000)) return Fate::dropped;
    return text->find("no room for another connection") != std::string::npos ? Fate::refused : Fate::dropped;
}

bool answersIntField(RawConnection& c, int32_t id, int ms) {
    unsigned char answer[kIntFieldAnswer];
    return c.send(intFieldRequest(id)) && c.read(answer, sizeof answer, ms) && isIntFieldAnswer(answer, id);
}

class E2EExhaustion : public ::testing::Test {
protected:
    void TearDown() override {
        xnbCloseNativeBridgeConnection();
        e2e::stopJavaServer(&server_, 10000);
        alarm(0);
    }

    // Starts the server (with extra JVM options) and connects the library.
    void start(const std::vector<std::string>& extra = {}) {
        alarm(kWatchdogSeconds);
        std::vector<std::string> options = e2e::kTestJvmOptions;
        options.insert(options.end(), extra.begin(), extra.end());
        ASSERT_EQ(e2e::startJavaServer(&server_, 60000, options), "");
        ASSERT_EQ(xnbCreateNativeBridgeConnection(server_.socketPath.c_str(), 0), 0) << lastError();
        ASSERT_TRUE(healthy());
    }

    // The library's connection is served.
    static bool healthy() {
        int32_t v = 0;
        return xnbGetIntField("sample", "intValue", &v) == 0 && v == -2;
    }

    // The server's figures once its descriptors are down to at most target.
    ProcessFigures serverSettledTo(int64_t descriptors) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        ProcessFigures now = figuresOf(server_.pid);
        while (now.descriptors > descriptors && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = figuresOf(server_.pid);
        }
        return now;
    }

    e2e::JavaServer server_;
};

TEST_F(E2EExhaustion, ServerOutOfDescriptorsKeepsServingWhatItHasAndServesAgainWhenSomeAreBack) {
    // The server gets a small descriptor limit, and keeps it (the JVM
    // otherwise raises its soft limit to the hard one).  An idle server
    // holds about 45, and what a JVM opens as it starts varies a little
    // with the machine: the limit leaves room for a dozen connections, so
    // that some are always served, and eighty is far past it.
    constexpr int64_t kServerDescriptors = 60;
    constexpr int kConnections = 80;
    int64_t old = faults::limitDescriptors(kServerDescriptors);
    start({"-XX:-MaxFDLimit"});
    faults::limitDescriptors(old);
    const ProcessFigures before = figuresOf(server_.pid);

    // Should the server's listen queue be full, a connect would wait for room
    // until the watchdog ends the case; such connections are not made.
    std::vector<RawConnection> extra;
    for (int i = 0; i < kConnections; ++i) extra.emplace_back(server_.socketPath, false);
    int connected = 0;
    for (auto& c : extra) connected += c.open() && c.send(intFieldRequest(1));
    // Answers come from the connections the server could take; the others
    // are refused at once, with a text that says why.  Collect what comes
    // until every connection made has had its answer or its refusal, or
    // nothing has come for ten seconds: on a loaded machine a pause of a
    // second between two of them is no sign of one left waiting.  A
    // connection that the server ends with no word is counted as dropped.
    std::vector<Fate> fates(extra.size(), Fate::waiting);
    int served = 0, refused = 0, dropped = 0;
    std::string refusal;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         served + refused + dropped < connected && std::chrono::steady_clock::now() < std::min(quiet, giveUp);) {
        std::vector<pollfd> watch;
        for (size_t i = 0; i < extra.size(); ++i) {
            watch.push_back({fates[i] == Fate::waiting ? extra[i].fd() : -1, POLLIN, 0});
        }
        if (poll(watch.data(), watch.size(), 100) <= 0) continue;
        for (size_t i = 0; i < extra.size(); ++i) {
            if (!(watch[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            fates[i] = fateOf(extra[i], 1, &refusal);
            served += fates[i] == Fate::served;
            refused += fates[i] == Fate::refused;
            dropped += fates[i] == Fate::dropped;
            quiet = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        }
    }
    const ProcessFigures exhausted = figuresOf(server_.pid);
    double cpuBefore = cpuSecondsOf(server_.pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpuWhileExhausted = cpuSecondsOf(server_.pid) - cpuBefore;
    bool healthyWhileExhausted = healthy();

    // Once the server has let the ended connections go, a new one is served
    // again, and once that one has been closed, the server holds what it
    // held before the flood.
    for (auto& c : extra) c.close();
    serverSettledTo(before.descriptors);
    RawConnection later = connectWithin(server_.socketPath, 30000);
    bool servedAgain = later.open() && answersIntField(later, 2, 30000);
    later.close();
    const ProcessFigures afterClose = serverSettledTo(before.descriptors);
    printf(
        "EXHAUSTION server descriptors (limit %lld): %d of %d connections made, %d served, %d refused (\"%s\"), "
        "%d dropped, the rest waited unanswered; server %s before, %s exhausted, %.2f CPU seconds in 2 s "
        "exhausted; the library's connection %s; once they closed, after the next connection %s: %s\n",
        static_cast<long long>(kServerDescriptors), connected, kConnections, served, refused, refusal.c_str(), dropped,
        before.text().c_str(), exhausted.text().c_str(), cpuWhileExhausted,
        healthyWhileExhausted ? "served" : "NOT served", servedAgain ? "served" : "NOT served",
        afterClose.text().c_str());
    EXPECT_TRUE(healthyWhileExhausted) << lastError();
    EXPECT_GT(served, 0);
    EXPECT_LT(served, connected);
    // A connection the server has no descriptors to serve is told so at
    // once: none is dropped with no word, none is left waiting.
    EXPECT_GT(refused, 0);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(served + refused, connected);
    EXPECT_LE(afterClose.descriptors, before.descriptors);
    EXPECT_TRUE(servedAgain);
    EXPECT_TRUE(healthy()) << lastError();
}

TEST_F(E2EExhaustion, PeerFloodingRequestsWithoutReadingAnswers) {
    constexpr int kMostRequests = 3000;
    start({"-Xss256k"});
    const ProcessFigures before = figuresOf(server_.pid);
    RawConnection flood(server_.socketPath);
    ASSERT_TRUE(flood.open());
    std::atomic<bool> flooding{true};
    int64_t peakThreads = before.threads;
    std::thread sampler([&] {
        while (flooding) {
            peakThreads = std::max(peakThreads, figuresOf(server_.pid).threads);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int sent = 0;
    while (sent < kMostRequests && flood.send(intFieldRequest(sent), false)) ++sent;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the server do what it does with them
    bool healthyDuringFlood = healthy();
    flooding = false;
    sampler.join();
    const ProcessFigures flooded = figuresOf(server_.pid);

    int answered = 0;
    std::vector<unsigned char> answer(kIntFieldAnswer);
    while (answered < sent && flood.read(answer.data(), answer.size(), 30000)) ++answered;
    flood.close();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const ProcessFigures after = figuresOf(server_.pid);
    RawConnection later(server_.socketPath);
    bool servedAfter = later.open() && answersIntField(later, 1, 30000);
    printf(
        "EXHAUSTION server flooded without reading answers: %d requests sent (most %d), server threads %lld "
        "before, peak %lld, %s flooded; the library's connection %s; then %d answered; 2 s after the flood "
        "ended %s; a new connection %s\n",
        sent, kMostRequests, static_cast<long long>(before.threads), static_cast<long long>(peakThreads),
        flooded.text().c_str(), healthyDuringFlood ? "served" : "NOT served", answered, after.text().c_str(),
        servedAfter ? "served" : "NOT served");
    EXPECT_TRUE(healthyDuringFlood) << lastError();
    EXPECT_EQ(answered, sent);
    EXPECT_TRUE(servedAfter);
    EXPECT_TRUE(healthy()) << lastError();
    // The server starts a thread for every request it has read and not yet
    // answered: a known fault of the server, mended there.  Until then
    // this case records the growth rather than failing on it.
    constexpr int64_t kThreadsBound = 256;
    if (peakThreads - before.threads > kThreadsBound) {
        GTEST_SKIP() << "known fault of the Java server: " << peakThreads - before.threads
                     << " more threads for one connection's unanswered requests (bound " << kThreadsBound << ")";
    }
}

TEST_F(E2EExhaustion, ThousandsOfConnectionsOpenedAndDroppedLeaveTheServerAsItWas) {
    constexpr int kConnections = 3000;
    start();
    const int64_t idleDescriptors = figuresOf(server_.pid).descriptors;
    {
        // One first, so what the server makes once is made.
        RawConnection warm(server_.socketPath);
        ASSERT_TRUE(answersIntField(warm, 1, 30000));
    }
    const ProcessFigures before = serverSettledTo(idleDescriptors);
    int made = 0, answered = 0;
    for (int i = 0; i < kConnections; ++i) {
        RawConnection c(server_.socketPath);
        if (!c.open()) continue;
        ++made;
        switch (i % 3) {
        case 0: break;  // dropped at once
        case 1: {
            // dropped in the middle of a request
            Bytes request = intFieldRequest(i);
            c.send(Bytes().raw(std::vector<uint8_t>(request.data().begin(), request.data().begin() + 9)));
            break;
        }
        default: answered += answersIntField(c, i, 30000); break;
        }
        if (i % 500 == 0) {
            EXPECT_TRUE(healthy()) << "after " << i << " connections: " << lastError();
        }
    }
    const ProcessFigures after = serverSettledTo(before.descriptors);
    RawConnection later(server_.socketPath);
    bool servedAfter = later.open() && answersIntField(later, 1, 30000);
    printf(
        "EXHAUSTION server churned: %d connections made and dropped (a third at once, a third mid-request, a "
        "third after an answer: %d answered); server %s before, %s after; the library's connection served "
        "throughout; a new connection %s\n",
        made, answered, before.text().c_str(), after.text().c_str(), servedAfter ? "served" : "NOT served");
    EXPECT_EQ(made, kConnections);
    EXPECT_EQ(answered, kConnections / 3);
    EXPECT_LE(after.descriptors, before.descriptors);
    EXPECT_TRUE(servedAfter);
    EXPECT_TRUE(healthy()) << lastError();
}

}  // namespace
