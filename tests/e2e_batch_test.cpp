// e2e_batch_test.cpp: pelo::Batch against the real Java server: mixed batches with failures, the deadline, a close.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.h"
#include "peloNativeBridge.hpp"

namespace {

using e2e::E2ETest;
using e2e::kCallbacks;
using e2e::kSample;

// Runs pelo::Batch against a live Java server: requests are queued on a batch, run() or tryRun()
// sends them, and the Pending handles returned at queueing then give each request's own value or
// status. A failed request shows in its handle and does not fail the run. Java's count of objects
// held for the connection serves as the leak check, and it leaves out published objects such as
// these two. Both are built before a fixture has connected and are shared by the tests and their
// threads.
const pelo::Object sample = pelo::Object::published("sample");
const pelo::Object other = pelo::Object::published("other");

int32_t heldByThisConnection() { return pelo::callStatic<int32_t>(kCallbacks, "heldByThisConnection"); }

// Waits (within a generous bound) for late answers to be dealt with.
int32_t heldOnceSettled() {
    // Polls up to 500 times, 10 ms apart, so about 5 s of sleeping. The last count is returned
    // even when it is not 0, so a failed expectation shows how many objects stayed held.
    int32_t held = heldByThisConnection();
    for (int i = 0; i < 500 && held != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held = heldByThisConnection();
    }
    return held;
}

// A round of mixed requests, one of each kind a batch takes, each
// checkable once the batch has run; every seventh one fails.
struct Mixed {
    // The handles are sorted by result type and expected outcome, so check() can apply one
    // expectation to a whole list. They hold no answers until the batch they came from has run.
    std::vector<pelo::Pending<int32_t>> ints;
    std::vector<pelo::Pending<int32_t>> failing;
    std::vector<pelo::Pending<double>> doubles;
    std::vector<pelo::Pending<void>> sets;
    std::vector<pelo::Pending<std::string>> texts;
    std::vector<pelo::Pending<std::vector<int32_t>>> runs;
    std::vector<pelo::Pending<pelo::Object>> objects;
    std::vector<pelo::Pending<int64_t>> statics;

    // The kind follows from i modulo 7, so 20 requests cover each kind. A batch of one holds just
    // the intValue get.
    void add(pelo::Batch& batch, int i, const pelo::Object& made, const pelo::Object& greeting) {
        switch (i % 7) {
        case 0: ints.push_back(batch.get<int32_t>(sample, "intValue")); break;
        case 1:
            // One argument of each numeric width; the expected answer is their sum, 1 + 2 + 0.5 +
            // 0.25 + 3 = 6.75.
            doubles.push_back(batch.call<double>(sample, "mixed", 1, pelo::jlong{2}, 0.5, 0.25f, int16_t{3}));
            break;
        case 2: sets.push_back(batch.set(made, "intValue", 100 + i)); break;
        case 3: texts.push_back(batch.text(greeting)); break;
        case 4: runs.push_back(batch.read(pelo::Array<int32_t>(pelo::Object::published("numbers")), 1, 2)); break;
        case 5: objects.push_back(batch.call<pelo::Object>(other, "getNext")); break;
        case 6:
            // Remainder 6 alternates by parity: i = 6 and 20 ask for a missing field, while i = 13
            // and 27 sum the array.
            if (i % 2 == 0) {
                failing.push_back(batch.get<int32_t>(sample, "noSuchField"));
            } else {
                statics.push_back(batch.callStatic<int64_t>(kSample, "sum",
                                                            pelo::Array<int32_t>(pelo::Object::published("numbers"))));
            }
            break;
        }
    }

    // Call only after the batch has run. Empty lists pass unnoticed, which is why the caller
    // checks separately that the larger batches filled some of them.
    void check(const std::string& greetingText) const {
        for (const auto& h : ints) EXPECT_EQ(h.value(), -2);
        for (const auto& h : doubles) EXPECT_EQ(h.value(), 6.75);
        for (const auto& h : sets) EXPECT_TRUE(h.result().ok()) << h.result().error().message;
        for (const auto& h : texts) EXPECT_EQ(h.value(), greetingText);
        for (const auto& h : runs) EXPECT_EQ(h.value(), (std::vector<int32_t>{20, 30}));
        for (const auto& h : objects) EXPECT_TRUE(h.value().isNull()) << "other has no next";
        for (const auto& h : statics) EXPECT_EQ(h.value(), 60);
        for (const auto& h : failing) {
            EXPECT_EQ(h.status(), XNB_STATUS_NO_SUCH_FIELD);
            EXPECT_EQ(h.result().error().message, "No such field name: noSuchField");
            // value() throws for a failed request, whereas status() and result() report the
            // failure without throwing.
            EXPECT_THROW(static_cast<void>(h.value()), pelo::BridgeError);
        }
    }
};

TEST_F(E2ETest, BatchesOfOneTwentyAndAThousandMixedRequestsWithFailuresInside) {
    const pelo::Object greeting = pelo::Object::published("greeting");
    const std::string greetingText = utf8Of("greeting");
    pelo::Object made = pelo::construct(kSample, 7, "made");
    for (int size : {1, 20, 1000}) {
        SCOPED_TRACE(size);
        pelo::Batch batch;
        Mixed mixed;
        for (int i = 0; i < size; ++i) mixed.add(batch, i, made, greeting);
        EXPECT_EQ(batch.size(), static_cast<size_t>(size));
        // The run as a whole succeeds although requests inside it fail, and it leaves the batch
        // empty.
        ASSERT_TRUE(batch.tryRun().ok());
        EXPECT_TRUE(batch.empty());
        mixed.check(greetingText);
        if (size >= 20) {
            EXPECT_FALSE(mixed.failing.empty());
            EXPECT_FALSE(mixed.sets.empty());
        }
    }
    // The sets of the last batch were carried out, whichever came last.
    EXPECT_GE(made.get<int32_t>("intValue"), 100);
    // The last owned object must go before the count is read. The handles of each round already
    // went at the end of the loop body.
    made = nullptr;
    EXPECT_EQ(heldByThisConnection(), 0) << "every name the batches handed out went with its last copy";
}

TEST_F(E2ETest, BatchesOfSeveralThreadsAndSingleCallsShareTheConnection) {
    constexpr int kThreads = 4;
    constexpr int kRequests = 200;
    std::vector<std::thread> threads;
    // One slot per thread, the last for the single calls. Each thread writes only its own slot and
    // the vector is read after the joins, so no lock is needed.
    std::vector<int> wrong(kThreads + 1, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int round = 0; round < 3; ++round) {
                pelo::Batch batch;
                std::vector<pelo::Pending<int32_t>> sums;
                // The argument identifies thread and position: thread 2 at i = 5 sends 2005 and
                // expects 2003, since plusInt adds sample's intValue of -2. An answer delivered to
                // another handle would not match.
                for (int i = 0; i < kRequests; ++i)
                    sums.push_back(batch.call<int32_t>(sample, "plusInt", t * 1000 + i));
                batch.run();
                for (int i = 0; i < kRequests; ++i) wrong[t] += sums[i].result().valueOr(0) != t * 1000 + i - 2;
            }
        });
    }
    threads.emplace_back([&wrong] {
        for (int i = 0; i < 200; ++i) wrong[kThreads] += sample.call<int32_t>("plusInt", i) != i - 2;
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads + 1, 0)) << "each answer reached its own handle";
}

TEST_F(E2ETest, ABatchTakesTextArgumentsAndObjectValuesAndReleasesThemAfterTheAnswers) {
    pelo::Object made = pelo::construct(kSample, 1, "x");
    pelo::Batch batch;
    auto joined = batch.callStatic<pelo::Object>(kSample, "join", "a", std::string("b"));
    auto setText = batch.set(made, "text", "written");
    auto setNext = batch.set(made, "next", sample);
    // A get on a null object can still be queued; its handle carries the refusal while its
    // neighbours in the batch run normally.
    auto none = batch.get<int32_t>(pelo::Object(), "intValue");
    batch.run();
    EXPECT_EQ(joined.value().text(), "a|b");
    EXPECT_TRUE(setText.result().ok());
    EXPECT_TRUE(setNext.result().ok());
    EXPECT_EQ(none.status(), XNB_STATUS_NULL_OBJECT) << "refused before anything was sent";
    EXPECT_EQ(made.get<std::string>("text"), "written");
    EXPECT_EQ(made.get<pelo::Object>("next").get<int32_t>("intValue"), -2);
    // The object read back from "next" was a temporary and is already gone, so dropping made
    // leaves joined as the sole holder.
    made = nullptr;
    EXPECT_EQ(heldByThisConnection(), 1) << "only the joined text is held";
}

TEST_F(E2ETest, AHandleOfABatchNotRunHoldsTwentyFourAndABatchInsideABatchIsRefused) {
    pelo::Batch batch;
    auto early = batch.get<int32_t>(sample, "intValue");
    EXPECT_FALSE(early.done());
    EXPECT_EQ(early.status(), XNB_STATUS_BAD_ARGUMENT);
    // Opens a batch on this thread through the C interface, so the tryRun() below meets one
    // already open. The closing xnbBatchRun(nullptr, 0) ends it with no requests in it.
    ASSERT_EQ(xnbBatchBegin(), 0);
    auto refused = batch.tryRun();
    EXPECT_EQ(refused.status(), XNB_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(early.status(), XNB_STATUS_BAD_ARGUMENT);
    // The status is the same before and after the refusal; done() is what tells a handle not yet
    // run from one whose run was refused.
    EXPECT_TRUE(early.done());
    EXPECT_EQ(xnbBatchRun(nullptr, 0), 0);
}

TEST_F(E2ETest, ABatchPastItsDeadlineGivesTwentyNineToTheLateRequestsAlone) {
    // Each request once unhurried first: a fresh JVM takes its time over the
    // first of a kind.
    EXPECT_EQ(sample.get<int32_t>("intValue"), -2);
    EXPECT_EQ(sample.call<int32_t>("plusInt", 1), -1);
    EXPECT_FALSE(pelo::callStatic<pelo::Object>(kCallbacks, "slowObject", pelo::jlong{0}).isNull());
    // Set after the warm-up calls so that their slowness cannot count against the 300 ms limit.
    // The slow call takes 1500 ms, well past it, while the requests queued on either side must
    // still be answered in time.
    ASSERT_EQ(xnbSetRequestTimeout(300), 0);
    pelo::Batch batch;
    auto before = batch.get<int32_t>(sample, "intValue");
    auto slow = batch.callStatic<pelo::Object>(kCallbacks, "slowObject", pelo::jlong{1500});
    auto after = batch.call<int32_t>(sample, "plusInt", 40);
    batch.run();
    // Lifts the limit again so that the later calls, including the polling for the held count,
    // wait as long as they need.
    ASSERT_EQ(xnbSetRequestTimeout(0), 0);
    EXPECT_EQ(before.value(), -2);
    EXPECT_EQ(after.value(), 38);
    EXPECT_EQ(slow.status(), XNB_STATUS_TIMED_OUT);
    EXPECT_NE(slow.result().error().message.find("within the request timeout of 300 ms"), std::string::npos)
        << slow.result().error().message;
    // The late answer's object is released once it comes.
    EXPECT_EQ(heldOnceSettled(), 0);
}

TEST_F(E2ETest, ClosingTheConnectionDuringABatchGivesTwentyEightToWhatStillWaits) {
    pelo::Batch batch;
    std::vector<pelo::Pending<int32_t>> gets;
    for (int i = 0; i < 20; ++i) gets.push_back(batch.get<int32_t>(sample, "intValue"));
    // Answered long after the close.
    auto slow = batch.callStatic<pelo::Object>(kCallbacks, "slowObject", pelo::jlong{60000});
    std::thread closer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        xnbCloseNativeBridgeConnection();
    });
    batch.run();
    closer.join();
    EXPECT_EQ(slow.status(), XNB_STATUS_CONNECTION_CLOSED);
    EXPECT_EQ(slow.result().error().message, "Native bridge connection was closed");
    for (const auto& get : gets) {
        // Whether a quick get was answered before the close depends on timing, so both outcomes
        // pass. The value is read only on success because value() throws otherwise.
        EXPECT_TRUE(get.status() == 0 || get.status() == XNB_STATUS_CONNECTION_CLOSED) << get.status();
        if (get.status() == 0) {
            EXPECT_EQ(get.value(), -2);
        }
    }
}

}  // namespace
