// processes.cpp: starting, reading and stopping the suite's child processes.
#include "processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "measure.h"

#ifndef PELO_BENCH_JAVA
// Runs programs as children and reads their standard output through a pipe, either gathering key
// and value lines to the end or waiting for one agreed line. startChild() fills a Child, and
// collect() or stopChild() later releases its pipes and process, resetting fields to -1 as they
// go. Both pass through reap(), where a child is waited for and, past its deadline, killed. The
// Java peers are one such child, paired with a temporary directory for their sockets.
#define PELO_BENCH_JAVA ""
#endif
#ifndef PELO_BENCH_CLASSPATH
#define PELO_BENCH_CLASSPATH ""
#endif

namespace bench {
namespace {

void closeFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Waits for the child to end; kills it once the deadline passes.  Its exit
// status, or -1 when it was killed or ended by a signal.
int reap(Child* child, int64_t deadlineNs) {
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child->pid, &status, WNOHANG);
        if (done == child->pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (nowNs() >= deadlineNs) {
            // The blocking wait after SIGKILL collects the exit status, so no zombie stays behind.
            kill(child->pid, SIGKILL);
            waitpid(child->pid, &status, 0);
            child->pid = -1;
            return -1;
        }
        usleep(2000);
    }
    child->pid = -1;
    if (WIFSIGNALED(status)) {
        failure("a child process ended on signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
        return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        failure("a child process exited with status %d", WEXITSTATUS(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One read of the child's output into pending, waiting until the deadline.
// False at end of output or when the deadline passed.
bool readMore(Child* child, int64_t deadlineNs, std::string* pending) {
    for (;;) {
        // Whole milliseconds, rounded down: less than 1 ms left counts as passed, and poll() never
        // gets a negative timeout, which would mean waiting without limit.
        int64_t left = (deadlineNs - nowNs()) / 1000000;
        if (left <= 0) return false;
        pollfd watch = {child->output, POLLIN, 0};
        int ready = poll(&watch, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        ssize_t n = read(child->output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending->append(buffer, static_cast<size_t>(n));
        return true;
    }
}

}  // namespace

bool startChild(const std::vector<std::string>& argv, const cpu_set_t* cpus, bool withInput, Child* child) {
    int output[2], input[2] = {-1, -1};
    if (pipe2(output, O_CLOEXEC) != 0 || (withInput && pipe2(input, O_CLOEXEC) != 0)) {
        failure("pipe2(): %s", strerror(errno));
        return false;
    }
    std::vector<char*> words;
    // execv() takes a null-terminated array of char*. It is built before fork() because the child
    // must not allocate, and its pointers lead into argv's own strings.
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        dup2(output[1], STDOUT_FILENO);
        // dup2() yields a descriptor without close-on-exec, so the standard streams survive
        // execv() while the pipe's original ends close.
        if (withInput) dup2(input[0], STDIN_FILENO);
        if (cpus != nullptr && sched_setaffinity(0, sizeof *cpus, cpus) != 0) _exit(126);
        execv(words[0], words.data());
        _exit(127);
    }
    // If the parent kept this write end, its reads would never reach end of output.
    close(output[1]);
    if (withInput) close(input[0]);
    if (pid < 0) {
        failure("fork(): %s", strerror(errno));
        close(output[0]);
        if (withInput) close(input[1]);
        return false;
    }
    child->pid = pid;
    child->output = output[0];
    child->input = withInput ? input[1] : -1;
    return true;
}

bool collect(Child* child, int timeoutMs, std::map<std::string, double>* figures) {
    int64_t deadline = nowNs() + timeoutMs * 1000000LL;
    std::string pending;
    // The same deadline covers this reading and the wait in reap(), so a child that used it all up
    // here and still runs is killed without further delay.
    while (readMore(child, deadline, &pending)) {}
    closeFd(&child->output);
    closeFd(&child->input);
    int status = reap(child, deadline);
    size_t at = 0;
    // Only lines ended by a newline count. A line "a.x", tab, "12.5" sets figures["a.x"] to 12.5;
    // one without a tab is skipped, and a repeated key keeps its last value.
    for (size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = pending.substr(at, end - at);
        size_t tab = line.find('\t');
        if (tab != std::string::npos) (*figures)[line.substr(0, tab)] = std::strtod(line.c_str() + tab + 1, nullptr);
    }
    return status == 0;
}

bool awaitLine(Child* child, const std::string& line, int timeoutMs) {
    int64_t deadline = nowNs() + timeoutMs * 1000000LL;
    std::string pending;
    for (;;) {
        // Complete lines are dropped once compared, while a partial one waits in pending for the
        // next read. Output that arrived behind the matching line is lost with pending.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            if (pending.compare(0, end, line) == 0) return true;
        }
        if (!readMore(child, deadline, &pending)) return false;
    }
}

void stopChild(Child* child, int timeoutMs) {
    // End of input is the signal to stop. The output pipe stays open until the child has been
    // waited for, so its last writes still have a reader.
    closeFd(&child->input);
    if (child->pid > 0) reap(child, nowNs() + timeoutMs * 1000000LL);
    closeFd(&child->output);
}

bool javaPeersBuilt() { return !std::string(PELO_BENCH_CLASSPATH).empty(); }

bool startJavaPeers(const cpu_set_t* cpus, JavaPeers* peers) {
    if (!javaPeersBuilt()) return false;
    char directory[] = "/tmp/pelo-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        failure("mkdtemp(): %s", strerror(errno));
        return false;
    }
    peers->directory = directory;
    std::vector<std::string> argv = {PELO_BENCH_JAVA, "-cp", PELO_BENCH_CLASSPATH, "pelo.nativebridge.bench.BenchPeers",
                                     peers->directory};
    if (startChild(argv, cpus, true, &peers->child)) {
        if (awaitLine(&peers->child, "ready", 60000)) return true;
        failure("the Java peers did not start");
    }
    // Also serves a start that failed early: with pid and descriptors still -1, only the directory
    // is left to remove.
    stopJavaPeers(peers);
    return false;
}

void stopJavaPeers(JavaPeers* peers) {
    stopChild(&peers->child, 10000);
    if (peers->directory.empty()) return;
    unlink((peers->directory + "/server").c_str());
    unlink((peers->directory + "/echo").c_str());
    rmdir(peers->directory.c_str());
    // An empty name marks the peers as cleaned up, so a repeated stop returns before the
    // unlinking.
    peers->directory.clear();
}

}  // namespace bench
