// processes.h: the child processes of the suite: measuring runs and the Java peers.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// A started program with a pipe from its standard output and, when asked
// for, a pipe to its standard input.  Its standard error is ours.
struct Child {
    pid_t pid = -1;
    int output = -1;
    int input = -1;
};

// Starts argv[0] with argv, on the given CPUs when cpus is not null.
// False (said why) when it could not be started.
bool startChild(const std::vector<std::string>& argv, const cpu_set_t* cpus, bool withInput, Child* child);

// Reads the child's "key<TAB>value" lines until it ends, at most timeoutMs
// (then kills it).  True when it ended with status 0.
bool collect(Child* child, int timeoutMs, std::map<std::string, double>* figures);

// Reads the child's output until a line equal to line, at most timeoutMs.
bool awaitLine(Child* child, const std::string& line, int timeoutMs);

// Closes the child's input and waits up to timeoutMs for it to end, then
// kills it.
void stopChild(Child* child, int timeoutMs);

// A JVM that serves the real server on directory/server and the Java echo
// peer on directory/echo until its standard input closes.
struct JavaPeers {
    Child child;
    std::string directory;
};

// Whether the build made the Java peers.
bool javaPeersBuilt();

// Starts the Java peers, on the given CPUs when cpus is not null (the JVM
// then sizes itself to them), and waits until they serve.  False (said
// why) when they could not be started.
bool startJavaPeers(const cpu_set_t* cpus, JavaPeers* peers);

// Ends the JVM and removes its sockets.
void stopJavaPeers(JavaPeers* peers);

}  // namespace bench
