// child_process.cpp: forking a fault-injection run, collecting its report, bounding its life.
#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace faults {
namespace {

// Runs a piece of test code in a forked child and tells the parent how it ended. The child keeps
// the pipe's write end in reportFd, where the report functions write; the parent splits what it
// reads into lines until the pipe closes or the deadline passes. It then reaps the child, or kills
// it if time is up. The scratch directory stands apart and lasts as long as its object.
int reportFd = -1;

void writeLine(const char* prefix, const char* format, va_list args) {
    char line[2048];
    size_t used = static_cast<size_t>(snprintf(line, sizeof line, "%s", prefix));
    int n = vsnprintf(line + used, sizeof line - used - 1, format, args);
    // vsnprintf returns the length it wanted, not what it wrote, hence the comparison. With the
    // prefix "FAIL: " used is 6, so at most 2040 characters are kept and the newline lands at
    // index 2046, still inside the buffer.
    if (n > 0)
        used += static_cast<size_t>(n) < sizeof line - used - 1 ? static_cast<size_t>(n) : sizeof line - used - 2;
    line[used++] = '\n';
    // One write, so lines of several threads never interleave.
    while (reportFd >= 0 && write(reportFd, line, used) < 0 && errno == EINTR) {}
}

void exitQuietly(int status, void*) { _exit(status); }

}  // namespace

std::string ChildEnd::describe() const {
    switch (how) {
    case exited: return "exit " + std::to_string(status);
    case signalled: return "signal " + std::to_string(status) + " (" + strsignal(status) + ")";
    case hung: return "no end within the bound";
    }
    return "?";
}

std::string ChildEnd::value(const std::string& key) const {
    std::string wanted = key + "=";
    for (const std::string& line : lines) {
        for (size_t at = line.find(wanted); at != std::string::npos; at = line.find(wanted, at + 1)) {
            // The key must start a word: with key id, the line "valid=3 id=4" skips the match
            // inside valid and gives 4.
            if (at != 0 && line[at - 1] != ' ') continue;
            size_t start = at + wanted.size();
            size_t end = line.find(' ', start);
            return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
    }
    return "";
}

ChildEnd runInChild(const std::function<void()>& body, std::chrono::seconds bound) {
    ChildEnd end;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        end.how = ChildEnd::hung;
        end.lines.push_back(std::string("pipe2: ") + strerror(errno));
        return end;
    }
    auto started = std::chrono::steady_clock::now();
    // Empties the stdio buffers, which fork would copy and the child could then print a second
    // time.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        reportFd = fds[1];
        body();
        _exit(kChildPassed);
    }
    // The read below sees the end only when no write end is left, so the parent must give up its
    // own copy.
    close(fds[1]);
    auto deadline = started + bound;
    std::string pending;
    bool open = child > 0;
    while (open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd watch = {fds[0], POLLIN, 0};
        int ready = poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open = false;  // every copy of the write end is closed: the child is ending
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            end.lines.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    close(fds[0]);
    int status = 0;
    pid_t done = 0;
    // A closed pipe does not prove that the child has ended, so it is polled until the deadline.
    // waitpid comes before the clock check, so a child that ended just in time is still reaped.
    while (child > 0 && (done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
    }
    end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Also reached when fork failed, with nothing to kill. The blocking waitpid after SIGKILL
    // leaves no zombie.
    if (child <= 0 || done != child) {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        end.how = ChildEnd::hung;
        return end;
    }
    if (WIFSIGNALED(status)) {
        end.how = ChildEnd::signalled;
        end.status = WTERMSIG(status);
    } else {
        end.status = WEXITSTATUS(status);
    }
    return end;
}

void childReport(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine("", format, args);
    va_end(args);
}

void childFailure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine("FAIL: ", format, args);
    va_end(args);
    _exit(kChildFailed);
}

// Exit handlers run last registered first, so _exit cuts off those registered before this call;
// handlers that must still run have to be registered after it.
void endWithExitStatus() { on_exit(exitQuietly, nullptr); }

ScratchDirectory::ScratchDirectory(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
    // mkdtemp fills in the X characters in place; on failure path_ stays empty and the destructor
    // removes nothing.
    if (mkdtemp(pattern.data())) path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    if (path_.empty()) return;
    if (DIR* directory = opendir(path_.c_str())) {
        while (dirent* entry = readdir(directory)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                unlink((path_ + "/" + entry->d_name).c_str());
            }
        }
        closedir(directory);
    }
    rmdir(path_.c_str());
}

}  // namespace faults

#if defined(__SANITIZE_THREAD__)
// A fault-injected child often ends with exit() from one of the library's
// threads while others are mid-call: reporting those as leaked threads,
// and sleeping a second at every such exit, tells nothing.  Races are
// still reported as they happen.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0:atexit_sleep_ms=0"; }
#endif
