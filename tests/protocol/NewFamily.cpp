// NewFamily.cpp: the generated C++ tables hold the request family the test added, and no more.
#include "runtime/bridge_codes.h"
#include "runtime/bridge_shapes.h"
#include "runtime/bridge_types.h"

#define ROW(name, code, family, text) inline constexpr int name = code, name##Family = family;
PNB_REQUESTS_TO_NATIVE(ROW)
#undef ROW
static_assert(kGetNativeValue == 16 && kGetNativeValueFamily == 9);
static_assert(kExitProcess == 3);

using pnb::shapes::Form;

// The first code of the family that holds code, or -1 for none.
constexpr int firstOf(bool toJava, int code) {
    const pnb::shapes::Shape* s = pnb::shapes::shapeOf(toJava, static_cast<uint16_t>(code));
    return s ? s->first : -1;
}
// Its codes run from 16 through the nine value types, from Java to native code only.
static_assert(firstOf(false, 15) == -1 && firstOf(false, 16) == 16 && firstOf(false, 24) == 16);
static_assert(firstOf(false, 25) == -1);
static_assert(firstOf(true, 16) != 16);

constexpr const pnb::shapes::Shape& added = *pnb::shapes::shapeOf(false, 16);
static_assert(added.requestParts == 1 && added.request[0].form == Form::Utf);
static_assert(added.responseParts == 1 && added.response[0].form == Form::Value);
