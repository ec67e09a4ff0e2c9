// c_header.cpp: the C header alone serves C++ of every standard, under both of its paths.
//
// (Its XnbValue argument macros are designated initialisers, which C++ has
// from C++20 on; the functions and types need nothing of the standard.)
#include <peloNativeBridge.h>
#include <peloNativeBridge/peloNativeBridge.h>

int main() {
    int32_t count = 0;
    XnbValue args[1];
    args[0].i = 1;
    int status = xnbGetIntField("order", "quantity", &count);
    return status == xnbCallVoidMethodA("m", "I", "o", args) ? 0 : 1;
}
