// process_figures.cpp: reading a process's threads, descriptors and resident memory from /proc.
#include "process_figures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace faults {

// Takes a process's figures from its status file and its fd directory under /proc, and moves this
// process's own descriptor limit. A figure that cannot be read keeps its initial -1, so a process
// that is gone needs no case of its own. threadsSettledTo() polls figuresOf() until the target or
// the deadline is reached.
std::string ProcessFigures::text() const {
    return "threads=" + std::to_string(threads) + " fds=" + std::to_string(descriptors) +
           " rss=" + std::to_string(residentKb) + "kB";
}

ProcessFigures figuresOf(pid_t pid) {
    ProcessFigures f;
    std::string base = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) f.threads = std::stoll(line.substr(8));
        // stoll() skips the blanks before the number and stops at the unit after it.
        if (line.rfind("VmRSS:", 0) == 0) f.residentKb = std::stoll(line.substr(6));
    }
    if (DIR* fds = opendir((base + "/fd").c_str())) {
        f.descriptors = 0;
        while (dirent* entry = readdir(fds)) {
            if (entry->d_name[0] != '.') ++f.descriptors;
        }
        closedir(fds);
        if (pid == 0) --f.descriptors;  // the one opendir() itself holds
    }
    return f;
}

int lowestFreeDescriptor() {
    // F_DUPFD from 0 picks the lowest free number; descriptor 0 must be open for it.
    int fd = fcntl(0, F_DUPFD, 0);
    if (fd >= 0) close(fd);
    return fd;
}

int64_t limitDescriptors(int64_t soft) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    int64_t old = static_cast<int64_t>(limit.rlim_cur);
    // The hard limit stays as it was, so the old soft limit can be set again later.
    limit.rlim_cur = static_cast<rlim_t>(soft);
    setrlimit(RLIMIT_NOFILE, &limit);
    return old;
}

int64_t threadsSettledTo(int64_t target, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int64_t now = figuresOf().threads;
    while (now > target && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = figuresOf().threads;
    }
    return now;
}

}  // namespace faults
