/* c_header_check.c: the public header compiles as C and the library links. */
#include <stdio.h>
#include <string.h>

#include "peloNativeBridge.h"

static int answer(RequestToInvokeFunction* handle) { return xnbSetIntResult(handle, 1); }

static void countRecord(void* user, int level, const char* record) {
    if (level >= XNB_TRACE_CALLS && record != NULL) ++*(int*)user;
}

int main(void) {
    NBFieldworking entry = {"count", 'I', 'i', 0, 0};
    const char* names[] = {"a", NULL};
    NBBitfieldDescriptor bits = {names, 2, 0};
    NativeFunction f = answer;
    char* name = NULL;
    int status;
    int records = 0;
    (void)entry;
    (void)bits;
    if (xnbGetLastErrorMessage() != NULL) return 1;
    if (xnbRegisterNativeFunction("answer", f) != XNB_STATUS_OK) return 2;
    /* No server: the hand-off form still yields the call's status. */
    status = XNB_HANDOFF(xnbGetObjectFieldI(NULL, "f", &name));
    if (status == XNB_STATUS_OK || name != NULL) return 3;
    if (xnbGetLastErrorMessage() == NULL || strlen(xnbGetLastErrorMessage()) == 0) return 4;
    /* The array forms take their arguments as compound literals, and fail
     * as the variadic forms do. */
    status = xnbCallVoidMethodA("plusDays", "JLjava/lang/Object;", "date", (XnbValue[]){XNB_LONG(-1), XNB_OBJECT("x")});
    if (status == XNB_STATUS_OK ||
        status != xnbCallVoidMethod("plusDays", "JLjava/lang/Object;", "date", (int64_t)-1, "x"))
        return 5;
    status = XNB_HANDOFF(xnbNewObjectA("C", "", &name, NULL));
    if (status == XNB_STATUS_OK || name != NULL) return 6;
    if (xnbSetTraceHandler(countRecord, &records) != XNB_STATUS_OK) return 7;
    (void)xnbGetStatusName(XNB_STATUS_OK);
    if (xnbSetTraceHandler(NULL, NULL) != XNB_STATUS_OK || records < 2) return 8;
    printf("C caller: status %d, \"%s\"\n", status, xnbGetLastErrorMessage());
    return 0;
}
