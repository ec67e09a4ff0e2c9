// process_figures.h: what a process holds now (threads, descriptors, resident memory), read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace faults {

struct ProcessFigures {
    int64_t threads = -1;
    int64_t descriptors = -1;
    int64_t residentKb = -1;
    std::string text() const;  // "threads=12 fds=9 rss=10240kB"
};

// 0 means this process.  A process that is gone gives -1 everywhere.
ProcessFigures figuresOf(pid_t pid = 0);

// The lowest descriptor number free now: with RLIMIT_NOFILE set to it, no
// new descriptor can be had.
int lowestFreeDescriptor();

// Sets the soft limit of open descriptors; returns the old one.
int64_t limitDescriptors(int64_t soft);

// Threads of this process once the count has stopped falling (threads
// that were told to end take a moment), waiting at most the given time
// for it to come down to at most target.
int64_t threadsSettledTo(int64_t target, int seconds = 10);

}  // namespace faults
