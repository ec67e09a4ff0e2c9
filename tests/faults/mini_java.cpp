// mini_java.cpp: the small Java side: reading the library's requests whole and answering each.
#include "mini_java.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/java_types.h"
#include "runtime/wire.h"

namespace faults {

using pnbtest::Bytes;

// Plays the Java end of a Unix socket with fixed answers. One thread accepts connections, and each
// connection gets a detached thread in serve(), which answers the library's requests and files the
// library's responses by id. invoke() goes the other way: it sends a request on the newest
// connection and waits until serve() has filed the answer or the connection has ended. lock_
// guards what the connections share, such as the live list and the ids, while each connection has
// its own locks for writing and for answers.
std::string answer::objectElement(int32_t i) { return i % 2 ? "null" : "e" + std::to_string(i); }

// Shared by the serving thread, live_, newest_ and callers of invoke(). The descriptor is closed
// only when the last of them lets go, so its number cannot be reused while someone may still send
// on it.
struct MiniJava::Connection {
    int fd = -1;
    // serve() and invoke() may send at the same time, and one packet can take several send calls;
    // the lock keeps packets from mixing.
    std::mutex writeLock;
    // Answers to our own requests, by id.
    std::mutex answersLock;
    std::condition_variable answered;
    std::map<int32_t, InvocationAnswer> answers;
    bool ended = false;

    ~Connection() {
        if (fd >= 0) ::close(fd);
    }

    void send(const Bytes& bytes) {
        std::lock_guard<std::mutex> guard(writeLock);
        const auto& data = bytes.data();
        size_t sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE
            // would by default end the test process.
            ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;  // the library went away; its reader tells the rest
            sent += static_cast<size_t>(w);
        }
    }
};

namespace {

using pelowire::Packet;
using pelowire::Read;
using Form = pnb::shapes::Form;

// A scalar answer of the given type index, in its wire form.
Bytes scalar(int index) {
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

// The payload of the answer to a request, part by part of its answer's
// shape; false for a request not served here.
bool payloadFor(const Packet& p, Bytes* out) {
    const pnb::shapes::Shape& shape = *p.shape;
    // A false return makes serve() note trouble and end the connection.
    if (p.code == pnb::kCreateNamedArray || p.code == pnb::kCreateArray || p.code == pnb::kInstantiateObject) {
        return false;
    }
    for (size_t i = 0; i < shape.responseParts; ++i) {
        switch (shape.response[i].form) {
        case Form::Value:
            if (p.typeIndex == pelowire::kObjectIndex) {
                out->utf(p.code == pnb::kGetField + pnb::kTypeObject ? answer::kObjectField : answer::kObjectResult);
            } else {
                out->raw(scalar(p.typeIndex));
            }
            break;
        // For the array request the count is the requested length, matching the number of elements
        // that the Values case writes.
        case Form::I32: out->i32(shape.first == pnb::kGetArray ? static_cast<int32_t>(p.number("length")) : 4); break;
        case Form::Values:
            // Object elements are numbered from the start of the whole array: start 2 and length 3
            // give "e2", "null", "e4". Scalar elements are all the same value.
            for (int64_t e = 0; e < p.number("length"); ++e) {
                if (p.typeIndex == pelowire::kObjectIndex) {
                    out->utf(answer::objectElement(static_cast<int32_t>(p.number("start") + e)));
                } else {
                    out->raw(scalar(p.typeIndex));
                }
            }
            break;
        case Form::Bin: out->bin(answer::kString); break;
        case Form::Name: out->utf(answer::kCreatedString); break;
        default: return false;
        }
    }
    return true;
}

}  // namespace

MiniJava::MiniJava(std::string socketPath) : path_(std::move(socketPath)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    // bind fails if the path already exists, so a leftover socket file must go first.
    unlink(path_.c_str());
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0) {
        noteTrouble(std::string("listening at ") + path_ + ": " + strerror(errno));
        return;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. The acceptor is joined before the listener is closed, so it never polls a
// reused descriptor and no connection can join live_ afterwards. Shutting down each live socket
// then ends its read, and the wait lets the detached threads, which use this object, take
// themselves off the list.
MiniJava::~MiniJava() {
    stopping_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    unlink(path_.c_str());
    std::unique_lock<std::mutex> guard(lock_);
    for (auto& c : live_) shutdown(c->fd, SHUT_RDWR);
    changed_.wait_for(guard, std::chrono::seconds(10), [&] { return live_.empty(); });
}

std::string MiniJava::trouble() const {
    std::lock_guard<std::mutex> guard(lock_);
    return trouble_;
}

// Keeps only the first trouble, since later ones are often its results. Takes lock_, so the caller
// must not hold it.
void MiniJava::noteTrouble(const std::string& what) {
    std::lock_guard<std::mutex> guard(lock_);
    if (trouble_.empty()) trouble_ = what;
}

void MiniJava::acceptLoop() {
    while (!stopping_) {
        pollfd watch = {listener_, POLLIN, 0};
        // The timeout makes the loop look at stopping_ at least every 200 ms while nothing
        // connects.
        int ready = poll(&watch, 1, 200);
        if (ready <= 0) continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        ++accepted_;
        std::lock_guard<std::mutex> guard(lock_);
        newest_ = connection;
        // Must come before the thread starts, because serve() ends by erasing its connection from
        // live_ and counts on finding it.
        live_.push_back(connection);
        // Detached: a server that is done goes at once, so thousands of
        // connections one after another hold nothing.
        std::thread([this, connection] { serve(connection); }).detach();
        changed_.notify_all();
    }
}

InvocationAnswer MiniJava::invokeRegistered(const std::string& name, const Bytes& arguments,
                                            std::chrono::seconds bound) {
    return invoke(pnb::kInvokeRegistered, Bytes().utf(name).raw(arguments), bound);
}

InvocationAnswer MiniJava::invokeBySymbol(const std::string& sharedObject, const std::string& symbol,
                                          const Bytes& arguments, std::chrono::seconds bound) {
    return invoke(pnb::kInvokeBySymbol, Bytes().utf(sharedObject).utf(symbol).raw(arguments), bound);
}

// Returns an empty answer if no connection comes, the connection ends or time runs out. The bound
// applies to each of the two waits, so with 5 seconds a call can take nearly 10.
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
    connection->send(pelowire::requestHead(id, code).raw(body));
    std::unique_lock<std::mutex> guard(connection->answersLock);
    // The condition is checked before sleeping, so an answer filed before this point is not
    // missed.
    connection->answered.wait_for(guard, bound, [&] { return connection->answers.count(id) || connection->ended; });
    auto found = connection->answers.find(id);
    if (found == connection->answers.end()) return {};
    InvocationAnswer a = found->second;
    connection->answers.erase(found);
    return a;
}

void MiniJava::serve(std::shared_ptr<Connection> c) {
    Packet p;
    // Waits as long as it takes: the library ends the connection, or the
    // test process ends.
    auto source = pelowire::descriptorSource(c->fd);
    for (;;) {
        Read read = pelowire::readLibraryPacket(source, &p);
        if (read != Read::kPacket) {
            if (read != Read::kEnd && read != Read::kCut) noteTrouble(pelowire::describe(read));
            break;
        }
        if (p.type == pelowire::kResponse) {
            // The answer to one of our own requests to run a function.
            InvocationAnswer a{true, p.status, p.letter, p.value, p.message};
            std::lock_guard<std::mutex> guard(c->answersLock);
            // Several callers may be waiting on this connection for different ids, so all are
            // woken and each looks for its own.
            c->answers[p.id] = a;
            c->answered.notify_all();
            continue;
        }
        ++served_;
        Bytes payload;
        // Checked before payloadFor(), which would answer this field with an ordinary value.
        if (p.shape->first == pnb::kGetField && p.text("field") == answer::kMissingField) {
            c->send(pelowire::errorAnswer(p.id, 2, p.text("field")));
        } else if (payloadFor(p, &payload)) {
            c->send(pelowire::answerHead(p.id).raw(payload));
        } else {
            noteTrouble("request code " + std::to_string(p.code) + " is not served here");
            break;
        }
    }
    {
        std::lock_guard<std::mutex> guard(c->answersLock);
        // Set under answersLock so that a caller between its check and its sleep cannot miss it; a
        // waiting invoke() then returns without using up its bound.
        c->ended = true;
        c->answered.notify_all();
    }
    // Only a shutdown, as newest_ or a caller may still hold the connection; the peer sees the end
    // now and the descriptor closes later.
    shutdown(c->fd, SHUT_RDWR);
    std::lock_guard<std::mutex> guard(lock_);
    live_.erase(std::find(live_.begin(), live_.end(), c));
    changed_.notify_all();
}

}  // namespace faults
