// batch_test.cpp: a thread's batch of requests against a scripted peer: sent back to back, answered in any order.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "peloNativeBridge.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Leaks are looked for as each test ends.
using BatchTest = PeerTest;

// Owns its text, where XnbBatchOutcome holds a pointer that must be released, so a test can still
// read it on its own thread after runBatch() has given the library's strings back. A null message
// becomes an empty one.
struct Outcome {
    int32_t status;
    std::string message;
};

// Runs the calling thread's batch and gives every outcome.
struct Ran {
    // What xnbBatchRun itself returned, as opposed to the status of each request.
    int rc;
    std::string lastError;
    std::vector<Outcome> outcomes;
};

// Must be called on the thread that opened the batch, with the number of requests that returned
// XNB_STATUS_QUEUED; a count that doesn't match is refused and leaves the batch open. Outcomes
// come back in the order of queueing, whatever the order of the answers.
Ran runBatch(size_t queued) {
    std::vector<XnbBatchOutcome> raw(queued);
    Ran ran{xnbBatchRun(raw.data(), raw.size()), "", {}};
    // Taken on the thread that ran the batch, before another call there can change it.
    ran.lastError = lastError();
    for (const XnbBatchOutcome& o : raw) {
        ran.outcomes.push_back({o.status, o.message ? o.message : ""});
        EXPECT_EQ(o.message == nullptr, o.status == 0) << "a text for each failure, none for a success";
        // The text was copied above, so the library's string can go. Successes pass null here.
        xnbReleaseString(o.message);
    }
    return ran;
}

// The places a mixed batch's calls fill.
struct Places {
    // The number places start at -1, which no scripted answer sends, so a place that still holds
    // it was not written.
    int32_t field = -1;
    int32_t sum = -1;
    char* bytes = nullptr;
    int64_t count = -1;
    int32_t elements[3] = {-1, -1, -1};
    // Its own address is neither null nor a string the library could hand out, so a null result
    // and a name both show as a change.
    char* owner = reinterpret_cast<char*>(&owner);  // not a name: shows whether it was written
    int32_t missing = -1;
};

// Queues one of each kind of request a batch takes; true when all six were queued.
bool queueMixed(Places& p) {
    std::string object = "order#1";  // gone before the answers come: the library keeps its own copies
    bool queued = xnbGetIntField(object.c_str(), "quantity", &p.field) == XNB_STATUS_QUEUED;
    // &= doesn't short-circuit, so the later calls are still made after one is refused, while the
    // result stays false.
    queued &= xnbSetIntField(object.c_str(), "quantity", 12) == XNB_STATUS_QUEUED;
    queued &= xnbCallIntMethod("add", "II", object.c_str(), &p.sum, 3, 4) == XNB_STATUS_QUEUED;
    queued &= xnbGetStringAsUTF8("text#2", &p.bytes, &p.count) == XNB_STATUS_QUEUED;
    queued &= xnbGetIntArrayElements("ints#3", 0, 3, p.elements) == XNB_STATUS_QUEUED;
    queued &= xnbGetObjectFieldI(object.c_str(), "owner", &p.owner) == XNB_STATUS_QUEUED;
    queued &= xnbGetIntField(object.c_str(), "missing", &p.missing) == XNB_STATUS_QUEUED;
    // The packets have not left yet, so a library that had kept the pointer would now send
    // "xxxxxxx", and takeMixed() would read that in place of "order#1".
    object.assign(object.size(), 'x');
    return queued;
}

// Reads the seven requests of queueMixed() and gives their ids in order.
std::vector<int32_t> takeMixed(ScriptedPeer& peer) {
    std::vector<int32_t> ids;
    auto header = [&] {
        RequestHeader h = peer.readRequest();
        ids.push_back(h.id);
        return h;
    };
    header();
    EXPECT_EQ(peer.readUTF(), "order#1");
    EXPECT_EQ(peer.readUTF(), "quantity");
    header();
    EXPECT_EQ(peer.readUTF(), "order#1");
    EXPECT_EQ(peer.readUTF(), "quantity");
    EXPECT_EQ(peer.readI32(), 12);
    header();
    // A call's payload has one byte before the method name; it is 0 for this call on an object.
    EXPECT_EQ(peer.readU8(), 0);
    EXPECT_EQ(peer.readUTF(), "add");
    EXPECT_EQ(peer.readUTF(), "II");
    EXPECT_EQ(peer.readUTF(), "order#1");
    EXPECT_EQ(peer.readI32(), 3);
    EXPECT_EQ(peer.readI32(), 4);
    header();
    EXPECT_EQ(peer.readUTF(), "text#2");
    header();
    EXPECT_EQ(peer.readUTF(), "ints#3");
    EXPECT_EQ(peer.readI32(), 0);
    EXPECT_EQ(peer.readI32(), 3);
    header();
    EXPECT_EQ(peer.readUTF(), "order#1");
    EXPECT_EQ(peer.readUTF(), "owner");
    header();
    EXPECT_EQ(peer.readUTF(), "order#1");
    EXPECT_EQ(peer.readUTF(), "missing");
    return ids;
}

TEST_F(BatchTest, RequestsLeaveTogetherAtTheRunAndAnswersInAnyOrderFillTheirOwnPlaces) {
    Places p;
    // The batch needs a thread of its own, because the run waits for answers that this thread has
    // still to send. The places in p belong to that thread until waitFor() returns, and only then
    // are they read here.
    auto ran = inBackground([&] {
        EXPECT_EQ(xnbBatchBegin(), 0);
        EXPECT_TRUE(queueMixed(p));
        // Nothing has left yet: a few packets wait to go out together.
        EXPECT_TRUE(peer.quiet());
        return runBatch(7);
    });
    std::vector<int32_t> ids = takeMixed(peer);
    // Answered last to first, with one failure among them.
    peer.respondError(ids[6], 2, "missing");
    peer.respond(ids[5], Bytes().utf("Customer#9"));
    // The first number is the count of elements, the other three are the elements.
    peer.respond(ids[4], Bytes().i32(3).i32(7).i32(8).i32(9));
    // Three bytes for two characters: the count checked below is 3 because it counts UTF-8 bytes.
    peer.respond(ids[3], Bytes().bin("h\xc3\xa9"));
    peer.respond(ids[2], Bytes().i32(7));
    // A set has no value to give back, so its answer is empty.
    peer.respond(ids[1]);
    peer.respond(ids[0], Bytes().i32(11));
    Ran r = waitFor(ran);

    EXPECT_EQ(r.rc, 2) << "the first failure's status";
    EXPECT_EQ(r.lastError, "No such field name: missing");
    ASSERT_EQ(r.outcomes.size(), 7u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r.outcomes[i].status, 0) << "request " << i;
    EXPECT_EQ(r.outcomes[6].status, 2);
    EXPECT_EQ(r.outcomes[6].message, "No such field name: missing");
    EXPECT_EQ(p.field, 11);
    EXPECT_EQ(p.sum, 7);
    ASSERT_EQ(p.count, 3);
    // Built from the pointer and the count, so this check doesn't lean on a terminator.
    EXPECT_EQ(std::string(p.bytes, 3), "h\xc3\xa9");
    EXPECT_EQ(p.elements[2], 9);
    ASSERT_NE(p.owner, nullptr);
    EXPECT_STREQ(p.owner, "Customer#9") << "an object result is a name of the caller's own";
    EXPECT_EQ(xnbGetAllocaLen(), 0u) << "and no hand-off is left pending";
    EXPECT_EQ(p.missing, -1) << "a failed request leaves its place alone";
    // Texts and names that a batch delivers belong to the caller; without these releases the
    // fixture's look for leaks would find them.
    xnbReleaseString(p.bytes);
    xnbReleaseString(p.owner);
}

TEST_F(BatchTest, AnAnswerReadWholeButUnusableFailsItsRequestAloneAndTheConnectionGoesOn) {
    int32_t elements[2] = {-1, -1};
    // Starts as non-null so that the null expected at the end can only have come from the answer.
    char* none = reinterpret_cast<char*>(&none);
    int32_t after = -1;
    auto ran = inBackground([&] {
        EXPECT_EQ(xnbBatchBegin(), 0);
        EXPECT_EQ(xnbGetIntArrayElements("a", 0, 2, elements), XNB_STATUS_QUEUED);
        EXPECT_EQ(xnbGetObjectFieldI("o", "next", &none), XNB_STATUS_QUEUED);
        Ran r = runBatch(2);
        int32_t v = -1;
        // Made after the run, so it is an ordinary call again and returns 0, not
        // XNB_STATUS_QUEUED. Its success shows that the stream is still in step after the unusable
        // answer.
        EXPECT_EQ(xnbGetIntField("o", "f", &v), 0) << lastError();
        after = v;
        return r;
    });
    RequestHeader first = peer.readRequest();
    // The name "a" as a two-byte length and one byte, then start and count at four bytes each: 11
    // in all.
    peer.read(2 + 1 + 8);
    RequestHeader second = peer.readRequest();
    peer.readUTF();
    peer.readUTF();
    peer.respond(first.id, Bytes().i32(3).i32(1).i32(2).i32(3));  // three where two were asked for
    // An object reference travels as text, and the text "null" stands for no object: the place
    // gets a null pointer, not a string.
    peer.respond(second.id, Bytes().utf("null"));
    // This request is made only once the run has returned, so both answers have to be sent before
    // it is read, or the two threads would wait for each other.
    RequestHeader third = peer.readRequest();
    peer.readUTF();
    peer.readUTF();
    peer.respond(third.id, Bytes().i32(5));
    Ran r = waitFor(ran);
    EXPECT_EQ(r.outcomes[0].status, XNB_STATUS_INTERNAL_ERROR);
    EXPECT_NE(r.outcomes[0].message.find("Java sent 3 elements where 2 were asked for"), std::string::npos)
        << r.outcomes[0].message;
    EXPECT_EQ(elements[0], -1) << "none was stored";
    EXPECT_EQ(r.outcomes[1].status, 0);
    EXPECT_EQ(none, nullptr) << "a null reference";
    EXPECT_EQ(after, 5);
}

TEST_F(BatchTest, ClosingTheConnectionGivesTwentyEightToTheRequestsStillWaiting) {
    // Sized once and not resized later: the library holds the addresses of these elements until
    // the run ends.
    std::vector<int32_t> values(5, -1);
    auto ran = inBackground([&] {
        EXPECT_EQ(xnbBatchBegin(), 0);
        for (int32_t& v : values) EXPECT_EQ(xnbGetIntField("o", "f", &v), XNB_STATUS_QUEUED);
        return runBatch(values.size());
    });
    std::vector<int32_t> ids;
    // All five are read before the close, so the three without an answer have reached the peer and
    // are waiting, not merely unsent.
    for (size_t i = 0; i < values.size(); ++i) {
        ids.push_back(peer.readRequest().id);
        peer.readUTF();
        peer.readUTF();
    }
    // Sent ahead of the close, so these two still count as answered, and each fills its own place
    // although 3 comes before 0.
    peer.respond(ids[3], Bytes().i32(3));
    peer.respond(ids[0], Bytes().i32(0));
    peer.close();
    Ran r = waitFor(ran);
    EXPECT_EQ(r.rc, XNB_STATUS_CONNECTION_CLOSED);
    // Requests 0 and 3 were answered; 1, 2 and 4 were not. The literal 28 pins the number behind
    // XNB_STATUS_CONNECTION_CLOSED.
    const int32_t expected[] = {0, 28, 28, 0, 28};
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.outcomes[i].status, expected[i]);
        if (expected[i] == 28) {
            EXPECT_EQ(r.outcomes[i].message, "Native bridge connection was closed");
        }
    }
    EXPECT_EQ(values[3], 3);
    EXPECT_EQ(values[1], -1);
}

TEST_F(BatchTest, OneDeadlineCoversTheBatchAndALateAnswerIsDroppedWhenItComes) {
    int32_t answered = -1, late = -1, after = -1;
    auto ran = inBackground([&] {
        EXPECT_EQ(xnbSetRequestTimeout(100), 0);
        EXPECT_EQ(xnbBatchBegin(), 0);
        EXPECT_EQ(xnbGetIntField("o", "quick", &answered), XNB_STATUS_QUEUED);
        EXPECT_EQ(xnbGetIntField("o", "slow", &late), XNB_STATUS_QUEUED);
        Ran r = runBatch(2);
        // Set back so that the 100 ms limit doesn't govern the next call, which has to wait for
        // this test's own sequence of answers.
        EXPECT_EQ(xnbSetRequestTimeout(0), 0);
        EXPECT_EQ(xnbGetIntField("o", "after", &after), 0) << lastError();
        return r;
    });
    RequestHeader quick = peer.readRequest();
    peer.readUTF();
    peer.readUTF();
    RequestHeader slow = peer.readRequest();
    peer.readUTF();
    EXPECT_EQ(peer.readUTF(), "slow");
    peer.respond(quick.id, Bytes().i32(1));
    // The slow one is answered only after the next request came, which
    // follows the end of the batch.
    RequestHeader next = peer.readRequest();
    peer.readUTF();
    peer.readUTF();
    // Sent before the answer to the waiting call, so the library must pass over an id nobody waits
    // for to reach its own. Taking it for the current answer would leave 2 in after, not 3.
    peer.respond(slow.id, Bytes().i32(2));
    peer.respond(next.id, Bytes().i32(3));
    Ran r = waitFor(ran);
    EXPECT_EQ(r.outcomes[0].status, 0);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(r.outcomes[1].status, XNB_STATUS_TIMED_OUT);
    // The text names the operation, field and object, which tells the caller which of several
    // requests ran out of time.
    EXPECT_NE(r.outcomes[1].message.find("Get int field slow of o"), std::string::npos) << r.outcomes[1].message;
    EXPECT_NE(r.outcomes[1].message.find("got no response within the request timeout of 100 ms"), std::string::npos)
        << r.outcomes[1].message;
    EXPECT_EQ(late, -1) << "nothing is written after the batch has ended";
    EXPECT_EQ(after, 3);
}

TEST_F(BatchTest, MisuseIsRefusedWithTwentyFour) {
    // The steps depend on each other. The second begin fails but leaves the first batch open; a
    // count of 1 against none queued fails and leaves it open too; the matching count of 0 then
    // ends it, so the last run finds nothing open.
    auto result = onOwnThread([&] {
        std::vector<int> statuses;
        statuses.push_back(xnbBatchRun(nullptr, 0));  // none open
        statuses.push_back(xnbBatchBegin());
        statuses.push_back(xnbBatchBegin());          // one open already
        statuses.push_back(xnbBatchRun(nullptr, 1));  // stays open
        statuses.push_back(xnbBatchRun(nullptr, 0));
        statuses.push_back(xnbBatchRun(nullptr, 0));
        return statuses;
    });
    EXPECT_EQ(result, (std::vector<int>{24, 0, 24, 24, 0, 24}));
    EXPECT_TRUE(peer.quiet());
}

TEST_F(BatchTest, RefusedCallsJoinNothingAndOtherCallsRunAtOnceTakingTheQueuedPacketsAlong) {
    int32_t value = -1, length = -1;
    auto ran = inBackground([&] {
        EXPECT_EQ(xnbBatchBegin(), 0);
        // Refused as outside a batch, before anything is sent.
        EXPECT_EQ(xnbGetIntField(nullptr, "f", &value), XNB_STATUS_NULL_OBJECT);
        // These calls fail on their arguments alone, so they take no slot among the outcomes: the
        // run below is given 1, for the single call that was queued.
        EXPECT_EQ(xnbGetIntField("o", "f", nullptr), XNB_STATUS_BAD_ARGUMENT);
        EXPECT_EQ(xnbGetIntArrayElements("a", -1, 1, &value), XNB_STATUS_BAD_ARGUMENT);
        EXPECT_EQ(xnbGetIntField("o", "f", &value), XNB_STATUS_QUEUED);
        // Not a batch's request: it runs now, its packet after the queued one.
        EXPECT_EQ(xnbGetArrayLength("a", &length), 0) << lastError();
        EXPECT_EQ(length, 4);
        return runBatch(1);
    });
    // The queued packet must come out first, since the call made at once sends its own behind it.
    RequestHeader queued = peer.readRequest();
    EXPECT_EQ(peer.readUTF(), "o");
    peer.readUTF();
    RequestHeader now = peer.readRequest();
    EXPECT_EQ(peer.readUTF(), "a");
    // Answered ahead of the older request: xnbGetArrayLength returns on its own answer and doesn't
    // wait for the queued one.
    peer.respond(now.id, Bytes().i32(4));
    peer.respond(queued.id, Bytes().i32(6));
    Ran r = waitFor(ran);
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_EQ(value, 6);
}

TEST_F(BatchTest, EveryKindOfCallThatJoinsABatchGivesItsValueAtTheRun) {
    double d = 0;
    int64_t j = 0;
    char* ebcdic = nullptr;
    int64_t ebcdicCount = 0;
    uint16_t chars[2] = {0, 0};
    // Neither 0 nor 1, so the 1 expected later shows that the answer was stored.
    unsigned char z = 2;
    char* made = reinterpret_cast<char*>(&made);
    // queue runs on the batch's thread and check on the test's thread after the run. Both reach
    // the variables above by reference, so those must outlive the run.
    struct Case {
        const char* name;
        std::function<int()> queue;
        // A text takes two bytes of length and then its own: "o" is 3, "touch" 7, an empty
        // signature 2. The void call is thus 1 + 7 + 2 + 3 = 13, with the byte that leads every
        // call.
        size_t payloadBytes;  // of the request, after its header
        Bytes answer;
        std::function<bool()> check;
    };
    const XnbValue one[] = {XNB_LONG(1)};
    const std::vector<Case> cases = {
        {"double field", [&] { return xnbGetDoubleField("o", "d", &d); }, 2 + 1 + 2 + 1, Bytes().f64(0.5),
         [&] { return d == 0.5; }},
        {"static long call, array form", [&] { return xnbCallStaticLongMethodA("K", "m", "J", &j, one); },
         1 + 3 + 3 + 3 + 8, Bytes().i64(-9), [&] { return j == -9; }},
        {"void call", [&] { return xnbCallVoidMethod("touch", "", "o"); }, 1 + 7 + 2 + 3, Bytes(), [] { return true; }},
        {"static object call", [&] { return xnbCallStaticObjectMethodI("K", "make", "", &made); }, 1 + 6 + 2 + 3,
         Bytes().utf("K#1"), [&] { return made && std::string(made) == "K#1"; }},
        {"boolean set", [&] { return xnbSetBooleanField("o", "z", 1); }, 3 + 3 + 1, Bytes(), [] { return true; }},
        {"boolean get", [&] { return xnbGetBooleanField("o", "z", &z); }, 3 + 3, Bytes().u8(1), [&] { return z == 1; }},
        {"EBCDIC text", [&] { return xnbGetStringAsEBCDIC("s", &ebcdic, &ebcdicCount); }, 3, Bytes().bin("\xc1"),
         [&] { return ebcdicCount == 1 && ebcdic[0] == '\xc1'; }},
        {"char elements", [&] { return xnbGetCharArrayElements("a", 1, 2, chars); }, 3 + 4 + 4,
         Bytes().i32(2).u16(0x20ac).u16('x'), [&] { return chars[0] == 0x20ac && chars[1] == 'x'; }},
    };
    auto ran = inBackground([&] {
        EXPECT_EQ(xnbBatchBegin(), 0);
        for (const Case& c : cases) EXPECT_EQ(c.queue(), XNB_STATUS_QUEUED) << c.name;
        return runBatch(cases.size());
    });
    std::vector<int32_t> ids;
    for (const Case& c : cases) {
        ids.push_back(peer.readRequest().id);
        // Skipped by size, not compared. A wrong size would leave the stream in the middle of a
        // payload, and the next header would be read from the wrong bytes.
        peer.read(c.payloadBytes);
    }
    // The index is tested and then decremented, so the body sees 7 down to 0 and the unsigned
    // value is not used after it wraps.
    for (size_t i = cases.size(); i-- > 0;) peer.respond(ids[i], cases[i].answer);
    Ran r = waitFor(ran);
    EXPECT_EQ(r.rc, 0) << r.lastError;
    // Calls that return nothing have a check that is true by itself; what vouches for them is the
    // run's status of 0.
    for (const Case& c : cases) EXPECT_TRUE(c.check()) << c.name;
    xnbReleaseString(ebcdic);
    xnbReleaseString(made);
}

TEST_F(BatchTest, ObjectArrayReadsAndNewObjectsRunAtOnceInsideABatch) {
    char* names[1] = {nullptr};
    char* made = nullptr;
    auto ran = inBackground([&] {
        EXPECT_EQ(xnbBatchBegin(), 0);
        // Their names go through the thread's one hand-off, which a batch
        // of them could not share.
        std::vector<int> statuses = {XNB_HANDOFF(xnbGetObjectArrayElementsI("a", 0, 1, names)),
                                     XNB_HANDOFF(xnbInstantiateObjectI("K", "", &made))};
        // An outcome count of 0 is accepted only if nothing was queued, so this also shows that
        // neither call joined the batch.
        EXPECT_EQ(xnbBatchRun(nullptr, 0), 0);
        // Copied before the lambda returns. A null becomes an empty text, which fails the
        // comparison below instead of crashing here.
        std::vector<std::string> got = {names[0] ? names[0] : "", made ? made : ""};
        return std::make_pair(statuses, got);
    });
    RequestHeader read = peer.readRequest();
    peer.read(3 + 4 + 4);
    peer.respond(read.id, Bytes().i32(1).utf("e#1"));
    RequestHeader created = peer.readRequest();
    // The class name "K" takes 3 bytes and the empty signature 2.
    peer.read(3 + 2);
    peer.respond(created.id, Bytes().utf("K#2"));
    auto [statuses, got] = waitFor(ran);
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
    EXPECT_EQ(got, (std::vector<std::string>{"e#1", "K#2"}));
}

TEST_F(BatchTest, ABatchOfAThousandStartsLeavingAsItIsMadeTakesOnlyAFewBlocksEachAndGivesThemAllBack) {
    constexpr int kCount = 1000;
    std::vector<int32_t> values(kCount, -1);
    // Taken before the batch opens, so that the difference counts only what was allocated from
    // then on.
    const uint64_t before = outstandingBlocks();
    uint64_t whileQueued = 0;
    auto ran = inBackground([&] {
        EXPECT_EQ(xnbBatchBegin(), 0);
        for (int32_t& v : values) EXPECT_EQ(xnbGetIntField("o", "f", &v), XNB_STATUS_QUEUED);
        // No request has been answered yet, so all 1000 records are still held at this point. The
        // limit checked at the end is 1000 + 15 + 4 = 1019: the division rounds down, and the
        // sixteenth block that 1000 requests need comes out of the spare four.
        whileQueued = outstandingBlocks();
        // Thirteen kilobytes of requests: the first have left before the
        // run, for the peer to serve while the rest were made.
        EXPECT_FALSE(peer.quiet(std::chrono::milliseconds(0)));
        return runBatch(values.size());
    });
    std::vector<int32_t> ids;
    for (int i = 0; i < kCount; ++i) {
        ids.push_back(peer.readRequest().id);
        peer.readUTF();
        peer.readUTF();
    }
    // Every third answered first, then the rest from the end back.
    for (int i = 0; i < kCount; i += 3) peer.respond(ids[i], Bytes().i32(i));
    // The 334 multiples of 3, from 0 to 999, have been answered; this sends the other 666, from
    // 998 down to 1.
    for (int i = kCount - 1; i >= 0; --i) {
        if (i % 3 != 0) peer.respond(ids[i], Bytes().i32(i));
    }
    Ran r = waitFor(ran);
    EXPECT_EQ(r.rc, 0);
    // Each request was answered with its own index, so an answer stored in another's place would
    // show here.
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(values[i], i);
    // One record per request and one block per 64 of them (and a few
    // records of the threads); the fixture sees them all given back.
    EXPECT_LE(whileQueued - before, kCount + kCount / 64 + 4u);
}

}  // namespace
