// methods.cpp: calling instance and static Java methods with signature-described arguments.
#include <cstdarg>
#include <type_traits>

#include "javaaccess/returned_value.h"
#include "javaaccess/signature.h"
#include "runtime/exchange.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

int requestCallMethod(int staticFlag, const char* method, const char* signature, const char* target, uint16_t code,
                      const SignatureArgs& args, const AnswerReader& readResult) {
    auto writeHead = [&] {
        if (int rc = writeBoolean(staticFlag)) return rc;
        if (int rc = writeUTF(method)) return rc;
        if (int rc = writeUTF(signature)) return rc;
        return writeObjectName(target);
    };
    return exchangeWithArgs(target, method, code, writeHead, signature, args, readResult);
}

template <class T>
int callMethod(const char* function, int staticFlag, const char* target, const char* method, const char* signature,
               T* out, const SignatureArgs& args) {
    if (staticFlag) {
        dmsg(1, "Call to %s() for method \"%s\" of class \"%s\"\n", function, orNull(method), orNull(target));
    } else {
        dmsg(1, "Call to %s() for method \"%s\" on object \"%s\"\n", function, orNull(method), orNull(target));
    }
    // The target's null is the envelope's to refuse, with its own status.
    if (target) {
        if (int rc = checkTextArgument(target, staticFlag ? "class name" : "object name")) return rc;
    }
    if (int rc = checkTextArgument(method, "method name")) return rc;
    if (int rc = checkTextArgument(signature, "method signature")) return rc;
    if constexpr (!std::is_void_v<T>) {
        if (!out) return failWith(XNB_STATUS_BAD_ARGUMENT, "The out place must not be null");
    }
    return requestCallMethod(staticFlag, method, signature, target, kCallMethod + ReturnedValue<T>::index, args,
                             answerInto(out));
}

template <class T>
int callInstance(const char* function, const char* method, const char* signature, const char* object, T* out,
                 const SignatureArgs& args) {
    return callMethod(function, 0, object, method, signature, out, args);
}

template <class T>
int callStatic(const char* function, const char* cls, const char* method, const char* signature, T* out,
               const SignatureArgs& args) {
    return callMethod(function, 1, cls, method, signature, out, args);
}

}  // namespace

}  // namespace pnb

using pnb::callInstance;
using pnb::callStatic;
using pnb::SignatureArgs;

extern "C" XNB_API int xnbCallIntMethod(const char* m, const char* sig, const char* obj, int32_t* out, ...) {
    PNB_FORWARD_ARGS(out, callInstance(__func__, m, sig, obj, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallBooleanMethod(const char* m, const char* sig, const char* obj, unsigned char* out, ...) {
    PNB_FORWARD_ARGS(out, callInstance(__func__, m, sig, obj, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallByteMethod(const char* m, const char* sig, const char* obj, signed char* out, ...) {
    PNB_FORWARD_ARGS(out, callInstance(__func__, m, sig, obj, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallCharMethod(const char* m, const char* sig, const char* obj, uint16_t* out, ...) {
    PNB_FORWARD_ARGS(out, callInstance(__func__, m, sig, obj, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallShortMethod(const char* m, const char* sig, const char* obj, int16_t* out, ...) {
    PNB_FORWARD_ARGS(out, callInstance(__func__, m, sig, obj, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallLongMethod(const char* m, const char* sig, const char* obj, int64_t* out, ...) {
    PNB_FORWARD_ARGS(out, callInstance(__func__, m, sig, obj, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallFloatMethod(const char* m, const char* sig, const char* obj, float* out, ...) {
    PNB_FORWARD_ARGS(out, callInstance(__func__, m, sig, obj, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallDoubleMethod(const char* m, const char* sig, const char* obj, double* out, ...) {
    PNB_FORWARD_ARGS(out, callInstance(__func__, m, sig, obj, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallObjectMethodI(const char* m, const char* sig, const char* obj, char** out, ...) {
    PNB_FORWARD_ARGS(out, callInstance(__func__, m, sig, obj, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallVoidMethod(const char* m, const char* sig, const char* obj, ...) {
    PNB_FORWARD_ARGS(obj, callInstance<void>(__func__, m, sig, obj, nullptr, SignatureArgs(args)));
}

extern "C" XNB_API int xnbCallStaticIntMethod(const char* c, const char* m, const char* sig, int32_t* out, ...) {
    PNB_FORWARD_ARGS(out, callStatic(__func__, c, m, sig, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallStaticBooleanMethod(const char* c, const char* m, const char* sig, unsigned char* out,
                                                  ...) {
    PNB_FORWARD_ARGS(out, callStatic(__func__, c, m, sig, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallStaticByteMethod(const char* c, const char* m, const char* sig, signed char* out, ...) {
    PNB_FORWARD_ARGS(out, callStatic(__func__, c, m, sig, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallStaticCharMethod(const char* c, const char* m, const char* sig, uint16_t* out, ...) {
    PNB_FORWARD_ARGS(out, callStatic(__func__, c, m, sig, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallStaticShortMethod(const char* c, const char* m, const char* sig, int16_t* out, ...) {
    PNB_FORWARD_ARGS(out, callStatic(__func__, c, m, sig, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallStaticLongMethod(const char* c, const char* m, const char* sig, int64_t* out, ...) {
    PNB_FORWARD_ARGS(out, callStatic(__func__, c, m, sig, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallStaticFloatMethod(const char* c, const char* m, const char* sig, float* out, ...) {
    PNB_FORWARD_ARGS(out, callStatic(__func__, c, m, sig, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallStaticDoubleMethod(const char* c, const char* m, const char* sig, double* out, ...) {
    PNB_FORWARD_ARGS(out, callStatic(__func__, c, m, sig, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallStaticObjectMethodI(const char* c, const char* m, const char* sig, char** out, ...) {
    PNB_FORWARD_ARGS(out, callStatic(__func__, c, m, sig, out, SignatureArgs(args)));
}
extern "C" XNB_API int xnbCallStaticVoidMethod(const char* c, const char* m, const char* sig, ...) {
    PNB_FORWARD_ARGS(sig, callStatic<void>(__func__, c, m, sig, nullptr, SignatureArgs(args)));
}

extern "C" XNB_API int xnbCallIntMethodA(const char* m, const char* sig, const char* obj, int32_t* out,
                                         const XnbValue* args) {
    return callInstance(__func__, m, sig, obj, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallBooleanMethodA(const char* m, const char* sig, const char* obj, unsigned char* out,
                                             const XnbValue* args) {
    return callInstance(__func__, m, sig, obj, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallByteMethodA(const char* m, const char* sig, const char* obj, signed char* out,
                                          const XnbValue* args) {
    return callInstance(__func__, m, sig, obj, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallCharMethodA(const char* m, const char* sig, const char* obj, uint16_t* out,
                                          const XnbValue* args) {
    return callInstance(__func__, m, sig, obj, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallShortMethodA(const char* m, const char* sig, const char* obj, int16_t* out,
                                           const XnbValue* args) {
    return callInstance(__func__, m, sig, obj, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallLongMethodA(const char* m, const char* sig, const char* obj, int64_t* out,
                                          const XnbValue* args) {
    return callInstance(__func__, m, sig, obj, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallFloatMethodA(const char* m, const char* sig, const char* obj, float* out,
                                           const XnbValue* args) {
    return callInstance(__func__, m, sig, obj, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallDoubleMethodA(const char* m, const char* sig, const char* obj, double* out,
                                            const XnbValue* args) {
    return callInstance(__func__, m, sig, obj, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallObjectMethodA(const char* m, const char* sig, const char* obj, char** out,
                                            const XnbValue* args) {
    return callInstance(__func__, m, sig, obj, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallVoidMethodA(const char* m, const char* sig, const char* obj, const XnbValue* args) {
    return callInstance<void>(__func__, m, sig, obj, nullptr, SignatureArgs(args));
}

extern "C" XNB_API int xnbCallStaticIntMethodA(const char* c, const char* m, const char* sig, int32_t* out,
                                               const XnbValue* args) {
    return callStatic(__func__, c, m, sig, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallStaticBooleanMethodA(const char* c, const char* m, const char* sig, unsigned char* out,
                                                   const XnbValue* args) {
    return callStatic(__func__, c, m, sig, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallStaticByteMethodA(const char* c, const char* m, const char* sig, signed char* out,
                                                const XnbValue* args) {
    return callStatic(__func__, c, m, sig, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallStaticCharMethodA(const char* c, const char* m, const char* sig, uint16_t* out,
                                                const XnbValue* args) {
    return callStatic(__func__, c, m, sig, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallStaticShortMethodA(const char* c, const char* m, const char* sig, int16_t* out,
                                                 const XnbValue* args) {
    return callStatic(__func__, c, m, sig, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallStaticLongMethodA(const char* c, const char* m, const char* sig, int64_t* out,
                                                const XnbValue* args) {
    return callStatic(__func__, c, m, sig, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallStaticFloatMethodA(const char* c, const char* m, const char* sig, float* out,
                                                 const XnbValue* args) {
    return callStatic(__func__, c, m, sig, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallStaticDoubleMethodA(const char* c, const char* m, const char* sig, double* out,
                                                  const XnbValue* args) {
    return callStatic(__func__, c, m, sig, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallStaticObjectMethodA(const char* c, const char* m, const char* sig, char** out,
                                                  const XnbValue* args) {
    return callStatic(__func__, c, m, sig, out, SignatureArgs(args));
}
extern "C" XNB_API int xnbCallStaticVoidMethodA(const char* c, const char* m, const char* sig, const XnbValue* args) {
    return callStatic<void>(__func__, c, m, sig, nullptr, SignatureArgs(args));
}
