// mini_java.h: a small Java side that listens on a socket path and answers every request the library can send.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.h"

namespace faults {

// The answers it gives, so a test can tell a right result from a wrong one.
namespace answer {
inline constexpr int32_t kInt = 42;
inline constexpr const char* kString = "hello, world";
inline constexpr const char* kObjectField = "java.lang.String#1";
inline constexpr const char* kObjectResult = "pelo.Sample#2";
inline constexpr const char* kCreatedString = "java.lang.String#3";
// A field of this name does not exist: status 2 with the name as message.
inline constexpr const char* kMissingField = "missing";
// Element i of an object array: "null" for odd i, else "e<i>".
std::string objectElement(int32_t i);
}  // namespace answer

// What a native function run by invokeRegistered() answered.
struct InvocationAnswer {
    bool arrived = false;  // false: the connection ended first, or the bound passed
    int32_t status = -1;
    char letter = 0;
    std::string value;  // an object result's name, or a scalar's raw bytes
    std::string message;
};

// Accepts any number of connections, one after another or at once; each
// is served on a thread of its own until the library ends it.  Requests
// are read whole and answered at once, in order.
class MiniJava {
public:
    explicit MiniJava(std::string socketPath);
    ~MiniJava();
    MiniJava(const MiniJava&) = delete;
    MiniJava& operator=(const MiniJava&) = delete;

    const std::string& path() const { return path_; }
    // Runs a registered native function with the given argument list (the
    // bytes after the name) on the newest connection, and waits for its
    // answer, at most the given time.
    InvocationAnswer invokeRegistered(const std::string& name, const pnbtest::Bytes& arguments,
                                      std::chrono::seconds bound = std::chrono::seconds(30));
    // The same for a function found by symbol in a shared object.
    InvocationAnswer invokeBySymbol(const std::string& sharedObject, const std::string& symbol,
                                    const pnbtest::Bytes& arguments,
                                    std::chrono::seconds bound = std::chrono::seconds(30));
    int connectionsAccepted() const { return accepted_.load(); }
    // Requests read and answered, over all connections.
    int64_t requestsServed() const { return served_.load(); }
    // A text for the first thing that went wrong in the peer, or "".
    std::string trouble() const;

private:
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    void noteTrouble(const std::string& what);
    InvocationAnswer invoke(uint16_t code, const pnbtest::Bytes& body, std::chrono::seconds bound);

    std::string path_;
    int listener_ = -1;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int64_t> served_{0};
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<Connection> newest_;
    // Connections being served; each server thread ends by leaving it.
    std::vector<std::shared_ptr<Connection>> live_;
    std::string trouble_;
    int32_t nextId_ = 1000;
};

}  // namespace faults
