// e2e_connection_test.cpp: pelo::Connection and the objects it hands out, across connections to real Java servers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "java_server.h"
#include "peloNativeBridge.hpp"

namespace {

constexpr const char* kSample = "pelo.nativebridge.e2e.Sample";
constexpr const char* kCallbacks = "pelo.nativebridge.e2e.Callbacks";

// Each test connects itself, through pelo::Connection.
class E2EConnectionTest : public ::testing::Test {
protected:
    static constexpr unsigned kWatchdogSeconds = 180;

    void SetUp() override {
        alarm(kWatchdogSeconds);
        ASSERT_EQ(e2e::startJavaServer(&server_, 60000), "");
    }
    void TearDown() override {
        xnbCloseNativeBridgeConnection();
        EXPECT_EQ(e2e::stopJavaServer(&server_, 10000), 0) << "the Java server did not end cleanly";
        if (other_.pid > 0) {
            EXPECT_EQ(e2e::stopJavaServer(&other_, 10000), 0);
        }
        unsetenv("PELO_LOCATION_DOMAINSOCKET");
        alarm(0);
    }

    // Stops the server and starts another in its place; returns once the
    // library has seen the old connection end.
    void restartServer(const pelo::Connection& ended) {
        EXPECT_EQ(e2e::stopJavaServer(&server_, 10000), 0);
        while (ended.isOpen()) usleep(10000);
        ASSERT_EQ(e2e::startJavaServer(&server_, 60000), "");
    }

    // A server that has handed out nothing yet.
    void startFresh(e2e::JavaServer* server) {
        if (server->pid > 0) {
            EXPECT_EQ(e2e::stopJavaServer(server, 10000), 0);
        }
        ASSERT_EQ(e2e::startJavaServer(server, 60000), "");
    }

    e2e::JavaServer server_;
    e2e::JavaServer other_;
};

int32_t heldOn(const pelo::Connection& java) { return java.callStatic<int32_t>(kCallbacks, "heldByThisConnection"); }

TEST_F(E2EConnectionTest, ObjectsThatOutliveTheirConnectionLeaveTheNextOnesObjectsAlone) {
    // A server names its objects by class and count: a fresh one hands out
    // the names an earlier one did.
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "the server was restarted" : "the program closed its connection for another server's");
        startFresh(&server_);
        std::optional<pelo::Connection> ended;
        ended.emplace(server_.socketPath);
        pelo::Object first = ended->javaString("first");
        pelo::Object second = ended->javaString("second");
        if (restart) {
            restartServer(*ended);
        } else {
            startFresh(&other_);
            ended->close();
        }

        pelo::Connection next(restart ? server_.socketPath : other_.socketPath);
        pelo::Object third = next.javaString("third");
        pelo::Object fourth = next.javaString("fourth");
        // The new connection's objects bear the old ones' names.
        ASSERT_EQ(std::string(fourth.name()), second.name());
        EXPECT_TRUE(second.connectionEnded());
        EXPECT_EQ(second.tryText().status(), XNB_STATUS_CONNECTION_CLOSED);
        first = nullptr;
        second = nullptr;
        EXPECT_EQ(fourth.text(), "fourth");
        EXPECT_EQ(third.text(), "third");
        EXPECT_EQ(heldOn(next), 2);
        // The ended Connection going closes nothing either.
        ended.reset();
        EXPECT_TRUE(next.isOpen());
        third = fourth = nullptr;
        EXPECT_EQ(heldOn(next), 0);
    }
}

TEST_F(E2EConnectionTest, TheDefaultPathAndNothingOpenedAfterTheClose) {
    // The default path leads to the server: anything that connected there
    // would be seen.
    setenv("PELO_LOCATION_DOMAINSOCKET", server_.directory.c_str(), 1);
    pelo::Object made, published;
    {
        pelo::Connection java = pelo::Connection::toDefault();
        ASSERT_TRUE(java.isOpen());
        for (auto again :
             {pelo::Connection::tryToDefault().status(), pelo::Connection::tryConnect(server_.socketPath).status()}) {
            EXPECT_EQ(again, XNB_STATUS_ALREADY_CONNECTED);
        }
        made = java.construct(kSample, 7, "made");
        published = java.published("sample");
        EXPECT_EQ(made.get<int32_t>("intValue"), 7);
        EXPECT_EQ(published.get<int32_t>("intValue"), -2);
        EXPECT_EQ(heldOn(java), 1);
    }
    ASSERT_EQ(xnbGetConnectionId(), 0u);

    EXPECT_EQ(made.tryGet<int32_t>("intValue").status(), XNB_STATUS_CONNECTION_CLOSED);
    EXPECT_EQ(published.tryCall<std::string>("toString").status(), XNB_STATUS_CONNECTION_CLOSED);
    EXPECT_TRUE(pelo::Object::published("sample").tryCall<std::string>("toString").ok())
        << "a name of no connection goes to the default path";
    ASSERT_NE(xnbGetConnectionId(), 0u);
    xnbCloseNativeBridgeConnection();
    made = nullptr;
    published = nullptr;
    EXPECT_EQ(xnbGetConnectionId(), 0u) << "releasing a name of the closed connection connected";
}

}  // namespace
