// registry_test.cpp: registered functions, shared objects opened by name form, symbols, the cache.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "invoke_support.h"
#include "nativefunctions/invocation.h"
#include "nativefunctions/registry.h"
#include "peloNativeBridge.h"
#include "runtime/connection.h"
#include "runtime/status.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// What a child process saw: its trace records about loading, and the
// responses to its requests, in order.
struct ChildRun {
    std::vector<std::string> loading;  // trace texts of opens and lookups
    std::vector<Response> responses;
    // loading split at each startCase(): element k holds case k's lines.
    std::vector<std::vector<std::string>> loadingByCase() const {
        // Lines that come before the first marker are dropped. A marker always opens an element,
        // so a case that logged nothing still has an empty one and the indexes stay in step with
        // the table of cases.
        std::vector<std::vector<std::string>> out;
        for (const std::string& line : loading) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            if (line.rfind(kCaseMarker, 0) == 0) {
                out.emplace_back();
            } else if (!out.empty()) {
                out.back().push_back(line);
            }
        }
        return out;
    }
    // Written by startCase() through the same trace service as the loading records, so its place
    // in the file shows which case the lines after it belong to.
    static constexpr const char* kCaseMarker = "-- case";
};

// In the child: marks where the next case's trace records begin.
void startCase() { pnb::dmsg(1, "%s", ChildRun::kCaseMarker); }

// The path depends on the running test and not on the process, so the re-executed child, which
// runs the same test again from its start, arrives at the same file names as its parent.
std::string scratchPath(const std::string& what) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return testing::TempDir() + "registry_" + test->name() + "_" + what;
}

// Turns each newline into a backslash and an n, so that a response takes exactly one line of the
// transcript. The reading side does not turn it back, which lets a test look for those two
// characters to find a message that had several lines.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// The diagnostics must be read from a process whose trace service has not
// yet looked at PELO_TRACE_FILE, so each scenario runs in a fresh child
// (re-executed, not merely forked) that writes down what it got.  Called
// once per test: a table's cases all run in the one child.
ChildRun runInChild(const std::function<void(ScriptedPeer&, FILE* transcript)>& scenario) {
    // Both files are removed before the child starts, so what is read afterwards cannot come from
    // an earlier run.
    std::string tracePath = scratchPath("trace");
    std::string transcriptPath = scratchPath("transcript");
    unlink(tracePath.c_str());
    unlink(transcriptPath.c_str());
    // This style re-executes the test binary for the child instead of only forking it, which is
    // what gives the child a trace service that has not started yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // exit() does not destroy local objects, so the inner braces are what end the peer, and they
    // do so while the transcript is still open. Whatever the scenario captures by reference exists
    // in the child as well, because the child builds it anew on its way here.
    EXPECT_EXIT(
        {
            setenv("PELO_TRACE_FILE", tracePath.c_str(), 1);
            FILE* transcript = fopen(transcriptPath.c_str(), "w");
            {
                ScriptedPeer peer;
                scenario(peer, transcript);
            }
            fclose(transcript);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    ChildRun run;
    for (const std::string& line : ScratchFile::linesOf(tracePath)) {
        // The order of the markers matters. The first record of an open reads "Loading shared
        // object.  Trying name: ..." and so contains " Trying name" too; testing for the longer
        // opening first keeps the record whole. Taking the text from the marker onwards strips the
        // record's header.
        for (const char* marker :
             {ChildRun::kCaseMarker, "Loading shared object", " Trying name", "Looking up symbol", " Trying symbol"}) {
            size_t at = line.find(marker);
            if (at != std::string::npos) {
                run.loading.push_back(line.substr(at));
                break;
            }
        }
    }
    for (const std::string& line : ScratchFile::linesOf(transcriptPath)) {
        std::istringstream fields(line);
        Response r;
        std::string letter;
        fields >> r.id >> r.status >> letter;
        // record() writes "-" where a failed response has no type letter.
        r.letter = letter == "-" ? 0 : letter[0];
        std::string rest;
        std::getline(fields, rest);
        // The rest still begins with the space that separates it from the letter. stoi skips it by
        // itself, while for a message substr(1) removes just that one character and keeps any
        // further spaces.
        if (r.status == 0) {
            // The value is encoded again as an int so that tests can compare it with
            // Bytes().i32(...).
            r.value = Bytes().i32(std::stoi(rest)).data();
        } else {
            r.message = rest.substr(1);
        }
        run.responses.push_back(r);
    }
    unlink(tracePath.c_str());
    unlink(transcriptPath.c_str());
    return run;
}

// In the child: the next response, written down.
void record(ScriptedPeer& peer, FILE* transcript) {
    // Blocks the scenario until a response is there, so the transcript holds the responses in the
    // order in which they arrived, which need not be the order of the requests.
    Response r = readResponse(peer);
    int32_t value = 0;
    // Folds the bytes with the most significant first: 00 00 01 02 gives 258. The shift is done
    // unsigned so that a negative value is no problem. Only the last four bytes survive, so this
    // suits fixtures that answer with an int.
    for (uint8_t byte : r.value) value = static_cast<int32_t>((static_cast<uint32_t>(value) << 8) | byte);
    if (r.status == 0) {
        fprintf(transcript, "%d 0 %c %d\n", r.id, r.letter, value);
    } else {
        fprintf(transcript, "%d %d - %s\n", r.id, r.status, escape(r.message).c_str());
    }
    // The line reaches the file at once, even if the child ends before it gets to fclose().
    fflush(transcript);
}

// Waits for the answer before returning, so requests made through it run one after another and the
// loading records of one case cannot land among those of the next.
void ask(ScriptedPeer& peer, FILE* transcript, const Bytes& request) {
    peer.send(request);
    record(peer, transcript);
}

// The record for each further form, from the second on. The first form is reported by the record
// that loading() builds.
std::string tried(const std::string& name) { return " Trying name: \"" + name + "\""; }
std::string loading(const std::string& name) { return "Loading shared object.  Trying name: \"" + name + "\""; }

// One requested name and what must come of it. The field tried is only the beginning of the
// expected explanation, since the message goes on after it.
struct NameFormCase {
    const char* name;
    std::vector<std::string> opens;  // the forms tried, in order
    int32_t status;
    int32_t value;      // which fixture answered, for status 0
    std::string tried;  // how the failure text lists the forms and where they were looked for
};

// Stops right after the variable's name because what follows depends on the environment of the
// run; the message is compared only up to here.
constexpr const char* kSearchPath = " in the loader's search path (LD_LIBRARY_PATH ";

// Gives an empty string when getcwd() fails, which includes a path that does not fit the buffer
// with its terminator.
std::string workingDirectory() {
    char cwd[1024];
    return getcwd(cwd, sizeof cwd) ? cwd : "";
}

// A plain name is tried as given, with ".so" added, and with both "lib" and ".so" added. A name
// that starts with "lib" skips the third form, and one that ends in ".so" is tried only as given.
// A name with a slash differs in its failure text, which gives the working directory in place of
// the search path.
TEST(RegistrySharedObject, NameFormsAreTriedInOrderAndOnlyWhereTheyApply) {
    const NameFormCase cases[] = {
        {"foo", {loading("foo"), tried("foo.so"), tried("libfoo.so")}, 0, 1, ""},
        {"libfoo", {loading("libfoo"), tried("libfoo.so")}, 0, 1, ""},
        {"libfoo.so", {loading("libfoo.so")}, 0, 1, ""},
        // liblibbar.so exists and must not be tried.
        {"libbar",
         {loading("libbar"), tried("libbar.so")},
         20,
         0,
         std::string("(tried \"libbar\" and \"libbar.so\"") + kSearchPath},
        // qux.so.so and libqux.so.so exist and must not be tried.
        {"qux.so", {loading("qux.so")}, 20, 0, std::string("(tried as given") + kSearchPath},
        {"missing",
         {loading("missing"), tried("missing.so"), tried("libmissing.so")},
         20,
         0,
         std::string("(tried \"missing\", \"missing.so\" and \"libmissing.so\"") + kSearchPath},
        {"no/where.so",
         {loading("no/where.so")},
         20,
         0,
         "(tried as given relative to the working directory \"" + workingDirectory() + "\"): no/where.so: "},
    };
    constexpr size_t n = std::size(cases);
    ChildRun run = runInChild([&](ScriptedPeer& peer, FILE* transcript) {
        for (const NameFormCase& c : cases) {
            startCase();
            // The same request id can serve for every case because each request has been answered
            // before the next is sent.
            ask(peer, transcript, bySymbol(1, c.name, "answer"));
        }
    });
    auto byCase = run.loadingByCase();
    ASSERT_EQ(byCase.size(), n);
    ASSERT_EQ(run.responses.size(), n);
    for (size_t i = 0; i < n; ++i) {
        const NameFormCase& c = cases[i];
        const Response& r = run.responses[i];
        SCOPED_TRACE(c.name);
        std::vector<std::string> opens;
        for (const std::string& line : byCase[i]) {
            // Symbol lookups are left out here, as the successful cases log those too.
            if (line.find("Trying name") != std::string::npos) opens.push_back(line);
        }
        EXPECT_EQ(opens, c.opens);
        EXPECT_EQ(r.status, c.status) << r.message;
        if (c.status == 0) {
            EXPECT_EQ(r.value, Bytes().i32(c.value).data());
        } else {
            // What was asked, the forms tried, where, and the loader's reason, on one line.
            std::string start = std::string("Error calling dlopen() for shared object \"") + c.name + "\" " + c.tried;
            // A match at position 0 means that the message begins with the expected text.
            EXPECT_EQ(r.message.rfind(start, 0), 0u) << r.message;
            EXPECT_NE(r.message.find(": cannot open shared object file: No such file or directory"), std::string::npos)
                << r.message;
            // Looks for the escaped form, since escape() has already replaced any real newline on
            // the way through the transcript.
            EXPECT_EQ(r.message.find("\\n"), std::string::npos) << r.message;
        }
    }
}

// The three forms of "foo" are tried for the first request only, and "libfoo.so" is opened again
// although it is the same file. The symbol is looked up for each of the four requests, so eight
// records are expected: three opens and two lookups, then one open and two lookups.
TEST(RegistrySharedObject, OpenedObjectIsCachedUnderTheRequestedName) {
    ChildRun run = runInChild([](ScriptedPeer& peer, FILE* transcript) {
        ask(peer, transcript, bySymbol(1, "foo", "answer"));
        ask(peer, transcript, bySymbol(2, "foo", "answer"));
        // The same file under another name is a record of its own.
        ask(peer, transcript, bySymbol(3, "libfoo.so", "answer"));
        ask(peer, transcript, bySymbol(4, "libfoo.so", "answer"));
    });
    EXPECT_EQ(run.loading, (std::vector<std::string>{
                               loading("foo"),
                               tried("foo.so"),
                               tried("libfoo.so"),
                               "Looking up symbol in shared object.  Trying: \"answer\"",
                               "Looking up symbol in shared object.  Trying: \"answer\"",
                               loading("libfoo.so"),
                               "Looking up symbol in shared object.  Trying: \"answer\"",
                               "Looking up symbol in shared object.  Trying: \"answer\"",
                           }));
    ASSERT_EQ(run.responses.size(), 4u);
    for (const Response& r : run.responses) EXPECT_EQ(r.value, Bytes().i32(1).data()) << r.id;
}

// An object that was missing once may be found later, so the second request has to go through all
// three forms again: six records in all.
TEST(RegistrySharedObject, FailedOpenIsNotCached) {
    ChildRun run = runInChild([](ScriptedPeer& peer, FILE* transcript) {
        ask(peer, transcript, bySymbol(1, "missing", "answer"));
        ask(peer, transcript, bySymbol(2, "missing", "answer"));
    });
    std::vector<std::string> once = {loading("missing"), tried("missing.so"), tried("libmissing.so")};
    std::vector<std::string> twice = once;
    // The copy is taken from a separate vector because inserting a vector's own range into itself
    // is not allowed.
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(run.loading, twice);
    ASSERT_EQ(run.responses.size(), 2u);
    for (const Response& r : run.responses) EXPECT_EQ(r.status, 20);
}

TEST(RegistrySharedObject, ConcurrentFirstRequestsOpenTheObjectOnce) {
    ChildRun run = runInChild([](ScriptedPeer& peer, FILE* transcript) {
        // Both requests are in the socket before either thread resolves.
        peer.send(Bytes().raw(bySymbol(1, "libsym", "sym").data()).raw(bySymbol(2, "libsym", "sym").data()));
        record(peer, transcript);
        record(peer, transcript);
    });
    int opens = 0;
    // Counts only the first record of an open. The further form "libsym.so" has a record of
    // another kind, so one complete open adds exactly 1.
    for (const std::string& line : run.loading) opens += line == loading("libsym");
    EXPECT_EQ(opens, 1);
    ASSERT_EQ(run.responses.size(), 2u);
    for (const Response& r : run.responses) EXPECT_EQ(r.status, 0) << r.message;
}

// One symbol, the lookup records it must cause, and the status: 3 when neither spelling is found,
// whereas an object that cannot be opened gives 20.
struct SymbolCase {
    std::string symbol;
    std::vector<std::string> lookups;
    int32_t status;
};

// The boundary lies between 256 and 257 characters: the first still gets a second lookup with "_"
// in front, the second does not. "sym" succeeds only through that second lookup.
TEST(RegistrySymbol, LeadingUnderscoreIsTriedSecondForSymbolsUpTo256Characters) {
    std::string s256(256, 's');
    std::string s257(257, 's');
    const SymbolCase cases[] = {
        {"sym", {"Looking up symbol in shared object.  Trying: \"sym\"", " Trying symbol: \"_sym\""}, 0},
        {"nothing", {"Looking up symbol in shared object.  Trying: \"nothing\"", " Trying symbol: \"_nothing\""}, 3},
        {s256,
         {"Looking up symbol in shared object.  Trying: \"" + s256 + "\"", " Trying symbol: \"_" + s256 + "\""},
         3},
        {s257, {"Looking up symbol in shared object.  Trying: \"" + s257 + "\""}, 3},
    };
    constexpr size_t n = std::size(cases);
    ChildRun run = runInChild([&](ScriptedPeer& peer, FILE* transcript) {
        for (const SymbolCase& c : cases) {
            startCase();
            ask(peer, transcript, bySymbol(1, "libsym.so", c.symbol));
        }
    });
    auto byCase = run.loadingByCase();
    ASSERT_EQ(byCase.size(), n);
    ASSERT_EQ(run.responses.size(), n);
    for (size_t i = 0; i < n; ++i) {
        const SymbolCase& c = cases[i];
        const Response& r = run.responses[i];
        // Shortened so that a failure does not print hundreds of letters.
        SCOPED_TRACE(c.symbol.substr(0, 10));
        std::vector<std::string> lookups;
        for (const std::string& line : byCase[i]) {
            if (line.find("symbol") != std::string::npos) lookups.push_back(line);
        }
        EXPECT_EQ(lookups, c.lookups);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(r.value, Bytes().i32(5).data());
        } else {
            // The symbol as asked and the object, with the loader's text about that name.
            std::string underscore = c.symbol.size() <= 256 ? " (also tried \"_" + c.symbol + "\")" : "";
            std::string start = "Error calling dlsym() for symbol \"" + c.symbol + "\" in shared object \"libsym.so\"" +
                                underscore + ": ";
            EXPECT_EQ(r.message.rfind(start, 0), 0u) << r.message;
            // The loader's text must name the symbol as it was asked for, even though the spelling
            // with the underscore was the last one tried.
            EXPECT_TRUE(r.message.ends_with("/libsym.so: undefined symbol: " + c.symbol)) << r.message;
        }
    }
}

// length counts the whole name, including "lib" when startsWithLib is set.
struct LengthCase {
    size_t length;
    bool startsWithLib;
    int forms;  // how many names are tried
};

// The longest candidate is 4095 characters, or 4096 bytes with its terminator. Adding ".so" costs
// 3, so 4092 still fits and 4093 does not; adding "lib" as well costs 6, so 4089 still fits and
// 4090 does not. With 4089 characters that already begin with "lib", the third form is dropped for
// that reason and two remain.
TEST(RegistrySharedObject, NameFormsRespectTheirLengthLimits) {
    const LengthCase cases[] = {
        {4089, false, 3}, {4090, false, 2}, {4092, false, 2},
        {4093, false, 1}, {4089, true, 2},  {2, false, 3},  // too short to end in ".so"
    };
    constexpr size_t n = std::size(cases);
    // This child calls loadSharedObject() directly, with no peer and no transcript. Its exit
    // status says whether every name was refused with 20, and the trace says how many forms were
    // tried.
    std::string tracePath = scratchPath("trace");
    unlink(tracePath.c_str());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PELO_TRACE_FILE", tracePath.c_str(), 1);
            bool allRefused = true;
            for (const LengthCase& c : cases) {
                startCase();
                std::string name =
                    (c.startsWithLib ? "lib" : "") + std::string(c.length - (c.startsWithLib ? 3 : 0), 'a');
                void* handle = nullptr;
                // The call stands to the left of &&, so it is made for every case even after one
                // has gone wrong. The other way round, later cases would leave no records and the
                // counts would be misleading.
                allRefused = pnb::loadSharedObject(name.c_str(), &handle) == 20 && allRefused;
            }
            exit(allRefused ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    std::vector<int> forms;
    for (const std::string& line : ScratchFile::linesOf(tracePath)) {
        if (line.find(ChildRun::kCaseMarker) != std::string::npos) forms.push_back(0);
        // Matches the first record of an open as well as the further ones, so the count is the
        // number of forms. It looks no further than the opening quote, because names this long do
        // not fit into one trace record.
        if (line.find("Trying name: \"") != std::string::npos && !forms.empty()) ++forms.back();
    }
    unlink(tracePath.c_str());
    ASSERT_EQ(forms.size(), n);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(testing::Message() << cases[i].length << (cases[i].startsWithLib ? " lib" : ""));
        EXPECT_EQ(forms[i], cases[i].forms);
    }
}

// The second request names a function that only the object's initialiser registers. It can be
// answered only if that registration succeeded while the first request was still opening the
// object.
TEST(RegistrySharedObject, InitialiserMayRegisterFunctionsWhileItsObjectOpens) {
    ScriptedPeer peer;
    peer.send(bySymbol(1, "libplugin.so", "pluginEntry"));
    peer.expect(Bytes().u8(2).i32(1).i32(0).u8('I').i32(7));
    peer.send(byName(2, "plugin announced"));
    peer.expect(Bytes().u8(2).i32(2).i32(0).u8('I').i32(6));
}

TEST(RegistrySharedObject, InitialiserMayAskJavaWhileItsObjectOpens) {
    ScriptedPeer peer;
    peer.send(bySymbol(1, "libaskingplugin.so", "pluginEntry"));
    // The initialiser waits for this answer, so the peer has to give it before the reply to
    // request 1 can arrive. Expecting that reply first would leave both sides waiting.
    auto release = peer.readRequest(70);
    peer.expect(Bytes().utf("plugin setup"));
    peer.respond(release.id);
    peer.expect(Bytes().u8(2).i32(1).i32(0).u8('I').i32(7));
    peer.send(byName(2, "plugin announced"));
    peer.expect(Bytes().u8(2).i32(2).i32(0).u8('I').i32(6));
}

// The function is registered before a peer exists, so the entry must not depend on a connection.
// The second request differs only in the case of one letter and must fail.
TEST(RegistryRegisteredName, RegistrationBeforeAnyConnectionIsFoundLater) {
    ASSERT_EQ(xnbRegisterNativeFunction("early", [](RequestToInvokeFunction* h) { return xnbSetIntResult(h, 3); }), 0);
    ScriptedPeer peer;
    peer.send(byName(1, "early"));
    peer.expect(Bytes().u8(2).i32(1).i32(0).u8('I').i32(3));
    peer.send(byName(2, "Early"));  // names compare exactly
    Response r = readResponse(peer);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.message, "Java call made to unregistered C function with name of \"Early\"");
}

TEST(RegistryRegistrationLog, SymbolRequestsAreTaggedWithObjectAndSymbol) {
    ScratchFile log("kiv");
    setenv("PELO_KIV_LOG", log.path().c_str(), 1);
    pnb::forgetFirstFunctionForTest();
    {
        // The block ends the connection before the log is read.
        ScriptedPeer peer;
        peer.send(bySymbol(1, "libfoo.so", "answer"));
        peer.expect(Bytes().u8(2).i32(1).i32(0).u8('I').i32(1));
    }
    // Later tests in this process must not go on writing to this log.
    unsetenv("PELO_KIV_LOG");
    std::vector<std::string> tags;
    for (const std::string& line : log.lines()) {
        size_t at = line.find(" tag ");
        // " tag " is five characters long, so the tag itself starts at at + 5.
        if (at != std::string::npos) tags.push_back(line.substr(at + 5));
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"Native Bridge socket reader",
                                              "First function was \"answer\" in shared object \"libfoo.so\"",
                                              "Executing function \"answer\" in shared object \"libfoo.so\""}));
}

}  // namespace

namespace {

// A failure's text that nobody asks the loader for stays in a block of the
// loader's own until the thread ends; an invocation thread ending while
// the process exits would leave it behind.
TEST(RegistrySharedObject, FailedLookUpsLeaveTheLoaderNoTextOfTheirs) {
    // Arrays rather than literals, because the fields below are char* and a string literal does
    // not convert to that.
    char libc[] = "libc.so.6";
    char missingObject[] = "pelo-no-such-object";
    char missingSymbol[] = "peloNoSuchSymbol";
    // The two ways to fail: the object cannot be opened, or it opens and lacks the symbol.
    const struct {
        char* object;
        char* symbol;
    } cases[] = {{missingObject, missingSymbol}, {libc, missingSymbol}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        RequestToInvokeFunction request{};
        request.bySymbol = 1;
        request.targetName = c.object;
        request.symbolName = c.symbol;
        NativeFunction function = nullptr;
        EXPECT_NE(pnb::findNativeFunctionAddress(&request, &function), 0);
        // dlerror() hands out a pending text once and then returns null, so null here shows that
        // the lookup has already fetched its own failure's text. It has to be asked on the thread
        // that made the lookup.
        EXPECT_EQ(dlerror(), nullptr);
    }
}

}  // namespace
