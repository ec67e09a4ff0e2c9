// handoff_test.cpp: returned names wait per thread and are copied into the caller's storage.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "javaaccess/handoff.h"
#include "peloNativeBridge.h"
#include "runtime/exchange.h"
#include "runtime/wire.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Plays Java's side of the socket while a background thread makes the calls, and checks how
// returned names get from the library into the caller's storage. Each test starts its calls with
// inBackground(), answers the requests in the order they are made, then collects the results with
// waitFor() and compares them on the main thread. The calling thread makes a request, passes its
// status to xnbSaveStatus(), asks for the length and unloads into its own storage. All these steps
// must run on one thread, because pending names belong to the thread that asked.
class HandoffTest : public PeerTest {
protected:
    // Answers one object-field request with the name given.
    void answerName(const char* name) {
        // The response must carry the id of the request just read. The text "null" stands for a
        // null reference and reaches the caller as a null pointer.
        auto h = peer.readRequest(9);
        peer.expect(Bytes().utf("o").utf("f"));
        peer.respond(h.id, Bytes().utf(name));
    }
    // Answers one list request with count and the names given.
    void answerList(int32_t count, std::vector<std::string> names) {
        // The count is sent as given and is not derived from the names, so a test can announce a
        // negative count with no names behind it.
        auto h = peer.readRequest(38);
        peer.expect(Bytes().utf("arr"));
        Bytes payload;
        payload.i32(count);
        for (const auto& n : names) payload.utf(n);
        peer.respond(h.id, payload);
    }
};

// A request whose response carries a counted list of names, read by the
// list reader through the ordinary envelope.
int requestList(char** destination) {
    // The first function writes the request body and the second reads the response body;
    // exchange() returns the status of the whole call.
    return pnb::exchange(
        38, [] { return pnb::writeUTF("arr"); }, [&] { return pnb::readObjectNamesForAlloca(destination); });
}

// At most maxCount names are kept, while received gets the count Java sent, even when that is
// larger or negative.
int requestBoundedList(char** destination, int32_t maxCount, int32_t* received) {
    return pnb::exchange(
        38, [] { return pnb::writeUTF("arr"); },
        [&] { return pnb::readObjectNamesForAlloca(destination, maxCount, received); });
}

// Gives a null pointer a text of its own, so that it cannot be confused with an empty name. It
// also copies the name, which lets results outlive the storage they point into.
std::string shown(const char* name) { return name ? name : "<null>"; }

TEST_F(HandoffTest, SingleNameIsCopiedToTheStartOfTheStorage) {
    auto call = inBackground([] {
        char* name = nullptr;
        int rc = xnbGetObjectFieldI("o", "f", &name);
        // A result of 1 means that names are waiting and the caller must provide storage; 0 means
        // there is nothing to unload.
        int save = xnbSaveStatus(rc);
        uint64_t len = xnbGetAllocaLen();
        char storage[8];
        // The fill shows which bytes the unload wrote: "abc" and its terminator take 4 of the 8,
        // and the other four must still be Z.
        std::memset(storage, 'Z', sizeof storage);
        int unload = xnbUnloadAlloca(storage);
        // The comparison and the copy of the bytes are made here because storage ends with this
        // function.
        bool atStart = name == storage;
        std::string bytes(storage, sizeof storage);
        // Delivered: nothing is pending any more.
        int saveAgain = xnbSaveStatus(0);
        return std::tuple{rc, save, len, unload, atStart, bytes, saveAgain, xnbGetAllocaLen()};
    });
    answerName("abc");
    auto [rc, save, len, unload, atStart, bytes, saveAgain, lenAgain] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(save, 1);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(unload, 0);
    EXPECT_TRUE(atStart);
    // The length is given explicitly, since the text contains a zero byte that would otherwise end
    // it after "abc".
    EXPECT_EQ(bytes, std::string("abc\0ZZZZ", 8));
    EXPECT_EQ(saveAgain, 0);
    EXPECT_EQ(lenAgain, 0u);
}

TEST_F(HandoffTest, NullNameIsANullPointerAtOnce) {
    auto call = inBackground([] {
        // Starts as a valid pointer, so a null afterwards proves that the call itself stored it,
        // before any unload.
        char* name = const_cast<char*>("untouched");
        int rc = xnbGetObjectFieldI("o", "f", &name);
        bool isNull = name == nullptr;
        int save = xnbSaveStatus(rc);
        return std::tuple{rc, isNull, save, xnbGetAllocaLen(), xnbGetLastStatus()};
    });
    answerName("null");
    auto [rc, isNull, save, len, last] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(isNull);
    // A null name needs no bytes, so the caller is not asked for storage and the protocol ends
    // here.
    EXPECT_EQ(save, 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(last, 0);
}

TEST_F(HandoffTest, ListCopiesLieBackToBackAndNullEntriesTakeNoSpace) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        // The sum of the texts with their terminators. "ab", null and "c" need 3 + 0 + 2 = 5 bytes
        // and start at 0 and 3. An empty text still takes one byte for its terminator, so "", "x",
        // "" need 1 + 2 + 1 = 4.
        uint64_t length;
        std::vector<long> offsets;  // -1: null pointer
        std::string storage;        // 12 bytes after the unload
    } cases[] = {
        {"mixed", {"ab", "null", "c"}, 5, {0, -1, 3}, std::string("ab\0c\0ZZZZZZZ", 12)},
        {"all null", {"null", "null"}, 0, {-1, -1}, std::string(12, 'Z')},
        {"empty", {}, 0, {}, std::string(12, 'Z')},
        {"empty texts", {"", "x", ""}, 4, {0, 1, 3}, std::string("\0x\0\0ZZZZZZZZ", 12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto call = inBackground([&] {
            char marker[] = "m";
            // One slot more than the list has names. Its marker must survive, which shows that the
            // reader stops at the count.
            std::vector<char*> names(c.names.size() + 1, marker);
            int rc = requestList(names.data());
            int save = xnbSaveStatus(rc);
            uint64_t len = xnbGetAllocaLen();
            char storage[12];
            std::memset(storage, 'Z', sizeof storage);
            int unload = xnbUnloadAlloca(storage);
            std::vector<long> offsets;
            // The pointers are turned into offsets while storage still exists; the main thread
            // could not compare them later.
            for (size_t i = 0; i < c.names.size(); ++i) offsets.push_back(names[i] ? names[i] - storage : -1);
            bool pastEndUntouched = names[c.names.size()] == marker;
            return std::tuple{rc, save, len, unload, offsets, std::string(storage, sizeof storage), pastEndUntouched};
        });
        answerList(static_cast<int32_t>(c.names.size()), c.names);
        auto [rc, save, len, unload, offsets, storage, pastEndUntouched] = waitFor(call);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(save, 1) << "a list, even an empty one, asks for storage";
        EXPECT_EQ(len, c.length);
        EXPECT_EQ(unload, 0);
        EXPECT_EQ(offsets, c.offsets);
        EXPECT_EQ(storage, c.storage);
        EXPECT_TRUE(pastEndUntouched);
    }
}

TEST_F(HandoffTest, FailedCallAsksForNoStorageAndKeepsItsStatus) {
    auto call = inBackground([] {
        char marker[] = "untouched";
        char* name = marker;
        int rc = xnbGetObjectFieldI("o", "f", &name);
        // The failure status goes in and 0 comes out, so a caller that tests this result skips the
        // unload. The status stays readable through xnbGetLastStatus().
        int save = xnbSaveStatus(rc);
        return std::tuple{rc, save, xnbGetLastStatus(), name == marker};
    });
    auto h = peer.readRequest(9);
    peer.expect(Bytes().utf("o").utf("f"));
    peer.respondError(h.id, 7, "com.example.Gone");
    auto [rc, save, last, untouched] = waitFor(call);
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(save, 0);
    EXPECT_EQ(last, 7);
    EXPECT_TRUE(untouched);
}

TEST_F(HandoffTest, UnloadWithoutStorageLeavesTheNamePending) {
    auto call = inBackground([] {
        char marker[] = "untouched";
        char* name = marker;
        int rc = xnbGetObjectFieldI("o", "f", &name);
        xnbSaveStatus(rc);
        xnbGetLastErrorMessage();
        // Null storage is refused with 25 and nothing is consumed: the pointer is not yet set, and
        // the length is still 7, six characters and the terminator.
        int refused = xnbUnloadAlloca(nullptr);
        bool untouched = name == marker;
        std::string textAfterRefusal = lastError();
        uint64_t stillPending = xnbGetAllocaLen();
        char storage[16];
        // The same hand-off can be delivered after the refusal without asking Java again.
        int delivered = xnbUnloadAlloca(storage);
        return std::tuple{rc, refused, untouched, textAfterRefusal, stillPending, delivered, shown(name)};
    });
    answerName("name#2");
    auto [rc, refused, untouched, text, stillPending, delivered, name] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(refused, 25);
    EXPECT_TRUE(untouched);
    EXPECT_EQ(text, "") << "no last error text for a refused unload";
    EXPECT_EQ(stillPending, 7u);
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(name, "name#2");
}

// No request is made, so the peer has nothing to answer. An unload with nothing pending succeeds
// and leaves the storage as it was.
TEST_F(HandoffTest, NothingPendingUnloadsNothing) {
    auto call = inBackground([] {
        char storage[4] = {'Z', 'Z', 'Z', 'Z'};
        uint64_t len = xnbGetAllocaLen();
        int save = xnbSaveStatus(0);
        int unload = xnbUnloadAlloca(storage);
        return std::tuple{len, save, unload, std::string(storage, 4)};
    });
    auto [len, save, unload, storage] = waitFor(call);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(save, 0);
    EXPECT_EQ(unload, 0);
    EXPECT_EQ(storage, "ZZZZ");
}

TEST_F(HandoffTest, ConvenienceFormRunsTheWholeProtocol) {
    auto call = inBackground([] {
        char* first = nullptr;
        char* second = const_cast<char*>("untouched");
        char* third = nullptr;
        // The storage comes from the stack of the function that uses the macro, so the names are
        // valid only until that function returns. That is why shown() copies them inside it.
        int ok = XNB_HANDOFF(xnbGetObjectFieldI("o", "f", &first));
        int failed = XNB_HANDOFF(xnbGetObjectFieldI("o", "f", &second));
        int null = XNB_HANDOFF(xnbGetObjectFieldI("o", "f", &third));
        return std::tuple{ok, shown(first), failed, shown(second), null, shown(third)};
    });
    // The answers follow the order of the three calls: a name, an error with status 1, then a
    // null. The error must leave the second pointer untouched, and the null must not be mistaken
    // for a failure.
    answerName("first#1");
    auto h = peer.readRequest(9);
    peer.expect(Bytes().utf("o").utf("f"));
    peer.respondError(h.id, 1, "o");
    answerName("null");
    auto [ok, first, failed, second, null, third] = waitFor(call);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(first, "first#1");
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(second, "untouched");
    EXPECT_EQ(null, 0);
    EXPECT_EQ(third, "<null>");
}

// The convenience form takes at most XNB_HANDOFF_STACK_LIMIT bytes from the
// stack, whatever Java sends: a larger hand-off is refused with 25 and
// stays pending, and the caller unloads it into heap storage.
TEST_F(HandoffTest, ConvenienceFormBoundsWhatItTakesFromTheStack) {
    const size_t limit = XNB_HANDOFF_STACK_LIMIT;
    // The longest text a 16-bit length can announce. Two hundred of them with their terminators
    // come to 13,107,200 bytes.
    const std::string longest(65535, 'x');
    struct Case {
        const char* what;
        // Each name costs its length plus one. Two names of limit / 2 - 1 characters fill the
        // limit exactly, and one more character in the second goes one byte over.
        std::vector<std::string> names;
        int status;
    } cases[] = {
        {"exactly the limit", {std::string(limit / 2 - 1, 'a'), std::string(limit / 2 - 1, 'b')}, 0},
        {"one byte over", {std::string(limit / 2 - 1, 'a'), std::string(limit / 2, 'b')}, 25},
        {"two hundred of the longest names", std::vector<std::string>(200, longest), 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto n = static_cast<int32_t>(c.names.size());
        auto call = inBackground([&] {
            std::vector<char*> names(c.names.size(), nullptr);
            int rc = XNB_HANDOFF(xnbGetObjectArrayElementsI("objs", 0, n, names.data()));
            int stillPending = 0;
            void* heap = nullptr;
            // After a refusal the names are still pending, so the caller can ask for the length
            // and unload them into storage of its own. Passing 0 to xnbSaveStatus() here just asks
            // whether anything is waiting.
            if (rc == XNB_STATUS_NO_STORAGE) {
                stillPending = xnbSaveStatus(0);
                heap = std::malloc(xnbGetAllocaLen() + 1);
                rc = xnbUnloadAlloca(heap);
            }
            bool delivered = true;
            // The pointer is tested before the comparison, since building or comparing a string
            // from null is undefined.
            for (size_t i = 0; i < names.size(); ++i) delivered = delivered && names[i] && c.names[i] == names[i];
            // The names point into this block, so it can be freed only after they have been
            // compared.
            std::free(heap);
            return std::tuple{rc, stillPending, delivered};
        });
        auto h = peer.readRequest(38);
        // Unlike requestList(), which writes only the object name, the public call also sends the
        // start and the length.
        peer.expect(Bytes().utf("objs").i32(0).i32(n));
        Bytes payload;
        payload.i32(n);
        for (const auto& name : c.names) payload.utf(name);
        peer.respond(h.id, payload);
        auto [rc, stillPending, delivered] = waitFor(call);
        EXPECT_EQ(rc, 0);
        // The final status is 0 in every case, because the fallback unload replaces it. Only this
        // flag tells whether the convenience form refused first.
        EXPECT_EQ(stillPending, c.status == 25 ? 1 : 0) << "refused by the convenience form";
        EXPECT_TRUE(delivered);
    }
    // The longest single name always fits.
    auto call = inBackground([] {
        // With its terminator this name takes 65,536 bytes, and it must pass without the heap
        // fallback.
        char* name = nullptr;
        int rc = XNB_HANDOFF(xnbGetObjectFieldI("o", "f", &name));
        return std::pair{rc, shown(name)};
    });
    answerName(longest.c_str());
    auto [rc, name] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(name, longest);
}

// A caller that never unloads must not make its record grow.
TEST_F(HandoffTest, AReplacedHandOffIsReleasedAtOnce) {
    auto call = inBackground([] {
        char* name = nullptr;
        char* list[3] = {};
        std::vector<uint64_t> blocks;
        xnbGetObjectFieldI("o", "f", &name);
        // The baseline is taken with one name already pending, so the later counts are compared
        // with a state that holds a hand-off and not with an empty one.
        blocks.push_back(outstandingBlocks());
        xnbGetObjectFieldI("o", "f", &name);
        blocks.push_back(outstandingBlocks());
        requestList(list);
        // The second list replaces the first before the count is taken. If the first were kept,
        // its array and two texts would push the count 3 higher.
        requestList(list);
        blocks.push_back(outstandingBlocks());
        xnbGetObjectFieldI("o", "f", &name);
        blocks.push_back(outstandingBlocks());
        char storage[32];
        // Only the latest hand-off is delivered; the names it replaced are gone.
        int unload = xnbUnloadAlloca(storage);
        return std::tuple{blocks, unload, shown(name)};
    });
    answerName("one");
    answerName("two");
    answerList(2, {"a", "b"});
    answerList(2, {"c", "d"});
    answerName("last");
    auto [blocks, unload, name] = waitFor(call);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[1], blocks[0]) << "a name replacing a name";
    EXPECT_EQ(blocks[2], blocks[0] + 2) << "a list of two replacing a list: array and two texts, less the one name";
    EXPECT_EQ(blocks[3], blocks[0]) << "a name replacing a list";
    EXPECT_EQ(unload, 0);
    EXPECT_EQ(name, "last");
}

TEST_F(HandoffTest, PendingNamesBelongToTheThreadThatAsked) {
    auto call = inBackground([] {
        char* name = nullptr;
        int rc = xnbGetObjectFieldI("o", "f", &name);
        auto other = inBackground([] { return std::pair{xnbSaveStatus(0), xnbGetAllocaLen()}; });
        // The other thread is awaited before the unload, so it looks while the name is surely
        // pending on this one and must still see nothing.
        auto [otherSave, otherLen] = waitFor(other);
        char storage[8];
        int unload = xnbUnloadAlloca(storage);
        return std::tuple{rc, otherSave, otherLen, unload, shown(name)};
    });
    answerName("mine");
    auto [rc, otherSave, otherLen, unload, name] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(otherSave, 0);
    EXPECT_EQ(otherLen, 0u);
    EXPECT_EQ(unload, 0);
    EXPECT_EQ(name, "mine");
}

TEST_F(HandoffTest, BoundedListKeepsAtMostItsCountAndStaysInStep) {
    struct Case {
        const char* what;
        int32_t maxCount;
        std::vector<std::string> sent;
        // What the caller should find in its slots. A null entry counts as a kept name and takes
        // up one of the places.
        std::vector<std::string> kept;
    } cases[] = {
        {"more than room", 2, {"a", "b", "c", "d"}, {"a", "b"}},
        {"fewer than room", 3, {"a"}, {"a"}},
        {"exactly", 2, {"a", "null"}, {"a", "<null>"}},
        {"no room", 0, {"a", "b"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto call = inBackground([&] {
            char marker[] = "m";
            // Four slots are more than any case may fill. The loop that collects the kept names
            // stops at the first marker, so a name stored beyond maxCount would show up as an
            // extra entry.
            std::vector<char*> names(4, marker);
            int32_t received = -99;
            int rc = requestBoundedList(names.data(), c.maxCount, &received);
            int save = xnbSaveStatus(rc);
            char storage[16];
            int unload = xnbUnloadAlloca(storage);
            std::vector<std::string> kept;
            for (size_t i = 0; i < names.size() && names[i] != marker; ++i) kept.push_back(shown(names[i]));
            // The next request and its answer are read as they should be.
            int32_t v = 0;
            // Names beyond maxCount must still be read off the connection. If "c" and "d" were
            // left there in the first case, this request would take their bytes for the start of
            // its own response.
            int next = xnbGetIntField("o", "n", &v);
            return std::tuple{rc, received, save, unload, kept, next, v};
        });
        answerList(static_cast<int32_t>(c.sent.size()), c.sent);
        auto h = peer.readRequest(1);
        peer.expect(Bytes().utf("o").utf("n"));
        peer.respond(h.id, Bytes().i32(12));
        auto [rc, received, save, unload, kept, next, v] = waitFor(call);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(received, static_cast<int32_t>(c.sent.size()));
        // Even with no room for a name, the list counts as a hand-off, so the caller is asked for
        // storage.
        EXPECT_EQ(save, 1);
        EXPECT_EQ(unload, 0);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(next, 0);
        EXPECT_EQ(v, 12);
    }
}

// The bounded reader passes a negative count on to the caller and succeeds. The unbounded one has
// no way to report the count and fails instead, as the next test shows.
TEST_F(HandoffTest, BoundedListWithANegativeCountReadsNoName) {
    auto call = inBackground([] {
        char* names[2] = {};
        int32_t received = 0;
        int rc = requestBoundedList(names, 2, &received);
        int save = xnbSaveStatus(rc);
        return std::tuple{rc, received, save, xnbGetAllocaLen()};
    });
    answerList(-3, {});
    auto [rc, received, save, len] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(received, -3);
    EXPECT_EQ(save, 0) << "nothing new is pending";
    EXPECT_EQ(len, 0u);
}

TEST_F(HandoffTest, ListWithANegativeCountFailsAsInputThatCannotBeFollowed) {
    auto call = inBackground([] {
        char* names[2] = {};
        int rc = requestList(names);
        // The error text is fetched on the calling thread, right after the failed request. Nothing
        // may be pending after a count that was refused.
        return std::tuple{rc, lastError(), xnbSaveStatus(0)};
    });
    answerList(-1, {});
    auto [rc, text, save] = waitFor(call);
    EXPECT_EQ(rc, 21);
    EXPECT_EQ(text, "Received an object name count of -1, below 0");
    EXPECT_EQ(save, 0);
}

TEST_F(HandoffTest, ListCutShortLeavesNothingPending) {
    auto call = inBackground([] {
        char* names[3] = {};
        int rc = requestList(names);
        return std::tuple{rc, lastError(), xnbSaveStatus(0), xnbGetAllocaLen()};
    });
    auto h = peer.readRequest(38);
    peer.expect(Bytes().utf("arr"));
    // Three names are announced but only two are whole: the third claims 5 bytes and brings just
    // "x". The explicit length of 3 keeps the leading zero byte in the string.
    peer.respond(h.id, Bytes().i32(3).utf("a").utf("b").raw(std::string("\x00\x05x", 3)));
    // Closing turns the wait for the four absent bytes into an end of file. The two names already
    // read must be dropped with the failed call.
    peer.close();
    auto [rc, text, save, len] = waitFor(call);
    EXPECT_EQ(rc, 20);
    EXPECT_EQ(text, "Error calling read(): Unexpected end-of-file");
    EXPECT_EQ(save, 0);
    EXPECT_EQ(len, 0u);
}

// The unload's diagnostics reach the trace service; the child reads them back.
TEST(HandoffDiagnostics, UnloadReportsEachName) {
    // In this style the child runs the test binary anew instead of continuing from a fork, which
    // matters because the statement starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The restarted child computes this path again with its own process id. It writes, reads and
    // removes the file itself, so the parent never needs the same name.
    std::string path = ::testing::TempDir() + "handoff_trace_" + std::to_string(getpid()) + ".log";
    EXPECT_EXIT(
        {
            setenv("PELO_TRACE_FILE", path.c_str(), 1);
            {
                ScriptedPeer peer;
                auto call = inBackground([] {
                    char* names[3];
                    char* name;
                    XNB_HANDOFF(requestList(names));
                    XNB_HANDOFF(xnbGetObjectFieldI("o", "f", &name));
                    char storage[1];
                    // Both earlier hand-offs were already delivered by the convenience form. This
                    // unload finds nothing pending and accounts for the last expected record,
                    // "Returning 0 object names".
                    xnbUnloadAlloca(storage);
                    return 0;
                });
                auto h = peer.readRequest(38);
                peer.expect(Bytes().utf("arr"));
                peer.respond(h.id, Bytes().i32(3).utf("ab").utf("null").utf("c"));
                h = peer.readRequest(9);
                peer.expect(Bytes().utf("o").utf("f"));
                peer.respond(h.id, Bytes().utf("abc"));
                waitFor(call);
            }
            // The socket-reading thread writes its own records meanwhile, so
            // only the records of the hand-off are compared, in their order.
            FILE* f = fopen(path.c_str(), "r");
            std::string all;
            std::string handoff;
            char line[1024];
            while (f && fgets(line, sizeof line, f)) {
                // Every line is kept so that the whole trace can be printed if the comparison
                // fails. If the file cannot be opened, the loop does not run, the hand-off text
                // stays empty and the child exits with 1.
                all += line;
                std::string record = traceRecords(line);
                if (record.rfind("XNBRCLBF: Returning ", 0) == 0 || record.rfind("XNBRCLBF:  name ", 0) == 0)
                    handoff += record;
            }
            if (f) fclose(f);
            unlink(path.c_str());
            const bool ok = handoff ==
                            "XNBRCLBF: Returning 3 object names\n"
                            "XNBRCLBF:  name 0: \"ab\"\n"
                            "XNBRCLBF:  name 1 is null\n"
                            "XNBRCLBF:  name 2: \"c\"\n"
                            "XNBRCLBF: Returning object name \"abc\"\n"
                            "XNBRCLBF: Returning 0 object names\n";
            if (!ok) fprintf(stderr, "trace was:\n%s", all.c_str());
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
