// status_test.cpp: status texts, the last error text per thread, diagnostics, exit 150.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/connection.h"
#include "runtime/status.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Codes without an entry, such as 0, 22 and 99, fall back to "Unknown error code". So does -1,
// although the table's last entry carries that code: its missing pattern must not be handed out as
// null.
TEST(Status, PatternOfEveryJavaStatus) {
    struct Case {
        int code;
        const char* pattern;
    } cases[] = {
        {1, "No such object name: %s"},
        {2, "No such field name: %s"},
        {3, "No such method name: %s"},
        {4, "Illegal access: %s"},
        {5, "Java exception: %s"},
        {6, "Method has wrong return type: %s"},
        {7, "No such class: %s"},
        {8, "Mismatched call.  Method is static: %s"},
        {9, "Mismatched call.  Method is not static: %s"},
        {10, "Array is of wrong type: %s"},
        {11, "Illegal signature string: %s"},
        {12, "Object \"%s\" is not a string"},
        {13, "Object \"%s\" is not an array"},
        {14, "Array index out of bounds: %s"},
        {20, "%s"},
        {21, "Unexpected Internal Error"},
        {26, "Dereferencing a null object reference: %s"},
        {28, "Native bridge connection was closed"},
        {0, "Unknown error code"},
        {22, "Unknown error code"},
        {99, "Unknown error code"},
        {-1, "Unknown error code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(pnb::getMessagePatternForCode(c.code), c.pattern);
    }
    // The table ends with code -1 and no pattern.
    const pnb::ErrorMessagePattern* last = pnb::errorMessagePatterns;
    while (last->pattern) ++last;
    // The loop stops at the missing pattern and not at the code, so this checks that the two mark
    // the same entry.
    EXPECT_EQ(last->code, -1);
}

// Needs a thread of its own because earlier tests may have left an error text on the main one.
TEST(LastError, IsNullOnAThreadThatNeverFailed) {
    std::thread([] { EXPECT_EQ(xnbGetLastErrorMessage(), nullptr); }).join();
}

TEST(LastError, ANewErrorReplacesTheOldAndFreesIt) {
    pnb::preserveErrorInfo("first %d", 1);
    // Counted while the first text is still held. If the second replaces it and frees it, one
    // block goes and one comes, and the count is the same again.
    uint64_t blocks = outstandingBlocks();
    pnb::preserveErrorInfo("second %s", "text");
    EXPECT_STREQ(xnbGetLastErrorMessage(), "second text");
    EXPECT_EQ(outstandingBlocks(), blocks);
    EXPECT_EQ(pnb::errorInSystemCall("read", EBADF), XNB_STATUS_SYSTEM_CALL_FAILED);
    EXPECT_STREQ(xnbGetLastErrorMessage(), "Error calling read(): Bad file descriptor");
}

// The other thread has ended before the main thread looks again, so its text neither replaced the
// main thread's nor took it along.
TEST(LastError, IsPerThread) {
    pnb::preserveErrorInfo("main thread");
    std::thread([] {
        pnb::preserveErrorInfo("other thread");
        EXPECT_STREQ(xnbGetLastErrorMessage(), "other thread");
    }).join();
    EXPECT_STREQ(xnbGetLastErrorMessage(), "main thread");
}

// The thread leaves both an error text and a saved status behind, and neither may outlive it.
TEST(LastError, ThreadRecordIsReleasedWhenTheThreadEnds) {
    uint64_t before = outstandingBlocks();
    std::thread([] {
        pnb::preserveErrorInfo("gone with the thread");
        xnbSaveStatus(3);
    }).join();
    EXPECT_EQ(outstandingBlocks(), before);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each case runs in a process of its own, so the trace file set here is
// the one the trace service opens.
class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp() replaces the X characters in place, so this must be a writable array. Only the
        // name is needed, which is why the descriptor is closed at once.
        char pattern[] = "/tmp/pnb-trace-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path = pattern;
        setenv("PELO_TRACE_FILE", path.c_str(), 1);
    }
    void TearDown() override { unlink(path.c_str()); }
    std::string path;
};

// Levels 1 and 4 carry the header ending in F, level 5 the one ending in D, and level 8 leaves no
// record. One final newline is taken off before the record gets its own, so the text with two
// newlines still shows an empty line after it.
TEST_F(Trace, RecordHasItsHeaderAndLosesOneFinalNewline) {
    pnb::dmsg(1, "Call to %s()\n", "xnbSomething");
    pnb::dmsg(4, "two newlines\n\n");
    pnb::dmsg(5, "debug level");
    pnb::dmsg(8, "above 7: never written");
    EXPECT_EQ(traceRecords(readFile(path)),
              "XNBRCLBF: Call to xnbSomething()\n"
              "XNBRCLBF: two newlines\n\n"
              "XNBRCLBD: debug level\n");
}

// The opening of the record takes 19 characters and the closing quote 1, so with 600 letters it
// would be 620 long. Cut to 511 it keeps 492 letters and loses the quote. The header is not
// counted in the 511, and the caller's error text is not shortened.
TEST_F(Trace, LongErrorTextStaysWholeWhileItsRecordIsCutTo511) {
    std::string text(600, 'e');
    pnb::preserveErrorInfo("%s", text.c_str());
    EXPECT_EQ(std::string(xnbGetLastErrorMessage()), text);
    std::string record = "Recognizing error \"" + text + "\"";
    std::string trace = traceRecords(readFile(path));
    std::string firstLine = trace.substr(0, trace.find('\n'));
    EXPECT_EQ(firstLine, "XNBRCLBF: " + record.substr(0, 511));
}

TEST_F(Trace, NothingIsWrittenOnceTheProcessIsExiting) {
    pnb::markProcessExitingForTest(true);
    pnb::dmsg(1, "too late");
    // Set back before the check so that the mark does not stay on after this test.
    pnb::markProcessExitingForTest(false);
    EXPECT_EQ(readFile(path), "");
}

TEST_F(Trace, AnErrorRecordIsWrittenWithTheErrorText) {
    pnb::preserveErrorInfo("No such field name: %s", "count");
    EXPECT_EQ(traceRecords(readFile(path)), "XNBRCLBF: Recognizing error \"No such field name: count\"\n");
}

TEST(Exit150, WhenNoErrorTextCanBeAllocated) {
    // The per-thread record is made first, while memory can still be had. The allocation that
    // fails is then the one for the error text and not the one the next test covers.
    EXPECT_EXIT(
        {
            pnb::getThreadLocalStorage();
            pelomemdebug_fail_after(0);
            pnb::preserveErrorInfo("needs memory");
        },
        ::testing::ExitedWithCode(150), "");
}

TEST(Exit150, WhenNoPerThreadRecordCanBeAllocated) {
    EXPECT_EXIT(
        {
            std::thread([] {
                // On a new thread the first use has to allocate the per-thread record, and that is
                // what fails here. The exit happens on this thread, yet it ends the whole process
                // with 150, so join() never returns.
                pelomemdebug_fail_after(0);
                xnbSaveStatus(1);
            }).join();
        },
        ::testing::ExitedWithCode(150), "");
}

}  // namespace
