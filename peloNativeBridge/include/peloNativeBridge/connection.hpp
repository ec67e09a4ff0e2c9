// connection.hpp: pelo::Connection, the process's connection to the Java side
// as an object that closes it when it goes, and the objects it hands out.
//
// Making one.  pelo::Connection java("/run/app/bridge") connects to the
// server's socket at a path; Connection::toDefault() to the default path
// (the directory the file-location service gives for "domainsocket", else
// /tmp/console/, then NativeBridgeServer), where a first request would
// connect; Connection::attach(fd) takes a socket already connected, and
// Connection::launched() the one on descriptor 3 of a program that the
// Java side started with launch().  Each has a try form (tryConnect,
// tryToDefault, tryAttach, tryLaunched) that returns a pelo::Result.
// Failures are those of the C functions they call, with their statuses and
// texts: 20 for a connect that failed, 24 for a descriptor that is not
// open, a path too long or a server of another user.
//
// One at a time.  A process has one connection at a time.  Making a second
// Connection while one is open, by any of these or through the C
// interface, fails with 27 (XNB_STATUS_ALREADY_CONNECTED, "A native bridge
// connection is already active on fd==%d.  Only one supported per
// process.") and leaves the open one as it was.  Once it has ended, a new
// one may be made.
//
// Ending.  The destructor closes the connection (close() does it earlier):
// threads still waiting for Java get 28.  A Connection closes only its own
// connection: one that already ended (closed through the C interface, or
// the server went away) leaves alone whatever connection the process may
// have made since.  A Connection is moved, never copied; a moved-from one
// has no connection.
//
// What it hands out.  published(), construct(), callStatic(),
// javaString() and createArray() give objects of this connection, as do
// the calls through them: once the connection has ended, those objects
// release nothing and open no connection, and calls through them fail with
// 28 ("The connection is closed"); so do this Connection's own calls.  See
// the top of objects.hpp.
//
// Programs Java starts.  Such a program registers the functions Java will
// call first (pelo::registerFunction), then takes its connection:
//     int main() {
//         pelo::registerFunction("add", [](int32_t a, int32_t b) { return a + b; });
//         pelo::Connection java = pelo::Connection::launched();
//         ... calls into Java of its own, if any ...
//         std::move(java).serve();  // serves Java until it asks the program to exit
//     }
// The connection is made with exit on error: when it ends because the
// server went away, the process ends with exit status 1.  Closing it, or
// returning from main, ends the process normally.
#ifndef PELO_NATIVE_BRIDGE_CONNECTION_HPP
#define PELO_NATIVE_BRIDGE_CONNECTION_HPP

// The C interface serves every standard; the rest needs C++20.
#include "detail/config.hpp"
#include "peloNativeBridge.h"
#if PELO_CPP20

#include <pthread.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "arrays.hpp"
#include "errors.hpp"
#include "objects.hpp"
namespace pelo {

class Connection {
public:
#if PELO_EXCEPTIONS
    // Connects to the server's socket at path.
    explicit Connection(CString path, bool exitOnError = false)
        : Connection(std::move(tryConnect(path, exitOnError)).value()) {}
#endif

    static Result<Connection> tryConnect(CString path, bool exitOnError = false) {
        if (int rc = xnbCreateNativeBridgeConnection(path.c_str(), exitOnError ? 1 : 0)) return Error::last(rc);
        return Connection(xnbGetConnectionId());
    }

    static Result<Connection> tryToDefault() {
        // Attaching to no descriptor is refused with 27 while a connection
        // is open, which gives the library's own text; otherwise with 24,
        // and nothing has changed.
        if (int rc = xnbInitializeNativeBridge(-1, 0); rc == XNB_STATUS_ALREADY_CONNECTED) return Error::last(rc);
        // A request on no object first connects to the default path, as a
        // first request does, then is refused (26) before anything is sent.
        int rc = xnbPopulateStructFromObject(nullptr, nullptr, nullptr, 0);
        if (rc != XNB_STATUS_NULL_OBJECT) return Error::last(rc);
        return Connection(xnbGetConnectionId());
    }

    static Result<Connection> tryAttach(int fd, bool exitOnError = false) {
        if (int rc = xnbInitializeNativeBridge(fd, exitOnError ? 1 : 0)) return Error::last(rc);
        return Connection(xnbGetConnectionId());
    }

    static Result<Connection> tryLaunched() {
        // mainPreSetup() has said on standard error why descriptor 3 cannot be used.
        if (int rc = mainPreSetup()) {
            return Error{rc == 1 ? XNB_STATUS_BAD_ARGUMENT : rc,
                         "No connection from the Java side on descriptor 3 (see the standard error stream); a "
                         "program served this way is started by the Java side's launch()",
                         -1, -1};
        }
        return tryAttach(kLaunchedDescriptor, true);
    }

#if PELO_EXCEPTIONS
    static Connection toDefault() { return tryToDefault().value(); }
    static Connection attach(int fd, bool exitOnError = false) { return tryAttach(fd, exitOnError).value(); }
    static Connection launched() { return tryLaunched().value(); }
#endif

    Connection(Connection&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            close();
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // The connection's number (xnbGetConnectionId() while it was open); 0
    // for a moved-from Connection.  Objects it handed out carry the same.
    uint64_t id() const noexcept { return id_; }
    // Whether the connection is still the process's open one.
    bool isOpen() const noexcept { return id_ != 0 && xnbGetConnectionId() == id_; }

    // Ends the connection now, if it is still open.
    void close() noexcept {
        if (isOpen()) xnbCloseNativeBridgeConnection();
    }

    // Hands the calling thread over to Java: the thread ends, with its stack
    // unwound, and the process lives on in the library's threads, serving
    // Java's requests until Java asks it to exit (exit status 0) or the
    // connection ends.  The connection stays open; this Connection no longer
    // closes it.
    [[noreturn]] void serve() && {
        id_ = 0;
        pthread_exit(nullptr);
    }

    // A name the Java application published, as an object of this
    // connection: never released, and unusable once the connection ends.
    Object published(std::string_view name) const { return detail::ObjectAccess::publishedOn(name, id_); }

    // As the free functions of objects.hpp and arrays.hpp, on this connection.
    template <class R, class... A>
    Result<R> tryCallStatic(CString className, CString method, const A&... args) const {
        if (!isOpen()) return detail::connectionClosed();
        return detail::callStaticOn<R>(id_, className, method, args...);
    }
    template <class... A>
    Result<Object> tryConstruct(CString className, const A&... args) const {
        if (!isOpen()) return detail::connectionClosed();
        return detail::constructOn(id_, className, args...);
    }
    Result<Object> tryJavaString(std::string_view utf8) const {
        if (!isOpen()) return detail::connectionClosed();
        return detail::javaStringOn(id_, utf8);
    }
    Result<Object> tryJavaStringFromEBCDIC(std::string_view ebcdic) const {
        if (!isOpen()) return detail::connectionClosed();
        return detail::javaStringFromEBCDICOn(id_, ebcdic);
    }
    template <class T>
    Result<Array<T>> tryCreateArray(int32_t length, CString elementClass = "java.lang.Object") const {
        if (!isOpen()) return detail::connectionClosed();
        return Array<T>::createOn(id_, length, elementClass);
    }

#if PELO_EXCEPTIONS
    template <class R = void, class... A>
    R callStatic(CString className, CString method, const A&... args) const {
        return tryCallStatic<R>(className, method, args...).value();
    }
    template <class... A>
    Object construct(CString className, const A&... args) const {
        return tryConstruct(className, args...).value();
    }
    Object javaString(std::string_view utf8) const { return tryJavaString(utf8).value(); }
    Object javaStringFromEBCDIC(std::string_view ebcdic) const { return tryJavaStringFromEBCDIC(ebcdic).value(); }
    template <class T>
    Array<T> createArray(int32_t length, CString elementClass = "java.lang.Object") const {
        return tryCreateArray<T>(length, elementClass).value();
    }
#endif

private:
    static constexpr int kLaunchedDescriptor = 3;

    explicit Connection(uint64_t id) noexcept : id_(id) {}

    uint64_t id_ = 0;
};

}  // namespace pelo

#endif  // PELO_CPP20
#endif  // PELO_NATIVE_BRIDGE_CONNECTION_HPP
