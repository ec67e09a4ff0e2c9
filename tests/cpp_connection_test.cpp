// cpp_connection_test.cpp: pelo::Connection, and objects that outlive the connection that handed them out, against scripted Java sides.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peloNativeBridge.hpp"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Answers the construction of cls (code 71, no arguments) with name.
void answerConstruction(ScriptedPeer& peer, std::string_view cls, std::string_view name) {
    auto h = peer.readRequest(71);
    peer.expect(Bytes().utf(cls).utf(""));
    peer.respond(h.id, Bytes().utf(name));
}

pelo::Object constructedOn(ScriptedPeer& peer, const char* cls, std::string_view name) {
    auto made = inBackground([cls] { return pelo::construct(cls); });
    answerConstruction(peer, cls, name);
    return waitFor(made);
}

// A listener at the default path, there to tell whether anybody connects.
class DefaultPathListener {
public:
    DefaultPathListener() {
        if (const char* setting = getenv("PELO_LOCATION_DOMAINSOCKET")) before_ = setting;
        char pattern[] = "/tmp/pelo-default-XXXXXX";
        directory_ = mkdtemp(pattern) ? pattern : "";
        setenv("PELO_LOCATION_DOMAINSOCKET", directory_.c_str(), 1);
        path_ = directory_ + "/NativeBridgeServer";
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
        EXPECT_EQ(listen(fd_, 4), 0) << strerror(errno);
    }
    ~DefaultPathListener() {
        ::close(fd_);
        unlink(path_.c_str());
        rmdir(directory_.c_str());
        if (before_) {
            setenv("PELO_LOCATION_DOMAINSOCKET", before_->c_str(), 1);
        } else {
            unsetenv("PELO_LOCATION_DOMAINSOCKET");
        }
    }
    // Whether a connection has come (it is taken and closed at once).
    bool connected() {
        int taken = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken < 0) return false;
        ::close(taken);
        return true;
    }

private:
    std::optional<std::string> before_;
    std::string directory_, path_;
    int fd_ = -1;
};

struct StaleUse {
    const char* what;
    std::function<int(const pelo::Object& stale, const pelo::Object& live)> use;
};

// Every use of an ended connection's object, each giving its status.
const StaleUse kStaleUses[] = {
    {"a call", [](const pelo::Object& s, const pelo::Object&) { return s.tryCall<int32_t>("size").status(); }},
    {"an object result",
     [](const pelo::Object& s, const pelo::Object&) { return s.tryCall<pelo::Object>("next").status(); }},
    {"a field read",
     [](const pelo::Object& s, const pelo::Object&) { return s.tryGet<std::string>("label").status(); }},
    {"a field write", [](const pelo::Object& s, const pelo::Object&) { return s.trySet("count", 3).status(); }},
    {"its text", [](const pelo::Object& s, const pelo::Object&) { return s.tryText().status(); }},
    {"an argument of a live object's call",
     [](const pelo::Object& s, const pelo::Object& live) { return live.tryCall<void>("add", s).status(); }},
    {"the value of a live object's field",
     [](const pelo::Object& s, const pelo::Object& live) { return live.trySet("next", s).status(); }},
    {"an array's length",
     [](const pelo::Object& s, const pelo::Object&) { return pelo::Array<int32_t>(s).tryLength().status(); }},
    {"an array's elements",
     [](const pelo::Object& s, const pelo::Object&) {
         std::vector<pelo::Object> out(2);
         return pelo::Array<pelo::Object>(s).tryRead(0, out).status();
     }},
    {"an element written into a live array",
     [](const pelo::Object& s, const pelo::Object& live) {
         const pelo::Object values[] = {s};
         return pelo::Array<pelo::Object>(live).tryWrite(0, values).status();
     }},
    {"a structure copied from it",
     [](const pelo::Object& s, const pelo::Object&) {
         struct Copy {
             int32_t count;
         } copy{};
         return pelo::fields<Copy>(&Copy::count, "count").tryFromObject(s, copy).status();
     }},
};

// The process's connection, with nothing left of it when a test ends.
class CppConnectionTest : public ::testing::Test {
protected:
    void TearDown() override {
        xnbCloseNativeBridgeConnection();
        EXPECT_TRUE(blocksReturnTo(blocksAtStart))
            << outstandingBlocks() << " blocks, " << blocksAtStart << " at start";
    }
    uint64_t blocksAtStart = outstandingBlocks();
};

TEST_F(CppConnectionTest, ObjectsOfAnEndedConnectionLeaveTheNextOneAlone) {
    auto first = std::make_unique<ScriptedPeer>();
    const uint64_t firstId = xnbGetConnectionId();
    EXPECT_NE(firstId, 0u);
    pelo::Object made = constructedOn(*first, "pelo.Order", "pelo.Order#1");
    pelo::Object copy = made;
    EXPECT_EQ(made.connectionId(), firstId);
    EXPECT_FALSE(made.connectionEnded());
    // An array's elements are names of the array's connection.
    pelo::Object element = [&] {
        auto read = inBackground([&] {
            std::vector<pelo::Object> out(1);
            pelo::Array<pelo::Object>(pelo::Object::published("items")).read(0, out);
            return out[0];
        });
        auto h = first->readRequest(38);
        first->respond(h.id, Bytes().i32(1).utf("pelo.Item#2"));
        return waitFor(read);
    }();
    EXPECT_EQ(element.connectionId(), firstId);
    first.reset();

    // The next connection's server hands out the same names for its own objects.
    ScriptedPeer second;
    EXPECT_NE(xnbGetConnectionId(), firstId) << "a new connection has a new number";
    EXPECT_TRUE(made.connectionEnded());
    const pelo::Object live = pelo::Object::published("list");
    for (const StaleUse& c : kStaleUses) {
        SCOPED_TRACE(c.what);
        // A request sent would be answered by nobody.
        EXPECT_EQ(onOwnThread([&] {
                      xnbSetRequestTimeout(2000);
                      return c.use(made, live);
                  }),
                  XNB_STATUS_CONNECTION_CLOSED);
        EXPECT_TRUE(second.quiet(std::chrono::milliseconds(20))) << "the use sent a request";
    }
    auto refused = made.tryCall<void>("run");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The connection is closed");
    EXPECT_THROW(made.call<void>("run"), pelo::BridgeError);

    // Neither a release nor the last copies going send anything: the names
    // are the live objects of this connection now.
    EXPECT_TRUE(onOwnThread([&] {
        xnbSetRequestTimeout(2000);  // the old behaviour waited for an answer
        bool released = made.tryRelease().ok();
        copy = nullptr;
        element = nullptr;
        made = nullptr;
        return released;
    }));
    EXPECT_TRUE(second.quiet()) << "a name of the ended connection was released on this one";

    // A published name belongs to no connection: it follows the open one.
    auto call = inBackground([&] { return live.tryCall<void>("clear").status(); });
    auto h = second.readRequest(29);
    second.respond(h.id);
    EXPECT_EQ(waitFor(call), 0);
}

TEST_F(CppConnectionTest, AnEndedConnectionsObjectsOpenNoConnection) {
    DefaultPathListener listener;
    auto peer = std::make_unique<ScriptedPeer>();
    pelo::Object made = constructedOn(*peer, "pelo.Order", "pelo.Order#1");
    peer.reset();
    ASSERT_EQ(xnbGetConnectionId(), 0u);

    const pelo::Object live = pelo::Object::published("list");
    std::vector<int> statuses = onOwnThread([&] {
        // The old behaviour connected and waited for an answer.
        xnbSetRequestTimeout(2000);
        std::vector<int> got;
        // A published target belongs to no connection, but the stale
        // argument is refused before the call could connect.
        for (const StaleUse& c : kStaleUses) got.push_back(c.use(made, live));
        made = nullptr;
        return got;
    });
    EXPECT_EQ(statuses, std::vector<int>(statuses.size(), XNB_STATUS_CONNECTION_CLOSED));
    EXPECT_EQ(xnbGetConnectionId(), 0u);
    EXPECT_FALSE(listener.connected()) << "the default path was connected to";
}

TEST_F(CppConnectionTest, AConnectionClosesOnlyItsOwnConnection) {
    ScriptedPeer first(false);
    std::optional<pelo::Connection> java;
    java.emplace(pelo::Connection::attach(first.nativeFd()));
    ASSERT_TRUE(java->isOpen());
    EXPECT_EQ(java->id(), xnbGetConnectionId());

    // A second one while it is open is refused, and the first goes on.
    ScriptedPeer second(false);
    auto again = pelo::Connection::tryAttach(second.nativeFd());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.status(), XNB_STATUS_ALREADY_CONNECTED);
    EXPECT_EQ(again.error().message, "A native bridge connection is already active on fd==" +
                                         std::to_string(first.nativeFd()) + ".  Only one supported per process.");
    try {
        pelo::Connection extra = pelo::Connection::attach(second.nativeFd());
        ADD_FAILURE() << "a second connection was made";
    } catch (const pelo::BridgeError& e) {
        EXPECT_EQ(e.status(), XNB_STATUS_ALREADY_CONNECTED);
    }
    EXPECT_TRUE(java->isOpen());

    // Moved, the connection stays open and is closed once, by its last owner.
    pelo::Connection moved = std::move(*java);
    java.reset();
    EXPECT_TRUE(moved.isOpen());
    EXPECT_FALSE(first.closedByLibrary(std::chrono::milliseconds(50)));
    auto made = inBackground([&] { return moved.construct("pelo.Order"); });
    answerConstruction(first, "pelo.Order", "pelo.Order#1");
    pelo::Object order = waitFor(made);
    EXPECT_EQ(order.connectionId(), moved.id());

    // Ended through the C interface and replaced, it leaves the new one alone.
    xnbCloseNativeBridgeConnection();
    EXPECT_FALSE(moved.isOpen());
    ASSERT_EQ(xnbInitializeNativeBridge(second.nativeFd(), 0), 0) << lastError();
    const uint64_t replacement = xnbGetConnectionId();
    for (auto refused :
         {moved.tryConstruct("pelo.Order").status(), moved.tryJavaString("x").status(),
          moved.tryCallStatic<int32_t>("pelo.Order", "count").status(), moved.tryCreateArray<int32_t>(2).status(),
          moved.published("order").tryCall<void>("run").status()}) {
        EXPECT_EQ(refused, XNB_STATUS_CONNECTION_CLOSED);
    }
    onOwnThread([&] {
        xnbSetRequestTimeout(2000);
        order = nullptr;
        { pelo::Connection gone = std::move(moved); }
    });
    EXPECT_EQ(xnbGetConnectionId(), replacement);
    EXPECT_TRUE(second.quiet());

    // Its own connection goes with it.
    xnbCloseNativeBridgeConnection();
    ScriptedPeer third(false);
    {
        pelo::Connection own = pelo::Connection::attach(third.nativeFd());
        auto hello = inBackground([&] { return own.javaString("hello"); });
        auto h = third.readRequest(53);
        third.expect(Bytes().bin("hello"));
        third.respond(h.id, Bytes().utf("java.lang.String#1"));
        pelo::Object text = waitFor(hello);
        EXPECT_EQ(text.connectionId(), own.id());
        auto gone = inBackground([&] { text = nullptr; });
        h = third.readRequest(70);
        EXPECT_EQ(third.readUTF(), "java.lang.String#1");
        third.respond(h.id);
        waitFor(gone);
    }
    EXPECT_TRUE(third.closedByLibrary());
    EXPECT_EQ(xnbGetConnectionId(), 0u);
}

}  // namespace
