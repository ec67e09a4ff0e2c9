// launcher.cpp: connects to the Java server's socket, puts the connection on descriptor 3 and runs the program.
//
// Usage: peloNativeBridgeLauncher <socketPath> <program> [args...]
//        peloNativeBridgeLauncher --help
//
// The program is found as execvp() finds it (PATH unless it holds a '/')
// and gets the arguments that follow; its descriptors 0 to 2 are the
// launcher's own.
//
// The launcher connects to the socket twice.  The first connection is its
// report to the server: close-on-exec, so it ends without a byte once the
// program runs.  The second is the program's, put on descriptor 3.  On
// failure the launcher writes one line to standard error, and to the report
// when it has one, and ends with a status of its own for each cause:
//
//   64   bad usage (too few arguments, a socket path that does not fit)
//   69   the socket could not be created or connected
//   77   the server runs as another user (neither this user nor root)
//   71   the connection could not be placed on descriptor 3
//   126  the program was found but could not be run
//   127  the program was not found
//
// The Java side made the socket in a private directory of its own, so the
// path itself is trusted as far as the directory goes; the peer check is
// the same one the library makes for a server found by path, since whoever
// serves this connection can make the program load any shared object.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "unixsocket/unix_socket.h"

namespace {

constexpr int kBridgeFd = 3;

enum ExitStatus {
    kBadUsage = 64,
    kConnectFailed = 69,
    kDescriptorFailed = 71,
    kPeerRefused = 77,
    kNotExecutable = 126,
    kNotFound = 127,
};

const char* self = "peloNativeBridgeLauncher";

// The report connection, once made.
int reportFd = -1;

// One line about a failure, to standard error and to the server.
__attribute__((format(printf, 1, 2))) void report(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0) return;
    size_t size = static_cast<size_t>(length) < sizeof line - 1 ? static_cast<size_t>(length) : sizeof line - 2;
    line[size++] = '\n';
    fprintf(stderr, "%s: %.*s", self, static_cast<int>(size), line);
    if (reportFd >= 0) {
        // The server reads the line whole before it looks at the exit status.
        char named[sizeof line + 64];
        int namedLength = snprintf(named, sizeof named, "%s: %.*s", self, static_cast<int>(size), line);
        // MSG_NOSIGNAL: a server that is gone must not kill the launcher
        // before it has reported on standard error and set its status.
        for (const char* at = named; namedLength > 0;) {
            ssize_t done = send(reportFd, at, static_cast<size_t>(namedLength), MSG_NOSIGNAL);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) break;
            at += done;
            namedLength -= static_cast<int>(done);
        }
    }
}

int fail(int status, const char* what, int error) {
    report("%s: %s", what, strerror(error));
    return status;
}

int connectTo(const char* path, int* out) {
    size_t length = strlen(path);
    if (length == 0 || length > pnb::kMaxSocketPathLength) {
        report("the socket path \"%s\" must be 1 to %zu bytes long", path, pnb::kMaxSocketPathLength);
        return kBadUsage;
    }
    // Close-on-exec until it sits on descriptor 3: no other copy of the
    // connection may reach the program.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(kConnectFailed, "socket()", errno);
    if (int error = pnb::connectToPath(fd, path)) {
        close(fd);
        report("cannot connect to \"%s\": %s", path, strerror(error));
        return kConnectFailed;
    }
    *out = fd;
    return 0;
}

int checkPeer(int fd, const char* path) {
    uid_t peer = static_cast<uid_t>(-1);
    if (int error = pnb::peerUser(fd, &peer)) return fail(kConnectFailed, "getsockopt(SO_PEERCRED)", error);
    if (pnb::mayServeThisProcess(peer)) return 0;
    report("refusing the server at \"%s\": it runs as user id %ld, not %ld or 0", path, static_cast<long>(peer),
           static_cast<long>(geteuid()));
    return kPeerRefused;
}

// dup2() gives the copy no close-on-exec flag; a socket that already is
// descriptor 3 keeps its own flag, which has to be cleared by hand.
int placeOnBridgeFd(int fd) {
    if (fd == kBridgeFd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) {
            return fail(kDescriptorFailed, "fcntl(3, F_SETFD)", errno);
        }
        return 0;
    }
    while (dup2(fd, kBridgeFd) < 0) {
        if (errno != EINTR) return fail(kDescriptorFailed, "dup2(socket, 3)", errno);
    }
    close(fd);
    return 0;
}

constexpr const char kUsage[] = "usage: peloNativeBridgeLauncher <socketPath> <program> [args...]\n";

// For a person who found the launcher: the server runs it, people seldom do.
constexpr const char kHelp[] =
    "Runs <program> with its arguments and a connection to the Java server\n"
    "listening at <socketPath> on descriptor 3.  The Java server starts it;\n"
    "see peloNativeBridgeLauncher(1).\n"
    "\n"
    "Exit status, when the program could not be started:\n"
    "  64   bad usage           69   cannot connect to the socket\n"
    "  71   descriptor 3        77   the server runs as another user\n"
    "  126  cannot run program  127  program not found\n";

}  // namespace

int main(int argc, char** argv) {
    // Only as the one argument: a socket may have any name.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        fputs(kHelp, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc < 3) {
        fputs(kUsage, stderr);
        return kBadUsage;
    }
    const char* path = argv[1];
    // The report first: the server takes the first connection for it.
    if (int rc = connectTo(path, &reportFd)) return rc;
    // Above descriptor 3, where the program's connection goes.
    if (reportFd <= kBridgeFd) {
        int moved = fcntl(reportFd, F_DUPFD_CLOEXEC, kBridgeFd + 1);
        if (moved < 0) return fail(kDescriptorFailed, "fcntl(F_DUPFD_CLOEXEC)", errno);
        close(reportFd);
        reportFd = moved;
    }
    int fd = -1;
    if (int rc = connectTo(path, &fd)) return rc;
    if (int rc = checkPeer(fd, path)) return rc;
    if (int rc = placeOnBridgeFd(fd)) return rc;
    execvp(argv[2], argv + 2);
    int error = errno;
    report("cannot run \"%s\": %s", argv[2], strerror(error));
    return error == ENOENT || error == ENOTDIR ? kNotFound : kNotExecutable;
}
