// instantiate.cpp: creating a Java object with the constructor a signature selects.
#include <cstdarg>

#include "javaaccess/handoff.h"
#include "javaaccess/signature.h"
#include "runtime/exchange.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

int instantiateObject(const char* function, const char* cls, const char* signature, char** out,
                      const SignatureArgs& args) {
    dmsg(1, "Call to %s() for constructor with signature \"%s\" of class \"%s\"\n", function, orNull(signature),
         orNull(cls));
    // The class is the request's target: its null is the envelope's to refuse.
    if (cls) {
        if (int rc = checkTextArgument(cls, "class name")) return rc;
    }
    if (int rc = checkTextArgument(signature, "constructor signature")) return rc;
    if (!out) return failWith(XNB_STATUS_BAD_ARGUMENT, "The out place must not be null");
    auto writeHead = [&] {
        if (int rc = writeUTF(cls)) return rc;
        return writeUTF(signature);
    };
    return exchangeWithArgs(cls, nullptr, kInstantiateObject, writeHead, signature, args,
                            [&] { return readObjectNameForAlloca(out); });
}

}  // namespace

}  // namespace pnb

extern "C" XNB_API int xnbInstantiateObjectI(const char* cls, const char* sig, char** out, ...) {
    PNB_FORWARD_ARGS(out, pnb::instantiateObject(__func__, cls, sig, out, pnb::SignatureArgs(args)));
}
extern "C" XNB_API int xnbNewObjectA(const char* cls, const char* sig, char** out, const XnbValue* args) {
    return pnb::instantiateObject(__func__, cls, sig, out, pnb::SignatureArgs(args));
}
