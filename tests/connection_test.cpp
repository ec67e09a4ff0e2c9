// connection_test.cpp: making and ending the connection, default path, peer check, start-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/connection.h"
#include "runtime/exchange.h"
#include "runtime/status.h"
#include "runtime/wire.h"
#include "scripted_peer.h"
#include "unixsocket/unix_socket.h"

using namespace pnbtest;

namespace {
// Exit handlers registered with atexit(), which is how the library
// registers its own.
std::atomic<int> atexitHandlers{0};
}  // namespace

// Stands in for the C library's atexit() in this binary (the library is
// linked into it), registering each handler as atexit() does.
extern "C" void* __dso_handle;
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* dso);
extern "C" int atexit(void (*handler)(void)) {
    // Counted before registering; the reconnect test compares this number before and after its
    // rounds.
    ++atexitHandlers;
    return __cxa_atexit(reinterpret_cast<void (*)(void*)>(handler), nullptr, __dso_handle);
}

namespace {

// snprintf cuts a path that does not fit and still ends it with a null byte, so callers must keep
// their paths short.
sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

// mkdtemp() writes the chosen name over the X's, so the pattern must be a writable array. Callers
// remove their files before the directory, as rmdir() only takes an empty one.
std::string makeTempDir() {
    char pattern[] = "/tmp/pnb-conn-XXXXXX";
    const char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    return dir ? dir : "";
}

// A file that does not exist reads as "", which the registration tests use to see that nothing was
// logged.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Any file already at the path is removed first, since bind() fails on an existing name. The
// caller closes the descriptor and unlinks the path; closing alone leaves the socket file behind.
int listenAt(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unixAddress(path);
    unlink(path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

// A request through the envelope, so the default connection is made on demand.
int releaseName(const char* name) {
    return pnb::exchangeOn(name, 70, [&] { return pnb::writeObjectName(name); });
}

// Accepts the library's connection and answers its one release request.
void serveOneRelease(int listener, const char* expectedName) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The request header is 7 bytes: the type 1, a 4-byte id, and the request code with its high
    // byte first, so 70 arrives as 0, 70.
    unsigned char header[7];
    ASSERT_EQ(recv(fd, header, sizeof header, MSG_WAITALL), 7);
    EXPECT_EQ(header[0], 1);
    EXPECT_EQ(header[5] * 256 + header[6], 70);
    unsigned char count[2];
    ASSERT_EQ(recv(fd, count, 2, MSG_WAITALL), 2);
    // The name follows its own 2-byte length, high byte first: "x#1" comes as 0, 3 and then three
    // bytes.
    std::string name(count[0] * 256u + count[1], '\0');
    ASSERT_EQ(recv(fd, name.data(), name.size(), MSG_WAITALL), static_cast<ssize_t>(name.size()));
    EXPECT_EQ(name, expectedName);
    // The answer is the type 2, the request's id copied back byte for byte, and a 4-byte status of
    // 0.
    Bytes response = Bytes().u8(2).raw(std::string(reinterpret_cast<char*>(header) + 1, 4)).i32(0);
    ASSERT_EQ(send(fd, response.data().data(), response.size(), MSG_NOSIGNAL), static_cast<ssize_t>(response.size()));
    close(fd);
}

TEST(Connection, SecondAttachIsRefusedAndTheFirstKeepsWorking) {
    ScriptedPeer peer;
    int fds[2];
    // A valid, connected descriptor, so the refusal can only come from the connection that is
    // already active.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(xnbInitializeNativeBridge(fds[0], 0), XNB_STATUS_ALREADY_CONNECTED);
    EXPECT_NE(lastError().find("A native bridge connection is already active on fd=="), std::string::npos);
    EXPECT_EQ(xnbCreateNativeBridgeConnection("/tmp/none", 0), XNB_STATUS_ALREADY_CONNECTED);
    close(fds[0]);
    close(fds[1]);

    // A full request over the first connection shows that the two refusals did not disturb it.
    auto call = inBackground([] { return releaseName("still"); });
    auto h = peer.readRequest(70);
    EXPECT_EQ(peer.readUTF(), "still");
    peer.respond(h.id);
    EXPECT_EQ(waitFor(call), 0);
}

// Each connection's reader makes sure the exit handler is registered; a
// process that connects again and again still has it once.
TEST(Connection, ReconnectingRegistersTheExitHandlerOnce) {
    // Handlers registered before the test are counted too, so only the difference matters. The
    // test expects to make the first connection of its process: after an earlier one the handler
    // would already be registered and the difference would be 0.
    const int before = atexitHandlers.load();
    for (int32_t round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ScriptedPeer peer;
        // Answered by the reader, so it has been through its start.
        peer.send(Bytes().u8(1).i32(round).u16(9));
        // Code 9 is not one the C side serves from Java, so the reader answers with the same id,
        // status 21 and its text. Waiting for that answer keeps the close from overtaking the
        // reader's start.
        peer.expect(Bytes().u8(2).i32(round).i32(21).utf("Unknown request code received by C code").i32(-1).i32(-1));
        EXPECT_EQ(xnbCloseNativeBridgeConnection(), 0);
    }
    EXPECT_EQ(atexitHandlers.load() - before, 1);
}

TEST(Connection, ClosedDescriptorIsRefusedWith24) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // After both closes the number in fds[0] names no open descriptor; it is used again only to
    // build the expected message.
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(xnbInitializeNativeBridge(fds[0], 0), XNB_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(lastError(),
              "Failure opening native bridge connection on fd==" + std::to_string(fds[0]) + ".  Fd is not open.");
}

TEST(Connection, PathThatDoesNotFitTheAddressIsRefusedBeforeConnecting) {
    // "/tmp/" is 5 bytes and 103 more make 108. On Linux sun_path holds 108 bytes with the ending
    // null, so this is the shortest path that does not fit.
    std::string path = "/tmp/" + std::string(103, 'p');  // 108 bytes
    EXPECT_EQ(xnbCreateNativeBridgeConnection(path.c_str(), 0), XNB_STATUS_BAD_ARGUMENT);
    EXPECT_NE(lastError().find("108"), std::string::npos) << lastError();
    EXPECT_EQ(xnbCreateNativeBridgeConnection(nullptr, 0), XNB_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(pnb::connection().wire().fd(), -1);
}

TEST(Connection, FailedConnectNamesThePathAndWhetherNoServerListensThere) {
    std::string dir = makeTempDir();
    // A socket file whose server is gone refuses connections.
    std::string stale = dir + "/stale";
    // Closing the listener leaves its file in place, so connect() finds the name but nobody behind
    // it.
    close(listenAt(stale));
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir + "/absent", "No such file or directory; no server is listening there"},
        {stale, "Connection refused; no server is listening there"},
        {"/dev/null/socket", "Not a directory"},
    };
    // A missing file and a refused connection both mean that no server is there, and the message
    // adds so. A path that runs through a non-directory gets only the system's reason. After each
    // failure the connection must hold no descriptor.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(xnbCreateNativeBridgeConnection(c.path.c_str(), 0), XNB_STATUS_SYSTEM_CALL_FAILED);
        EXPECT_EQ(lastError(), "Error calling connect() on \"" + c.path + "\": " + c.reason);
        EXPECT_EQ(pnb::connection().wire().fd(), -1);
    }
    unlink(stale.c_str());
    rmdir(dir.c_str());
}

TEST(Connection, ConnectInterruptedBySignalIsCompleted) {
    // A listener whose queue is full makes connect() wait; a signal then
    // interrupts it, and the connect must still be finished.  Both users of
    // the shared connect are run: the library, and the launcher, whose
    // step is a new socket handed to connectToPath().
    struct User {
        const char* name;
        int (*connect)(const std::string& path);  // 0 once connected
        void (*close)();
    };
    // Static because the table holds plain function pointers, and a lambda that captures a local
    // variable cannot become one.
    static int launcherFd = -1;
    const User users[] = {
        {"library", [](const std::string& path) { return xnbCreateNativeBridgeConnection(path.c_str(), 0); },
         [] {
             EXPECT_NE(pnb::connection().wire().fd(), -1);
             xnbCloseNativeBridgeConnection();
         }},
        {"launcher",
         [](const std::string& path) {
             launcherFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             return pnb::connectToPath(launcherFd, path.c_str());
         },
         [] {
             // getpeername() succeeds only on a connected socket, so it proves that the connect
             // was really finished.
             sockaddr_storage peer;
             socklen_t length = sizeof peer;
             EXPECT_EQ(getpeername(launcherFd, reinterpret_cast<sockaddr*>(&peer), &length), 0) << strerror(errno);
             close(launcherFd);
         }},
    };
    struct sigaction onSignal{};
    // The handler must exist, since an ignored signal interrupts nothing. The flags stay zero,
    // without SA_RESTART, so that the blocked connect() returns EINTR.
    onSignal.sa_handler = [](int) {};
    sigemptyset(&onSignal.sa_mask);
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGUSR1, &onSignal, &previous), 0);
    for (const User& user : users) {
        SCOPED_TRACE(user.name);
        std::string dir = makeTempDir();
        std::string path = dir + "/busy";
        sockaddr_un address = unixAddress(path);
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // With a backlog of 0, Linux still queues one connection. The filler takes that place and
        // is not accepted yet, so the next connect() has to wait.
        ASSERT_EQ(listen(listener, 0), 0);
        int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

        // Passes the calling thread's id out, so the signal can be sent to that thread and not
        // just to the process.
        std::promise<pthread_t> self;
        auto call = inBackground([&] {
            self.set_value(pthread_self());
            return user.connect(path);
        });
        pthread_t caller = self.get_future().get();
        // Gives the thread time to block inside connect(). A signal that came earlier would
        // interrupt nothing and the test would not reach the case it is for.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(caller, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Bounded, so a connect that never comes fails the test.
        auto acceptOne = [listener] {
            pollfd watch = {listener, POLLIN, 0};
            return poll(&watch, 1, 5000) == 1 ? accept(listener, nullptr, nullptr) : -1;
        };
        // Connections are accepted in the order they were queued. Taking the filler frees the
        // place that the user's connect is waiting for.
        int first = acceptOne();   // the filler
        int second = acceptOne();  // the user's
        EXPECT_NE(second, -1) << "the interrupted connect was never made again";
        EXPECT_EQ(waitFor(call), 0) << lastError();
        // Must come before the descriptors below are closed, because it checks that the user's end
        // is still connected.
        user.close();
        for (int fd : {first, second, filler, listener}) close(fd);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Connection, ExitOnErrorEndsTheProcessWithStatus1WhenThePeerGoes) {
    // Runs in a child process, since the library is expected to end it. Closing the other end is
    // the error; the sleep leaves time to notice it, and status 3 marks a process that was not
    // ended.
    EXPECT_EXIT(
        {
            int fds[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
            xnbInitializeNativeBridge(fds[0], 1);
            close(fds[1]);
            sleep(20);
            _exit(3);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(Connection, CloseIsNotAnErrorEvenWithExitOnError) {
    // Exit on error is on in the test's own process, so a close treated as an error would end the
    // whole test program here.
    ScriptedPeer peer(true, 1);
    EXPECT_EQ(xnbCloseNativeBridgeConnection(), 0);
    EXPECT_TRUE(peer.closedByLibrary());
    EXPECT_EQ(xnbCloseNativeBridgeConnection(), 0);  // nothing left to close
}

TEST(Connection, ThreadThatClosedCanGoOnUsingTheLibrary) {
    // Closing releases the calling thread's record; that thread must get a
    // fresh one afterwards, and nothing may be freed twice when it ends.
    ScriptedPeer peer;
    std::thread user([] {
        int32_t v;
        // A request on a null object fails, which leaves this thread an error record for the close
        // to release.
        EXPECT_EQ(pnb::exchangeOn(nullptr, 1, pnb::noPayload, [&] { return pnb::readInt(&v); }),
                  XNB_STATUS_NULL_OBJECT);
        EXPECT_EQ(xnbCloseNativeBridgeConnection(), 0);
        // The record went with the close, so the old message is gone. The calls after it write a
        // status and a message and read them back from a new record.
        EXPECT_EQ(xnbGetLastErrorMessage(), nullptr);
        EXPECT_EQ(xnbSaveStatus(7), 0);
        EXPECT_EQ(xnbGetLastStatus(), 7);
        pnb::preserveErrorInfo("after the close");
        EXPECT_EQ(lastError(), "after the close");
    });
    // The thread's own clean-up runs as it ends, so the join is where a record freed twice would
    // show.
    user.join();
}

TEST(DefaultConnection, UsesTheDirectoryOfTheFileLocationService) {
    std::string dir = makeTempDir();
    setenv("PELO_LOCATION_DOMAINSOCKET", dir.c_str(), 1);  // no final "/": the service adds it
    // The server must be listening before the request starts, because the request itself makes the
    // connection.
    int listener = listenAt(dir + "/NativeBridgeServer");
    auto call = inBackground([] { return releaseName("x#1"); });
    serveOneRelease(listener, "x#1");
    EXPECT_EQ(waitFor(call), 0) << lastError();
    close(listener);
    // The connection belongs to the process, not to the test, and would otherwise still be active
    // for whatever runs next.
    xnbCloseNativeBridgeConnection();
    unlink((dir + "/NativeBridgeServer").c_str());
    rmdir(dir.c_str());
}

TEST(DefaultConnection, FallsBackToTmpConsole) {
    unsetenv("PELO_LOCATION_DOMAINSOCKET");
    // The result is not checked: the directory may already exist.
    mkdir("/tmp/console", 0700);
    std::string path = "/tmp/console/NativeBridgeServer";
    struct stat st;
    // Has to come before listenAt(), which would unlink a socket that a running server uses.
    if (stat(path.c_str(), &st) == 0) GTEST_SKIP() << path << " is in use on this machine";
    int listener = listenAt(path);
    auto call = inBackground([] { return releaseName("y#2"); });
    serveOneRelease(listener, "y#2");
    EXPECT_EQ(waitFor(call), 0) << lastError();
    close(listener);
    xnbCloseNativeBridgeConnection();
    unlink(path.c_str());
}

TEST(DefaultConnection, NoServerMeansTheRequestFailsAndNothingIsLeftBehind) {
    std::string dir = makeTempDir();
    setenv("PELO_LOCATION_DOMAINSOCKET", dir.c_str(), 1);
    // The directory exists but has no socket in it, so the connect made on demand fails and its
    // status becomes the request's own.
    EXPECT_EQ(releaseName("z"), XNB_STATUS_SYSTEM_CALL_FAILED);
    EXPECT_EQ(pnb::connection().wire().fd(), -1);
    rmdir(dir.c_str());
}

// A server run by another user (here: a child that became "nobody") is refused.
TEST(PeerCheck, ServerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string dir = makeTempDir();
    // mkdtemp() makes the directory for its owner only; the child needs to create its socket there
    // after it has become another user.
    chmod(dir.c_str(), 0777);
    std::string path = dir + "/NativeBridgeServer";
    // The child writes one byte once it listens. Without that wait the parent could connect too
    // early and fail for the wrong reason.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // The group goes first: after setuid() the process no longer has the right to change it.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
        int listener = listenAt(path);
        char one = 1;
        if (write(ready[1], &one, 1) != 1) _exit(2);
        int fd = accept(listener, nullptr, nullptr);
        char byte;
        // Nothing may arrive before the library hangs up.
        _exit(fd >= 0 && read(fd, &byte, 1) == 0 ? 0 : 4);
    }
    char one;
    ASSERT_EQ(read(ready[0], &one, 1), 1);
    EXPECT_EQ(xnbCreateNativeBridgeConnection(path.c_str(), 0), XNB_STATUS_BAD_ARGUMENT);
    std::string text = lastError();
    // The message has to name the path, the user the server runs as and the user this process runs
    // as.
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(nobody->pw_uid)), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(geteuid())), std::string::npos) << text;
    EXPECT_EQ(pnb::connection().wire().fd(), -1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(PeerCheck, ServerOfThisUserIsAccepted) {
    std::string dir = makeTempDir();
    std::string path = dir + "/s";
    int listener = listenAt(path);
    // connect() completes as soon as the connection is queued, so one thread can connect first and
    // accept afterwards.
    EXPECT_EQ(xnbCreateNativeBridgeConnection(path.c_str(), 0), 0) << lastError();
    int fd = accept(listener, nullptr, nullptr);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(xnbCloseNativeBridgeConnection(), 0);
    close(fd);
    close(listener);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// Process-environment registration of the socket-reading thread, from the
// registration log of the platform stand-in.
struct KivCase {
    const char* info;           // BRIDGE_KIV_INFO, null for unset
    const char* expectedSetup;  // the setup line's mode, null for no registration
};

class KivRegistration : public ::testing::TestWithParam<KivCase> {};

TEST_P(KivRegistration, ReaderRegistersWithTheConfiguredMode) {
    const KivCase& c = GetParam();
    std::string dir = makeTempDir();
    std::string log = dir + "/kiv.log";
    // The environment is set before the peer is made, because the reader registers when the
    // connection starts.
    setenv("PELO_KIV_LOG", log.c_str(), 1);
    if (c.info) setenv("BRIDGE_KIV_INFO", c.info, 1);
    {
        // The inner block ends the connection before the log is read, so that the reader's final
        // "unset" line can be in it.
        ScriptedPeer peer;
        auto call = inBackground([] { return releaseName("k"); });
        auto h = peer.readRequest(70);
        peer.readUTF();
        peer.respond(h.id);
        waitFor(call);
    }
    std::string text = readFile(log);
    if (c.expectedSetup) {
        // A registered reader must log its mode, its tag and its removal, and the removal must
        // match a live registration.
        EXPECT_NE(text.find(std::string(" setup ") + c.expectedSetup + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" tag Native Bridge socket reader\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" unset\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("no live registration"), std::string::npos) << text;
    } else {
        EXPECT_EQ(text, "");
    }
    unlink(log.c_str());
    rmdir(dir.c_str());
}

// No value, "temp" and an unknown word such as "bogus" all give 32768. The other modes give 32769
// to 32771, and "none" registers nothing, so its log stays empty.
INSTANTIATE_TEST_SUITE_P(Modes, KivRegistration,
                         ::testing::Values(KivCase{nullptr, "32768"}, KivCase{"temp", "32768"},
                                           KivCase{"perm", "32769"}, KivCase{"pa", "32770"},
                                           KivCase{"noasync", "32771"}, KivCase{"bogus", "32768"},
                                           KivCase{"none", nullptr}),
                         [](const ::testing::TestParamInfo<KivCase>& p) {
                             // The value becomes part of the test's name, so the null case needs a
                             // word of its own.
                             return std::string(p.param.info ? p.param.info : "unset");
                         });

TEST(MainPreSetup, WithoutDescriptor3ItRefusesWithTheInitialConditionsText) {
    // Descriptor 3 is closed in the child in case the test inherited one. The result of
    // mainPreSetup() becomes the exit status, and the expected text is a regular expression, hence
    // the escaped parentheses.
    EXPECT_EXIT(
        {
            close(3);
            _exit(mainPreSetup());
        },
        ::testing::ExitedWithCode(1),
        "peloNativeBridge: Initial conditions not met.  No socket with fd==3 is open to Java process.  A "
        "program served this way is started by the Java side's launch\\(\\), or by the launcher "
        "\\(peloNativeBridgeLauncher\\)");
}

TEST(MainPreSetup, RegistersTheMainThreadWithItsTag) {
    std::string dir = makeTempDir();
    std::string log = dir + "/kiv.log";
    // The socket on 3 and the environment exist only in the child. The log is a file, so the
    // parent can read it after the child has ended.
    EXPECT_EXIT(
        {
            int fds[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
            dup2(fds[0], 3);
            setenv("PELO_KIV_LOG", log.c_str(), 1);
            setenv("BRIDGE_KIV_INFO", "perm", 1);
            setenv("BRIDGE_KIV_TAG", "payroll batch", 1);
            _exit(mainPreSetup());
        },
        ::testing::ExitedWithCode(0), "");
    std::string text = readFile(log);
    EXPECT_NE(text.find(" setup 32769\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" tag payroll batch\n"), std::string::npos) << text;
    unlink(log.c_str());
    rmdir(dir.c_str());
}

TEST(MainPreSetup, RefusedRegistrationIsReturned) {
    // The refusal value 9 must come back unchanged from mainPreSetup(), not turned into the
    // general status 1.
    EXPECT_EXIT(
        {
            int fds[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
            dup2(fds[0], 3);
            setenv("PELO_KIV_REFUSE", "9", 1);
            _exit(mainPreSetup());
        },
        ::testing::ExitedWithCode(9), "");
}

// Descriptor 3 decides who serves a started program, and whoever serves it
// can make it load any shared object: only a connected Unix-domain stream
// socket is taken.  Each maker returns the descriptor to put on 3.
TEST(MainPreSetup, RefusesADescriptor3ThatIsNoConnectedUnixStreamSocket) {
    // The makers run inside the child, so the descriptors they open and the change of descriptor 3
    // do not reach the test process.
    struct Case {
        const char* name;
        int (*make)();
    };
    const Case cases[] = {
        {"pipe",
         [] {
             int fds[2];
             return pipe(fds) == 0 ? fds[0] : -1;
         }},
        {"character device", [] { return open("/dev/null", O_RDWR); }},
        {"datagram socket pair",
         [] {
             int fds[2];
             return socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) == 0 ? fds[0] : -1;
         }},
        {"unconnected stream socket", [] { return socket(AF_UNIX, SOCK_STREAM, 0); }},
        {"listening stream socket",
         [] {
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;  // autobind: an abstract name of the kernel's choice
             if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)) != 0) return -1;
             return listen(fd, 1) == 0 ? fd : -1;
         }},
        {"connected TCP socket",
         [] {
             // The address has port 0, so the kernel picks a free one and getsockname() tells
             // which. The connect succeeds without an accept, as the listener's queue completes
             // it.
             int listener = socket(AF_INET, SOCK_STREAM, 0);
             sockaddr_in address{};
             address.sin_family = AF_INET;
             address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             socklen_t length = sizeof address;
             if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0 ||
                 getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                 return -1;
             }
             int fd = socket(AF_INET, SOCK_STREAM, 0);
             return connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? fd : -1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Status 99 means that the setup itself failed, which keeps it apart from the refusal's
        // status 1.
        EXPECT_EXIT(
            {
                int fd = c.make();
                if (fd < 0 || dup2(fd, 3) != 3) _exit(99);
                _exit(mainPreSetup());
            },
            ::testing::ExitedWithCode(1),
            "peloNativeBridge: Refusing descriptor 3: it is not a connected Unix-domain stream socket");
    }
}

// The peer on descriptor 3 must run as this process's user or as root.
// Java's side plays the peer from a process of its own, as the server does.
TEST(MainPreSetup, RefusesAPeerRunByAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "running a peer as another user needs root";
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* name;
        // The user the connecting child becomes, the user the process under test becomes before it
        // calls mainPreSetup(), and the exit status expected of the latter.
        uid_t peer;
        uid_t self;
        int status;
        const char* message;
    };
    const Case cases[] = {
        // Running as root, root is named once.
        {"peer of another user", kNobody, 0, 1,
         "peloNativeBridge: Refusing descriptor 3: its peer runs as user id 65534, but only user id 0 \\(this "
         "process\\) may serve this process\n"},
        {"peer run by root", 0, kNobody, 0, ""},
        {"peer of the same user", kNobody, kNobody, 0, ""},
    };
    // The listener is bound by the kernel to an abstract name, which has no file, so no directory
    // or file permissions stand between the two users.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                int listener = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                socklen_t length = sizeof(sa_family_t);
                if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0)
                    _exit(99);
                length = sizeof address;
                getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
                if (fork() == 0) {
                    // The user is changed before connect(), since the kernel records a Unix socket
                    // peer's identity at that moment. A later change would leave the connection
                    // marked as root's.
                    if (setgid(c.peer) != 0 || setuid(c.peer) != 0) _exit(98);
                    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) _exit(97);
                    char byte;
                    // Keeps the peer alive and connected while it is being checked; the read ends
                    // when the process under test exits.
                    while (read(fd, &byte, 1) > 0) {}
                    _exit(0);
                }
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0 || dup2(fd, 3) != 3) _exit(99);
                if (setgid(c.self) != 0 || setuid(c.self) != 0) _exit(98);
                _exit(mainPreSetup());
            },
            ::testing::ExitedWithCode(c.status), c.message);
    }
}

// A program started by Java, run as a real program: its main thread hands
// over, and the process lives on until Java asks it to exit.
pid_t startProgram(int* javaEnd) {
    int fds[2];
    // Close-on-exec keeps both original descriptors out of the started program. If it inherited
    // Java's end, closing that end here would never look like the end of the connection. The copy
    // that dup2() puts on 3 does not have the flag.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pid_t child = fork();
    if (child == 0) {
        // dup2() onto itself keeps close-on-exec: clear it by hand then.
        if (fds[0] == 3) {
            fcntl(3, F_SETFD, 0);
        } else {
            dup2(fds[0], 3);
        }
        execl(STARTED_PROGRAM, STARTED_PROGRAM, static_cast<char*>(nullptr));
        // Reached only if execl() failed; 7 differs from the 0 and 1 that the tests expect.
        _exit(7);
    }
    // Only the program holds its end now, so its death is seen here as the end of the connection.
    close(fds[0]);
    *javaEnd = fds[1];
    return child;
}

// Waits for the child, so a program that does not exit holds up the test. Death by a signal is
// reported as a failure.
int exitStatusOf(pid_t child) {
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return WEXITSTATUS(status);
}

// A separate void function because ASSERT returns from the function it is in. MSG_NOSIGNAL makes a
// send to a closed peer fail here instead of killing the test with SIGPIPE.
void sendBytes(int fd, const Bytes& bytes) {
    ASSERT_EQ(send(fd, bytes.data().data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(MainPostSetup, ProcessServesJavaUntilTheExitRequest) {
    int java;
    pid_t child = startProgram(&java);
    // The process still answers after its main thread is gone.
    sendBytes(java, Bytes().u8(1).i32(1).u16(9));
    // The first 9 bytes are the type 2, the 4-byte id and the 4-byte status, whose low byte, at
    // index 8, is 21. The rest of the answer is left unread.
    unsigned char reply[9];
    ASSERT_EQ(recv(java, reply, sizeof reply, MSG_WAITALL), 9);
    EXPECT_EQ(reply[0], 2);
    EXPECT_EQ(reply[8], 21);
    // Request 3 asks the process to exit, which it does with status 0.
    sendBytes(java, Bytes().u8(1).i32(2).u16(3));
    EXPECT_EQ(exitStatusOf(child), 0);
    close(java);
}

// A descriptor swapped in after mainPreSetup() is refused too: the
// program's main thread gets mainPostSetup()'s failure return and nothing
// serves the pipe (served, its end would end the process with status 1).
TEST(MainPostSetup, RefusesADescriptor3ThatIsNoSocket) {
    // Status 7 means that mainPostSetup() returned and descriptor 3 is closed, as fcntl() fails on
    // it; 8 would mean it is still open. The pipe's write end is closed first, so anything reading
    // the pipe would meet its end at once.
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0 || dup2(fds[0], 3) != 3) _exit(99);
            close(fds[1]);
            mainPostSetup();
            _exit(fcntl(3, F_GETFD) < 0 ? 7 : 8);
        },
        ::testing::ExitedWithCode(7),
        "peloNativeBridge: Refusing descriptor 3: it is not a connected Unix-domain stream socket");
}

TEST(MainPostSetup, EndOfTheConnectionEndsTheProcessWithStatus1) {
    int java;
    pid_t child = startProgram(&java);
    // No exit request was sent, so the lost connection counts as an error and gives 1, where the
    // requested exit gives 0.
    close(java);
    EXPECT_EQ(exitStatusOf(child), 1);
}

}  // namespace
