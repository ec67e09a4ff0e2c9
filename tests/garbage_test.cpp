// garbage_test.cpp: whatever bytes Java sends, the native side neither fails nor leaves a requester waiting.
//
// Each seed drives one child process.  Its native threads make real
// requests while a generator, seeded so that a failure can be replayed,
// feeds the socket a stream that mixes random bytes, framed Java requests
// with random fields, responses to ids nobody awaits, and answers of the
// wrong shape to ids that a thread really awaits.  A Java request to exit
// ends the child with status 0; every other way of ending is a fault.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "garbage/child.h"
#include "scripted_peer.h"

namespace {

using namespace garbage;

using Clock = std::chrono::steady_clock;

// ---- The parent: runs one seed's child and judges how it ended.

struct Outcome {
    std::vector<std::string> failures;
    bool mayHaveExited = false;
    bool finished = false;
    bool hung = false;
    int status = 0;
    std::string tally;
};

Outcome runSeed(uint32_t seed) {
    Outcome out;
    int report[2];
    if (pipe(report) != 0) {
        out.failures.push_back(std::string("pipe: ") + strerror(errno));
        return out;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        out.failures.push_back(std::string("fork: ") + strerror(errno));
        return out;
    }
    if (pid == 0) {
        close(report[0]);
        runChild(seed, report[1]);
    }
    close(report[1]);
    std::string text;
    auto deadline = Clock::now() + kChildLimit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd watch = {report[0], POLLIN, 0};
        int ready = left > 0 ? poll(&watch, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            out.hung = true;
            kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        ssize_t r = read(report[0], buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        text.append(buffer, static_cast<size_t>(r));
    }
    close(report[0]);
    // The pipe ends only with the child, or after the kill above.
    while (waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {}
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("F ", 0) == 0) out.failures.push_back(line.substr(2));
        if (line.rfind("X ", 0) == 0) out.mayHaveExited = true;
        if (line.rfind("D ", 0) == 0) out.finished = true;
        if (line.rfind("I ", 0) == 0) out.tally = line.substr(2);
    }
    return out;
}

class GarbageStream : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GarbageStream, NativeSideSurvivesAndAnswersEveryRequester) {
    uint32_t seed = GetParam();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Outcome out = runSeed(seed);
    SCOPED_TRACE(out.tally);
    for (const std::string& failure : out.failures) ADD_FAILURE() << "seed " << seed << ": " << failure;
    if (out.hung) {
        ADD_FAILURE() << "seed " << seed << ": the child did not end within the limit and was killed";
        return;
    }
    if (WIFSIGNALED(out.status)) {
        ADD_FAILURE() << "seed " << seed << ": the child died of signal " << WTERMSIG(out.status) << " ("
                      << strsignal(WTERMSIG(out.status)) << ")";
        return;
    }
    ASSERT_TRUE(WIFEXITED(out.status)) << "seed " << seed << ": status " << out.status;
    int code = WEXITSTATUS(out.status);
    if (code == 0) {
        // The exit may also overtake the child's own exit once it finished:
        // the reader can still be ending the process when the connection
        // it closed on the way lets the checks run.
        EXPECT_TRUE(out.mayHaveExited) << "seed " << seed << ": exit status 0, but no exit request was sent";
    } else {
        EXPECT_EQ(code, kChildFinished) << "seed " << seed << ": the child ended with status " << code;
        EXPECT_TRUE(out.finished) << "seed " << seed << ": the child ended before its checks";
    }
}

// Fixed seeds, so every failure can be replayed.
INSTANTIATE_TEST_SUITE_P(Seeds, GarbageStream, ::testing::Range<uint32_t>(1, 33),
                         [](const ::testing::TestParamInfo<uint32_t>& seedInfo) {
                             return "seed" + std::to_string(seedInfo.param);
                         });

}  // namespace
