// c_value_arrays_test.cpp: calls made from C with XnbValue arrays carry each value at its own width, against a scripted Java side.
#include <gtest/gtest.h>

#include <string>

#include "c_value_arrays.h"
#include "peloNativeBridge.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

class CValueArrayTest : public PeerTest {};

// The variadic form would take an int written for a J descriptor as the
// low half of a 64-bit value; XNB_LONG(-1) reaches it as 64 bits of ones.
TEST_F(CValueArrayTest, LongMinusOneReachesALongParameterWhole) {
    auto call = inBackground([] {
        char name[32] = "";
        int rc = cPlusDaysBack("date#1", name, sizeof name);
        return std::pair{rc, std::string(name)};
    });
    auto h = peer.readRequest(28);
    peer.expect(Bytes().u8(0).utf("plusDays").utf("J").utf("date#1").raw(std::string(8, '\xFF')));
    EXPECT_TRUE(peer.quiet());
    peer.respond(h.id, Bytes().utf("date#2"));
    auto [rc, name] = waitFor(call);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(name, "date#2");
}

TEST_F(CValueArrayTest, EachMacroGivesItsTypesWidth) {
    struct Case {
        const char* what;
        int code;
        Bytes request;
        Bytes response;
        int (*call)();
    } cases[] = {
        {"method", 29,
         Bytes()
             .u8(0)
             .utf("put")
             .utf("JJIFDLjava/lang/Object;")
             .utf("obj")
             .i64(-1)
             .i64(INT64_C(0x100000000))
             .i32(-1)
             .f32(1.5f)
             .f64(0.1)
             .utf("v#1"),
         Bytes(), [] { return cPutEveryWidth("obj"); }},
        {"constructor", 71, Bytes().utf("com/x/P").utf("CSBZ").u16(0xFFFF).i16(-2).u8(0xFF).u8(1), Bytes().utf("p#1"),
         [] {
             char name[32] = "";
             int rc = cNewFromNarrowTypes("com/x/P", name, sizeof name);
             return rc == 0 && std::string(name) != "p#1" ? -1 : rc;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto call = inBackground(c.call);
        auto h = peer.readRequest(c.code);
        peer.expect(c.request);
        EXPECT_TRUE(peer.quiet());
        peer.respond(h.id, c.response);
        EXPECT_EQ(waitFor(call), 0);
    }
}

}  // namespace
