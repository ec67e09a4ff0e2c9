// instantiate_test.cpp: creating Java objects with constructor arguments, against a scripted Java side.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>

#include "joined_call.h"
#include "peloNativeBridge.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

class InstantiateTest : public PeerTest {};

// A std::string must not be built from a null pointer, so null becomes a marker text. The copy
// also outlives the storage the name lies in.
std::string shown(const char* name) { return name ? name : "<null>"; }

TEST_F(InstantiateTest, NoArgumentConstructorSendsClassAndEmptySignature) {
    auto call = inBackground([] {
        char* name = nullptr;
        int rc = xnbInstantiateObjectI("java/util/ArrayList", "", &name);
        // Fetching the name takes three steps in this order: xnbSaveStatus returns 1 when there is
        // a name to fetch, xnbGetAllocaLen gives its size, and xnbUnloadAlloca fills the caller's
        // storage. They must run in the thread that made the call, because this state is kept per
        // thread.
        int save = xnbSaveStatus(rc);
        uint64_t len = xnbGetAllocaLen();
        char storage[16];
        int unload = xnbUnloadAlloca(storage);
        // The pointer is compared and the text copied here because storage ends with the lambda.
        return std::tuple{rc, save, len, unload, name == storage, shown(name)};
    });
    auto h = peer.readRequest(71);
    peer.expect(Bytes().utf("java/util/ArrayList").utf(""));
    // The call is still waiting for its answer at this point, so a stray byte after the empty
    // signature would show.
    EXPECT_TRUE(peer.quiet()) << "no argument bytes";
    peer.respond(h.id, Bytes().utf("list#1"));
    auto [rc, save, len, unload, atStart, name] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(save, 1);
    // Six characters of list#1 and the terminating zero make 7.
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(unload, 0);
    EXPECT_TRUE(atStart);
    EXPECT_EQ(name, "list#1");
}

TEST_F(InstantiateTest, ConstructorArgumentsTravelAsForAMethodCall) {
    auto call = inBackground([] {
        char* name = nullptr;
        int rc = XNB_HANDOFF(xnbInstantiateObjectI("com/x/Point", "ZCFDJLjava/lang/String;[I", &name, 2, 0x10041, 2.5f,
                                                   -1.0, INT64_C(-3), static_cast<const char*>(nullptr), "arr#4"));
        return std::pair{rc, shown(name)};
    });
    auto h = peer.readRequest(71);
    peer.expect(Bytes()
                    .utf("com/x/Point")
                    .utf("ZCFDJLjava/lang/String;[I")
                    .u8(0)
                    .u16(0x0041)
                    .f32(2.5f)
                    .f64(-1.0)
                    .i64(-3)
                    .utf("null")
                    .utf("arr#4"));
    EXPECT_TRUE(peer.quiet());
    peer.respond(h.id, Bytes().utf("point#2"));
    auto [rc, name] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(name, "point#2");
}

TEST_F(InstantiateTest, NullResultIsANullPointerAtOnce) {
    auto call = inBackground([] {
        // Starts non-null, so a null seen afterwards must have been written by the call.
        char* name = const_cast<char*>("untouched");
        int rc = xnbInstantiateObjectI("C", "", &name);
        return std::tuple{rc, name == nullptr, xnbSaveStatus(rc)};
    });
    auto h = peer.readRequest(71);
    peer.expect(Bytes().utf("C").utf(""));
    peer.respond(h.id, Bytes().utf("null"));
    auto [rc, isNull, save] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(isNull);
    // A null name needs no storage, so xnbSaveStatus returns 0 although the call succeeded.
    EXPECT_EQ(save, 0);
}

TEST_F(InstantiateTest, JavaErrorIsReturnedAndAsksForNoStorage) {
    // The call is the same for each case and just the scripted reply differs. The status picks a
    // prefix that is joined to the message: 7 puts "No such class: " before com/x/Missing.
    struct Case {
        int status;
        const char* message;
        const char* text;
    } cases[] = {
        {7, "com/x/Missing", "No such class: com/x/Missing"},
        {5, "java.lang.IllegalArgumentException", "Java exception: java.lang.IllegalArgumentException"},
        {4, "private constructor", "Illegal access: private constructor"},
        {11, "I", "Illegal signature string: I"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        auto call = inBackground([] {
            // On an error the out place must keep its old value, which the address of this local
            // makes checkable.
            char marker[] = "untouched";
            char* name = marker;
            int rc = xnbInstantiateObjectI("com/x/Missing", "I", &name, 5);
            int save = xnbSaveStatus(rc);
            return std::tuple{rc, save, xnbGetLastStatus(), name == marker, lastError()};
        });
        auto h = peer.readRequest(71);
        peer.expect(Bytes().utf("com/x/Missing").utf("I").i32(5));
        peer.respondError(h.id, c.status, c.message);
        auto [rc, save, last, untouched, text] = waitFor(call);
        EXPECT_EQ(rc, c.status);
        EXPECT_EQ(save, 0);
        EXPECT_EQ(last, c.status);
        EXPECT_TRUE(untouched);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(InstantiateTest, BadArgumentsSendNothingAndTheNextRequestIsWhole) {
    expectRefusedBeforeSending(
        peer,
        {
            {"null class", 26, "Attempting to dereference a null object reference",
             [] {
                 char* n = nullptr;
                 return xnbInstantiateObjectI(nullptr, "", &n);
             }},
            {"null signature", 24, "The constructor signature must not be null",
             [] {
                 char* n = nullptr;
                 return xnbInstantiateObjectI("C", nullptr, &n);
             }},
            {"null out place", 24, "The out place must not be null",
             [] { return xnbInstantiateObjectI("C", "", nullptr); }},
            {"missing semicolon", 11, "Missing terminating semicolon in signature class name",
             [] {
                 char* n = nullptr;
                 return xnbInstantiateObjectI("C", "ILjava/lang/String", &n, 1);
             }},
            {"dangling array", 11, "Invalid signature string:  array character '[' encountered with nothing following",
             [] {
                 char* n = nullptr;
                 return xnbInstantiateObjectI("C", "[[", &n);
             }},
            {"with parentheses", 11, "Illegal signature character '(' specified.",
             [] {
                 char* n = nullptr;
                 return xnbInstantiateObjectI("C", "(I)V", &n, 1);
             }},
        });
    auto call = inBackground([] {
        char* name = nullptr;
        return std::pair{XNB_HANDOFF(xnbInstantiateObjectI("C", "I", &name, 1)), shown(name)};
    });
    auto h = peer.readRequest(71);
    peer.expect(Bytes().utf("C").utf("I").i32(1));
    EXPECT_TRUE(peer.quiet());
    peer.respond(h.id, Bytes().utf("c#1"));
    auto [rc, name] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(name, "c#1");
}

// Runs in a child: makes calls with tracing on, then exits 0 when the trace
// holds the expected records.
[[noreturn]] void instantiateAndCheckTrace(const std::string& path) {
    setenv("PELO_TRACE_FILE", path.c_str(), 1);
    {
        ScriptedPeer peer;
        auto call = inBackground([] {
            char* n;
            xnbInstantiateObjectI(nullptr, "", &n);
            xnbNewObjectA(nullptr, "J", &n, nullptr);
            return xnbInstantiateObjectI("com/x/P", "IJ", nullptr);
        });
        waitFor(call);
    }
    std::string all = takeFile(path);
    bool ok =
        all.find(
            "XNBRCLBF: Call to xnbInstantiateObjectI() for constructor with signature \"\" of class \"(null)\"\n") !=
            std::string::npos &&
        all.find("XNBRCLBF: Call to xnbNewObjectA() for constructor with signature \"J\" of class \"(null)\"\n") !=
            std::string::npos &&
        all.find(
            "XNBRCLBF: Call to xnbInstantiateObjectI() for constructor with signature \"IJ\" of class \"com/x/P\"\n") !=
            std::string::npos;
    if (!ok) fprintf(stderr, "trace was:\n%s", all.c_str());
    _exit(ok ? 0 : 1);
}

// Diagnostics reach the trace service; a child process reads them back.
TEST(InstantiateDiagnostics, NamesTheSignatureThenTheClass) {
    // This style starts the test binary afresh for the child instead of just forking a process
    // that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process id keeps test processes that run at the same time from sharing a trace file.
    std::string path = ::testing::TempDir() + "instantiate_trace_" + std::to_string(getpid()) + ".log";
    EXPECT_EXIT(instantiateAndCheckTrace(path), ::testing::ExitedWithCode(0), "");
}

}  // namespace
