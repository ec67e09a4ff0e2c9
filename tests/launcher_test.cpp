// launcher_test.cpp: the launcher's placement of the connection on descriptor 3 and its failure statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

// Runs the launcher program as a child process and checks its exit status, its error output and
// what reaches a Unix socket it is pointed at. runLauncher starts it with a controlled set of
// descriptors and waits for its end, while the fixture supplies a socket in a temporary directory
// and reads the connections made to it. The launcher connects twice, first for its report and then
// for the program, and the tests accept these connections after it has ended, so they must be read
// in that order.
extern char** environ;

namespace {

// Bounds the waits in this file, so a launcher or server that hangs fails a test instead of
// stopping the run.
constexpr int kTimeoutMs = 20000;

// The monotonic clock does not jump when the system time is set, so deadlines built on it hold.
// Two seconds and 345678901 nanoseconds give 2345.
long long nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

struct Outcome {
    // It also stays -1 when a signal ended the launcher.
    int status = -1;  // exit status, or -1 when it did not exit in time
    std::string error;
};

// Runs the launcher with the arguments; with fd3Busy its descriptor 3 is
// already taken (by /dev/null), as a parent's stray descriptor would be.
Outcome runLauncher(std::vector<std::string> args, bool fd3Busy = false) {
    args.insert(args.begin(), PELO_LAUNCHER);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so they are collected after the program's path
    // has been inserted; a later insertion could move the strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    // Both ends close on exec, but the copy made on descriptor 2 does not inherit that flag, so
    // the launcher keeps just its error output.
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_adddup2(&actions, null, 0);
    if (fd3Busy) posix_spawn_file_actions_adddup2(&actions, null, 3);
    // Nothing this test's own parent left open reaches the launcher.
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    pid_t pid = -1;
    Outcome outcome;
    // posix_spawn returns the error number itself, which is why rc and not errno is turned into
    // text.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The reading loop ends when the last writing end is closed. With this one open it would run
    // on to the deadline.
    close(err[1]);
    close(null);
    EXPECT_EQ(rc, 0) << strerror(rc);
    long long deadline = nowMs() + kTimeoutMs;
    for (;;) {
        pollfd watch = {err[0], POLLIN, 0};
        // Worked out anew in each round, so many small pieces of output cannot stretch the total
        // wait past the deadline.
        int left = static_cast<int>(deadline - nowMs());
        if (left <= 0 || poll(&watch, 1, left) <= 0) break;
        char buffer[256];
        ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        outcome.error.append(buffer, static_cast<size_t>(n));
    }
    close(err[0]);
    int status = 0;
    // The error output can close before the process has ended, so its exit is polled for
    // separately, every 5 ms until the same deadline.
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && nowMs() < deadline) usleep(5000);
    if (done != pid) {
        // A launcher that ran out of time is killed and waited for, so it does not stay behind for
        // later tests.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    }
    return outcome;
}

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be an array of its own and
        // not a pointer to the literal.
        char dir[] = "/tmp/pelo-launcher-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        directory_ = dir;
        path_ = directory_ + "/socket";
    }
    void TearDown() override {
        if (listener_ >= 0) close(listener_);
        // rmdir removes empty directories only, so both possible entries go first. Unlinking one
        // that was never created just fails.
        unlink(path_.c_str());
        unlink((directory_ + "/file").c_str());
        rmdir(directory_.c_str());
    }
    void listen() {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
        // The :: is needed because the member function hides the system call. The queue holds the
        // launcher's connections until they are accepted.
        ASSERT_EQ(::listen(listener_, 4), 0);
    }
    // What the next connection carried until it closed: the launcher's
    // report first, then the program's connection.
    std::string readConnection() {
        pollfd watch = {listener_, POLLIN, 0};
        // A text of its own, since an empty string already means a connection that closed without
        // carrying anything.
        if (poll(&watch, 1, kTimeoutMs) != 1) return "(no connection)";
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string got;
        for (;;) {
            pollfd in = {fd, POLLIN, 0};
            if (poll(&in, 1, kTimeoutMs) != 1) break;
            char buffer[64];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return got;
    }

    std::string directory_, path_;
    int listener_ = -1;
};

// The shell script writes its $0, which is "arg 0" here, to descriptor 3 and counts the sockets
// among its own open descriptors. A report connection that survived into the program would make
// that count 2.
TEST_F(LauncherTest, ProgramFindsTheConnectionOnDescriptor3AndTheReportEndsEmpty) {
    listen();
    // Descriptor 3 free (a socket lands there first) and taken (it is replaced).
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "descriptor 3 taken" : "descriptor 3 free");
        // The report must not reach the program: its connection on 3 is its only socket.
        Outcome out = runLauncher({path_, "sh", "-c",
                                   "printf 'on 3: %s' \"$0\" >&3; n=0; for f in /proc/$$/fd/*; do "
                                   "case $(readlink \"$f\") in socket:*) n=$((n + 1));; esac; done; "
                                   "echo \"sockets: $n\" >&2",
                                   "arg 0"},
                                  busy);
        EXPECT_EQ(out.status, 0) << out.error;
        EXPECT_EQ(out.error, "sockets: 1\n");
        EXPECT_EQ(readConnection(), "") << "the report carries nothing once the program runs";
        EXPECT_EQ(readConnection(), "on 3: arg 0");
    }
}

TEST_F(LauncherTest, EachFailureHasItsOwnStatusAndMessage) {
    listen();
    // Mode 0600 gives nobody the right to execute it, so it serves both as a program that cannot
    // be run and as a path that is no socket.
    int file = open((directory_ + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    close(file);
    // With "/tmp/" in front the path has 125 bytes, beyond the 107 that fit.
    std::string tooLong(120, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {"no arguments", {}, 64, "usage: peloNativeBridgeLauncher <socketPath> <program> [args...]\n"},
        {"no program", {path_}, 64, "usage: peloNativeBridgeLauncher <socketPath> <program> [args...]\n"},
        {"path too long", {"/tmp/" + tooLong, "true"}, 64, "must be 1 to 107 bytes long"},
        {"no server",
         {directory_ + "/none", "true"},
         69,
         "peloNativeBridgeLauncher: cannot connect to \"" + directory_ + "/none\": No such file or directory\n"},
        {"not a socket", {directory_ + "/file", "true"}, 69, "Connection refused"},
        {"program not found",
         {path_, directory_ + "/none"},
         127,
         "peloNativeBridgeLauncher: cannot run \"" + directory_ + "/none\": No such file or directory\n"},
        {"program not runnable", {path_, directory_ + "/file"}, 126, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome out = runLauncher(c.args);
        EXPECT_EQ(out.status, c.status) << out.error;
        // Searched for and not compared, because some cases give just the telling part of the
        // message.
        EXPECT_NE(out.error.find(c.message), std::string::npos) << out.error;
        // Launchers that reached the server tell it the same line.
        if (c.status == 126 || c.status == 127) {
            // Both connections are read in each case that made them; left in the queue, they would
            // be taken for those of the next case.
            EXPECT_EQ(readConnection(), out.error) << "the report";
            EXPECT_EQ(readConnection(), "") << "the program's connection";
        }
    }
}

TEST(LauncherHelp, HelpGoesToStandardOutputAndEndsWell) {
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        // Error output is discarded, so help printed there would leave the text empty.
        std::string command = std::string(PELO_LAUNCHER) + " " + option + " 2>/dev/null";
        FILE* out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char buffer[512];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
        int status = pclose(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(text.rfind("usage: peloNativeBridgeLauncher <socketPath> <program> [args...]\n", 0), 0u) << text;
        EXPECT_NE(text.find("127  program not found"), std::string::npos) << text;
    }
    // As a socket path among others it is no option.
    Outcome out = runLauncher({"--help", "true"});
    // With a program after it, "--help" is taken as the socket path, and the connection fails with
    // 69.
    EXPECT_EQ(out.status, 69) << out.error;
}

// Only root can run a server as another user to try it.
TEST_F(LauncherTest, ServerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    constexpr uid_t kNobody = 65534;
    // mkdtemp makes the directory accessible to its owner alone, so it is handed over for the
    // server to create its socket there.
    ASSERT_EQ(chown(directory_.c_str(), kNobody, kNobody), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        close(ready[0]);
        // The group is changed first, since the process may no longer change it once it has given
        // up root.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) _exit(2);
        // The byte is written after listen has succeeded, so the launcher is not started before
        // there is a server to reach.
        if (write(ready[1], "r", 1) != 1) _exit(3);
        // Listening, never accepting, until the test kills it: the launcher
        // connects twice before it checks who serves.
        poll(nullptr, 0, kTimeoutMs);
        _exit(0);
    }
    // With this copy closed, a server that dies early ends the pipe, and the read below returns 0
    // at once instead of waiting out the timeout.
    close(ready[1]);
    char byte = 0;
    pollfd watch = {ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&watch, 1, kTimeoutMs), 1);
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    Outcome out = runLauncher({path_, "true"});
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    EXPECT_EQ(out.status, 77) << out.error;
    EXPECT_NE(out.error.find("refusing the server at \"" + path_ + "\": it runs as user id 65534"), std::string::npos)
        << out.error;
}

}  // namespace
