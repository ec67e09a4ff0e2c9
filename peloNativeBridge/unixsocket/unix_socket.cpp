// unix_socket.cpp: connecting to a Unix-domain socket path and telling who serves it, for the library and the launcher.
#include "unixsocket/unix_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pnb {

int connectToPath(int fd, const char* path) {
    size_t length = strlen(path);
    if (length > kMaxSocketPathLength) return ENAMETOOLONG;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, length);
    auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    // A Unix-domain connect() waits only while the listener's queue is
    // full, and a signal that interrupts it leaves the socket unconnected:
    // unlike a TCP connect, nothing goes on in the background, and poll()
    // reports the socket ready at once with no pending error, so waiting
    // for the outcome would wait for nothing.  Asking again finishes it.
    while (connect(fd, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int peerUser(int fd, uid_t* user) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return errno;
    *user = peer.uid;
    return 0;
}

bool mayServeThisProcess(uid_t peer) { return peer == geteuid() || peer == 0; }

}  // namespace pnb
