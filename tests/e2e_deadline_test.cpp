// e2e_deadline_test.cpp: deadlines on both sides against the real Java server.
#include <chrono>
#include <cstdint>
#include <thread>

#include "bridge_fixture.h"

namespace {

using e2e::E2ETest;
using e2e::kCallbacks;

// The objects the connection holds of its own on the Java side.
int heldOnTheServer() {
    int32_t held = -1;
    if (xnbCallStaticIntMethod(kCallbacks, "heldByThisConnection", "", &held) != 0) return -1;
    return held;
}

// Waits (within a generous bound) for the late answer to be dealt with.
int heldOnceSettled() {
    int held = heldOnTheServer();
    for (int i = 0; i < 500 && held != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held = heldOnTheServer();
    }
    return held;
}

int sleepyDouble(RequestToInvokeFunction* h) {
    int32_t x = 0;
    if (int rc = xnbGetIntArgument(h, &x)) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return xnbSetIntResult(h, 2 * x);
}

int quickDouble(RequestToInvokeFunction* h) {
    int32_t x = 0;
    if (int rc = xnbGetIntArgument(h, &x)) return rc;
    return xnbSetIntResult(h, 2 * x);
}

TEST_F(E2ETest, AJavaMethodPastTheNativeDeadlineGives29AndLeavesNoObject) {
    ASSERT_EQ(xnbSetRequestTimeout(50), 0);
    char* out = nullptr;
    int rc = xnbCallStaticObjectMethodI(kCallbacks, "slowObject", "J", &out, static_cast<int64_t>(200));
    EXPECT_EQ(rc, XNB_STATUS_TIMED_OUT) << lastError();
    EXPECT_EQ(xnbGetAllocaLen(), 0u) << "nothing is left to unload";
    ASSERT_EQ(xnbSetRequestTimeout(0), 0);
    // The server goes on serving meanwhile.
    int32_t value = 0;
    EXPECT_EQ(xnbGetIntField("sample", "intValue", &value), 0) << lastError();
    // Well after the late answer came (a margin, not a measurement), its
    // object's name has been released.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(heldOnceSettled(), 0);
}

TEST_F(E2ETest, ANativeFunctionPastTheJavaDeadlineGives29AndBothSidesGoOn) {
    ASSERT_EQ(xnbRegisterNativeFunction("sleepyDouble", sleepyDouble), 0);
    ASSERT_EQ(xnbRegisterNativeFunction("quickDouble", quickDouble), 0);
    auto callWithin = [](const char* function, int32_t argument, int64_t millis) {
        int32_t result = 0;
        if (xnbCreateNamedStringFromUTF8("function", function, static_cast<int64_t>(strlen(function))) != 0) {
            return -1000;
        }
        int rc = xnbCallStaticIntMethod(kCallbacks, "callRegisteredWithin", "Ljava/lang/String;IJ", &result, "function",
                                        argument, millis);
        return rc == 0 ? result : -1000 - rc;
    };
    EXPECT_EQ(callWithin("sleepyDouble", 21, 50), -XNB_STATUS_TIMED_OUT);
    // While the first function still runs, the next call is answered.
    EXPECT_EQ(callWithin("quickDouble", 21, 5000), 42);
    // Once the late answer has come, nothing is left on the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(callWithin("quickDouble", 4, 5000), 8);
    EXPECT_EQ(xnbReleaseObjectReference("function"), 0);
    EXPECT_EQ(heldOnceSettled(), 0);
}

}  // namespace
