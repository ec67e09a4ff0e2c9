// cpp_functions_test.cpp: typed native functions of the C++ layer, run by Java's requests from a scripted peer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "invoke_support.h"
#include "peloNativeBridge.hpp"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Registers C++ callables under names, has a scripted peer in Java's place ask for them by name,
// and compares the answers with expected bytes or error fields. Registration has to come before
// the request that names the function. run() sends a request and reads straight to the response,
// so it fits functions that ask Java for nothing while they run. Where a function calls back into
// Java, the test sends the request itself and answers the nested requests in order, since the
// result depends on those answers.
class CppFunctionTest : public ::testing::Test {
protected:
    // Java runs name with args; the response is read whole.
    Response run(std::string_view name, const Args& args = Args()) {
        // The increment comes first, so id stays the number of the request in flight and tests
        // that build the expected response by hand can reuse it.
        peer.send(byName(++id, name, args));
        Response r = readResponse(peer);
        // EXPECT, because GoogleTest's ASSERT macros need a void function and this one returns the
        // response.
        EXPECT_EQ(r.id, id);
        return r;
    }
    // Rebuilds the type letter and value bytes without checking the status; a failed call shows up
    // as a mismatch with the expected bytes.
    Bytes success(const Response& r) { return Bytes().u8(static_cast<uint8_t>(r.letter)).raw(r.value); }

    // GoogleTest builds a fresh fixture for each test, so each starts with its own peer and with
    // ids counting from 1.
    ScriptedPeer peer;
    int32_t id = 0;
};

// A plain function, so that registration is covered for a function pointer as well as for lambdas.
int32_t twice(int32_t x) { return 2 * x; }

TEST_F(CppFunctionTest, ArgumentsAreReadByTheParameterTypesAndTheResultSetByTheReturnType) {
    pelo::registerFunction("add", [](int32_t a, int64_t b) -> int64_t { return a + b; });
    pelo::registerFunction("echoBool", [](bool z) { return !z; });
    // b + 1 is computed as int; without the cast the deduced return type, and with it the result
    // letter, would be that of an int. For -2 the result is -1, the byte 0xFF.
    pelo::registerFunction("echoByte", [](int8_t b) { return static_cast<int8_t>(b + 1); });
    pelo::registerFunction("echoChar", [](char16_t c) { return static_cast<char16_t>(c + 1); });
    pelo::registerFunction("echoShort", [](int16_t s) { return static_cast<int16_t>(-s); });
    pelo::registerFunction("echoFloat", [](float f) { return f * 2; });
    pelo::registerFunction("echoDouble", [](double d) { return d / 2; });
    // A void callable still answers: the letter V with no value bytes after it.
    pelo::registerFunction("nothing", [](int32_t) {});
    pelo::registerFunction("twice", twice);
    struct Case {
        const char* function;
        Args args;
        Bytes result;
    } cases[] = {
        {"add", Args().i(2).j(3), Bytes().u8('J').i64(5)},
        {"echoBool", Args().z(1), Bytes().u8('Z').u8(0)},
        {"echoByte", Args().b(-2), Bytes().u8('B').u8(0xFF)},
        {"echoChar", Args().c(0xE9), Bytes().u8('C').u16(0xEA)},
        {"echoShort", Args().s(300), Bytes().u8('S').i16(-300)},
        {"echoFloat", Args().f(0.75f), Bytes().u8('F').f32(1.5f)},
        {"echoDouble", Args().d(5), Bytes().u8('D').f64(2.5)},
        {"nothing", Args().i(1), Bytes().u8('V')},
        {"twice", Args().i(21), Bytes().u8('I').i32(42)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        Response r = run(c.function, c.args);
        // Stops the test at a failed call, with the library's text shown.
        ASSERT_EQ(r.status, 0) << r.message;
        EXPECT_EQ(hex(success(r).data()), hex(c.result.data()));
    }
}

TEST_F(CppFunctionTest, TextsAndObjectsCrossAsJavaObjects) {
    pelo::registerFunction("shout", [](std::string_view text) { return std::string(text) + "!"; });
    // A null argument arrives as an empty optional, so value_or supplies "none".
    pelo::registerFunction("orNone", [](std::optional<std::string> text) { return text.value_or("none"); });
    pelo::registerFunction("same", [](pelo::Object o) { return o; });
    pelo::registerFunction("isNull", [](const pelo::Object& o) { return o.isNull(); });

    // A text argument is fetched as UTF-8 and its name released; a text
    // result is a new Java string.
    peer.send(byName(++id, "shout", Args().o("java.lang.String#1")));
    // The nested requests are answered one by one: fetch the text (50), release the argument's
    // name (70), then create the result string (53).
    auto h = peer.readRequest(50);
    peer.expect(Bytes().utf("java.lang.String#1"));
    peer.respond(h.id, Bytes().bin("h\xC3\xA9"));
    h = peer.readRequest(70);
    peer.expect(Bytes().utf("java.lang.String#1"));
    peer.respond(h.id);
    h = peer.readRequest(53);
    peer.expect(Bytes().bin("h\xC3\xA9!"));
    peer.respond(h.id, Bytes().utf("java.lang.String#2"));
    peer.expect(Bytes().u8(2).i32(id).i32(0).u8('O').utf("java.lang.String#2"));

    peer.send(byName(++id, "orNone", Args().n()));
    // With a null argument there is no text to fetch and no name to release, so the first request
    // is already the one that creates the result.
    h = peer.readRequest(53);
    peer.expect(Bytes().bin("none"));
    peer.respond(h.id, Bytes().utf("java.lang.String#3"));
    peer.expect(Bytes().u8(2).i32(id).i32(0).u8('O').utf("java.lang.String#3"));

    // An object argument is Java's name for the call: passed back, never released.
    Response same = run("same", Args().o("pelo.Order#4"));
    EXPECT_EQ(hex(success(same).data()), hex(Bytes().u8('O').utf("pelo.Order#4").data()));
    // A null object comes back as the letter N alone, with no name.
    EXPECT_EQ(hex(success(run("same", Args().n())).data()), hex(Bytes().u8('N').data()));
    EXPECT_EQ(hex(success(run("isNull", Args().n())).data()), hex(Bytes().u8('Z').u8(1).data()));
    // A release of pelo.Order#4 sent after the response would show up here.
    EXPECT_TRUE(peer.quiet());
}

TEST_F(CppFunctionTest, AnObjectMadeInsideIsGivenToJavaWithTheResult) {
    pelo::registerFunction("make", [] { return pelo::construct("pelo.Order"); });
    peer.send(byName(++id, "make"));
    auto h = peer.readRequest(71);
    peer.expect(Bytes().utf("pelo.Order").utf(""));
    peer.respond(h.id, Bytes().utf("pelo.Order#1"));
    // Java takes the name over: no release comes before or after the result.
    peer.expect(Bytes().u8(2).i32(id).i32(0).u8('O').utf("pelo.Order#1"));
    EXPECT_TRUE(peer.quiet());
}

TEST_F(CppFunctionTest, ObjectArgumentsAreNamesOfTheConnectionThatCalled) {
    auto kept = std::make_shared<pelo::Object>();
    pelo::registerFunction("keepArgument", [kept](pelo::Object o) { *kept = o; });
    pelo::registerFunction("keptArgument", [kept] { return *kept; });
    Response r = run("keepArgument", Args().o("pelo.Order#1"));
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(kept->connectionId(), xnbGetConnectionId());
    EXPECT_FALSE(kept->releasesReference()) << "Java's name for the call is borrowed";

    // Kept past its connection, the name would be another object's on the next.
    xnbCloseNativeBridgeConnection();
    ScriptedPeer next;
    EXPECT_EQ(onOwnThread([&] {
                  xnbSetRequestTimeout(2000);  // a request sent would find no answer
                  return kept->tryCall<void>("ship").status();
              }),
              XNB_STATUS_CONNECTION_CLOSED);
    EXPECT_TRUE(next.quiet()) << "the call was sent on the new connection";
    next.send(byName(1, "keptArgument"));
    Response given = readResponse(next);
    EXPECT_EQ(given.status, XNB_STATUS_CONNECTION_CLOSED) << "the old name was handed to Java as a result";
}

TEST_F(CppFunctionTest, FailuresReachJavaAsStatusesAndNeverAsExceptions) {
    pelo::registerFunction("divide", [](int32_t a, int32_t b) {
        if (b == 0) throw pelo::FunctionError{"cannot divide " + std::to_string(a) + " by zero", 33, 1};
        return a / b;
    });
    pelo::registerFunction("throwsStd", []() -> int32_t { throw std::out_of_range("index 7 is past the end"); });
    pelo::registerFunction("throwsOther", []() -> int32_t { throw 42; });
    pelo::registerFunction("callsJava", [] { return pelo::Object::published("order").call<int32_t>("size"); });
    pelo::registerFunction("checked", [](int32_t x) -> pelo::Result<int32_t> {
        if (x < 0) return pelo::FunctionError("negative", 4, 9);
        return x;
    });
    struct Case {
        const char* function;
        Args args;
        int32_t status;
        std::string message;
        int32_t systemCode, componentCode;
    } cases[] = {
        {"divide", Args().i(1).i(0), 22, "cannot divide 1 by zero", 33, 1},
        {"throwsStd", Args(), 22, "index 7 is past the end", -1, -1},
        {"throwsOther", Args(), 22, "unknown C++ exception", -1, -1},
        {"checked", Args().i(-1), 22, "negative", 4, 9},
        // The library refuses an argument of another type, with its own text and the function's name.
        {"divide", Args().i(1).d(2), 23,
         "Attempt to parse argument 2 as Integer, but it is of type Double [returned by native function divide]", -1,
         -1},
        {"divide", Args().i(1), 23,
         "Attempt to parse argument 2, but there are only 1 arguments [returned by native function divide]", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function + (" " + c.message));
        Response r = run(c.function, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.systemCode, c.systemCode);
        EXPECT_EQ(r.componentCode, c.componentCode);
    }

    // A call that fails inside passes its status and the library's text on, naming the function.
    peer.send(byName(++id, "callsJava"));
    auto h = peer.readRequest(20);
    peer.expect(Bytes().u8(0).utf("size").utf("").utf("order"));
    peer.respondError(h.id, 3, "size()");
    Response r = readResponse(peer);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.message, "No such method name: size() [returned by native function callsJava]");

    EXPECT_EQ(hex(success(run("divide", Args().i(84).i(2))).data()), hex(Bytes().u8('I').i32(42).data()));
    EXPECT_EQ(hex(success(run("checked", Args().i(5))).data()), hex(Bytes().u8('I').i32(5).data()));
}

TEST_F(CppFunctionTest, CallablesWithStateKeepTheirOwn) {
    // One closure type, two states: each registration runs its own.
    auto offsetBy = [](int32_t offset) { return [offset](int32_t x) { return x + offset; }; };
    pelo::registerFunction("plusOne", offsetBy(1));
    pelo::registerFunction("plusTen", offsetBy(10));
    int32_t calls = 0;
    // Captured by reference, so calls must outlive the requests that run this function.
    pelo::registerFunction("counted", [&calls] { return ++calls; });
    EXPECT_EQ(hex(success(run("plusOne", Args().i(5))).data()), hex(Bytes().u8('I').i32(6).data()));
    EXPECT_EQ(hex(success(run("plusTen", Args().i(5))).data()), hex(Bytes().u8('I').i32(15).data()));
    // Raises the count to 1; the next run must therefore return 2, which shows that state lasts
    // between requests.
    run("counted");
    EXPECT_EQ(hex(success(run("counted")).data()), hex(Bytes().u8('I').i32(2).data()));
}

// A function found by symbol uses the same adapter inside its C signature.
int bySymbol(RequestToInvokeFunction* h) {
    // The adapter's return code is passed on unchanged as the entry point's own.
    return pelo::runFunction(h, [](int32_t a, int32_t b) { return a * b; });
}

TEST_F(CppFunctionTest, RunFunctionAdaptsAPlainEntryPoint) {
    // Registered through the C interface, yet requested by name like the typed functions; 6 * 7
    // comes back as the int 42.
    ASSERT_EQ(xnbRegisterNativeFunction("times", bySymbol), 0);
    EXPECT_EQ(hex(success(run("times", Args().i(6).i(7))).data()), hex(Bytes().u8('I').i32(42).data()));
}

}  // namespace
