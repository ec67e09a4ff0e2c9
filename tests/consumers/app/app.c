/* app.c: a C program written from the installed header alone.
 *
 *   app             the versions, and a connect to a path where no server listens
 *   app --serve     started by the Java side through the launcher: serves "add"
 */
#include <stdio.h>
#include <string.h>

#include <peloNativeBridge/peloNativeBridge.h>

/* Java runs this with invokeRegistered("add", a, b); it also stores the sum
 * in the published object "greeting". */
static int add(RequestToInvokeFunction* call) {
    int32_t a, b;
    int s = xnbGetIntArgument(call, &a);
    if (s == 0) s = xnbGetIntArgument(call, &b);
    if (s == 0) s = xnbSetIntField("greeting", "count", a + b);
    return s != 0 ? s : xnbSetIntResult(call, a + b);
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--serve") == 0) {
        if (mainPreSetup() != 0) return 1;
        if (xnbRegisterNativeFunction("add", add) != 0) return 1;
        mainPostSetup(); /* returns only on failure */
        return 1;
    }
    printf("header %s, library %s\n", XNB_VERSION_STRING, xnbGetVersion());
    if (strcmp(XNB_VERSION_STRING, xnbGetVersion()) != 0) return 2;
    if (xnbCreateNativeBridgeConnection("/nonexistent/NativeBridgeServer", 0) != XNB_STATUS_SYSTEM_CALL_FAILED)
        return 3;
    printf("%s\n", xnbGetLastErrorMessage());
    return 0;
}
