// java_server.cpp: starting and stopping the Java fixture server of the end-to-end tests.
#include "java_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

// POSIX leaves this declaration to the program; startJavaServer passes it on so that the JVM runs
// with the test process's environment.
extern char** environ;

namespace e2e {
namespace {

long long nowMs() {
    // The monotonic clock keeps a deadline from moving when the wall clock is set.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

std::string systemError(const char* call) { return std::string(call) + "(): " + strerror(errno); }

// Reads the server's output until a line "ready" arrives; anything else it
// prints first is kept for the failure report.
std::string awaitReady(int output, int timeoutMs) {
    std::string seen;
    long long deadline = nowMs() + timeoutMs;
    for (;;) {
        size_t end = seen.find('\n');
        // One read may bring several lines or part of one: complete lines are consumed in turn and
        // an unfinished tail waits for the next read. After "a\nrea", "rea" stays in seen until
        // "dy\n" completes it.
        while (end != std::string::npos) {
            if (seen.compare(0, end, "ready") == 0) return {};
            seen.erase(0, end + 1);
            end = seen.find('\n');
        }
        long long left = deadline - nowMs();
        if (left <= 0) return "no \"ready\" from the Java server within " + std::to_string(timeoutMs) + " ms";
        pollfd watch = {output, POLLIN, 0};
        int ready = poll(&watch, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return systemError("poll");
        // A poll that ran out goes round once more, so the deadline check above reports the
        // timeout.
        if (ready == 0) continue;
        char buffer[256];
        ssize_t n = read(output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means that no process holds the pipe's write end any longer.
        if (n <= 0) return "the Java server ended before it was ready (output: \"" + seen + "\")";
        seen.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

std::string startJavaServer(JavaServer* server, int timeoutMs, const std::vector<std::string>& jvmOptions) {
    char directory[] = "/tmp/pelo-e2e-XXXXXX";
    if (!mkdtemp(directory)) return systemError("mkdtemp");
    server->directory = directory;
    server->socketPath = server->directory + "/NativeBridgeServer";

    // Close-on-exec keeps the child to the two ends duplicated onto its descriptors 0 and 1. If it
    // inherited input[1] as well, it would never see its own input end.
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return systemError("pipe2");
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return systemError("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::vector<std::string> words = {PELO_E2E_JAVA};
    words.insert(words.end(), jvmOptions.begin(), jvmOptions.end());
    for (const char* word : {"-cp", PELO_E2E_CLASSPATH, "pelo.nativebridge.e2e.FixtureServer"}) words.push_back(word);
    words.push_back(server->socketPath);
    // The pointers lead into the strings of words, so words must be complete here and stay
    // unchanged until posix_spawn returns.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&server->pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    // With this copy left open, awaitReady would not see end of file when the child dies early.
    close(output[1]);
    server->input = input[1];
    // After a failed spawn the directory and the input pipe stay with *server; stopJavaServer
    // releases them and skips the process because pid is -1.
    if (rc != 0) {
        server->pid = -1;
        close(output[0]);
        // posix_spawn returns its error code, while systemError reads errno.
        errno = rc;
        return systemError("posix_spawn");
    }
    std::string failure = awaitReady(output[0], timeoutMs);
    close(output[0]);
    if (!failure.empty()) stopJavaServer(server, 0);
    return failure;
}

// Each resource is marked as gone once released, so a second call does nothing and returns -1.
int stopJavaServer(JavaServer* server, int timeoutMs) {
    if (server->input >= 0) close(server->input);
    server->input = -1;
    int result = -1;
    if (server->pid > 0) {
        long long deadline = nowMs() + timeoutMs;
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(server->pid, &status, WNOHANG)) == 0 && nowMs() < deadline) usleep(10000);
        if (done == server->pid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else {
            kill(server->pid, SIGKILL);
            // Even a killed child must be waited for, or it stays a zombie.
            waitpid(server->pid, &status, 0);
        }
        server->pid = -1;
    }
    if (!server->directory.empty()) {
        // rmdir removes only an empty directory, so the socket goes first.
        unlink(server->socketPath.c_str());
        rmdir(server->directory.c_str());
        server->directory.clear();
    }
    return result;
}

}  // namespace e2e
