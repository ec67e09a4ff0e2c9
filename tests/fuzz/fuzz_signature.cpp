// fuzz_signature.cpp: the walk over a method signature, split and written, against a model of the descriptor grammar.
//
// Input: the signature up to the first NUL, then the bytes the argument
// values are drawn from.  The library's split must match the model's
// element for element, failing where the model fails and with its text;
// and for a signature of at most four elements the arguments, checked and
// then written, must give exactly the bytes the model gives (an object
// name longer than a UTF text must be refused before anything is written).
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "javaaccess/signature.h"
#include "peloNativeBridge.h"
#include "runtime/connection.h"
#include "runtime/wire.h"

using namespace pelofuzz;

namespace {

using ModelSplit = SplitSignature;

std::string lastError() {
    const char* text = xnbGetLastErrorMessage();
    return text ? text : "(none)";
}

void checkSplit(const std::string& signature, const ModelSplit& model) {
    const char* rest = signature.c_str();
    for (size_t n = 0;; ++n) {
        const char* start = nullptr;
        size_t length = 0;
        int rc = pnb::getNextSignatureElement(rest, &start, &length);
        if (rc == -1) {
            if (model.status != 0 || n != model.elements.size()) finding("the split ended early", signature);
            return;
        }
        if (rc != 0) {
            if (rc != XNB_STATUS_ILLEGAL_SIGNATURE || model.status != rc || n != model.elements.size())
                finding("the split failed where the model did not", signature);
            if (lastError() != model.text) finding("the split failed with another text", lastError());
            return;
        }
        if (n >= model.elements.size()) finding("the split found an element the model did not", signature);
        const SignatureElement& e = model.elements[n];
        if (static_cast<size_t>(start - signature.c_str()) != e.start || length != e.length) {
            finding("the split disagrees with the model on an element", signature);
        }
        rest = start + length;
    }
}

// ---- Arguments as the default promotions give them.

enum Kind { kInt, kLong, kDouble, kPointer };
struct Value {
    int i = 0;
    int64_t j = 0;
    double d = 0;
    const char* p = nullptr;
};

// The walk given its arguments as variable arguments, as the library's callers give them.
template <int (*Walk)(const char*, va_list)>
int walkArgs(const char* signature, ...) {
    va_list args;
    va_start(args, signature);
    int rc = Walk(signature, args);
    va_end(args);
    return rc;
}

constexpr size_t kMaxCalled = 4;

// Calls f with the values as variable arguments of their kinds.
template <class... Done>
int callWith(int (*f)(const char*, ...), const char* signature, const std::vector<Kind>& kinds,
             const std::vector<Value>& values, Done... done) {
    constexpr size_t i = sizeof...(Done);
    if (i == kinds.size()) return f(signature, done...);
    if constexpr (i < kMaxCalled) {
        const Value& v = values[i];
        switch (kinds[i]) {
        case kInt: return callWith(f, signature, kinds, values, done..., v.i);
        case kLong: return callWith(f, signature, kinds, values, done..., v.j);
        case kDouble: return callWith(f, signature, kinds, values, done..., v.d);
        case kPointer: return callWith(f, signature, kinds, values, done..., v.p);
        }
    }
    finding("more arguments than the harness can pass");
}

// The bytes the model writes for one argument.
void modelWrite(Bytes& b, char letter, bool object, const Value& v) {
    if (object) {
        b.utf(v.p ? v.p : "null");
        return;
    }
    switch (letter) {
    case 'Z': b.u8((v.i & 0xFF) == 1 ? 1 : 0); break;
    case 'B': b.u8(static_cast<uint8_t>(v.i)); break;
    case 'C':
    case 'S': b.u16(static_cast<uint16_t>(v.i)); break;
    case 'I': b.i32(v.i); break;
    case 'J': b.i64(v.j); break;
    case 'F': b.i32(static_cast<int32_t>(std::bit_cast<uint32_t>(static_cast<float>(v.d)))); break;
    default: b.i64(static_cast<int64_t>(std::bit_cast<uint64_t>(v.d))); break;
    }
}

int peerFd = -1;

std::string drainPeer() {
    std::string got;
    char buffer[65536];
    for (;;) {
        ssize_t r = recv(peerFd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return got;
        got.append(buffer, static_cast<size_t>(r));
    }
}

void checkWrite(const std::string& signature, const ModelSplit& model, Cursor values) {
    std::vector<Kind> kinds;
    std::vector<Value> args(model.elements.size());
    std::vector<std::string> names(model.elements.size());
    bool tooLong = false;
    Bytes expected;
    for (size_t n = 0; n < model.elements.size(); ++n) {
        const SignatureElement& e = model.elements[n];
        char letter = signature[e.start + e.length - 1];
        bool object = e.length > 1;
        Value& v = args[n];
        uint64_t bits = values.left() >= 8 ? values.be(8) : 0;
        if (object) {
            kinds.push_back(kPointer);
            uint8_t how = values.left() > 0 ? values.u8() : 2;
            if (how == 0) {
                v.p = nullptr;
            } else if (how == 1) {
                names[n].assign(65536 + (bits & 0xFF), 'n');  // one byte more than a UTF text carries
                tooLong = true;
                v.p = names[n].c_str();
            } else {
                names[n] = values.upTo(how);
                names[n] = names[n].substr(0, names[n].find('\0'));
                v.p = names[n].c_str();
            }
        } else if (letter == 'J') {
            kinds.push_back(kLong);
            v.j = static_cast<int64_t>(bits);
        } else if (letter == 'F' || letter == 'D') {
            kinds.push_back(kDouble);
            v.d = std::bit_cast<double>(bits);
        } else {
            kinds.push_back(kInt);
            v.i = static_cast<int>(static_cast<uint32_t>(bits));
        }
        modelWrite(expected, letter, object, v);
    }

    int rc = callWith(walkArgs<pnb::checkSignatureArgs>, signature.c_str(), kinds, args);
    if (tooLong) {
        if (rc != XNB_STATUS_BAD_ARGUMENT)
            finding("an object name too long for a UTF text passed the check", signature);
        return;
    }
    if (rc != 0) finding("the check refused arguments that fit", lastError());

    pnb::beginPacket();
    rc = callWith(walkArgs<pnb::writeSignatureArgs>, signature.c_str(), kinds, args);
    if (rc == 0) rc = pnb::endPacket();
    if (rc != 0) {
        pnb::abandonPacket();
        finding("writing the arguments failed", lastError());
    }
    std::string got = drainPeer();
    std::string want(expected.data().begin(), expected.data().end());
    if (got != want) finding("the arguments went out as other bytes than the model's", signature);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The writes go to a socket read right after; no reader thread runs.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) finding("socketpair failed");
    peerFd = fds[1];
    static auto* connection = new pnb::Connection();
    {
        pnb::ScopedLock lock(connection->wire().packetLock());
        connection->wire().attach(fds[0], pnb::Descriptor());
    }
    static pnb::UsingWire writing(connection->wire());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    size_t length = strnlen(text, size);
    std::string signature(text, length);
    ModelSplit model = splitSignature(signature);
    checkSplit(signature, model);
    if (model.status == 0 && model.elements.size() <= kMaxCalled) {
        size_t after = length < size ? length + 1 : size;
        checkWrite(signature, model, Cursor(data + after, size - after));
    }
    return 0;
}
