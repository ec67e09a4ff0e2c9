// e2e_nested_test.cpp: Java running native functions of this process while the native caller waits for Java.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.h"

namespace {

using e2e::E2ETest;
using e2e::kCallbacks;

// Native functions are registered with the bridge, then a test calls Java, which calls them back
// while the test's own call is still waiting. Three functions answer directly, and two make a
// further request to Java before answering, so calls stack up on one connection. The tests check
// results, texts and failure statuses on the way back out, and also a call made from a class
// initialiser and one found by symbol. This counter is shared across the tests in the process and
// goes up once per run of square.
std::atomic<int> squares{0};

int square(RequestToInvokeFunction* h) {
    int32_t x = 0;
    if (int rc = xnbGetIntArgument(h, &x)) return rc;
    // Counted after the argument was read, so a failed read does not show up as a run.
    ++squares;
    return xnbSetIntResult(h, x * x);
}

// Reads a field of the published object while Java waits for it, which
// waits for the test's own call: three calls deep on one connection.
int squarePlusIntValue(RequestToInvokeFunction* h) {
    int32_t x = 0;
    if (int rc = xnbGetIntArgument(h, &x)) return rc;
    int32_t value = 0;
    if (int rc = xnbGetIntField("sample", "intValue", &value)) return rc;
    return xnbSetIntResult(h, x * x + value);
}

// Calls Java, which calls "square" back: native, Java, native, Java, native.
int squareThroughJava(RequestToInvokeFunction* h) {
    int32_t x = 0;
    if (int rc = xnbGetIntArgument(h, &x)) return rc;
    if (int rc = xnbCreateNamedStringFromUTF8("squareName", "square", 6)) return rc;
    int32_t squared = 0;
    if (int rc =
            xnbCallStaticIntMethod(kCallbacks, "callRegistered", "Ljava/lang/String;I", &squared, "squareName", x)) {
        return rc;
    }
    return xnbSetIntResult(h, squared + 1);
}

int shout(RequestToInvokeFunction* h) {
    char* text = nullptr;
    int64_t length = 0;
    if (int rc = xnbGetStringArgumentAsUTF8(h, &text, &length, 0)) return rc;
    // Copies by length, since the text is released on the next line, before the result is built.
    std::string louder(text, static_cast<size_t>(length));
    xnbReleaseString(text);
    louder += "!";
    return xnbSetStringResultFromUTF8(h, louder.data(), static_cast<int64_t>(louder.size()));
}

// Calls Java, which calls this function back one level less deep, until the
// last level: each level holds a Java worker and a native thread while it
// waits for the one below.
int nestDeeper(RequestToInvokeFunction* h) {
    int32_t depth = 0;
    if (int rc = xnbGetIntArgument(h, &depth)) return rc;
    if (depth <= 1) return xnbSetIntResult(h, 1);
    if (int rc = xnbCreateNamedStringFromUTF8("nestDeeperName", "nestDeeper", 10)) return rc;
    int32_t below = 0;
    if (int rc = xnbCallStaticIntMethod(kCallbacks, "callRegistered", "Ljava/lang/String;I", &below, "nestDeeperName",
                                        depth - 1)) {
        return rc;
    }
    return xnbSetIntResult(h, below + 1);
}

int refuse(RequestToInvokeFunction* h) {
    // The text set here travels with the status returned below; the outer caller later finds
    // "refused" in its last error.
    xnbSetNativeFunctionError(h, "refused");
    return XNB_STATUS_NATIVE_FUNCTION_ERROR;
}

// Its call into Java fails, and it hands that status on as its own.
int setConstant(RequestToInvokeFunction*) { return xnbSetIntField("sample", "constant", 2); }

class E2ENestedTest : public E2ETest {
protected:
    void SetUp() override {
        E2ETest::SetUp();
        ASSERT_EQ(xnbRegisterNativeFunction("square", square), 0);
        ASSERT_EQ(xnbRegisterNativeFunction("squarePlusIntValue", squarePlusIntValue), 0);
        ASSERT_EQ(xnbRegisterNativeFunction("squareThroughJava", squareThroughJava), 0);
        ASSERT_EQ(xnbRegisterNativeFunction("shout", shout), 0);
        ASSERT_EQ(xnbRegisterNativeFunction("refuse", refuse), 0);
        ASSERT_EQ(xnbRegisterNativeFunction("setConstant", setConstant), 0);
        ASSERT_EQ(xnbRegisterNativeFunction("nestDeeper", nestDeeper), 0);
    }

    static int callRegistered(const char* function, int32_t argument, int32_t* out) {
        // The same object name is reused on each call, so it holds the function name of the latest
        // call.
        if (int rc = xnbCreateNamedStringFromUTF8("function", function, static_cast<int64_t>(strlen(function)))) {
            return rc;
        }
        return xnbCallStaticIntMethod(kCallbacks, "callRegistered", "Ljava/lang/String;I", out, "function", argument);
    }
};

TEST_F(E2ENestedTest, JavaRunsARegisteredFunctionWhileTheCallerWaits) {
    struct Case {
        const char* function;
        int32_t argument;
        int32_t expected;
    } cases[] = {
        {"square", 12, 144},
        {"squarePlusIntValue", 3, 7},  // 9 + intValue -2
        {"squareThroughJava", -5, 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        int32_t result = 0;
        ASSERT_EQ(callRegistered(c.function, c.argument, &result), 0) << lastError();
        EXPECT_EQ(result, c.expected);
    }
    // square ran once directly and once through squareThroughJava. squarePlusIntValue multiplies
    // for itself and does not count. The total is absolute, so it needs no earlier run of square
    // in this process.
    EXPECT_EQ(squares.load(), 2);
}

// Chains 20 deep from several threads at once, beside a thread reading a
// field over and over: every level's request reaches a worker, and the
// answers find their callers, whatever else the connection carries.
TEST_F(E2ENestedTest, ChainsTwentyDeepFromSeveralThreadsAtOnce) {
    constexpr int kDepth = 20;
    constexpr int kThreads = 3;  // 60 levels waiting at most, within the 64 workers of one connection
    constexpr int kChains = 4;
    std::atomic<bool> chaining{true};
    std::atomic<int> fieldFailures{0}, fieldReads{0};
    std::thread reader([&] {
        while (chaining) {
            int32_t value = 0;
            fieldFailures += xnbGetIntField("sample", "intValue", &value) != 0 || value != -2;
            ++fieldReads;
        }
    });
    std::vector<std::thread> threads;
    std::vector<int> results(kThreads * kChains, 0);
    std::vector<std::string> errors(kThreads * kChains);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int c = 0; c < kChains; ++c) {
                int32_t depth = 0;
                int rc = callRegistered("nestDeeper", kDepth, &depth);
                results[t * kChains + c] = rc == 0 ? depth : -rc;
                if (rc != 0) errors[t * kChains + c] = lastError();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    chaining = false;
    reader.join();
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], kDepth) << "chain " << i << ": " << errors[i];
    }
    EXPECT_EQ(fieldFailures.load(), 0);
    EXPECT_GT(fieldReads.load(), 0);
}

// Deeper than the 64 workers of a connection: the levels past them run on the
// server's nested-call threads (256 by default) instead of waiting for
// workers that all wait for them, and a chain past those fails at once.
TEST_F(E2ENestedTest, ChainsPastTheWorkersRunOrFailAtOnce) {
    int32_t depth = 0;
    ASSERT_EQ(callRegistered("nestDeeper", 200, &depth), 0) << lastError();
    EXPECT_EQ(depth, 200);
    int rc = callRegistered("nestDeeper", 64 + 256 + 10, &depth);
    EXPECT_NE(rc, 0);
    EXPECT_NE(std::string(lastError()).find("no thread for another nested call"), std::string::npos) << lastError();
    // Nothing of it is left holding a thread.
    ASSERT_EQ(callRegistered("nestDeeper", 200, &depth), 0) << lastError();
    EXPECT_EQ(depth, 200);
}

TEST_F(E2ENestedTest, TextsAndFailuresCrossTheNestedCall) {
    ASSERT_EQ(xnbCreateNamedStringFromUTF8("function", "shout", 5), 0) << lastError();
    ASSERT_EQ(xnbCreateNamedStringFromUTF8("argument",
                                           "gr\xc3\xbc\xc3\x9f"
                                           "e",
                                           7),
              0)
        << lastError();
    char* louder = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbCallStaticObjectMethodI(kCallbacks, "callRegisteredWithText",
                                                     "Ljava/lang/String;Ljava/lang/String;", &louder, "function",
                                                     "argument")),
              0)
        << lastError();
    EXPECT_EQ(utf8Of(louder),
              "gr\xc3\xbc\xc3\x9f"
              "e!");

    struct Case {
        const char* function;
        int32_t status;
    } cases[] = {{"refuse", XNB_STATUS_NATIVE_FUNCTION_ERROR},
                 {"unregistered", XNB_STATUS_NO_SUCH_METHOD},
                 {"setConstant", XNB_STATUS_ILLEGAL_ACCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        ASSERT_EQ(xnbCreateNamedStringFromUTF8("function", c.function, static_cast<int64_t>(strlen(c.function))), 0);
        int32_t status = -1;
        ASSERT_EQ(xnbCallStaticIntMethod(kCallbacks, "statusOfRegistered", "Ljava/lang/String;", &status, "function"),
                  0)
            << lastError();
        EXPECT_EQ(status, c.status);
    }

    // The status of a call into Java that failed inside a native function
    // reaches Java as that function's, and its text names the function.
    ASSERT_EQ(xnbCreateNamedStringFromUTF8("function", "setConstant", 11), 0);
    char* failure = nullptr;
    ASSERT_EQ(XNB_HANDOFF(xnbCallStaticObjectMethodI(kCallbacks, "failureOfRegistered", "Ljava/lang/String;", &failure,
                                                     "function")),
              0)
        << lastError();
    EXPECT_EQ(
        utf8Of(failure),
        "status 4: Illegal access: constant in pelo.nativebridge.e2e.Sample is final [returned by native function "
        "setConstant] (system code -1, component code -1)");

    // A Java exception from the nested call (a native failure rethrown)
    // reaches the outer native caller as status 5.
    int32_t result = 0;
    EXPECT_EQ(callRegistered("refuse", 1, &result), XNB_STATUS_JAVA_EXCEPTION);
    EXPECT_NE(lastError().find("refused"), std::string::npos) << lastError();
}

// The first get of a static field runs its class's initialiser, which
// calls "square" back and waits; a later get finds the class ready.
TEST_F(E2ENestedTest, AClassInitialiserCallsNativeCodeWhileTheFieldGetWaits) {
    // A difference, since other tests in this process may have run square already.
    const int before = squares.load();
    for (int i = 0; i < 2; i++) {
        int32_t value = 0;
        ASSERT_EQ(xnbGetIntField("pelo.nativebridge.e2e.InitialisedByNative", "SQUARED", &value), 0) << lastError();
        EXPECT_EQ(value, 144);
    }
    EXPECT_EQ(squares.load() - before, 1);
}

TEST_F(E2ENestedTest, JavaRunsAFunctionFoundBySymbol) {
    ASSERT_EQ(xnbCreateNamedStringFromUTF8("library", PELO_E2E_FUNCTIONS, strlen(PELO_E2E_FUNCTIONS)), 0);
    ASSERT_EQ(xnbCreateNamedStringFromUTF8("symbol", "e2eNegateLong", 13), 0);
    int64_t negated = 0;
    // The value has its only set bit above the low 32, so a cut to 32 bits on either way would
    // give 0.
    ASSERT_EQ(xnbCallStaticLongMethod(kCallbacks, "callBySymbol", "Ljava/lang/String;Ljava/lang/String;J", &negated,
                                      "library", "symbol", int64_t{1} << 45),
              0)
        << lastError();
    EXPECT_EQ(negated, -(int64_t{1} << 45));
}

}  // namespace
