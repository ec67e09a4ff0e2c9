// peers.h: the other ends of the measured sockets, and the raw clients that stand beside the library.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "exchanges.h"

namespace bench {

// The requests measured here and their answers, as the tests' wire library builds them.
using namespace pelowire;

// Whole transfers on a blocking descriptor; false on failure or end of file.
bool writeAll(int fd, const void* data, size_t count);

// A connected Unix-domain stream socket to path, or -1 (said why).
int connectUnix(const std::string& path);
// socketpair(AF_UNIX, SOCK_STREAM); false (said why) on failure.
bool socketPair(int fds[2]);

// An in-process Java side that answers the given exchanges, told apart by
// request code, on its own thread until the other end closes.  It reads
// whatever has arrived and answers every whole request in it with one
// write, so one request costs one read and one write.  A request whose
// bytes (the id aside) are not the expected ones ends the process: then the
// library and the raw client would not be moving the same bytes.
class AnsweringPeer {
public:
    AnsweringPeer(int fd, std::vector<Exchange> exchanges);
    ~AnsweringPeer();  // waits for the other end to close, then closes fd
    AnsweringPeer(const AnsweringPeer&) = delete;
    AnsweringPeer& operator=(const AnsweringPeer&) = delete;

private:
    void serve();

    int fd_;
    std::vector<Exchange> exchanges_;
    std::thread thread_;
};

// An in-process peer that reads exactly one request of the exchange's size
// and writes its answer, until the other end closes; for the large
// transfers.
class FixedPeer {
public:
    FixedPeer(int fd, const Exchange& exchange);
    ~FixedPeer();
    FixedPeer(const FixedPeer&) = delete;
    FixedPeer& operator=(const FixedPeer&) = delete;

private:
    int fd_;
    std::thread thread_;
};

// Owns a descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Sends one exchange's request (one write) and reads its whole answer, on a
// descriptor the caller owns.  Several clients may share a descriptor when
// the caller lets one at a time use it.
class RawClient {
public:
    RawClient(int fd, const Exchange& exchange);

    // Tells a Java echo peer the size of the requests that come and the
    // answer to give them.
    bool announceToEcho() const;
    bool roundTrip();

private:
    int fd_;
    std::vector<unsigned char> request_;
    std::vector<unsigned char> answer_;
    uint32_t nextId_ = 0;
};

}  // namespace bench
