/* c_value_arrays.c: calls written as a C program writes them, a compound literal of XNB_ macros each. */
#include "c_value_arrays.h"

#include "peloNativeBridge.h"

int cPlusDaysBack(const char* date, char** out) {
    return XNB_HANDOFF(xnbCallObjectMethodA("plusDays", "J", date, out, (XnbValue[]){XNB_LONG(-1)}));
}

int cPutEveryWidth(const char* obj) {
    return xnbCallVoidMethodA("put", "JJIFDLjava/lang/Object;", obj,
                              (XnbValue[]){XNB_LONG(-1), XNB_LONG(INT64_C(0x100000000)), XNB_INT(-1), XNB_FLOAT(1.5f),
                                           XNB_DOUBLE(0.1), XNB_OBJECT("v#1")});
}

int cNewFromNarrowTypes(const char* cls, char** out) {
    return XNB_HANDOFF(
        xnbNewObjectA(cls, "CSBZ", out, (XnbValue[]){XNB_CHAR(0xFFFF), XNB_SHORT(-2), XNB_BYTE(-1), XNB_BOOLEAN(1)}));
}
