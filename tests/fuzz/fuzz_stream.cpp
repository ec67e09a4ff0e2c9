// fuzz_stream.cpp: the stream from Java as the socket-reading thread sees it, with native requests of every kind in flight.
//
// One input is one connection.  Requesters of the kinds the input chooses
// put their requests on the wire first (an int field, a string's bytes, an
// object field through the hand-off, an object array, structure population
// and bit fields); then the input's chunks are sent: raw bytes, and answers
// addressed to a requester, which the harness completes with the id of that
// requester's request, so the fuzzer need not guess ids.  Java's requests to
// run functions come in raw chunks; the functions offered read arguments of
// every letter.  At the end of the input the stream ends.
//
// Findings, besides what the sanitizers report: a requester that does not
// return once the stream has ended, a result of status 0 that no response
// sent for that request carries, a write outside a caller's buffer, a
// failure without a last error text, a packet from the library that does not
// parse or that answers a request Java never sent, a library that stops
// reading while the connection lasts or keeps the connection open after the
// end of the stream, and library blocks left behind.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_functions.h"
#include "fuzz_support.h"
#include "nativefunctions/registry.h"
#include "nativefunctions/request.h"
#include "peloNativeBridge.h"
#include "peloPlatform.h"
#include "runtime/connection.h"

using namespace pelofuzz;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds against hangs, not timings: generous, since a finding is only
// reported when one is passed.
constexpr auto kHang = std::chrono::seconds(10);
// How long an answerNext chunk waits for its request, and how much waiting
// one input may spend in all: a request that never comes (its requester
// took a misread answer) costs little.
constexpr auto kNextRequestWait = std::chrono::milliseconds(3);
constexpr auto kStartingWait = std::chrono::microseconds(300);
constexpr auto kWaitBudget = std::chrono::milliseconds(10);

// ---- The state of one input's connection.

struct SlotState {
    std::vector<int32_t> ids;  // its requests' ids, in the order they left
    size_t answered = 0;       // how many of them an answer chunk has addressed
};

struct Requester {
    bool started = false;
    bool done = false;
    int rc[3] = {-1, -1, -1};
    bool errorTextMissing = false;
    bool guardsIntact = true;
    int32_t intValue = 0;
    std::string text;
    bool nullName = false;
    std::string names[kArrayLength];
    bool nullNames[kArrayLength] = {};
    bool unterminatedText = false;
};

struct Iteration {
    std::mutex lock;
    std::condition_variable changed;
    SlotState slots[kSlots];
    std::vector<int32_t> answeredJava;  // the ids of the library's responses to Java's requests
    Requester requesters[kRequesterSlots];
    bool drainEnded = false;
};
Iteration* state = nullptr;

}  // namespace

// A Java request to exit ends the process in the library.  Here it ends
// the connection, as the library's exit handler does on the exiting
// thread, and then only the socket-reading thread.
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (status == 0 && pnb::connection().isReader()) {
        // The harness sees the end of the connection and may go on to the
        // next input at once: nothing of this input's may be touched here.
        xnbCloseNativeBridgeConnection();
        pthread_exit(nullptr);
    }
    __real_exit(status);
}

extern "C" void* peloFuzzSymbol(const char* symbol) {
    for (const Offered& f : kOffered) {
        if (f.function && strcmp(f.name, symbol) == 0) return reinterpret_cast<void*>(f.function);
    }
    return nullptr;
}

namespace {

// ---- The requesters, one thread each.

constexpr int kGuard = 2;
constexpr int32_t kCanary = 0x5AFE5AFE;

void finishRequester(int slot, const Requester& result) {
    std::lock_guard<std::mutex> hold(state->lock);
    Requester& r = state->requesters[slot];
    r = result;
    r.started = true;
    r.done = true;
    state->changed.notify_all();
}

// The structure the tables requester fills: an int, a text, a float, a
// flag byte and a byte of bits, each where its entry says.
constexpr size_t kStructSize = 21;
constexpr uint64_t kTextLength = 8;

void runTables(Requester* r) {
    auto* s = static_cast<unsigned char*>(malloc(kStructSize));  // exactly its size: ASan sees every overflow
    memset(s, 0x2A, kStructSize);
    NBFieldworking fromObject[] = {
        {"count", 'I', 's', 0, 0},
        {"label", 'T', 'T', 4, kTextLength},
        {"ratio", 'D', 'F', 12, 0},
        {"ready", 'Z', 'c', 16, 0},
    };
    r->rc[0] = xnbPopulateStructFromObject("fuzz.struct", s, fromObject, 4);
    noteMissingText(r->rc[0]);
    if (r->rc[0] == 0 && !memchr(s + 4, 0, kTextLength)) r->unterminatedText = true;
    const char* flags[] = {"on", nullptr, "off"};
    NBBitfieldDescriptor bits[] = {{flags, 3, 20}};
    r->rc[1] = xnbPopulateBitfieldsFromBooleans("fuzz.struct", s, bits, 1);
    noteMissingText(r->rc[1]);
    NBFieldworking toObject[] = {
        {"count", 'I', 'i', 0, 0},
        {"label", 'T', 'T', 4, kTextLength},
    };
    r->rc[2] = xnbPopulateObjectFromStruct("fuzz.struct", s, toObject, 2);
    noteMissingText(r->rc[2]);
    free(s);
}

void runRequester(int slot) {
    Requester r;
    const char* object = kSlotObjects[slot];
    switch (slot) {
    case kSlotInt: {
        int32_t cells[1 + 2 * kGuard];
        std::fill(std::begin(cells), std::end(cells), kCanary);
        r.rc[0] = xnbGetIntField(object, "value", &cells[kGuard]);
        r.intValue = cells[kGuard];
        r.guardsIntact = cells[0] == kCanary && cells[1] == kCanary && cells[3] == kCanary && cells[4] == kCanary;
        break;
    }
    case kSlotString: {
        char* bytes = nullptr;
        int64_t count = -1;
        r.rc[0] = xnbGetStringAsUTF8(object, &bytes, &count);
        if (r.rc[0] == 0) {
            if (!bytes || count < 0) finding("a string's bytes came back as success without bytes");
            r.text.assign(bytes, static_cast<size_t>(count));
            if (bytes[count] != '\0') finding("a string's bytes do not end in a NUL");
        }
        xnbReleaseString(bytes);
        break;
    }
    case kSlotObject: {
        char* name = nullptr;
        r.rc[0] = XNB_HANDOFF(xnbGetObjectFieldI(object, "owner", &name));
        if (r.rc[0] == 0) {
            r.nullName = name == nullptr;
            if (name) r.text = name;
        }
        break;
    }
    case kSlotArray: {
        char canary;
        char* out[kArrayLength + 2 * kGuard];
        std::fill(std::begin(out), std::end(out), &canary);
        r.rc[0] = XNB_HANDOFF(xnbGetObjectArrayElementsI(object, 0, kArrayLength, out + kGuard));
        for (int i = 0; i < kGuard; ++i) {
            if (out[i] != &canary || out[kGuard + kArrayLength + i] != &canary) r.guardsIntact = false;
        }
        for (int i = 0; r.rc[0] == 0 && i < kArrayLength; ++i) {
            char* name = out[kGuard + i];
            r.nullNames[i] = name == nullptr;
            r.names[i] = name == &canary ? std::string("\x01(untouched)") : name ? std::string(name) : std::string();
        }
        break;
    }
    case kSlotTables: runTables(&r); break;
    }
    if (slot != kSlotTables) noteMissingText(r.rc[0]);
    finishRequester(slot, r);
}

// ---- Reading what the library writes.

int slotOf(const LibraryPacket& p) {
    for (int s = 0; s < kRequesterSlots; ++s) {
        if (p.object() == kSlotObjects[s]) return s;
    }
    return kSlotOther;
}

void runDrain(int fd) {
    auto read = pelowire::descriptorSource(fd);
    LibraryPacket p;
    while (nextLibraryPacket(read, &p)) {
        std::lock_guard<std::mutex> hold(state->lock);
        if (p.type != 1) {
            state->answeredJava.push_back(p.id);
            continue;
        }
        state->slots[slotOf(p)].ids.push_back(p.id);
        state->changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(state->lock);
    state->drainEnded = true;
    state->changed.notify_all();
}

// ---- Feeding the stream.

// False once the library has ended the connection; a library that stops
// reading while the connection lasts is a finding.
bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd watch = {fd, POLLOUT, 0};
            int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kHang).count());
            if (poll(&watch, 1, waitMs) == 0)
                finding("the library stopped reading the stream while the connection lasted");
            continue;
        }
        if (w <= 0) return false;
        sent += static_cast<size_t>(w);
    }
    return true;
}

// The id an answer goes to: the slot's oldest request not yet answered,
// else its latest (a second answer, which nobody awaits), else one nobody
// ever used.
int32_t idFor(const Chunk& chunk, Clock::duration* budget) {
    int slot = chunk.slot % kSlots;
    std::unique_lock<std::mutex> hold(state->lock);
    SlotState& s = state->slots[slot];
    // A requester that has returned, or never ran, sends nothing more; the
    // other requests come from structure population and from functions
    // that ask Java something, or from a function whose thread is only just
    // starting, which a short wait covers.
    const Requester& tables = state->requesters[kSlotTables];
    bool running = slot == kSlotOther ? (tables.started && !tables.done) || functionsAsking.load() > 0
                                      : state->requesters[slot].started && !state->requesters[slot].done;
    bool mayCome = running || slot == kSlotOther;
    if (chunk.kind() == kOpAnswerNext && mayCome && s.answered >= s.ids.size() && *budget > Clock::duration::zero()) {
        auto wait = std::min<Clock::duration>(running ? kNextRequestWait : kStartingWait, *budget);
        auto start = Clock::now();
        state->changed.wait_for(hold, wait, [&] { return s.answered < s.ids.size() || state->drainEnded; });
        *budget -= Clock::now() - start;
    }
    if (s.answered < s.ids.size()) return s.ids[s.answered++];
    if (!s.ids.empty()) return s.ids.back();
    return 0x7FFF0000 + slot;
}

// ---- What a result of status 0 may be: the payload that follows some
// response of status 0 to its id in the bytes sent.

std::vector<Cursor> payloadsFor(const std::string& sent, int32_t id) {
    Bytes h;
    h.u8(2).i32(id).i32(0);
    std::string header(h.data().begin(), h.data().end());
    std::vector<Cursor> found;
    for (size_t at = sent.find(header); at != std::string::npos; at = sent.find(header, at + 1)) {
        size_t from = at + header.size();
        found.emplace_back(reinterpret_cast<const uint8_t*>(sent.data()) + from, sent.size() - from);
    }
    return found;
}

// A name as the hand-off gives it: the text up to its first NUL, "null" none.
bool nameMatches(const std::string& wire, bool gotNull, const std::string& got) {
    std::string text = wire.substr(0, wire.find('\0'));
    if (text == "null") return gotNull;
    return !gotNull && got == text;
}

bool resultMatches(int slot, const Requester& r, Cursor c) {
    switch (slot) {
    case kSlotInt: {
        int32_t v = c.i32();
        return c.ok() && v == r.intValue;
    }
    case kSlotString: {
        int32_t n = c.i32();
        if (!c.ok() || n < 0) return false;
        std::string bytes = c.bytes(static_cast<size_t>(n));
        return c.ok() && bytes == r.text;
    }
    case kSlotObject: {
        std::string name = c.utf();
        return c.ok() && nameMatches(name, r.nullName, r.text);
    }
    case kSlotArray: {
        int32_t n = c.i32();
        // Only a count of exactly the length asked for is a result.
        if (!c.ok() || n != kArrayLength) return false;
        for (int32_t i = 0; i < n; ++i) {
            std::string name = c.utf();
            if (!c.ok() || !nameMatches(name, r.nullNames[i], r.names[i])) return false;
        }
        return true;
    }
    }
    return true;
}

void checkRequester(int slot, const Requester& r, const std::vector<int32_t>& ids, const std::string& sent) {
    if (!r.guardsIntact) finding("a call wrote outside the caller's buffer", kSlotObjects[slot]);
    if (slot == kSlotTables) {
        if (r.unterminatedText) finding("a text member was left without its NUL");
        return;
    }
    if (r.rc[0] != 0) return;
    if (ids.empty()) finding("a call succeeded without having sent its request", kSlotObjects[slot]);
    for (Cursor c : payloadsFor(sent, ids[0])) {
        if (resultMatches(slot, r, c)) return;
    }
    finding("a call succeeded with a result that no response to it carried", kSlotObjects[slot]);
}

uint64_t baselineBlocks = 0;

void runInput(const StreamInput& input) {
    Iteration iteration;
    state = &iteration;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) finding("socketpair failed", strerror(errno));
    int peer = fds[1];
    if (int rc = xnbInitializeNativeBridge(fds[0], 0)) finding("attaching failed", std::to_string(rc));
    std::thread drain(runDrain, peer);

    std::vector<std::thread> requesters;
    for (int slot = 0; slot < kRequesterSlots; ++slot) {
        if (!(input.kinds & (1u << slot))) continue;
        iteration.requesters[slot].started = true;
        requesters.emplace_back(runRequester, slot);
    }
    {
        // Every requester's first request is on the wire before the stream
        // starts, so an answer always finds the id it is meant for.
        std::unique_lock<std::mutex> hold(iteration.lock);
        bool ready = iteration.changed.wait_for(hold, kHang, [&] {
            for (int slot = 0; slot < kRequesterSlots; ++slot) {
                const Requester& r = iteration.requesters[slot];
                if (r.started && !r.done && iteration.slots[slot].ids.empty()) return false;
            }
            return true;
        });
        if (!ready) finding("a requester's request never left");
    }

    std::string sent;
    Clock::duration budget = kWaitBudget;
    for (const Chunk& chunk : input.chunks) {
        std::string bytes;
        if (chunk.kind() == kOpRaw) {
            bytes = chunk.bytes;
        } else {
            Bytes head;
            head.u8(2).i32(idFor(chunk, &budget));
            bytes.assign(head.data().begin(), head.data().end());
            bytes += chunk.bytes;
        }
        sent += bytes;
        if (!sendAll(peer, bytes)) break;
    }
    shutdown(peer, SHUT_WR);

    {
        std::unique_lock<std::mutex> hold(iteration.lock);
        if (!iteration.changed.wait_for(hold, kHang, [&] { return iteration.drainEnded; })) {
            finding("the library kept the connection open after the stream ended");
        }
    }
    {
        std::unique_lock<std::mutex> hold(iteration.lock);
        bool returned = iteration.changed.wait_for(hold, kHang, [&] {
            if (!iteration.drainEnded) return false;
            for (const Requester& r : iteration.requesters) {
                if (r.started && !r.done) return false;
            }
            return true;
        });
        if (!returned) finding("a requester still waits after the connection ended");
    }
    for (std::thread& t : requesters) t.join();
    drain.join();
    close(peer);

    // Invocation threads end by themselves once they have answered.
    auto deadline = Clock::now() + kHang;
    while (pelomemdebug_outstanding() != baselineBlocks) {
        if (Clock::now() > deadline) {
            finding("library blocks were left behind", std::to_string(pelomemdebug_outstanding()) + " live, " +
                                                           std::to_string(baselineBlocks) + " before");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    for (int slot = 0; slot < kRequesterSlots; ++slot) {
        const Requester& r = iteration.requesters[slot];
        if (r.started) checkRequester(slot, r, iteration.slots[slot].ids, sent);
    }
    // A response goes only to a request whose header was sent.
    for (int32_t id : iteration.answeredJava) {
        Bytes header;
        header.u8(1).i32(id);
        if (sent.find(std::string(header.data().begin(), header.data().end())) == std::string::npos) {
            finding("the library answered a request Java never sent", std::to_string(id));
        }
    }
    state = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every input starts several threads (the reader, the requesters, the
    // invocations); under AddressSanitizer each thread's start clears the
    // shadow of its whole stack, which with 8 MiB stacks costs more than
    // the rest of the input.
    pthread_attr_t defaults;
    pthread_attr_init(&defaults);
    pthread_attr_setstacksize(&defaults, 1 << 20);
    pthread_setattr_default_np(&defaults);
    pthread_attr_destroy(&defaults);
    // Every text read from the stream also goes through the trace.
    setenv("PELO_TRACE_FILE", "/dev/null", 0);
    // A request after the connection ended asks for the default server:
    // let it find none rather than anybody's.
    setenv("PELO_LOCATION_DOMAINSOCKET", "/nonexistent-pelo-fuzz/", 1);
    for (const Offered& f : kOffered) xnbRegisterNativeFunction(f.name, f.function);
    // Each name that opens the shared object stays in the cache of opened
    // objects: open them all now, so the count of live blocks holds still.
    std::thread([] {
        for (const char* name : {"libpelofuzz.so", "libpelofuzz", "pelofuzz"}) {
            RequestToInvokeFunction request{};
            request.bySymbol = 1;
            request.targetName = const_cast<char*>(name);
            request.symbolName = const_cast<char*>("echoI");
            NativeFunction function = nullptr;
            if (pnb::findNativeFunctionAddress(&request, &function) != 0) finding("the fuzz object did not open", name);
        }
    }).join();
    baselineBlocks = pelomemdebug_outstanding();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    runInput(parseStreamInput(data, size));
    return 0;
}

// ---- The structure-aware mutator: besides libFuzzer's own byte-level
// mutations (which also use the dictionary), it edits whole chunks and
// inserts well-formed ones, so the stream mostly stays framed.

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(rng_() % n) : 0; }
    bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }

    std::string hostileText() {
        static const std::string_view texts[] = {
            "",
            "null",
            "%s%s%s%n",
            "name\nSEVERE: forged line",
            {"\xff\xfe\x00zz", 5},
            "../../../etc/passwd",
            "lib",
            ".so",
            "libpelofuzz.so",
            "pelofuzz",
            "libpelofuzz",
        };
        constexpr uint32_t kTexts = sizeof texts / sizeof texts[0];
        uint32_t pick = below(kTexts + 3);
        if (pick < kTexts) return std::string(texts[pick]);
        if (pick == kTexts) return std::string(300 + below(5000), 'x');
        std::string s(below(20), '\0');
        for (char& c : s) c = static_cast<char>(rng_());
        return s;
    }

    std::string functionName() {
        if (chance(80)) return kOffered[below(sizeof kOffered / sizeof kOffered[0])].name;
        return hostileText();
    }

    void value(Bytes& b, char letter) {
        switch (letter) {
        case 'B':
        case 'Z': b.u8(static_cast<uint8_t>(rng_())); break;
        case 'C':
        case 'S': b.u16(static_cast<uint16_t>(rng_())); break;
        case 'I':
        case 'F': b.i32(static_cast<int32_t>(rng_())); break;
        case 'J':
        case 'D': b.i64(static_cast<int64_t>(rng_()) << 32 | rng_()); break;
        case 'O': b.utf(chance(70) ? "fuzz.arg" + std::to_string(below(4)) : hostileText()); break;
        default: break;
        }
    }

    Bytes javaRequest() {
        Bytes b;
        b.u8(1).i32(static_cast<int32_t>(rng_()));
        uint32_t kind = below(100);
        if (kind < 40) {
            b.u16(1).utf(chance(80) ? std::string(kSharedObjectFile) : hostileText()).utf(functionName());
        } else if (kind < 85) {
            b.u16(2).utf(functionName());
        } else if (kind < 90) {
            return b.u16(3);  // exit
        } else {
            return b.u16(static_cast<uint16_t>(chance(50) ? 0 : 4 + below(60000)));
        }
        uint32_t count = below(9);
        b.u16(static_cast<uint16_t>(chance(5) ? count + 1 + below(3) : count));
        for (uint32_t i = 0; i < count; ++i) {
            char letter = chance(4) ? "VXL\0"[below(4)] : kArgumentLetters[below(10)];
            b.u8(static_cast<uint8_t>(letter));
            value(b, letter);
        }
        return b;
    }

    // An answer's bytes after the id: a status, then a payload of the shape
    // the slot's request wants, or an error message.
    Chunk answer() {
        Chunk c;
        c.slot = static_cast<uint8_t>(below(kSlots));
        c.op = c.slot == kSlotTables || c.slot == kSlotOther || chance(30) ? kOpAnswerNext : kOpAnswer;
        Bytes b;
        if (chance(20)) {
            b.i32(chance(70) ? static_cast<int32_t>(1 + below(30)) : static_cast<int32_t>(rng_())).utf(hostileText());
        } else {
            b.i32(0);
            switch (c.slot) {
            case kSlotInt: b.i32(static_cast<int32_t>(rng_())); break;
            case kSlotString: b.bin(hostileText()); break;
            case kSlotObject: b.utf(chance(30) ? "null" : "java.lang.Object#" + std::to_string(below(99))); break;
            case kSlotArray: {
                int32_t n = chance(80) ? kArrayLength : static_cast<int32_t>(below(6)) - 1;
                b.i32(n);
                for (int32_t i = 0; i < n; ++i) b.utf(chance(20) ? "null" : "e" + std::to_string(i));
                break;
            }
            default: {
                // A sub-request of population or of a function: any small payload.
                uint32_t shape = below(5);
                if (shape == 0) b.i32(static_cast<int32_t>(rng_()));
                if (shape == 1) b.utf("java.lang.String#" + std::to_string(below(9)));
                if (shape == 2) b.bin(hostileText());
                if (shape == 3) b.u8(static_cast<uint8_t>(below(3)));
                break;
            }
            }
        }
        c.bytes.assign(b.data().begin(), b.data().end());
        return c;
    }

    Chunk chunk() {
        if (chance(60)) return answer();
        Chunk c;
        c.op = kOpRaw;
        Bytes b = javaRequest();
        c.bytes.assign(b.data().begin(), b.data().end());
        return c;
    }

    std::minstd_rand& rng() { return rng_; }

private:
    std::minstd_rand rng_;
};

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
    Generator gen(seed);
    uint32_t action = gen.below(10);
    if (size == 0 || action < 3) return LLVMFuzzerMutate(data, size, maxSize);
    StreamInput input = parseStreamInput(data, size);
    std::vector<Chunk>& chunks = input.chunks;
    size_t at = gen.below(static_cast<uint32_t>(chunks.size() + 1));
    switch (action) {
    case 3:
    case 4:
        if (!chunks.empty()) {
            Chunk& c = chunks[at % chunks.size()];
            size_t room = std::min<size_t>(65535, maxSize > size ? maxSize - size + c.bytes.size() : c.bytes.size());
            std::string bytes = c.bytes;
            bytes.resize(std::max<size_t>(room, 1));
            size_t n = LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(bytes.data()), c.bytes.size(), bytes.size());
            bytes.resize(n);
            c.bytes = bytes;
        }
        break;
    case 5:
    case 6: chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(at), gen.chunk()); break;
    case 7:
        if (!chunks.empty()) chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(at % chunks.size()));
        break;
    case 8:
        if (!chunks.empty()) {
            Chunk copy = chunks[gen.below(static_cast<uint32_t>(chunks.size()))];
            chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(at), copy);
        }
        break;
    default:
        if (gen.chance(50) || chunks.empty()) {
            input.kinds = static_cast<uint8_t>(input.kinds ^ (1u << gen.below(kRequesterSlots)));
        } else {
            Chunk& c = chunks[at % chunks.size()];
            c.op = static_cast<uint8_t>(gen.below(3));
            c.slot = static_cast<uint8_t>(gen.below(kSlots));
        }
        break;
    }
    std::vector<uint8_t> out = serializeStreamInput(input);
    if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
    memcpy(data, out.data(), out.size());
    return out.size();
}

// Crossing two inputs keeps chunks whole: the first's leading chunks, then the second's trailing ones.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                                            uint8_t* out, size_t maxOutSize, unsigned seed) {
    Generator gen(seed);
    StreamInput a = parseStreamInput(data1, size1);
    StreamInput b = parseStreamInput(data2, size2);
    StreamInput mixed;
    mixed.kinds = gen.chance(50) ? a.kinds : b.kinds;
    size_t keep = gen.below(static_cast<uint32_t>(a.chunks.size() + 1));
    size_t from = gen.below(static_cast<uint32_t>(b.chunks.size() + 1));
    mixed.chunks.assign(a.chunks.begin(), a.chunks.begin() + static_cast<std::ptrdiff_t>(keep));
    mixed.chunks.insert(mixed.chunks.end(), b.chunks.begin() + static_cast<std::ptrdiff_t>(from), b.chunks.end());
    std::vector<uint8_t> bytes = serializeStreamInput(mixed);
    if (bytes.size() > maxOutSize) bytes.resize(maxOutSize);
    memcpy(out, bytes.data(), bytes.size());
    return bytes.size();
}
