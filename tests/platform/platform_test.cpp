// platform_test.cpp: the platform stand-ins behave as the library and its tests expect.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peloPlatform.h"

namespace {

namespace fs = std::filesystem;

// A directory of its own for each test, removed afterwards.
class TempDir {
public:
    // mkdtemp() replaces the six X's in place, so it needs the writable buffer of pattern, and
    // path_ can only be taken from it after the call.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "pelo-platform-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps remove_all() from throwing on a filesystem error. An
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, and the first of the two to go would
    // take the files from under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }
    bool empty() const { return fs::is_empty(path_); }

private:
    fs::path path_;
};

// A file that does not exist reads as an empty string, the same as an empty file. Tests for which
// the difference matters check existence themselves, as WithoutALogTheCallsStillAnswer does with
// fs::exists().
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The record of a trace line, after its time and thread; the whole line,
// marked, when it lacks them.
std::string recordText(const std::string& line) {
    int fields[6];
    long micros = 0, thread = 0;
    // sscanf() does not count %n among its conversions, so a match yields 8 and end is checked on
    // its own. It stays 0 when the closing bracket is missing. Since sscanf() also accepts shorter
    // numbers, the later comparison at index 26 pins the width: 10 characters of date, the T, 8 of
    // time, the dot and 6 digits put the Z exactly there.
    int end = 0;
    // "2025-01-31T09:15:02.123456Z [4711] " is 27 characters before the thread.
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ [%ld]%n", &fields[0], &fields[1], &fields[2],
                    &fields[3], &fields[4], &fields[5], &micros, &thread, &end) != 8 ||
        end == 0 || line.compare(26, 3, "Z [") != 0 || line.compare(static_cast<size_t>(end), 1, " ") != 0) {
        return "(no time and thread) " + line;
    }
    // end is the index just behind the closing bracket, and the single space there was checked
    // above, so exactly one character is skipped. Further spaces belong to the record and stay.
    return line.substr(static_cast<size_t>(end) + 1);
}

// A final newline adds no empty entry, and a last line without one is still returned. The result
// therefore cannot show whether the text ended in a newline, and tests that care look at the last
// character as well.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Runs body in a forked child, for the stand-ins that read the environment
// once per process.  The child ends with _exit(body()) unless body exits
// itself; stderrPath, when given, receives the child's standard error.
// Returns the child's exit code, or -1 when it did not exit normally or
// took longer than the deadline (it is then killed).
int runInChild(const std::function<int()>& body, const std::string& stderrPath = "") {
    // Environment, working directory and umask changed by body stay in the child, so the next test
    // starts from an unchanged process. A failed EXPECT in the child would not fail the parent's
    // test either, which is why bodies report through small distinct return codes such as 3 and 4.
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        if (!stderrPath.empty()) {
            // The file is created even if the child writes nothing. The close-on-exec flag applies
            // to fd only, as dup2() clears it on the copy that becomes standard error. Exit code
            // 120 marks a failed redirection and differs from the codes the bodies return.
            int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(120);
        }
        // _exit() skips exit handlers and destructors, so the child does not remove a TempDir the
        // parent still uses and does not flush stdio buffers inherited from it a second time.
        _exit(body());
    }
    // The steady clock is not moved by changes of the system time, so the limit of 60 seconds
    // holds. waitpid() with WNOHANG returns 0 while the child still runs, and the loop asks again
    // every 5 milliseconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // This second wait blocks until the killed child is gone and reaps it, so no zombie is
            // left behind.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child did not finish in time";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal, such as SIGABRT or SIGSEGV, has no exit code. Returning -1 keeps
    // it apart from real codes, which lie between 0 and 255.
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "child ended abnormally, wait status " << status;
        return -1;
    }
    return WEXITSTATUS(status);
}

// ---- Trace service ----

TEST(TraceTest, AppendsEachRecordAsOneFormattedLine) {
    // One call of traceWrite() and the record it must leave. header is the format given to the
    // call, text fills its placeholder, and nullText passes a null pointer in place of text.
    struct Case {
        const char* name;
        const char* header;
        std::string text;
        bool nullText;
        std::string line;
    };
    const std::string longText(5000, 'L');
    const std::string maxText(511, 'm');
    const Case cases[] = {
        {"plain record", "XNBRCLBF: %s", "Call to xnbGetIntField()", false, "XNBRCLBF: Call to xnbGetIntField()"},
        {"conversions in the text are not expanded", "XNBRCLBF: %s", "100% %s %d %n", false, "XNBRCLBF: 100% %s %d %n"},
        {"empty text", "XNBRCLBF: %s", "", false, "XNBRCLBF: "},
        {"header text around the placeholder", "<%s>|", "x", false, "<x>|"},
        {"null text", "XNBRCLBD: %s", "", true, "XNBRCLBD: (null)"},
        {"the longest text the library sends", "XNBRCLBF: %s", maxText, false, "XNBRCLBF: " + maxText},
        {"far longer than any stack buffer", "XNBRCLBF: %s", longText, false, "XNBRCLBF: " + longText},
    };
    TempDir dir;
    // The file gets a line before the child opens it, so a trace that truncated the file, or wrote
    // from its start, would lose or damage that line.
    std::string path = dir.file("trace.log");
    { std::ofstream(path) << "already there\n"; }

    int code = runInChild([&] {
        // The variable has to be set before the first trace call in the child, because the service
        // looks at it once per process. Setting it in the parent's own process could come too late
        // if a trace call had already been made there.
        setenv("PELO_TRACE_FILE", path.c_str(), 1);
        if (!traceIsActive()) return 3;
        for (const Case& c : cases) traceWrite(c.header, c.nullText ? nullptr : c.text.c_str());
        return 0;
    });
    ASSERT_EQ(code, 0) << "traceIsActive() was 0 with PELO_TRACE_FILE set";

    std::vector<std::string> written = lines(readFile(path));
    // Seven cases and the line already there make eight. A record that was dropped, or split over
    // two lines, changes the count before the texts are compared, and case i is found at index i +
    // 1.
    ASSERT_EQ(written.size(), std::size(cases) + 1);
    EXPECT_EQ(written[0], "already there");
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(recordText(written[i + 1]), cases[i].line);
    }
    EXPECT_EQ(readFile(path).back(), '\n');
}

TEST(TraceTest, CreatesTheFileReadableByItsOwnerOnly) {
    TempDir dir;
    std::string path = dir.file("new.log");
    int code = runInChild([&] {
        // The umask would clear bits from the mode asked for and could hide a file created too
        // openly. With 0 the mode on disk is the one requested, and the change stays in the child.
        umask(0);
        setenv("PELO_TRACE_FILE", path.c_str(), 1);
        traceWrite("%s", "first");
        return 0;
    });
    ASSERT_EQ(code, 0);
    struct stat info{};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask 07777 drops the file-type bits but keeps set-user-ID, set-group-ID and sticky, so
    // those must be absent too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(recordText(readFile(path)), "first\n");
}

TEST(TraceTest, EachLineStartsWithTheTimeAndTheThread) {
    TempDir dir;
    std::string path = dir.file("when.log");
    // Whole seconds, rounded down. A record written later in the same second also reads as that
    // second once its microseconds are left aside, so the comparison below can ask for greater or
    // equal.
    long long before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    int code = runInChild([&] {
        setenv("PELO_TRACE_FILE", path.c_str(), 1);
        traceWrite("%s", "main");
        // The thread is joined before the main thread writes again, which fixes the order of the
        // three lines: main, other, main. The checks by index at the end depend on it.
        std::thread([] { traceWrite("%s", "other"); }).join();
        traceWrite("%s", "main again");
        return 0;
    });
    ASSERT_EQ(code, 0);
    std::vector<std::string> written = lines(readFile(path));
    ASSERT_EQ(written.size(), 3u);
    std::vector<long> threads;
    std::string previous;
    for (const std::string& line : written) {
        SCOPED_TRACE(line);
        tm when{};
        long micros = -1, thread = -1;
        char rest[64] = "";
        ASSERT_EQ(sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%6ldZ [%ld] %63[^\n]", &when.tm_year, &when.tm_mon,
                         &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec, &micros, &thread, rest),
                  9);
        // struct tm counts years from 1900 and months from 0, so 2025-01 becomes 125 and 0.
        // timegm() then reads the fields as UTC, matching the Z in the line, whatever the local
        // time zone is.
        when.tm_year -= 1900;
        when.tm_mon -= 1;
        long long seconds = timegm(&when);
        EXPECT_GE(seconds, before);
        EXPECT_LE(seconds, before + 60);
        EXPECT_TRUE(micros >= 0 && micros < 1000000);
        // The first 27 characters, up to and including the Z, have a fixed width with the largest
        // unit first, so comparing them as text compares the times. previous starts empty, which
        // lets the first line pass. Equal times are allowed.
        EXPECT_GE(line.substr(0, 27), previous) << "times never go back";
        previous = line.substr(0, 27);
        threads.push_back(thread);
    }
    EXPECT_EQ(threads[0], threads[2]);
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_EQ(recordText(written[1]), "other");
}

TEST(TraceTest, RecordsFromManyThreadsNeverInterleave) {
    constexpr int threads = 8;
    constexpr int records = 300;
    TempDir dir;
    std::string path = dir.file("threads.log");
    // The length follows from the sequence number alone, so the check can rebuild the payload of a
    // line it has read. Record 0 has no payload, record 1 has 37 characters, record 81 has 2997
    // and record 82 wraps round to 34. Short and long records thus mix between the threads.
    auto payloadLength = [](int seq) { return (seq * 37) % 3000; };

    int code = runInChild([&] {
        setenv("PELO_TRACE_FILE", path.c_str(), 1);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&, t] {
                for (int seq = 0; seq < records; ++seq) {
                    // Each thread fills its payload with a letter of its own, from a for thread 0
                    // to h for thread 7, so a piece of another thread's record inside a line shows
                    // up in the comparison.
                    std::string text = "t" + std::to_string(t) + " n" + std::to_string(seq) + " " +
                                       std::string(static_cast<size_t>(payloadLength(seq)), char('a' + t));
                    traceWrite("XNBRCLBF: %s", text.c_str());
                }
            });
        for (auto& w : writers) w.join();
        return 0;
    });
    ASSERT_EQ(code, 0);

    std::vector<std::string> written = lines(readFile(path));
    ASSERT_EQ(written.size(), size_t{threads * records});
    // The number expected next from each thread. Lines of different threads may come in any order,
    // but within one thread the numbers have to run from 0 without a gap or a repeat.
    std::vector<int> nextSeq(threads, 0);
    for (const std::string& traced : written) {
        std::string line = recordText(traced);
        int t = -1, seq = -1, consumed = 0;
        // The blank before %n skips the space after the number, so consumed is where the payload
        // starts. For an empty payload that is the end of the line, and substr() gives an empty
        // string there. The result is 2 because %n is not counted.
        ASSERT_EQ(std::sscanf(line.c_str(), "XNBRCLBF: t%d n%d %n", &t, &seq, &consumed), 2) << line.substr(0, 80);
        ASSERT_TRUE(t >= 0 && t < threads) << line.substr(0, 80);
        // Each thread's records arrive whole and in its own order.
        EXPECT_EQ(seq, nextSeq[t]++);
        EXPECT_EQ(line.substr(static_cast<size_t>(consumed)),
                  std::string(static_cast<size_t>(payloadLength(seq)), char('a' + t)));
    }
}

TEST(TraceTest, DashWritesToStandardError) {
    TempDir dir;
    std::string captured = dir.file("stderr.txt");
    // The child works in an empty directory of its own, so a file wrongly created under the name
    // "-" would be found there. The captured standard error lies outside it and does not disturb
    // the check.
    fs::path work = dir.path() / "cwd";
    fs::create_directory(work);
    int code = runInChild(
        [&] {
            if (chdir(work.c_str()) != 0) return 4;
            setenv("PELO_TRACE_FILE", "-", 1);
            if (!traceIsActive()) return 3;
            traceWrite("XNBRCLBF: %s", "to the terminal");
            return 0;
        },
        captured);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(recordText(readFile(captured)), "XNBRCLBF: to the terminal\n");
    EXPECT_TRUE(fs::is_empty(work)) << "a file named \"-\" was created";
}

TEST(TraceTest, WithoutAUsableFileRecordsAreDropped) {
    struct Case {
        const char* name;
        const char* value;  // nullptr: unset
    };
    const Case cases[] = {
        {"unset", nullptr},
        {"empty", ""},
        {"in a directory that does not exist", "missing/dir/trace.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string captured = dir.file("stderr.txt");
        // The relative path in the last case is looked up from this new, empty directory, so its
        // parent directories are sure to be missing. The directory must also be empty afterwards,
        // which rules out that the service creates them.
        fs::path work = dir.path() / "cwd";
        fs::create_directory(work);
        int code = runInChild(
            [&] {
                if (chdir(work.c_str()) != 0) return 4;
                if (c.value == nullptr)
                    unsetenv("PELO_TRACE_FILE");
                else
                    setenv("PELO_TRACE_FILE", c.value, 1);
                if (traceIsActive()) return 3;
                traceWrite("XNBRCLBF: %s", "nobody reads this");
                // The second question makes sure that a dropped record does not switch tracing on.
                // Both questions use code 3 and are not told apart in the message.
                return traceIsActive() ? 3 : 0;
            },
            captured);
        EXPECT_EQ(code, 0) << "traceIsActive() was nonzero";
        EXPECT_TRUE(fs::is_empty(work));
        // runInChild() has created this file, so an empty text means that nothing was written to
        // standard error: neither the record nor a complaint about the unusable path.
        EXPECT_EQ(readFile(captured), "");
    }
}

// ---- Process-environment service ----

class KivTest : public ::testing::Test {
protected:
    // These variables are set in the test process itself, not in a child. The tests change them
    // between calls and expect the next call to follow, so the service has to read them afresh
    // rather than once per process.
    void SetUp() override {
        setenv("PELO_KIV_LOG", log.c_str(), 1);
        unsetenv("PELO_KIV_REFUSE");
    }
    void TearDown() override {
        unsetenv("PELO_KIV_LOG");
        unsetenv("PELO_KIV_REFUSE");
    }
    // Exactly the promised sizes, on the heap, so ASan sees any write beyond.
    std::vector<unsigned char> work = std::vector<unsigned char>(KIV_WORK_AREA_SIZE, 0xee);
    std::vector<unsigned char> registration = std::vector<unsigned char>(KIV_WORK_AREA_SIZE, 0xee);
    std::vector<unsigned char> status = std::vector<unsigned char>(KIV_STATUS_AREA_SIZE, 0xee);
    TempDir dir;
    // Members are initialised in the order of their declaration, so dir has to stay above log,
    // whose path is built from it. The file itself is not created here.
    std::string log = dir.file("kiv.log");
};

TEST_F(KivTest, LogsEachCallWithTheCallersThreadId) {
    long mainTid = static_cast<long>(gettid());
    EXPECT_EQ(kivSetup(0x8000, work.data(), registration.data(), status.data()), 0);
    kivSetUserTag("Native Bridge socket reader", status.data());

    long workerTid = 0;
    // The worker uses areas of its own, since the main thread's registration is still live and its
    // areas must not be overwritten.
    std::thread worker([&] {
        workerTid = static_cast<long>(gettid());
        std::vector<unsigned char> w(KIV_WORK_AREA_SIZE), r(KIV_WORK_AREA_SIZE), s(KIV_STATUS_AREA_SIZE);
        EXPECT_EQ(kivSetup(3, w.data(), r.data(), s.data()), 0);
        kivSetUserTag("Executing function \"f\" in shared object \"libx.so\"", s.data());
        kivUnset(r.data(), s.data());
    });
    // Joining before the main thread's unset fixes the order of the log lines, and makes it valid
    // to read workerTid from here.
    worker.join();
    kivUnset(registration.data(), status.data());
    // The areas are the service's own business: null ones are accepted too.
    EXPECT_EQ(kivSetup(1, nullptr, nullptr, nullptr), 0);

    std::string m = std::to_string(mainTid), w = std::to_string(workerTid);
    ASSERT_NE(mainTid, workerTid);
    // The log shows the first argument of kivSetup() in decimal, so 0x8000 appears as 32768. Each
    // line starts with the id of the thread that made the call, which separates the worker's three
    // lines from the others.
    EXPECT_EQ(lines(readFile(log)), (std::vector<std::string>{
                                        m + " setup 32768",
                                        m + " tag Native Bridge socket reader",
                                        w + " setup 3",
                                        w + " tag Executing function \"f\" in shared object \"libx.so\"",
                                        w + " unset",
                                        m + " unset",
                                        m + " setup 1",
                                    }));
}

TEST_F(KivTest, RefusesWithTheNumberInPeloKivRefuse) {
    struct Case {
        const char* value;  // nullptr: unset
        int result;
    };
    // Only a value that is a number as a whole counts: "5x" refuses nothing, although it starts
    // with a digit. Negative numbers are passed through as they are.
    const Case cases[] = {
        {nullptr, 0}, {"", 0}, {"0", 0}, {"7", 7}, {"-2", -2}, {"not a number", 0}, {"5x", 0},
    };
    // The log is not removed between the cases, so the expected text grows with them. At the end
    // it holds seven equal lines, refused and accepted setups alike, with 0x8002 written as 32770.
    std::string expectedLog;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr)
            unsetenv("PELO_KIV_REFUSE");
        else
            setenv("PELO_KIV_REFUSE", c.value, 1);
        EXPECT_EQ(kivSetup(0x8002, work.data(), registration.data(), status.data()), c.result);
        // A refused setup is logged like any other.
        expectedLog += std::to_string(gettid()) + " setup 32770\n";
    }
    EXPECT_EQ(readFile(log), expectedLog);
}

// An unset must name a live registration of the calling thread by the
// registration area its setup filled; anything else is logged as wrong
// and answered with a nonzero result, so a caller that loses the area, or
// unsets twice, shows in the log.
TEST_F(KivTest, AnUnsetMustNameALiveRegistrationOfTheCallingThread) {
    using Area = std::vector<unsigned char>;
    auto fresh = [] { return Area(KIV_WORK_AREA_SIZE, 0); };
    // The work and status areas are shared by these setups. Only the registration area differs, so
    // the answer to an unset has to depend on that area and on the calling thread.
    auto setUp = [this](Area& area) { return kivSetup(0, work.data(), area.data(), status.data()); };
    struct Case {
        const char* name;
        // Prepares its own situation and returns the result of the one unset that must be
        // rejected. Results of the steps before it are ignored on purpose of the check on the last
        // log line.
        std::function<int()> wrongUnset;
    };
    const Case cases[] = {
        {"fresh zeroed areas",
         [&] {
             Area area = fresh();
             setUp(area);
             // The thread does have a live registration at this point, in area. The unset must
             // still fail, because the zeroed area names none: having some registration is not
             // enough.
             Area other = fresh();
             return kivUnset(other.data(), status.data());
         }},
        {"a copy of a registration already unset",
         [&] {
             Area area = fresh();
             setUp(area);
             // The copy is taken while the registration is live, so its bytes are those of a valid
             // one. After the real unset they must no longer be accepted, so the bytes alone
             // cannot decide.
             Area stale = area;
             kivUnset(area.data(), status.data());
             return kivUnset(stale.data(), status.data());
         }},
        {"the same area twice",
         [&] {
             Area area = fresh();
             setUp(area);
             kivUnset(area.data(), status.data());
             return kivUnset(area.data(), status.data());
         }},
        {"another thread's registration",
         [&] {
             Area area = fresh();
             // The area is filled by a setup on another thread, which is joined before this thread
             // tries the unset. The bytes are complete by then, and only the thread differs.
             std::thread([&] {
                 Area w(KIV_WORK_AREA_SIZE), s(KIV_STATUS_AREA_SIZE);
                 kivSetup(0, w.data(), area.data(), s.data());
             }).join();
             return kivUnset(area.data(), status.data());
         }},
        {"a refused setup",
         [&] {
             setenv("PELO_KIV_REFUSE", "4", 1);
             Area area = fresh();
             setUp(area);
             // The refusal is lifted before the unset, so the variable cannot be the reason for
             // the nonzero result. What remains is an area whose setup returned 4 and registered
             // nothing.
             unsetenv("PELO_KIV_REFUSE");
             return kivUnset(area.data(), status.data());
         }},
        {"no area", [&] { return kivUnset(nullptr, status.data()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the log makes each case start with a new file, so the last line read below
        // comes from this case. It also requires the service to create the file again when it is
        // gone.
        fs::remove(log);
        EXPECT_NE(c.wrongUnset(), 0);
        std::vector<std::string> logged = lines(readFile(log));
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), std::to_string(gettid()) + " unset names no live registration");
    }

    // The right unset, from the area its setup filled, even after other
    // registrations of the thread came and went.
    fs::remove(log);
    // Two registrations are live on one thread at once, and the inner one is unset first. The
    // outer area must still name its own registration afterwards.
    Area outer = fresh(), inner = fresh();
    ASSERT_EQ(setUp(outer), 0);
    ASSERT_EQ(setUp(inner), 0);
    EXPECT_EQ(kivUnset(inner.data(), status.data()), 0);
    EXPECT_EQ(kivUnset(outer.data(), status.data()), 0);
    std::string t = std::to_string(gettid());
    EXPECT_EQ(lines(readFile(log)),
              (std::vector<std::string>{t + " setup 0", t + " setup 0", t + " unset", t + " unset"}));
}

TEST_F(KivTest, WithoutALogTheCallsStillAnswer) {
    unsetenv("PELO_KIV_LOG");
    EXPECT_EQ(kivSetup(0, work.data(), registration.data(), status.data()), 0);
    EXPECT_EQ(kivSetUserTag("tag", status.data()), 0);
    EXPECT_EQ(kivUnset(registration.data(), status.data()), 0);
    // dir is new for each test and SetUp() only sets the variable, so a file here could only come
    // from the three calls above.
    EXPECT_FALSE(fs::exists(log));
}

// ---- Both logs: the trace file and the registration log ----

// A log must never hold up the library: a FIFO nobody reads is refused at
// once, and when its reader has stopped reading, what does not fit is
// dropped instead of waited for.  Records that do arrive are whole lines.
TEST(AppendLogTest, NeitherLogEverWaitsForAReader) {
    TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Both logs are pointed at the same FIFO, so one reader serves to test them together. It is
    // called in the child, before the first trace call there.
    auto useBothLogs = [&] {
        setenv("PELO_TRACE_FILE", fifo.c_str(), 1);
        setenv("PELO_KIV_LOG", fifo.c_str(), 1);
        unsetenv("PELO_KIV_REFUSE");
    };
    const std::string text(100, 't');

    int code = runInChild([&] {
        useBothLogs();
        // Opening a FIFO for writing without waiting fails at once when it has no reader, and the
        // trace then counts as inactive. An open that waited would hang the child until
        // runInChild() kills it after 60 seconds.
        if (traceIsActive()) return 3;
        traceWrite("XNBRCLBF: %s", "nobody reads this");
        unsigned char w[KIV_WORK_AREA_SIZE], r[KIV_WORK_AREA_SIZE], s[KIV_STATUS_AREA_SIZE];
        // The registration itself has to succeed although its log cannot be opened.
        if (kivSetup(0, w, r, s) != 0) return 4;
        kivUnset(r, s);
        return 0;
    });
    EXPECT_EQ(code, 0) << "with nobody reading the FIFO";

    // The reader has to exist before the second child starts, or that child would meet the first
    // situation again. O_NONBLOCK lets this open return without waiting for a writer.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    code = runInChild([&] {
        useBothLogs();
        if (!traceIsActive()) return 3;
        unsigned char s[KIV_STATUS_AREA_SIZE];
        // Several times what a pipe holds, of each log.
        for (int i = 0; i < 2000; ++i) {
            // Each line holds more than 100 bytes, so 2000 rounds of two lines come to over
            // 400,000 bytes, while a Linux pipe holds 65,536 by default. Nothing is read until the
            // child has ended, so a write that waited for room would run into the deadline.
            traceWrite("XNBRCLBF: %s", text.c_str());
            kivSetUserTag(text.c_str(), s);
        }
        return 0;
    });
    EXPECT_EQ(code, 0) << "with a reader that reads nothing";
    std::string arrived;
    char buffer[4096];
    // The child has ended, so no writer is left, and read() returns 0 once the pipe is drained.
    // That ends the loop.
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) arrived.append(buffer, static_cast<size_t>(n));
    close(reader);
    EXPECT_FALSE(arrived.empty());
    EXPECT_EQ(arrived.back(), '\n');
    for (const std::string& line : lines(arrived)) {
        // A trace record follows its time and thread id; a tag line its thread id.
        bool whole =
            std::string_view(line).ends_with("] XNBRCLBF: " + text) || std::string_view(line).ends_with(" tag " + text);
        // Missing lines are accepted, as the pipe was too small for them, but a line cut short or
        // run into another one is not.
        ASSERT_TRUE(whole) << line;
    }
}

// ---- File-location service ----

TEST(FileLocationTest, AnswersFromTheEnvironmentWithAFinalSlash) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;  // for PELO_LOCATION_DOMAINSOCKET; nullptr: unset
        bool found;
        std::string answer;
    };
    const std::string fits510(510, 'a');  // + "/" + NUL = 512
    const std::string over511(511, 'a');  // + "/" + NUL = 513
    // A value with its own slash needs no extra byte, so it may be one character longer than one
    // without: 510 letters, the slash and the NUL fill the 512 bytes, and one more letter is too
    // many.
    const std::string slashed511 = std::string(510, 'a') + "/";
    const std::string slashed512 = std::string(511, 'a') + "/";
    const Case cases[] = {
        {"adds the slash", "domainsocket", "/tmp/sockets", true, "/tmp/sockets/"},
        {"keeps a slash already there", "domainsocket", "/tmp/sockets/", true, "/tmp/sockets/"},
        {"root", "domainsocket", "/", true, "/"},
        {"key in any case", "DomainSocket", "/run/x", true, "/run/x/"},
        {"another key has its own variable", "tracefiles", "/tmp/sockets", false, ""},
        {"unset", "domainsocket", nullptr, false, ""},
        {"empty", "domainsocket", "", false, ""},
        {"exactly fills the buffer once the slash is added", "domainsocket", fits510.c_str(), true, fits510 + "/"},
        {"one byte too long once the slash is added", "domainsocket", over511.c_str(), false, ""},
        {"exactly fills the buffer with its own slash", "domainsocket", slashed511.c_str(), true, slashed511},
        {"one byte too long with its own slash", "domainsocket", slashed512.c_str(), false, ""},
        {"empty key", "", "/tmp", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same variable is set whatever key the case asks for. The "tracefiles" case must
        // therefore find nothing although a value is present, which shows that the key selects the
        // variable.
        if (c.value == nullptr)
            unsetenv("PELO_LOCATION_DOMAINSOCKET");
        else
            setenv("PELO_LOCATION_DOMAINSOCKET", c.value, 1);
        // Exactly the promised size, so ASan sees any write beyond it.
        std::vector<char> buffer(FILE_LOCATION_BUFFER_SIZE, '#');
        int result = queryFileLocation(c.key, buffer.data(), nullptr);
        if (c.found) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(std::string(buffer.data()), c.answer);
        } else {
            EXPECT_NE(result, 0);
            // The whole buffer is compared, not just the text up to a NUL, so even a single byte
            // written before the failure was noticed would show.
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(FILE_LOCATION_BUFFER_SIZE, '#'))
                << "the buffer was touched without an answer";
        }
    }
    // The variable was changed in the test process itself, so it is removed here to keep it from
    // tests that run later.
    unsetenv("PELO_LOCATION_DOMAINSOCKET");
}

// ---- Dynamic loading ----

TEST(LoaderTest, FindsSymbolsAndReportsFailures) {
    void* libc = loaderOpen("libc.so.6", RTLD_NOW);
    ASSERT_NE(libc, nullptr) << loaderError();
    // The lookup returns a plain object pointer. Turning it into a function pointer is something
    // POSIX systems support, and calling it shows that the address is the real function.
    auto length = reinterpret_cast<size_t (*)(const char*)>(loaderLookup(libc, "strlen"));
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
    EXPECT_EQ(loaderError(), nullptr) << "no error after a success";

    // The program's own handle sees the platform library's symbols.
    void* self = loaderOpen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    // Equal addresses show that the lookup by name found the very function this test is linked
    // with, not a second copy. A lookup of this kind sees only symbols exported for dynamic
    // linking.
    EXPECT_EQ(loaderLookup(self, "pelomemdebug_malloc"), reinterpret_cast<void*>(&pelomemdebug_malloc));

    EXPECT_EQ(loaderLookup(libc, "noSuchSymbolAnywhere"), nullptr);
    // Reading the error clears it, so the text is kept in a variable for the two checks. Calling
    // loaderError() again inside them would get null.
    const char* error = loaderError();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("noSuchSymbolAnywhere"), std::string::npos) << error;
    EXPECT_EQ(loaderError(), nullptr) << "reading the error clears it";

    EXPECT_EQ(loaderOpen("libNoSuchLibraryHere.so", RTLD_NOW), nullptr);
    error = loaderError();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("libNoSuchLibraryHere.so"), std::string::npos) << error;

    dlclose(self);
    dlclose(libc);
}

// ---- Memory-debugging allocator ----

class MemdebugTest : public ::testing::Test {
protected:
    // The allowance is shared by the whole process, so it is switched off before and after each
    // test. A limit left behind by a test that stopped early would make allocations fail in the
    // next one.
    void SetUp() override { pelomemdebug_fail_after(-1); }
    void TearDown() override { pelomemdebug_fail_after(-1); }
};

TEST_F(MemdebugTest, CountsLiveBlocks) {
    // Counts are compared with this starting value and not with 0, because blocks from elsewhere
    // in the process may already be live.
    uint64_t before = pelomemdebug_outstanding();
    void* small = pelomemdebug_malloc(10, "a.cpp", 1);
    // A request for 0 bytes must still give a block of its own, not null. It counts as live and
    // has to be freed like the others.
    void* empty = pelomemdebug_malloc(0, "a.cpp", 2);
    char* copy = pelomemdebug_strdup("some text", "a.cpp", 3);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(small, empty);
    EXPECT_STREQ(copy, "some text");
    EXPECT_EQ(pelomemdebug_outstanding(), before + 3);

    pelomemdebug_free(nullptr, "a.cpp", 4);
    EXPECT_EQ(pelomemdebug_outstanding(), before + 3);
    pelomemdebug_free(empty, "a.cpp", 5);
    pelomemdebug_free(small, "a.cpp", 6);
    EXPECT_EQ(pelomemdebug_outstanding(), before + 1);
    pelomemdebug_free(copy, "a.cpp", 7);
    EXPECT_EQ(pelomemdebug_outstanding(), before);
}

TEST_F(MemdebugTest, BlocksAreAlignedAndWholeUsable) {
    std::vector<unsigned char*> blocks;
    // Sizes 1 to 80 cover each remainder modulo 16 five times. The blocks stay live until the end,
    // so the allocator cannot pass by handing out one well-aligned block again and again.
    for (size_t size = 1; size <= 80; ++size) {
        auto* block = static_cast<unsigned char*>(pelomemdebug_malloc(size, "b.cpp", 1));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << "size " << size;
        std::memset(block, 0xab, size);  // ASan checks the block really has this size
        blocks.push_back(block);
    }
    for (unsigned char* block : blocks) pelomemdebug_free(block, "b.cpp", 2);
}

TEST_F(MemdebugTest, FailAfterLetsNAllocationsThroughThenFailsWithEnomem) {
    struct Case {
        int64_t n;
        const char* outcomes;  // s: succeeds, f: fails, one letter per allocation
    };
    // With n = 1, "sff" means that the first allocation, by malloc, succeeds, and that the strdup
    // and malloc after it fail. The limit stays in force after the first failure. Any negative
    // number tried here, not only -1, means no limit.
    const Case cases[] = {
        {0, "fff"}, {1, "sff"}, {3, "sssff"}, {-1, "ssss"}, {-7, "ss"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        pelomemdebug_fail_after(c.n);
        std::vector<void*> held;
        for (size_t i = 0; c.outcomes[i] != '\0'; ++i) {
            SCOPED_TRACE("allocation " + std::to_string(i));
            // errno is reset so that an ENOMEM seen below was set by this allocation and not by
            // the one before.
            errno = 0;
            // malloc and strdup draw on the same allowance.
            void* block = i % 2 == 0 ? pelomemdebug_malloc(16, "c.cpp", 1) : pelomemdebug_strdup("x", "c.cpp", 2);
            if (c.outcomes[i] == 's') {
                EXPECT_NE(block, nullptr);
            } else {
                EXPECT_EQ(block, nullptr);
                EXPECT_EQ(errno, ENOMEM);
            }
            if (block != nullptr) held.push_back(block);
        }
        // Releasing is never refused and does not use up the allowance.
        for (void* block : held) pelomemdebug_free(block, "c.cpp", 3);
        pelomemdebug_fail_after(-1);
    }
}

TEST_F(MemdebugTest, FailAfterIsRearmedAndSwitchedOffByTheNextCall) {
    pelomemdebug_fail_after(0);
    EXPECT_EQ(pelomemdebug_malloc(1, "d.cpp", 1), nullptr);
    // The new call replaces the used-up allowance: one allocation passes and the next fails again.
    // The call with -1 further down must then end the failing state altogether.
    pelomemdebug_fail_after(1);
    void* block = pelomemdebug_malloc(1, "d.cpp", 2);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(pelomemdebug_malloc(1, "d.cpp", 3), nullptr);
    pelomemdebug_free(block, "d.cpp", 4);
    pelomemdebug_fail_after(-1);
    block = pelomemdebug_malloc(1, "d.cpp", 5);
    EXPECT_NE(block, nullptr);
    pelomemdebug_free(block, "d.cpp", 6);
}

TEST_F(MemdebugTest, ManyThreadsAllocateAndFreeEachOthersBlocks) {
    constexpr int threads = 8;
    constexpr int perThread = 2000;
    uint64_t before = pelomemdebug_outstanding();
    // The outer vector has its full size from the start and thread t adds only to kept[t], so the
    // threads need no lock for it.
    std::vector<std::vector<void*>> kept(threads);
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                std::vector<void*> churn;
                for (int i = 0; i < perThread; ++i) {
                    size_t size = static_cast<size_t>((i * 13 + t) % 200);
                    void* block = pelomemdebug_malloc(size, "e.cpp", i);
                    ASSERT_NE(block, nullptr);
                    std::memset(block, t, size);
                    (i % 3 == 0 ? kept[t] : churn).push_back(block);
                    // Up to eight blocks wait here and the oldest goes first, so releases by one
                    // thread fall between allocations by the others.
                    if (churn.size() > 8) {
                        pelomemdebug_free(churn.front(), "e.cpp", 1);
                        churn.erase(churn.begin());
                    }
                }
                for (void* block : churn) pelomemdebug_free(block, "e.cpp", 2);
            });
        for (auto& w : workers) w.join();
    }
    // Each thread keeps the blocks with i divisible by 3: 0, 3 and so on up to 1998, which are
    // 667. The rounded-up division gives the same, (2000 + 2) / 3 = 667, and eight threads make
    // 5336.
    EXPECT_EQ(pelomemdebug_outstanding(), before + threads * ((perThread + 2) / 3));
    {
        // Each thread now frees blocks another thread allocated.
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                // Thread 0 frees the blocks of thread 1, and thread 7 those of thread 0. Each list
                // has exactly one thread that frees it, so no block is freed twice.
                for (void* block : kept[(t + 1) % threads]) pelomemdebug_free(block, "e.cpp", 3);
            });
        for (auto& w : workers) w.join();
    }
    EXPECT_EQ(pelomemdebug_outstanding(), before);
}

TEST_F(MemdebugTest, FailAfterCountsExactlyAcrossThreads) {
    constexpr int threads = 8;
    constexpr int attempts = 300;
    constexpr int64_t allowed = 1000;
    std::vector<std::vector<void*>> got(threads);
    // The threads make 8 * 300 = 2400 attempts for 1000 permitted allocations, so the limit is
    // reached while they compete. An allowance that was not counted down atomically could let a
    // few too many through.
    pelomemdebug_fail_after(allowed);
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < attempts; ++i)
                    if (void* block = pelomemdebug_malloc(8, "f.cpp", 1)) got[t].push_back(block);
            });
        for (auto& w : workers) w.join();
    }
    pelomemdebug_fail_after(-1);
    size_t total = 0;
    for (auto& blocks : got) {
        total += blocks.size();
        for (void* block : blocks) pelomemdebug_free(block, "f.cpp", 2);
    }
    EXPECT_EQ(total, size_t{allowed});
}

// Held by a global so LeakSanitizer, under ASan, sees them reachable.
void* volatile leftBehindAtExit[2];

TEST_F(MemdebugTest, ReportListsLiveBlocksAtExitWhenAsked) {
    struct Case {
        const char* name;
        bool report;
    };
    const Case cases[] = {{"with PELO_MEMDEBUG_REPORT", true}, {"without", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string captured = dir.file("stderr.txt");
        int code = runInChild(
            [&] {
                if (c.report)
                    setenv("PELO_MEMDEBUG_REPORT", "1", 1);
                else
                    unsetenv("PELO_MEMDEBUG_REPORT");
                leftBehindAtExit[0] = pelomemdebug_malloc(24, "leaky.cpp", 42);
                leftBehindAtExit[1] = pelomemdebug_strdup("kept", "other.cpp", 7);
                pelomemdebug_free(pelomemdebug_malloc(8, "freed.cpp", 9), "freed.cpp", 10);
                // This exit runs the exit handlers that _exit() in runInChild() would skip. It
                // does not unwind the stack, so the child leaves the parent's directory and its
                // captured output in place.
                std::exit(0);  // a real exit, so the report runs
                // Not reached, but it gives the lambda its int result. Without it the lambda would
                // return void and would not convert to the function type runInChild() takes.
                return 0;
            },
            captured);
        std::string report = readFile(captured);
        ASSERT_EQ(code, 0) << report;
        if (c.report) {
            EXPECT_NE(report.find("24 bytes allocated at leaky.cpp:42"), std::string::npos) << report;
            // The copy of "kept" takes 5 bytes: four letters and the closing NUL.
            EXPECT_NE(report.find("5 bytes allocated at other.cpp:7"), std::string::npos) << report;
            EXPECT_EQ(report.find("freed.cpp"), std::string::npos) << report;
        } else {
            EXPECT_EQ(report, "");
        }
    }
}

TEST_F(MemdebugTest, FreeingSomethingElseAborts) {
    // Zeroed memory in front of the pointer is no block header.
    std::vector<unsigned char> foreign(256, 0);
    // Pointing 128 bytes into the vector leaves zeroed memory of its own in front, where a block
    // header would be looked for. The statement runs in a child process, and the pattern is
    // matched against its standard error, which must name the file and line of the wrong free.
    EXPECT_DEATH(pelomemdebug_free(foreign.data() + 128, "g.cpp", 77), "g.cpp:77 frees .*not a live block");
    // Under ASan the second free is caught by ASan itself, before our check.
    EXPECT_DEATH(
        {
            void* block = pelomemdebug_malloc(32, "g.cpp", 1);
            pelomemdebug_free(block, "g.cpp", 2);
            pelomemdebug_free(block, "g.cpp", 3);
        },
        "g.cpp:3 frees .*not a live block|heap-use-after-free");
}

}  // namespace
