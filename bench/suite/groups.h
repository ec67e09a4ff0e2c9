// groups.h: the measurements a child process of the suite makes, one group per run.
#pragma once

#include <string>

namespace bench {

struct GroupOptions {
    std::string group;       // exchange, threads, java, invocations, arrays, calls, connections
    int durationMs = 200;    // measured time of each figure
    int round = 0;           // alternates which of a pair goes first
    int reps = 2;            // transfers per array figure
    int arrayMiB = 64;       // size of each array run
    std::string serverPath;  // the real server's socket
    std::string echoPath;    // the Java echo peer's socket
};

// Runs one group, printing "key<TAB>value" lines; 0 when every figure was
// measured.
int runGroup(const GroupOptions& options);

}  // namespace bench
