// strings_test.cpp: string bytes both ways in both encodings, object reference release.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "joined_call.h"
#include "peloNativeBridge.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Checks the library's string calls from both sides: the call runs on a thread of its own while
// the test thread plays Java, reading the request, comparing its payload and replying with the id
// it read. Only then does get() collect the result and join the thread. A table of encodings puts
// the UTF-8 and EBCDIC functions through the same steps. Two of the tests finish by closing the
// connection and comparing the library's block count with the one taken before it opened.
class Strings : public ClosingPeerTest {};

using Getter = int (*)(const char*, char**, int64_t*);
using NamedCreator = int (*)(const char*, const char*, int64_t);
using Creator = int (*)(const char*, int64_t, char**);

// One encoding's functions, each with the request code it must send. readRequest() compares the
// code, so a function wired to the wrong request fails there.
struct Encoding {
    const char* name;
    Getter get;
    int getCode;
    NamedCreator createNamed;
    int createNamedCode;
    Creator create;
    int createCode;
};

// Rows are filled by position, so each code must follow its function. The getters use 50 and 51,
// but the creators pair 52 with 54 and 53 with 55.
const Encoding kEncodings[] = {
    {"UTF-8", xnbGetStringAsUTF8, 50, xnbCreateNamedStringFromUTF8, 52, xnbCreateStringFromUTF8I, 53},
    {"EBCDIC", xnbGetStringAsEBCDIC, 51, xnbCreateNamedStringFromEBCDIC, 54, xnbCreateStringFromEBCDICI, 55},
};

// The count, not a NUL, gives the length; the buffer still ends in a NUL.
TEST_F(Strings, GetReturnsTheBytesWithTheirCountAndAFinalNul) {
    // The first text needs its explicit length of 4, or the constructor would stop at the first
    // NUL. 70000 bytes exceed what a 16-bit count can hold (65535), and the last text starts with
    // a two-byte character, making 7 bytes.
    const std::string cases[] = {std::string("a\0b\0", 4), "", std::string(70000, 'x'), "\xC5\x81ukasz"};
    for (const Encoding& e : kEncodings) {
        for (const std::string& text : cases) {
            SCOPED_TRACE(std::string(e.name) + ", " + std::to_string(text.size()) + " bytes");
            auto call = runJoined([&] {
                char* bytes = nullptr;
                int64_t count = -1;
                int rc = e.get("str#1", &bytes, &count);
                std::string got = bytes ? std::string(bytes, static_cast<size_t>(count)) : "<none>";
                // Reads the byte just after the counted ones, so it has to come before the release
                // below.
                bool nulAfter = bytes && bytes[count] == '\0';
                xnbReleaseString(bytes);
                return std::tuple(rc, got, nulAfter);
            });
            auto h = peer.readRequest(e.getCode);
            peer.expect(Bytes().utf("str#1"));
            peer.respond(h.id, Bytes().bin(text));
            auto [rc, got, nulAfter] = call.get();
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(got, text);
            EXPECT_TRUE(nulAfter);
        }
    }
    // Destroys the peer, so nothing may use it after this line.
    EXPECT_EQ(blocksAfterClose(), before);
}

TEST_F(Strings, JavaStatusLeavesTheOutValuesAlone) {
    char sentinel = 0;
    // The address of a local is a value the library could not have allocated, so any store to the
    // pointer would show.
    char* bytes = &sentinel;
    int64_t count = 99;
    auto call = run([&] { return xnbGetStringAsUTF8("obj", &bytes, &count); });
    auto h = peer.readRequest(50);
    peer.expect(Bytes().utf("obj"));
    // Java sends just the object's name with status 12; the sentence expected below is put
    // together around it by the library.
    peer.respondError(h.id, 12, "obj");
    Outcome o = call.get();
    EXPECT_EQ(o.rc, 12);
    EXPECT_EQ(o.error, "Object \"obj\" is not a string");
    EXPECT_EQ(bytes, &sentinel);
    EXPECT_EQ(count, 99);
}

// A count below 0 cannot be honoured and nothing after it can be trusted.
TEST_F(Strings, NegativeByteCountEndsTheConnection) {
    char sentinel = 0;
    char* bytes = &sentinel;
    int64_t count = 99;
    auto call = run([&] { return xnbGetStringAsEBCDIC("str", &bytes, &count); });
    auto h = peer.readRequest(51);
    peer.expect(Bytes().utf("str"));
    peer.respond(h.id, Bytes().i32(-4));
    Outcome o = call.get();
    EXPECT_EQ(o.rc, XNB_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(bytes, &sentinel);
    EXPECT_EQ(count, 99);
    EXPECT_TRUE(peer.closedByLibrary());
}

// Both encodings send identical payloads apart from the code; the bytes go
// whole, NULs included.
TEST_F(Strings, CreationSendsTheBytesWhole) {
    const std::string text("x\0y", 3);
    for (const Encoding& e : kEncodings) {
        SCOPED_TRACE(e.name);
        auto named = run([&] { return e.createNamed("greeting", text.data(), 3); });
        auto h = peer.readRequest(e.createNamedCode);
        peer.expect(Bytes().utf("greeting").bin(text));
        peer.respond(h.id);
        EXPECT_EQ(named.get().rc, 0);

        // The name is copied into a std::string on the calling thread, so the comparison below
        // does not depend on library memory once that thread has ended.
        auto created = runJoined([&] {
            char* name = nullptr;
            int rc = XNB_HANDOFF(e.create(text.data(), 3, &name));
            return std::pair(rc, std::string(name ? name : "<null>"));
        });
        h = peer.readRequest(e.createCode);
        peer.expect(Bytes().bin(text));
        peer.respond(h.id, Bytes().utf("string#9"));
        auto [rc, name] = created.get();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(name, "string#9");

        // A count of 0 sends an empty run and never reads the pointer.
        auto empty = runJoined([&] {
            // Starts out non-null, so the null expected below proves that the call stored it.
            char* made = &const_cast<char&>(text[0]);
            int status = XNB_HANDOFF(e.create(nullptr, 0, &made));
            return std::pair(status, made);
        });
        h = peer.readRequest(e.createCode);
        peer.expect(Bytes().i32(0));
        // The name "null" stands for a null reference and must come back as a null pointer, not as
        // a text.
        peer.respond(h.id, Bytes().utf("null"));
        auto [emptyRc, made] = empty.get();
        EXPECT_EQ(emptyRc, 0);
        EXPECT_EQ(made, nullptr);
    }
    EXPECT_EQ(blocksAfterClose(), before);
}

TEST_F(Strings, RefusesBadArgumentsBeforeSendingAnything) {
    char* name = nullptr;
    expectRefusedBeforeSending(
        peer,
        {
            {"named UTF-8, null name", 24, "xnbCreateNamedStringFromUTF8(): the name of the new string is null",
             [] { return xnbCreateNamedStringFromUTF8(nullptr, "a", 1); }},
            {"named EBCDIC, null name", 24, "xnbCreateNamedStringFromEBCDIC(): the name of the new string is null",
             [] { return xnbCreateNamedStringFromEBCDIC(nullptr, "a", 1); }},
            {"named, null bytes", 24, "xnbCreateNamedStringFromUTF8(): the byte pointer is null for a count of 2",
             [] { return xnbCreateNamedStringFromUTF8("s", nullptr, 2); }},
            {"named, negative count", 24,
             "xnbCreateNamedStringFromEBCDIC(): the byte count -1 is outside 0 to 2147483647",
             [] { return xnbCreateNamedStringFromEBCDIC("s", "a", -1); }},
            {"I, count past 32 bits", 24,
             "xnbCreateStringFromUTF8I(): the byte count 2147483648 is outside 0 to 2147483647",
             [&] { return xnbCreateStringFromUTF8I("a", 2147483648LL, &name); }},
            {"I, null bytes", 24, "xnbCreateStringFromEBCDICI(): the byte pointer is null for a count of 5",
             [&] { return xnbCreateStringFromEBCDICI(nullptr, 5, &name); }},
            {"get, null string", 26, "Attempting to dereference a null object reference",
             [] {
                 char* bytes;
                 int64_t count;
                 return xnbGetStringAsUTF8(nullptr, &bytes, &count);
             }},
        });
}

TEST_F(Strings, ReleaseSendsTheNameAndPassesJavaStatusOn) {
    auto release = run([] { return xnbReleaseObjectReference("obj#3"); });
    auto h = peer.readRequest(70);
    peer.expect(Bytes().utf("obj#3"));
    peer.respond(h.id);
    EXPECT_EQ(release.get().rc, 0);

    auto unknown = run([] { return xnbReleaseObjectReference("gone"); });
    h = peer.readRequest(70);
    peer.expect(Bytes().utf("gone"));
    // Status 1 with the bare name becomes the full sentence checked below.
    peer.respondError(h.id, 1, "gone");
    Outcome o = unknown.get();
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.error, "No such object name: gone");

    // A null reference needs no request. If one were sent, the call would wait for an answer that
    // never comes, and waitFor() would abort the program after 10 s.
    EXPECT_EQ(runNow([] { return xnbReleaseObjectReference(nullptr); }).rc, 0);
    EXPECT_TRUE(peer.quiet());
}

// With no connection at all a null release returns 0: trying the default
// server, which nobody runs here, would have failed.
TEST(StringsUnconnected, ReleaseOfNullNeedsNoConnection) {
    EXPECT_EQ(runNow([] { return xnbReleaseObjectReference(nullptr); }).rc, 0);
    // The counterpart: a real name does need a connection, which gives the 0 above its meaning.
    EXPECT_NE(runNow([] { return xnbReleaseObjectReference("obj"); }).rc, 0);
}

// Makes calls that return without the peer's help, mostly with null arguments, and checks that the
// trace still names each one. The texts are searched for one by one, so their order is not
// checked.
TEST(StringDiagnostics, NameEachCall) {
    // A writable array, because mkstemp() replaces the X's in place.
    char path[] = "/tmp/strings_trace_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Set before the peer attaches, so the variable is in place for this test's first library
    // call.
    setenv("PELO_TRACE_FILE", path, 1);
    {
        ScriptedPeer peer;
        EXPECT_EQ(runNow([] { return xnbReleaseObjectReference(nullptr); }).rc, 0);
        char* bytes = nullptr;
        int64_t count = 0;
        EXPECT_EQ(runNow([&] { return xnbGetStringAsEBCDIC(nullptr, &bytes, &count); }).rc, 26);
        EXPECT_EQ(runNow([] { return xnbCreateNamedStringFromUTF8(nullptr, "", 0); }).rc, 24);
        EXPECT_EQ(runNow([] { return xnbReleaseString(nullptr); }).rc, 0);
        EXPECT_EQ(runNow([] { return xnbCreateStringFromEBCDICI("", -1, nullptr); }).rc, 24);
    }
    std::ifstream in(path);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    for (const char* text : {
             "Call to xnbReleaseObjectReference() for object \"(null)\"",
             "Call to xnbGetStringAsEBCDIC() for string object \"(null)\"",
             "Call to xnbCreateNamedStringFromUTF8(), creating string object \"(null)\"",
             "Call to xnbReleaseString()",
             "Call to xnbCreateStringFromEBCDICI()",
         }) {
        EXPECT_NE(all.find(text), std::string::npos) << text << "\nin:\n" << all;
    }
}

}  // namespace
