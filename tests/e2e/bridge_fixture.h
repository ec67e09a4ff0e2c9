// bridge_fixture.h: a GoogleTest fixture connected through the real library to a real Java server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "java_server.h"
#include "peloNativeBridge.h"

namespace e2e {

// The published fixture class, as static calls and static fields name it.
constexpr const char* kSample = "pelo.nativebridge.e2e.Sample";
constexpr const char* kCallbacks = "pelo.nativebridge.e2e.Callbacks";

class E2ETest : public ::testing::Test {
protected:
    // A call into Java blocks until Java answers; a server that stops
    // answering ends the test process instead of hanging it.
    static constexpr unsigned kWatchdogSeconds = 120;

    void SetUp() override {
        alarm(kWatchdogSeconds);
        std::string failure = startJavaServer(&server_, 60000);
        ASSERT_EQ(failure, "");
        ASSERT_EQ(xnbCreateNativeBridgeConnection(server_.socketPath.c_str(), 0), 0) << lastError();
    }

    void TearDown() override {
        xnbCloseNativeBridgeConnection();
        EXPECT_EQ(stopJavaServer(&server_, 10000), 0) << "the Java server did not end cleanly";
        alarm(0);
    }

    static std::string lastError() {
        const char* text = xnbGetLastErrorMessage();
        return text ? text : "(no last error text)";
    }

    // The text of a Java string, as UTF-8 bytes.
    static std::string utf8Of(const char* name) {
        char* bytes = nullptr;
        int64_t count = -1;
        int rc = xnbGetStringAsUTF8(name, &bytes, &count);
        EXPECT_EQ(rc, 0) << lastError();
        if (rc != 0) return "(failed)";
        std::string text(bytes, static_cast<size_t>(count));
        EXPECT_EQ(bytes[count], '\0') << "the buffer ends in a NUL";
        xnbReleaseString(bytes);
        return text;
    }

    JavaServer server_;
};

}  // namespace e2e
