// mini_java.cpp: the small Java side: reading the library's requests whole and answering each.
#include "mini_java.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace faults {

using pnbtest::Bytes;

// Plays the Java end of the wire protocol over a Unix stream socket. One thread accepts
// connections and starts a detached thread for each; that thread reads packets in a loop, answers
// requests (type 1) from fixed values and files answers (type 2) under their id for a caller
// waiting in invoke(). A serving thread and an invoking thread may both send on one connection, so
// its write lock keeps packets whole. The object's own lock guards the live connections, the
// newest one, the next id and the first trouble text.
std::string answer::objectElement(int32_t i) { return i % 2 ? "null" : "e" + std::to_string(i); }

// Shared by the serving thread, live_, newest_ and a running invoke(). The descriptor is closed
// when the last of them lets go, so its number cannot be reused while one of them still sends or
// reads.
struct MiniJava::Connection {
    int fd = -1;
    std::mutex writeLock;
    // Answers to our own requests, by id.
    std::mutex answersLock;
    // Signalled both when an answer is filed and when the connection ends, so a waiter has to test
    // for both.
    std::condition_variable answered;
    std::map<int32_t, InvocationAnswer> answers;
    // Guarded by answersLock; set after the serving loop, so that a waiter need not sit out its
    // whole bound for an answer that cannot come.
    bool ended = false;

    ~Connection() {
        if (fd >= 0) ::close(fd);
    }

    // Exactly n bytes; false at the end of the stream.  Waits as long as
    // it takes: the library ends the connection, or the test process ends.
    bool read(void* into, size_t n) {
        auto* to = static_cast<unsigned char*>(into);
        while (n > 0) {
            ssize_t r = ::read(fd, to, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            to += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // Reads an unsigned number, most significant byte first: the bytes 01 2C give (1 << 8) | 0x2C
    // = 300. Signed values are read through a pointer to the unsigned type of the same width,
    // which keeps their bits.
    template <class U>
    bool be(U* out) {
        unsigned char bytes[sizeof(U)];
        if (!read(bytes, sizeof bytes)) return false;
        U v = 0;
        for (unsigned char b : bytes) v = static_cast<U>((v << 8) | b);
        *out = v;
        return true;
    }
    // Reads and drops n bytes in pieces of at most 4096, so 5000 bytes take two rounds, 4096 and
    // 904.
    bool skip(size_t n) {
        unsigned char scratch[4096];
        while (n > 0) {
            size_t take = n < sizeof scratch ? n : sizeof scratch;
            if (!read(scratch, take)) return false;
            n -= take;
        }
        return true;
    }
    // The length is a 16-bit count of bytes, so a text holds at most 65535 of them.
    bool utf(std::string* out) {
        uint16_t n;
        if (!be(&n)) return false;
        out->resize(n);
        return n == 0 || read(out->data(), n);
    }
    // Like utf(), but with a 32-bit length, for string contents that may outgrow 65535 bytes.
    bool bin(std::string* out) {
        uint32_t n;
        if (!be(&n)) return false;
        out->resize(n);
        return n == 0 || read(out->data(), n);
    }
    // The lock is held for the whole packet and not for each ::send(), which may take only a part
    // of the bytes.
    void send(const Bytes& bytes) {
        std::lock_guard<std::mutex> guard(writeLock);
        const auto& data = bytes.data();
        size_t sent = 0;
        while (sent < data.size()) {
            // Without MSG_NOSIGNAL, writing to a connection the library has closed would raise
            // SIGPIPE and could end the test process.
            ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;  // the library went away; its reader tells the rest
            sent += static_cast<size_t>(w);
        }
    }
};

namespace {

// Wire width of a primitive of the given Java type index (int, boolean,
// byte, char, short, long, float, double); 0 for an object (a UTF text).
size_t widthOf(int index) {
    static const size_t widths[] = {4, 1, 1, 2, 2, 8, 4, 8, 0};
    return index >= 0 && index < 9 ? widths[index] : 0;
}

// Any other letter gives 0, 'V' for void among them, so the callers read no value bytes for it.
size_t widthOfLetter(char letter) {
    switch (letter) {
    case 'Z': case 'B': return 1;
    case 'C': case 'S': return 2;
    case 'I': case 'F': return 4;
    case 'J': case 'D': return 8;
    default: return 0;
    }
}

// A scalar answer of the given type index, in its wire form.
Bytes scalar(int index) {
    // The order of the cases must match widthOf(). Index 9, which request code 29 leads to, falls
    // to the default: an empty payload.
    switch (index) {
    case 0: return Bytes().i32(answer::kInt);
    case 1: return Bytes().u8(1);
    case 2: return Bytes().u8(7);
    case 3: return Bytes().u16('x');
    case 4: return Bytes().i16(300);
    case 5: return Bytes().i64(int64_t{1} << 40);
    case 6: return Bytes().f32(1.5f);
    case 7: return Bytes().f64(2.5);
    default: return Bytes();
    }
}

}  // namespace

MiniJava::MiniJava(std::string socketPath) : path_(std::move(socketPath)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    // A socket file left at this path would make bind() fail, so it goes first.
    unlink(path_.c_str());
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0) {
        noteTrouble(std::string("listening at ") + path_ + ": " + strerror(errno));
        return;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the acceptor is joined first, so live_ can gain no more connections, and its
// descriptor is closed only once nobody polls it. Shutting down the live connections then wakes
// serving threads blocked in read().
MiniJava::~MiniJava() {
    stopping_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    unlink(path_.c_str());
    std::unique_lock<std::mutex> guard(lock_);
    for (auto& c : live_) shutdown(c->fd, SHUT_RDWR);
    // The wait gives up lock_ meanwhile, which the serving threads need in order to leave live_.
    // They are detached and use this object, so joining them is not possible.
    changed_.wait_for(guard, std::chrono::seconds(10), [&] { return live_.empty(); });
}

std::string MiniJava::trouble() const {
    std::lock_guard<std::mutex> guard(lock_);
    return trouble_;
}

void MiniJava::noteTrouble(const std::string& what) {
    std::lock_guard<std::mutex> guard(lock_);
    if (trouble_.empty()) trouble_ = what;
}

void MiniJava::acceptLoop() {
    while (!stopping_) {
        pollfd watch = {listener_, POLLIN, 0};
        // The 200 ms limit lets the loop look at stopping_ again even when no connection comes.
        int ready = poll(&watch, 1, 200);
        if (ready <= 0) continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        ++accepted_;
        // Held to the end of the round, so the connection is in live_ before its thread can try to
        // remove itself; serve() relies on finding it there.
        std::lock_guard<std::mutex> guard(lock_);
        newest_ = connection;
        live_.push_back(connection);
        // Detached: a server that is done goes at once, so thousands of
        // connections one after another hold nothing.
        std::thread([this, connection] { serve(connection); }).detach();
        changed_.notify_all();
    }
}

InvocationAnswer MiniJava::invokeRegistered(const std::string& name, const Bytes& arguments, std::chrono::seconds bound) {
    return invoke(2, Bytes().utf(name).raw(arguments.data()), bound);
}

InvocationAnswer MiniJava::invokeBySymbol(const std::string& sharedObject, const std::string& symbol,
                                          const Bytes& arguments, std::chrono::seconds bound) {
    return invoke(1, Bytes().utf(sharedObject).utf(symbol).raw(arguments.data()), bound);
}

// Sends one request under a fresh id and waits until serve() files the answer with that id. With
// no connection, an ended one or no answer in time, the result is a default InvocationAnswer:
// arrived false, status -1.
InvocationAnswer MiniJava::invoke(uint16_t code, const Bytes& body, std::chrono::seconds bound) {
    std::shared_ptr<Connection> connection;
    int32_t id;
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, bound, [&] { return newest_ != nullptr; });
        connection = newest_;
        id = nextId_++;
    }
    if (!connection) return {};
    // Sent before answersLock is taken. An answer that comes back before the wait starts is not
    // lost: it is in the map, and the wait tests its condition first.
    connection->send(Bytes().u8(1).i32(id).u16(code).raw(body.data()));
    std::unique_lock<std::mutex> guard(connection->answersLock);
    connection->answered.wait_for(guard, bound, [&] { return connection->answers.count(id) || connection->ended; });
    auto found = connection->answers.find(id);
    if (found == connection->answers.end()) return {};
    InvocationAnswer a = found->second;
    connection->answers.erase(found);
    return a;
}

// A packet has no overall length, so the next one is found only by reading each field of this one,
// even those the answer does not use. A read that falls short therefore ends the connection.
void MiniJava::serve(std::shared_ptr<Connection> c) {
    // An error answer from this side ends with the message, while one from the library carries two
    // more integers, read below.
    auto fail = [&](int32_t id, int32_t status, const std::string& message) {
        c->send(Bytes().u8(2).i32(id).i32(status).utf(message));
    };
    auto ok = [&](int32_t id, const Bytes& payload = Bytes()) { c->send(Bytes().u8(2).i32(id).i32(0).raw(payload.data())); };
    for (;;) {
        uint8_t type;
        int32_t id;
        if (!c->be(&type) || !c->be(reinterpret_cast<uint32_t*>(&id))) break;
        if (type == 2) {
            // The answer to one of our own requests to run a function.
            InvocationAnswer a;
            a.arrived = true;
            if (!c->be(reinterpret_cast<uint32_t*>(&a.status))) break;
            bool whole = true;
            if (a.status != 0) {
                int32_t codes[2];
                // The two codes are not kept, but they must be read to reach the next packet.
                whole = c->utf(&a.message) && c->be(reinterpret_cast<uint32_t*>(&codes[0])) &&
                        c->be(reinterpret_cast<uint32_t*>(&codes[1]));
            } else {
                uint8_t letter = 0;
                whole = c->be(&letter);
                a.letter = static_cast<char>(letter);
                if (whole && a.letter == 'O') {
                    whole = c->utf(&a.value);
                } else if (whole) {
                    // A scalar stays in its raw wire bytes: letter 'J' takes 8, 'Z' takes 1.
                    a.value.resize(widthOfLetter(a.letter));
                    whole = a.value.empty() || c->read(a.value.data(), a.value.size());
                }
            }
            if (!whole) break;
            std::lock_guard<std::mutex> guard(c->answersLock);
            c->answers[id] = a;
            c->answered.notify_all();
            continue;
        }
        uint16_t code;
        if (type != 1 || !c->be(&code)) {
            if (type != 1) noteTrouble("packet type " + std::to_string(type) + " from the library");
            break;
        }
        // Counted before the answer goes out, so a caller that has its result already finds the
        // request in requestsServed().
        ++served_;
        std::string a, b;
        int32_t start = 0, length = 0;
        bool whole = true;
        if (code >= 1 && code <= 9) {
            whole = c->utf(&a) && c->utf(&b);
            if (!whole) break;
            if (b == answer::kMissingField) {
                fail(id, 2, b);
            } else if (code == 9) {
                ok(id, Bytes().utf(answer::kObjectField));
            } else {
                // Code 1 gives index 0, the int 42; code 8 gives index 7, the double 2.5.
                ok(id, scalar(code - 1));
            }
        } else if (code >= 10 && code <= 18) {
            size_t width = widthOf(code - 10);
            // Code 10 has index 0 and a value of 4 bytes; code 18 has index 8, width 0, and its
            // value is read as a text.
            whole = c->utf(&a) && c->utf(&b) && (width ? c->skip(width) : c->utf(&a));
            if (whole) ok(id);
        } else if (code >= 20 && code <= 29) {
            uint8_t isStatic;
            std::string signature;
            whole = c->be(&isStatic) && c->utf(&a) && c->utf(&signature) && c->utf(&b);
            // Walks the signature to learn how many argument bytes follow. For "I[[JLx/Y;" it
            // skips 4 bytes for I, steps over "[[" to J and reads one name for the array, then
            // jumps to the semicolon and reads another name.
            for (size_t i = 0; whole && i < signature.size(); ++i) {
                char letter = signature[i];
                if (letter == '[' || letter == 'L') {
                    while (i < signature.size() && signature[i] == '[') ++i;
                    if (i < signature.size() && signature[i] == 'L') i = signature.find(';', i);
                    whole = c->utf(&a);
                } else {
                    whole = c->skip(widthOfLetter(letter));
                }
            }
            if (!whole) break;
            if (code == 28) {
                ok(id, Bytes().utf(answer::kObjectResult));
            } else {
                ok(id, scalar(code - 20));
            }
        } else if (code >= 30 && code <= 38) {
            whole = c->utf(&a) && c->be(reinterpret_cast<uint32_t*>(&start)) && c->be(reinterpret_cast<uint32_t*>(&length));
            if (!whole) break;
            Bytes payload;
            // The element count leads the elements. For code 38 with start 3 and length 2 the
            // payload is 2, "null", "e4".
            payload.i32(length);
            for (int32_t i = 0; i < length; ++i) {
                if (code == 38) {
                    payload.utf(answer::objectElement(start + i));
                } else {
                    payload.raw(scalar(code - 30).data());
                }
            }
            ok(id, payload);
        } else if (code >= 40 && code <= 48) {
            whole = c->utf(&a) && c->be(reinterpret_cast<uint32_t*>(&start)) && c->be(reinterpret_cast<uint32_t*>(&length));
            // The elements follow the count and are read one by one: names for code 48, fixed
            // widths otherwise.
            for (int32_t i = 0; whole && i < length; ++i) whole = code == 48 ? c->utf(&a) : c->skip(widthOf(code - 40));
            if (whole) ok(id);
        } else if (code == 50 || code == 51) {
            whole = c->utf(&a);
            if (whole) ok(id, Bytes().bin(answer::kString));
        } else if (code == 52 || code == 54) {
            whole = c->utf(&a) && c->bin(&b);
            if (whole) ok(id);
        } else if (code == 53 || code == 55) {
            whole = c->bin(&b);
            if (whole) ok(id, Bytes().utf(answer::kCreatedString));
        } else if (code == 62 || code == 70) {
            whole = c->utf(&a);
            if (whole) ok(id, code == 62 ? Bytes().i32(4) : Bytes());
        } else {
            // The layout of an unknown request is not known, so the start of the next packet
            // cannot be found and the connection has to end.
            noteTrouble("request code " + std::to_string(code) + " is not served here");
            break;
        }
        if (!whole) break;
    }
    {
        std::lock_guard<std::mutex> guard(c->answersLock);
        c->ended = true;
        c->answered.notify_all();
    }
    shutdown(c->fd, SHUT_RDWR);
    std::lock_guard<std::mutex> guard(lock_);
    live_.erase(std::find(live_.begin(), live_.end(), c));
    // Notified with lock_ still held: the destructor needs that lock to go on, so it cannot
    // destroy changed_ during this call.
    changed_.notify_all();
}

}  // namespace faults
