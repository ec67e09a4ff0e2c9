// unix_socket.h: connecting to a Unix-domain socket path and telling who serves it, for the library and the launcher.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>

namespace pnb {

// The longest path a Unix-domain socket address holds, without its NUL.
inline constexpr size_t kMaxSocketPathLength = sizeof(sockaddr_un::sun_path) - 1;

// Connects the stream socket fd to path, at most kMaxSocketPathLength
// bytes long (ENAMETOOLONG otherwise).  0, or the errno of the connect()
// that failed.
int connectToPath(int fd, const char* path);

// The user a connected socket's peer ran as when the connection was made:
// 0 with *user set, or the errno of the getsockopt() that failed.
int peerUser(int fd, uid_t* user);

// Whoever serves this process can make it load any shared object: only
// this user or root may.
bool mayServeThisProcess(uid_t peer);

}  // namespace pnb
