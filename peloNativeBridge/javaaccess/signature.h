// signature.h: method signatures, the arguments they describe, and the checks made before a request.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "peloNativeBridge.h"
#include "runtime/batch.h"
#include "runtime/exchange.h"

namespace pnb {

// 24, with a text naming the argument, for a null text or one longer than
// the UTF form carries; 0 otherwise.  Checked before a request is begun,
// so a refused call sends nothing.
int checkTextArgument(const char* text, const char* what);

// Splits off the next type descriptor of rest, in place.  Returns 0 with
// *start and *length set, -1 at the end of the signature, or 11 with the
// last error text set for a malformed descriptor or a character outside
// the descriptor grammar.
int getNextSignatureElement(const char* rest, const char** start, size_t* length);

// The arguments of a call, as its signature describes them: the variadic
// arguments of a plain call, or the value array of its A form.  Each walk
// starts again at the first argument, so the same arguments can be checked
// and then written.
class SignatureArgs {
public:
    explicit SignatureArgs(va_list args);
    explicit SignatureArgs(const XnbValue* values) : values_(values) {}
    ~SignatureArgs();
    SignatureArgs(const SignatureArgs&) = delete;
    SignatureArgs& operator=(const SignatureArgs&) = delete;

    // Walks signature and the arguments without writing: 0 when every
    // descriptor is well formed and every object argument fits the wire
    // form; 11 or 24, with the last error text set, otherwise.
    int check(const char* signature) const;
    // Writes the arguments, one wire primitive each.  Returns 0 or the
    // first failure.
    int write(const char* signature) const;

private:
    template <class Visit>
    int walk(const char* signature, Visit visit) const;

    bool variadic_ = false;
    mutable va_list list_;
    const XnbValue* values_ = nullptr;
};

// The same walks over a va_list, which is left as it was.
int checkSignatureArgs(const char* signature, va_list args);
int writeSignatureArgs(const char* signature, va_list args);

// A request whose payload ends in the arguments of a signature: the
// signature and the arguments are checked whole first, so a refused call
// sends nothing and the stream never holds half a request.  writeHead
// writes what precedes the arguments; readResult reads the payload of a
// response of status 0.  A null target is refused with 26.
// member names the method for the request's texts, or is null.
int exchangeWithArgs(const char* target, const char* member, uint16_t code, PayloadStep writeHead,
                     const char* signature, const SignatureArgs& args, PayloadStep readResult);
// The same for a request that may join the thread's batch (a method call).
int exchangeWithArgs(const char* target, const char* member, uint16_t code, PayloadStep writeHead,
                     const char* signature, const SignatureArgs& args, const AnswerReader& readResult);

}  // namespace pnb

// Body of an exported variadic function that hands its arguments on as a
// va_list: va_start and va_end must sit in the variadic function itself.
#define PNB_FORWARD_ARGS(lastNamed, ...) \
    va_list args;                        \
    va_start(args, lastNamed);           \
    int forwardedStatus = __VA_ARGS__;   \
    va_end(args);                        \
    return forwardedStatus
