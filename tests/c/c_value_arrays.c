/* c_value_arrays.c: calls written as a C program writes them, a compound literal of XNB_ macros each. */
#include "c_value_arrays.h"

#include <stdio.h>

#include "peloNativeBridge.h"

/* The handed-off name lives in this function's frame: it leaves as a copy. */
static int copied(int status, const char* name, char* copy, size_t size) {
    if (status == 0) snprintf(copy, size, "%s", name ? name : "<null>");
    return status;
}

int cPlusDaysBack(const char* date, char* copy, size_t size) {
    char* name = NULL;
    int s = XNB_HANDOFF(xnbCallObjectMethodA("plusDays", "J", date, &name, (XnbValue[]){XNB_LONG(-1)}));
    return copied(s, name, copy, size);
}

int cPutEveryWidth(const char* obj) {
    return xnbCallVoidMethodA("put", "JJIFDLjava/lang/Object;", obj,
                              (XnbValue[]){XNB_LONG(-1), XNB_LONG(INT64_C(0x100000000)), XNB_INT(-1), XNB_FLOAT(1.5f),
                                           XNB_DOUBLE(0.1), XNB_OBJECT("v#1")});
}

int cNewFromNarrowTypes(const char* cls, char* copy, size_t size) {
    char* name = NULL;
    int s = XNB_HANDOFF(
        xnbNewObjectA(cls, "CSBZ", &name, (XnbValue[]){XNB_CHAR(0xFFFF), XNB_SHORT(-2), XNB_BYTE(-1), XNB_BOOLEAN(1)}));
    return copied(s, name, copy, size);
}
