// app.cpp: a C++ program written from the installed headers alone; prints what app.c prints.
#include <cstdio>
#include <cstring>

#include <peloNativeBridge/peloNativeBridge.hpp>

int main() {
    std::printf("header %s, library %s\n", XNB_VERSION_STRING, xnbGetVersion());
    if (std::strcmp(XNB_VERSION_STRING, xnbGetVersion()) != 0) return 2;
    if (xnbCreateNativeBridgeConnection("/nonexistent/NativeBridgeServer", 0) != XNB_STATUS_SYSTEM_CALL_FAILED)
        return 3;
    std::printf("%s\n", xnbGetLastErrorMessage());
    // The argument macros serve a named array in C++; with no connection
    // the call fails as its variadic form does.
    const XnbValue args[] = {XNB_LONG(-1), XNB_OBJECT("x")};
    int status = xnbCallVoidMethodA("plusDays", "JLjava/lang/Object;", "date", args);
    if (status != xnbCallVoidMethod("plusDays", "JLjava/lang/Object;", "date", int64_t{-1}, "x") || status == 0)
        return 4;
    // The typed layer fails the same way, through its try form.
    const auto typed = pelo::Object::published("date").tryCall<void>("plusDays", int64_t{-1}, pelo::Object());
    if (typed.status() != status) return 5;
    // So does a connection made as an object, and no connection is left open.
    auto java = pelo::Connection::tryConnect("/nonexistent/NativeBridgeServer");
    return java.status() == XNB_STATUS_SYSTEM_CALL_FAILED && xnbGetConnectionId() == 0 ? 0 : 6;
}
