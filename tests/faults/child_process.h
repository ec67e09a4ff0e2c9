// child_process.h: one fault-injection run in a child process, its report lines, and how it ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace faults {

// The exit status of a child whose checks all passed.
inline constexpr int kChildPassed = 86;
// The exit status of a child that reported a failure with childFailure().
inline constexpr int kChildFailed = 87;

struct ChildEnd {
    enum How { exited, signalled, hung } how = exited;
    int status = 0;  // exit status, or the signal
    std::vector<std::string> lines;
    double seconds = 0;

    bool exitedWith(int code) const { return how == exited && status == code; }
    // "exit 150", "signal 11", "no end within the bound", for messages.
    std::string describe() const;
    // The value of the first "key=value" word of the report lines, or "".
    std::string value(const std::string& key) const;
};

// Forks; the child runs body and then ends with kChildPassed unless the
// body ended the process itself.  The parent must have no other threads.
// A child still running after bound is killed and reported as hung: the
// bound catches hangs and is no measure of speed.
ChildEnd runInChild(const std::function<void()>& body, std::chrono::seconds bound);

// In the child: one report line to the parent, whole (a line is one write).
void childReport(const char* format, ...) __attribute__((format(printf, 1, 2)));
// In the child: reports "FAIL: ..." and ends the child with kChildFailed.
[[noreturn]] void childFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A private directory (mode 0700) for one child's sockets, made by the test
// process and removed with what it holds once the child has ended, however
// it ended.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const char* stem);  // /tmp/<stem>-XXXXXX
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// In the child: however the process ends from here on (exit() from any
// thread, the end of main), it ends with that status once the library's
// exit handlers have run, skipping the test framework's and the
// sanitizers' own: a fault-injected process ends with blocks of other
// threads still live, which are no leak.
void endWithExitStatus();

}  // namespace faults
