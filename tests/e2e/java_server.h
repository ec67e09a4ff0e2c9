// java_server.h: the Java fixture server that the end-to-end tests run in a child process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

struct JavaServer {
    pid_t pid = -1;
    int input = -1;         // the server serves until this pipe closes
    std::string directory;  // private 0700 directory holding the socket
    std::string socketPath;
};

// Tests start many short-lived servers: the quick compiler alone and a
// small collector start them fastest.
inline const std::vector<std::string> kTestJvmOptions = {"-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC"};

// Starts FixtureServer on a fresh socket path and waits (at most
// timeoutMs) for its "ready" line.  Returns an empty text on success, or
// what went wrong; a server that did not become ready is stopped.
std::string startJavaServer(JavaServer* server, int timeoutMs,
                            const std::vector<std::string>& jvmOptions = kTestJvmOptions);

// Closes the server's input and waits up to timeoutMs for it to end, then
// kills it.  Returns its exit status, or -1 when it had to be killed.
int stopJavaServer(JavaServer* server, int timeoutMs);

}  // namespace e2e
