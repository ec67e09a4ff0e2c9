// peers.cpp: in-process peers and raw clients over Unix-domain stream sockets.
#include "peers.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "measure.h"

namespace bench {

// Provides both ends of a measured socket: peer threads that give stored answers, and a client
// that sends the same requests without the library. A request comes in, its id is patched into the
// stored answer, and the answer goes out through writeAll(), which carries on after short writes.
// Peers run until a read or write fails, so the far end has to be closed before a peer is
// destroyed. Connection and round-trip failures are printed and returned, while an unexpected
// request ends the process.
bool writeAll(int fd, const void* data, size_t count) {
    auto* p = static_cast<const unsigned char*>(data);
    while (count > 0) {
        ssize_t w = send(fd, p, count, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        count -= static_cast<size_t>(w);
    }
    return true;
}

int connectUnix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has to hold the terminating NUL too, so a path exactly as long as the array is
    // refused.
    if (path.size() >= sizeof address.sun_path) {
        failure("socket path too long: %s", path.c_str());
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure("socket(): %s", strerror(errno));
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failure("connect(%s): %s", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

bool socketPair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) return true;
    failure("socketpair(): %s", strerror(errno));
    return false;
}

// thread_ is declared last, so fd_ and exchanges_ are already built when serve() starts using them
// on the new thread.
AnsweringPeer::AnsweringPeer(int fd, std::vector<Exchange> exchanges)
    : fd_(fd), exchanges_(std::move(exchanges)), thread_([this] { serve(); }) {}

// Joining comes before closing, as the thread still reads fd_ until the other end goes away.
AnsweringPeer::~AnsweringPeer() {
    thread_.join();
    close(fd_);
}

void AnsweringPeer::serve() {
    std::vector<unsigned char> in(1 << 16);
    std::vector<unsigned char> out;
    size_t held = 0;
    for (;;) {
        // A full buffer holds an unfinished request. Without growing, read() would be asked for 0
        // bytes and its 0 taken for end of file.
        if (held == in.size()) in.resize(in.size() * 2);
        ssize_t got = read(fd_, in.data() + held, in.size() - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        held += static_cast<size_t>(got);
        size_t at = 0;
        out.clear();
        // Seven bytes reach the end of the code (1 lead byte, 4 of id, 2 of code), which selects
        // the exchange and thereby the request's length.
        while (held - at >= 7) {
            const unsigned char* packet = in.data() + at;
            uint16_t code = static_cast<uint16_t>((packet[5] << 8) | packet[6]);
            const Exchange* match = nullptr;
            for (const Exchange& e : exchanges_) {
                if (e.code() == code) match = &e;
            }
            if (match == nullptr) {
                failure("the peer got a request with code %u, which it does not answer", code);
                _exit(3);
            }
            size_t length = match->request.size();
            if (held - at < length) break;
            if (packet[0] != match->request[0] || memcmp(packet + 5, match->request.data() + 5, length - 5) != 0) {
                failure("the library's request with code %u is not the bytes the raw client sends", code);
                _exit(3);
            }
            size_t answerAt = out.size();
            out.insert(out.end(), match->response.begin(), match->response.end());
            setId(out.data() + answerAt, idOf(packet));
            at += length;
        }
        // With 100 bytes held and two 40-byte requests answered, the last 20 move to the front to
        // be completed by the next read.
        memmove(in.data(), in.data() + at, held - at);
        held -= at;
        if (!out.empty() && !writeAll(fd_, out.data(), out.size())) return;
    }
}

// The lambda copies fd and exchange, so the thread does not depend on the caller's exchange living
// on.
FixedPeer::FixedPeer(int fd, const Exchange& exchange)
    : fd_(fd), thread_([fd, exchange] {
          std::vector<unsigned char> request(exchange.request.size());
          std::vector<unsigned char> answer = exchange.response;
          while (readExactly(fd, request.data(), request.size())) {
              setId(answer.data(), idOf(request.data()));
              if (!writeAll(fd, answer.data(), answer.size())) return;
          }
      }) {}

FixedPeer::~FixedPeer() {
    thread_.join();
    close(fd_);
}

Fd::~Fd() {
    if (fd >= 0) close(fd);
}

RawClient::RawClient(int fd, const Exchange& exchange)
    : fd_(fd), request_(exchange.request), answer_(exchange.response) {}

// Sends the request size, the answer size, then answer_ as it stands; roundTrip() later reuses
// that buffer for what it reads.
bool RawClient::announceToEcho() const {
    Bytes sizes;
    sizes.i32(static_cast<int32_t>(request_.size())).i32(static_cast<int32_t>(answer_.size()));
    return writeAll(fd_, sizes.data().data(), sizes.size()) && writeAll(fd_, answer_.data(), answer_.size());
}

bool RawClient::roundTrip() {
    // Ids start at 1 and change each time, so an answer to an earlier request is noticed below.
    setId(request_.data(), ++nextId_);
    if (!writeAll(fd_, request_.data(), request_.size()) || !readExactly(fd_, answer_.data(), answer_.size())) {
        failure("raw round trip: the peer went away");
        return false;
    }
    if (idOf(answer_.data()) != nextId_) {
        failure("raw round trip: answer to id %u where %u was asked", idOf(answer_.data()), nextId_);
        return false;
    }
    return true;
}

}  // namespace bench
