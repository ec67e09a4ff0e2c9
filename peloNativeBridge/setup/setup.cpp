// setup.cpp: making the connection (on a descriptor or a path) with its services, and handing a started program over to Java.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nativefunctions/invocation.h"
#include "peloNativeBridge.h"
#include "peloPlatform.h"
#include "runtime/connection.h"
#include "runtime/descriptor.h"
#include "runtime/locks.h"
#include "runtime/no_destructor.h"
#include "runtime/process.h"
#include "runtime/registration.h"
#include "runtime/status.h"
#include "unixsocket/unix_socket.h"

namespace pnb {

namespace {

// Registration of the main thread of a program started by Java, kept from
// mainPreSetup() to mainPostSetup(); never unset at exit by another thread.
constinit NoDestructor<KivRegistration> mainRegistration;

constexpr int kStartedProgramFd = 3;

const char* alreadyActive = "A native bridge connection is already active on fd==%d.  Only one supported per process.";

// Attaches to a connected descriptor; the connection's state lock held, so
// the new reader sees the connection complete before it looks at it.  The
// reader hands Java's requests to the service that runs native functions.
int attachLocked(int fd, int exitOnError) {
    int active = connection().wire().fd();
    if (active != -1) return failWith(XNB_STATUS_ALREADY_CONNECTED, alreadyActive, active);
    return connection().start(fd, exitOnError, serveRequestFromJava);
}

// Who may serve this process, as the refusals say it: root is named once
// when this process runs as root.
struct WhoMayServe {
    WhoMayServe() {
        uid_t self = geteuid();
        if (self == 0) {
            snprintf(text, sizeof text, "user id 0 (this process)");
        } else {
            snprintf(text, sizeof text, "user id %ld (this process) or 0", static_cast<long>(self));
        }
    }
    char text[64];
};

// A server found by path could be anybody's.
int checkPeer(int fd, const char* path) {
    uid_t peer = static_cast<uid_t>(-1);
    if (int rc = systemCallStatus("getsockopt", peerUser(fd, &peer))) return rc;
    if (mayServeThisProcess(peer)) return 0;
    return failWith(XNB_STATUS_BAD_ARGUMENT,
                    "Refusing the Native Bridge server at \"%s\": it runs as user id %ld, but only %s may serve "
                    "this process",
                    path, static_cast<long>(peer), WhoMayServe().text);
}

// Whatever sits on descriptor 3 would be served, and trusted like a server:
// only a connected Unix-domain stream socket whose peer may serve this
// process is taken.  Reports on standard error; 0 when it is taken.
int checkStartedProgramSocket() {
    constexpr int fd = kStartedProgramFd;
    int domain = 0, type = 0;
    socklen_t domainLength = sizeof domain, typeLength = sizeof type;
    sockaddr_storage peerAddress;
    socklen_t addressLength = sizeof peerAddress;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainLength) != 0 || domain != AF_UNIX ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddress), &addressLength) != 0) {
        fprintf(stderr, "peloNativeBridge: Refusing descriptor %d: it is not a connected Unix-domain stream socket\n",
                fd);
        return 1;
    }
    uid_t peer = static_cast<uid_t>(-1);
    if (int error = peerUser(fd, &peer)) {
        errno = error;
        perror("peloNativeBridge: Error calling getsockopt()");
        return 1;
    }
    if (mayServeThisProcess(peer)) return 0;
    fprintf(stderr,
            "peloNativeBridge: Refusing descriptor %d: its peer runs as user id %ld, but only %s may serve this "
            "process\n",
            fd, static_cast<long>(peer), WhoMayServe().text);
    return 1;
}

// A connect that fails names the path; a socket file that is missing or
// that nobody accepts on means no server is listening there.
int connectFailed(const char* path, int error) {
    bool noServer = error == ENOENT || error == ECONNREFUSED;
    return failWith(XNB_STATUS_SYSTEM_CALL_FAILED, "Error calling connect() on \"%s\": %s%s", path, strerror(error),
                    noServer ? "; no server is listening there" : "");
}

int connectLocked(const char* path, int exitOnError) {
    int active = connection().wire().fd();
    if (active != -1) return failWith(XNB_STATUS_ALREADY_CONNECTED, alreadyActive, active);
    size_t length = strlen(path);
    if (length > kMaxSocketPathLength) {
        return failWith(XNB_STATUS_BAD_ARGUMENT,
                        "The socket path \"%s\" is %zu bytes long; a Unix-domain socket path must be "
                        "shorter than %zu bytes",
                        path, length, kMaxSocketPathLength + 1);
    }
    int socketFd = -1;
    if (int rc = PNB_SYSCALL_INTO(socketFd, socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) return rc;
    Descriptor fd(socketFd);
    if (int error = connectToPath(fd.get(), path)) return connectFailed(path, error);
    if (int rc = checkPeer(fd.get(), path)) return rc;
    if (int rc = attachLocked(fd.get(), exitOnError)) return rc;
    // Attached, the descriptor belongs to the connection.
    fd.release();
    return 0;
}

}  // namespace

}  // namespace pnb

using namespace pnb;

extern "C" XNB_API int xnbInitializeNativeBridge(int fd, int exitOnError) {
    initializeProcess();
    ScopedLock lock(connection().stateLock());
    return attachLocked(fd, exitOnError);
}

extern "C" XNB_API int xnbCreateNativeBridgeConnection(const char* path, int exitOnError) {
    initializeProcess();
    dmsg(1, "Call to %s(), connecting to path \"%s\"\n", __func__, orNull(path));
    if (!path) return failWith(XNB_STATUS_BAD_ARGUMENT, "A null socket path was given");
    ScopedLock lock(connection().stateLock());
    return connectLocked(path, exitOnError);
}

extern "C" XNB_API int xnbCloseNativeBridgeConnection(void) {
    initializeProcess();
    dmsg(1, "Call to %s()\n", __func__);
    {
        ScopedLock lock(connection().stateLock());
        connection().setExitOnError(0);
    }
    connection().terminate();
    return 0;
}

extern "C" XNB_API uint64_t xnbGetConnectionId(void) { return connection().id(); }

extern "C" XNB_API int mainPreSetup(void) {
    if (fcntl(kStartedProgramFd, F_GETFD) < 0) {
        fprintf(stderr,
                "peloNativeBridge: Initial conditions not met.  No socket with fd==%d is open to Java "
                "process.  A program served this way is started by the Java side's launch(), or by the "
                "launcher (peloNativeBridgeLauncher).\n",
                kStartedProgramFd);
        return 1;
    }
    if (checkStartedProgramSocket() != 0) return 1;
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGQUIT, &ignore, nullptr) != 0) {
        perror("peloNativeBridge: Error calling sigaction()");
        return 1;
    }
    initializeProcess();
    if (const KivSettings& kiv = kivSettings(); kiv.enabled) {
        int rc = mainRegistration.value.setup(static_cast<uint16_t>(kiv.mode | 0x8000));
        if (rc != 0) return rc;
        if (const char* tag = getenv("BRIDGE_KIV_TAG")) mainRegistration.value.tag(tag);
    }
    return 0;
}

extern "C" XNB_API void mainPostSetup(void) {
    initializeProcess();
    mainRegistration.value.unset();
    // Checked again: the descriptor may have changed since mainPreSetup().
    if (checkStartedProgramSocket() != 0) {
        close(kStartedProgramFd);
        return;
    }
    int rc = xnbInitializeNativeBridge(kStartedProgramFd, 1);
    if (rc != 0) {
        fprintf(stderr, "peloNativeBridge: Error initializing native bridge.  Received native bridge error %d\n", rc);
        fprintf(stderr, " %s\n", orNull(xnbGetLastErrorMessage()));
        close(kStartedProgramFd);
        return;
    }
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot detach the main thread (its runtime stops the
    // process); nothing ever joins the main thread, so skipping it there
    // changes nothing but the check.
    if (int e = pthread_detach(pthread_self())) {
        errno = e;
        perror("peloNativeBridge: Error calling pthread_detach()");
        return;
    }
#endif
    // The process goes on, and the reader with it, once this thread has
    // ended: but not before the reader runs.
    connection().waitForReader();
    pthread_exit(nullptr);
}
