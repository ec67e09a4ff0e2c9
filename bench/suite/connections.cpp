// connections.cpp: one real server holding many raw connections at once: what they cost it and how it serves them.
//
// The library holds one connection per process, so the many connections
// are raw clients speaking the protocol.  One library connection more asks
// the server, through its published probe, how many connections it holds
// and how much heap it keeps.  Each count meets a fresh server, so none
// inherits another's heap, threads, or a server that ran out of
// descriptors.
#include "connections.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exchanges.h"
#include "measure.h"
#include "peers.h"
#include "peloNativeBridge.h"
#include "processes.h"

namespace bench {
namespace {

enum Shortfall {
    kAllServed,
    kClientDescriptors,
    kServerDescriptors,
    kNotAccepted,
    kNotAnswered,
    kDropped,
    kRefused,
    kShortfallCount
};

const char* const kShortfallTexts[kShortfallCount] = {
    "",
    "the client's descriptor limit",
    "the server ran out of descriptors",
    "the server stopped accepting (listen queue full)",
    "accepted but not answered in time",
    "the server closed connections",
    "connections refused",
};

// Bounds of every wait: a server that stops serving ends a phase, it never
// hangs it.
constexpr int64_t kStallNs = 5'000'000'000;     // no connection accepted or answered for so long
constexpr int64_t kConnectNs = 60'000'000'000;  // all connections of one count
constexpr int64_t kCloseNs = 20'000'000'000;    // until the server holds none of them
constexpr int kAnswerTimeoutMs = 5000;          // one answer
constexpr int kBusyThreads = 4;
constexpr int kWarmMs = 200;           // each request's warm-up of a fresh server, at the least
constexpr int kSpareDescriptors = 64;  // the client's own, beside its connections

// A raw connection with one request at most in flight.
struct Client {
    int fd = -1;
    uint32_t id = 0;
    size_t got = 0;  // bytes of the answer read so far
    unsigned char answer[32];
};

void closeAll(std::vector<Client>* clients) {
    for (Client& c : *clients) close(c.fd);
    clients->clear();
}

// Owns the raw connections of one count; the client's end closes first.
struct Fleet {
    std::vector<Client> clients;
    ~Fleet() { closeAll(&clients); }
};

// The library's connection to the server's probe.
class Probe {
public:
    explicit Probe(const std::string& path)
        : connected_(ok(xnbCreateNativeBridgeConnection(path.c_str(), 0), "connect")) {}
    ~Probe() {
        if (connected_) xnbCloseNativeBridgeConnection();
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    bool connected() const { return connected_; }
    // The server's open connections, this one among them.
    bool connections(int32_t* out) { return ok(xnbCallIntMethod("connections", "", "probe", out), "connections"); }
    // The server's heap in use after a full collection.
    bool heap(int64_t* out) { return ok(xnbCallLongMethod("heapUsed", "", "probe", out), "heapUsed"); }

private:
    static bool ok(int status, const char* what) {
        if (status == 0) return true;
        const char* text = xnbGetLastErrorMessage();
        failure("the server's probe, %s: status %d: %s", what, status, text != nullptr ? text : "(no text)");
        return false;
    }
    bool connected_;
};

// What the server process holds, from /proc and its probe.
struct ServerUse {
    double threads = NAN;
    double ownThreads = NAN;  // the server's own, named native-bridge-*, not the JVM's

    double descriptors = NAN;
    double rssBytes = NAN;
    double heapBytes = NAN;
};

std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// The number after "name" at the start of a line of a /proc file; NaN when
// there is none.
double procNumber(pid_t pid, const char* entry, const std::string& name) {
    std::ifstream in(procPath(pid, entry));
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, name.size(), name) == 0) return std::strtod(line.c_str() + name.size(), nullptr);
    }
    return NAN;
}

double descriptorsOf(pid_t pid) {
    std::error_code error;
    double n = 0;
    for (std::filesystem::directory_iterator i(procPath(pid, "fd"), error), end; !error && i != end;
         i.increment(error)) {
        ++n;
    }
    return error ? NAN : n;
}

// Threads of the process whose name starts with the server's prefix (the
// kernel keeps the first 15 bytes of a Java thread's name).
double serverThreadsOf(pid_t pid) {
    std::error_code error;
    double n = 0;
    for (std::filesystem::directory_iterator i(procPath(pid, "task"), error), end; !error && i != end;
         i.increment(error)) {
        std::ifstream comm(i->path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name.rfind("native-bridge", 0) == 0;
    }
    return error ? NAN : n;
}

bool measureUse(pid_t pid, Probe* probe, ServerUse* out) {
    int64_t heap = 0;
    if (!probe->heap(&heap)) return false;  // first: its collection should not follow the other figures
    out->heapBytes = static_cast<double>(heap);
    out->threads = procNumber(pid, "status", "Threads:");
    out->ownThreads = serverThreadsOf(pid);
    out->rssBytes = procNumber(pid, "status", "VmRSS:") * 1024;
    out->descriptors = descriptorsOf(pid);
    if (std::isnan(out->threads) || std::isnan(out->rssBytes) || std::isnan(out->descriptors)) {
        failure("cannot read /proc/%d", static_cast<int>(pid));
        return false;
    }
    return true;
}

// Whether what arrived is the exchange's answer to request id.
bool isAnswer(const Client& c, const Exchange& e) {
    return c.answer[0] == e.response[0] && idOf(c.answer) == c.id &&
           memcmp(c.answer + 5, e.response.data() + 5, e.response.size() - 5) == 0;
}

// A request is a few dozen bytes with none before it in flight, so it
// leaves in one send even on a non-blocking socket.
bool sendRequest(Client* c, std::vector<unsigned char>* request) {
    setId(request->data(), ++c->id);
    return writeAll(c->fd, request->data(), request->size());
}

enum class Read { Whole, More, Ended, Wrong };

// Reads what has arrived of c's answer on a non-blocking socket.
Read readAnswer(Client* c, const Exchange& e) {
    for (;;) {
        ssize_t r = read(c->fd, c->answer + c->got, e.response.size() - c->got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) return Read::More;
        if (r <= 0) return Read::Ended;
        c->got += static_cast<size_t>(r);
        if (c->got < e.response.size()) continue;
        c->got = 0;
        if (isAnswer(*c, e)) return Read::Whole;
        failure("the server's answer to request %u is not the one expected", c->id);
        return Read::Wrong;
    }
}

// One round trip on a blocking connection whose reads time out.
bool roundTrip(Client* c, std::vector<unsigned char>* request, const Exchange& e) {
    setId(request->data(), ++c->id);
    if (!writeAll(c->fd, request->data(), request->size()) || !readExactly(c->fd, c->answer, e.response.size())) {
        failure("one connection: no answer within %d ms", kAnswerTimeoutMs);
        return false;
    }
    if (isAnswer(*c, e)) return true;
    failure("one connection: the answer to request %u is not the one expected", c->id);
    return false;
}

struct Opened {
    int why = kAllServed;
    int64_t ns = 0;  // from the first connect to the last answer
};

// Tells a shortfall of the server's descriptors from other reasons it
// stopped taking connections.
int refine(int why, pid_t server) {
    if (why != kNotAccepted && why != kDropped && why != kNotAnswered) return why;
    double limit = procNumber(server, "limits", "Max open files");
    double open = descriptorsOf(server);
    return open + kSpareDescriptors >= limit ? kServerDescriptors : why;
}

// Opens count connections and has each answer one request, opening more
// while the listen queue takes them.  The connections served end up in
// served; the rest are closed.  False only when an answer was wrong or a
// system call failed.
bool connectAll(const std::string& path, int count, pid_t server, const Exchange& get, std::vector<Client>* served,
                Opened* out) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        failure("epoll_create1(): %s", strerror(errno));
        return false;
    }
    Fleet all;
    all.clients.reserve(static_cast<size_t>(count));
    std::vector<bool> answered;
    std::vector<unsigned char> request = get.request;
    int done = 0, ended = 0;
    bool queueFull = false, opening = true, fine = true;
    int64_t start = nowNs(), progress = start, lastAnswer = start;
    epoll_event events[256];
    while (done < count && fine) {
        while (opening && all.clients.size() < static_cast<size_t>(count)) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                out->why = errno == EMFILE || errno == ENFILE ? kClientDescriptors : kRefused;
                opening = false;
                break;
            }
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                int error = errno;
                close(fd);
                queueFull = error == EAGAIN;  // tried again once answers come, or a moment later
                if (!queueFull) {
                    out->why = kRefused;
                    opening = false;
                }
                break;
            }
            queueFull = false;
            all.clients.push_back(Client{fd, 0, 0, {}});
            answered.push_back(false);
            epoll_event watch{};
            watch.events = EPOLLIN;
            watch.data.u32 = static_cast<uint32_t>(all.clients.size() - 1);
            if (!sendRequest(&all.clients.back(), &request) || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &watch) != 0) {
                failure("a new connection: %s", strerror(errno));
                fine = false;
                break;
            }
            progress = nowNs();
        }
        if (!opening && all.clients.size() == static_cast<size_t>(done + ended)) break;
        int ready = epoll_wait(ep, events, 256, queueFull ? 1 : 10);
        for (int i = 0; i < ready && fine; ++i) {
            uint32_t at = events[i].data.u32;
            Read r = readAnswer(&all.clients[at], get);
            if (r == Read::More) continue;
            epoll_ctl(ep, EPOLL_CTL_DEL, all.clients[at].fd, nullptr);
            if (r == Read::Whole) {
                answered[at] = true;
                ++done;
                progress = lastAnswer = nowNs();
            } else if (r == Read::Ended) {
                ++ended;
                out->why = kDropped;
                opening = false;
            } else {
                fine = false;
            }
        }
        int64_t now = nowNs();
        // A server at its descriptor limit takes no more: no need to wait
        // out the whole stall to know it.
        bool exhausted =
            queueFull && now - progress > kStallNs / 10 && refine(kNotAccepted, server) == kServerDescriptors;
        if (exhausted || now - progress > kStallNs || now - start > kConnectNs) {
            if (out->why == kAllServed) out->why = queueFull ? kNotAccepted : kNotAnswered;
            break;
        }
    }
    close(ep);
    out->why = refine(out->why, server);
    out->ns = lastAnswer - start;
    for (size_t i = 0; i < all.clients.size(); ++i) {
        if (!answered[i]) continue;
        served->push_back(all.clients[i]);
        all.clients[i].fd = -1;
    }
    std::erase_if(all.clients, [](const Client& c) { return c.fd < 0; });
    return fine;
}

// Makes a connection blocking, its reads bounded, for as long as it lives.
class Blocking {
public:
    explicit Blocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        fcntl(fd, F_SETFL, flags_ & ~O_NONBLOCK);
        timeval bound{kAnswerTimeoutMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    ~Blocking() { fcntl(fd_, F_SETFL, flags_); }
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

private:
    int fd_;
    int flags_;
};

bool latency(Client* c, const Exchange& e, int durationMs, double* ns) {
    Blocking blocking(c->fd);
    std::vector<unsigned char> request = e.request;
    PerRequest r;
    if (!timedLoop(durationMs, [&] { return roundTrip(c, &request, e); }, &r)) return false;
    *ns = r.ns;
    return true;
}

struct alignas(64) Answered {
    std::atomic<int64_t> count{0};
};

// Keeps one request in flight on every connection, the connections shared
// out among a few threads that each wait on theirs with epoll.  Once told
// to stop, each connection stops after its answer, so all are idle again.
void keepBusy(std::vector<Client>* clients, int thread, int threads, const Exchange& get, const std::atomic<bool>* stop,
              Answered* answered, std::atomic<bool>* failed) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        failure("all busy: epoll_create1(): %s", strerror(errno));
        failed->store(true);
        return;
    }
    std::vector<unsigned char> request = get.request;
    int inFlight = 0;
    for (size_t i = static_cast<size_t>(thread); i < clients->size(); i += static_cast<size_t>(threads)) {
        Client& c = (*clients)[i];
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.u32 = static_cast<uint32_t>(i);
        if (epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &watch) != 0 || !sendRequest(&c, &request)) {
            failure("all busy: a first request: %s", strerror(errno));
            failed->store(true);
            break;
        }
        ++inFlight;
    }
    epoll_event events[256];
    while (inFlight > 0 && !failed->load()) {
        int ready = epoll_wait(ep, events, 256, kAnswerTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            failure("all busy: no answer within %d ms", kAnswerTimeoutMs);
            failed->store(true);
            break;
        }
        for (int i = 0; i < ready; ++i) {
            Client& c = (*clients)[events[i].data.u32];
            Read r = readAnswer(&c, get);
            if (r == Read::More) continue;
            if (r != Read::Whole) {
                if (r == Read::Ended) failure("all busy: the server closed a connection");
                failed->store(true);
                break;
            }
            answered->count.fetch_add(1, std::memory_order_relaxed);
            if (stop->load(std::memory_order_relaxed)) {
                --inFlight;
            } else if (!sendRequest(&c, &request)) {
                failure("all busy: a request: %s", strerror(errno));
                failed->store(true);
                break;
            }
        }
    }
    close(ep);
}

bool busyRate(std::vector<Client>* clients, const Exchange& get, int durationMs, double* perSecond) {
    int threads = std::min(kBusyThreads, static_cast<int>(clients->size()));
    std::unique_ptr<Answered[]> answered(new Answered[static_cast<size_t>(threads)]);
    std::atomic<bool> stop{false}, failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(keepBusy, clients, t, threads, std::cref(get), &stop, &answered[static_cast<size_t>(t)],
                             &failed);
    }
    auto total = [&] {
        int64_t sum = 0;
        for (int t = 0; t < threads; ++t) sum += answered[static_cast<size_t>(t)].count.load();
        return sum;
    };
    // Each part lasts its time and until every connection could have had
    // an answer in it: with many connections one turn of them all may take
    // longer than a short figure's time.
    const auto everyOne = static_cast<int64_t>(clients->size());
    auto waitFor = [&](int64_t from, int64_t ns) {
        const int64_t begin = nowNs();
        while (!failed.load() && (nowNs() - begin < ns || total() - from < everyOne) && nowNs() - begin < kConnectNs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    waitFor(0, std::max(1, durationMs / 4) * 1000000LL);
    int64_t before = total(), start = nowNs();
    waitFor(before, durationMs * 1000000LL);
    int64_t after = total(), end = nowNs();
    stop.store(true);
    for (std::thread& w : workers) w.join();
    if (failed.load()) return false;
    if (after - before < everyOne) {
        failure("all busy: %lld answers in %lld ms on %lld connections", static_cast<long long>(after - before),
                static_cast<long long>((end - start) / 1000000), static_cast<long long>(everyOne));
        return false;
    }
    *perSecond = static_cast<double>(after - before) * 1e9 / static_cast<double>(end - start);
    return true;
}

// Closes every connection and waits until the server holds none of them;
// left is what it still held when the wait ran out.
bool closeAndWait(std::vector<Client>* clients, Probe* probe, int64_t* ns, int32_t* left) {
    int64_t start = nowNs();
    closeAll(clients);
    for (;;) {
        int32_t open = 0;
        if (!probe->connections(&open)) return false;
        int64_t now = nowNs();
        *ns = now - start;
        *left = open - 1;  // the probe's own
        if (*left <= 0 || now - start > kCloseNs) return true;
        usleep(1000);
    }
}

constexpr const char* kObject = "order";

// One count against the server of peers.
bool measureServer(const GroupOptions& o, int count, const JavaPeers& peers) {
    const std::string path = peers.directory + "/server";
    const std::string n = std::to_string(count) + ".";
    const pid_t server = peers.child.pid;
    const Exchange get = getIntField(kObject, "quantity", 17);
    const Exchange call = callIntMethod2("add", kObject, 3, 4, 7);
    Probe probe(path);
    if (!probe.connected()) return false;
    Opened opened;
    {
        // The server compiles what it serves often: one connection's worth
        // of both requests first, gone again before the idle figures.  Long
        // enough even for short figures, since the ratios to 1 connection
        // compare fresh servers.
        const int warmMs = std::max(o.durationMs, kWarmMs);
        Fleet warm;
        double ignored = 0;
        int64_t closeNs = 0;
        int32_t left = 0;
        if (!connectAll(path, 1, server, get, &warm.clients, &opened) || warm.clients.empty() ||
            !latency(&warm.clients[0], get, warmMs, &ignored) || !latency(&warm.clients[0], call, warmMs, &ignored) ||
            !closeAndWait(&warm.clients, &probe, &closeNs, &left)) {
            failure("%d connections: the warm-up connection was not served", count);
            return false;
        }
    }
    ServerUse idle, loaded;
    if (!measureUse(server, &probe, &idle)) return false;
    Fleet fleet;
    opened = Opened{};
    if (!connectAll(path, count, server, get, &fleet.clients, &opened)) return false;
    const auto reached = static_cast<double>(fleet.clients.size());
    report(n + "reached", reached);
    report(n + "why", opened.why);
    if (fleet.clients.empty()) return true;
    report(n + "connect.ns", static_cast<double>(opened.ns));
    if (!measureUse(server, &probe, &loaded)) return false;
    report(n + "threads", loaded.threads);
    report(n + "idle.threads", idle.threads);
    report(n + "own.threads", loaded.ownThreads);
    report(n + "idle.own.threads", idle.ownThreads);
    report(n + "rss", loaded.rssBytes - idle.rssBytes);
    report(n + "heap", loaded.heapBytes - idle.heapBytes);
    report(n + "fds", (loaded.descriptors - idle.descriptors) / reached);
    double getNs = 0, callNs = 0, rate = 0;
    if (!latency(&fleet.clients[0], get, o.durationMs, &getNs) ||
        !latency(&fleet.clients[0], call, o.durationMs, &callNs) || !busyRate(&fleet.clients, get, o.durationMs, &rate))
        return false;
    report(n + "get.ns", getNs);
    report(n + "call.ns", callNs);
    report(n + "busy.rate", rate);
    int64_t closeNs = 0;
    int32_t left = 0;
    if (!closeAndWait(&fleet.clients, &probe, &closeNs, &left)) return false;
    report(n + "close.ns", static_cast<double>(closeNs));
    report(n + "close.left", left);
    return true;
}

// The client's descriptors up to the hard limit; the server, a child of
// this process, inherits them (and the JVM raises its own to the hard
// limit besides).
rlim_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

}  // namespace

const char* shortfallText(int code) {
    return code >= 0 && code < kShortfallCount ? kShortfallTexts[code] : "(unknown)";
}

int connectionsGroup(const GroupOptions& o) {
    if (!javaPeersBuilt()) {
        failure("the Java peers are not built");
        return 1;
    }
    const rlim_t descriptors = raiseDescriptorLimit();
    for (int count : kConnectionCounts) {
        if (descriptors < static_cast<rlim_t>(count + kSpareDescriptors)) {
            const std::string n = std::to_string(count) + ".";
            report(n + "reached", 0);
            report(n + "why", kClientDescriptors);
            continue;
        }
        JavaPeers peers;
        if (!startJavaPeers(nullptr, &peers)) return 1;
        bool measured = measureServer(o, count, peers);
        stopJavaPeers(&peers);
        if (!measured) return 1;
    }
    return 0;
}

}  // namespace bench
