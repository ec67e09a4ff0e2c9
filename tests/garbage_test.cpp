// garbage_test.cpp: whatever bytes Java sends, the native side neither fails nor leaves a requester waiting.
//
// Each seed drives one child process.  Its native threads make real
// requests while a generator, seeded so that a failure can be replayed,
// feeds the socket a stream that mixes random bytes, framed Java requests
// with random fields, responses to ids nobody awaits, and answers of the
// wrong shape to ids that a thread really awaits.  A Java request to exit
// ends the child with status 0; every other way of ending is a fault.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nativefunctions/registry.h"
#include "peloNativeBridge.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

using Clock = std::chrono::steady_clock;

// The child's exit status once it has gone through its whole stream.
constexpr int kChildFinished = 86;
// How long the child gives the library to react to the end of the stream,
// and the parent gives the whole child: bounds against hangs, not timings.
constexpr auto kSettle = std::chrono::seconds(30);
constexpr auto kChildLimit = std::chrono::seconds(180);

// ---- The child's report to the parent: one line per write, under PIPE_BUF.

int reportFd = -1;

void reportLine(char kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
void reportLine(char kind, const char* format, ...) {
    char line[1024];
    line[0] = kind;
    line[1] = ' ';
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + 2, sizeof line - 3, format, args);
    va_end(args);
    size_t length = 2 + (n < 0 ? 0 : n > static_cast<int>(sizeof line) - 4 ? sizeof line - 4 : static_cast<size_t>(n));
    line[length++] = '\n';
    // One write, so a line is never split even while other threads report.
    while (write(reportFd, line, length) < 0 && errno == EINTR) {
    }
}
#define CHILD_FAIL(...) reportLine('F', __VA_ARGS__)

// A text from the stream as it may stand in a report line.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 200)) out += c >= ' ' && c <= '~' ? static_cast<char>(c) : '.';
    return out;
}

// Runs f on a detached thread: a thread left finished and unjoined when a
// Java exit request ends the process would itself be reported as a fault.
void detached(std::function<void()> f) {
    auto* body = new std::function<void()>(std::move(f));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attributes,
        [](void* p) -> void* {
            auto* g = static_cast<std::function<void()>*>(p);
            (*g)();
            delete g;
            return nullptr;
        },
        body);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        CHILD_FAIL("pthread_create: %s", strerror(rc));
        _exit(2);
    }
}

// ---- What the native threads ask for, and what a proper answer is.

enum class Kind { IntField, ObjectField, StringBytes, IntArray, ObjectArray };
constexpr int kKinds = 5;
constexpr int32_t kArrayLength = 4;
constexpr int kGuard = 2;
constexpr int32_t kCanary = 0x5AFE5AFE;

uint16_t codeOf(Kind kind) {
    switch (kind) {
    case Kind::IntField: return 1;
    case Kind::ObjectField: return 9;
    case Kind::StringBytes: return 50;
    case Kind::IntArray: return 30;
    case Kind::ObjectArray: return 38;
    }
    return 0;
}

bool kindOfCode(uint16_t code, Kind* kind) {
    for (int k = 0; k < kKinds; ++k) {
        if (codeOf(static_cast<Kind>(k)) == code) {
            *kind = static_cast<Kind>(k);
            return true;
        }
    }
    return false;
}

const char* nameOf(Kind kind) {
    static const char* const names[] = {"int field", "object field", "string bytes", "int array", "object array"};
    return names[static_cast<int>(kind)];
}

int32_t expectedInt(const std::string& tag) {
    uint32_t h = 2166136261u;
    for (unsigned char c : tag) h = (h ^ c) * 16777619u;
    return static_cast<int32_t>(h);
}
std::string expectedName(const std::string& tag) { return "name of " + tag; }
// The elements of an object array; the one that is "null" comes back as a null pointer.
std::string expectedElement(const std::string& tag, int32_t i) {
    return i == 2 ? "null" : "element " + std::to_string(i) + " of " + tag;
}
// Holds a zero byte: the bytes come back by count, not up to a terminator.
std::string expectedBytes(const std::string& tag) { return std::string("bytes\0of ", 9) + tag; }

Bytes properPayload(Kind kind, const std::string& tag) {
    switch (kind) {
    case Kind::IntField: return Bytes().i32(expectedInt(tag));
    case Kind::ObjectField: return Bytes().utf(expectedName(tag));
    case Kind::StringBytes: return Bytes().bin(expectedBytes(tag));
    case Kind::IntArray: {
        Bytes b;
        b.i32(kArrayLength);
        for (int32_t i = 0; i < kArrayLength; ++i) b.i32(expectedInt(tag) + i);
        return b;
    }
    case Kind::ObjectArray: {
        Bytes b;
        b.i32(kArrayLength);
        for (int32_t i = 0; i < kArrayLength; ++i) b.utf(expectedElement(tag, i));
        return b;
    }
    }
    return Bytes();
}

// How the generator answered one request id.
enum class Shape { Proper, Error, Wrong };

// ---- The child's state.  Heap-allocated and never freed: a Java exit
// request may end the process while any thread still uses it.

struct Call {
    std::string tag;  // the object name, which identifies the call on the wire
    Kind kind;
    bool heading = true;  // counted in Child::heading until seen on the wire or returned
    bool onWire = false;
    int32_t id = -1;
    bool done = false;
    int rc = -1;
    bool errorTextSet = false;
    int32_t intValue = 0;
    std::string text;
    bool nullName = false;
    std::array<int32_t, kArrayLength + 2 * kGuard> elements{};
    std::array<std::string, kArrayLength> names;
    std::array<bool, kArrayLength> nullNames{};
    bool guardsIntact = true;
};

struct Pending {
    int32_t id;
    Kind kind;
    std::string tag;
};

struct Child {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Call> calls;
    std::map<std::string, Call*> callOfTag;
    std::map<int32_t, std::vector<Shape>> answers;
    std::deque<Pending> pending;
    std::vector<int32_t> seenIds;
    int heading = 0;  // calls that may still put a request on the wire
    int slotsRunning = 0;
    bool drainEnded = false;
};
Child* child = nullptr;

// One call on a thread of its own, so its last error text is its own.
void perform(Call& call) {
    const char* object = call.tag.c_str();
    int rc = -1;
    int32_t intValue = 0;
    std::string text;
    bool nullName = false;
    bool guardsIntact = true;
    std::array<int32_t, kArrayLength + 2 * kGuard> elements;
    elements.fill(kCanary);
    std::array<std::string, kArrayLength> names;
    std::array<bool, kArrayLength> nullNames{};
    switch (call.kind) {
    case Kind::IntField:
        rc = xnbGetIntField(object, "garbage", &intValue);
        break;
    case Kind::ObjectField: {
        char* name = nullptr;
        rc = XNB_HANDOFF(xnbGetObjectFieldI(object, "garbage", &name));
        if (rc == 0) {
            nullName = name == nullptr;
            if (name) text = name;
        }
        break;
    }
    case Kind::StringBytes: {
        char* bytes = nullptr;
        int64_t count = -1;
        rc = xnbGetStringAsUTF8(object, &bytes, &count);
        if (rc == 0) {
            if (!bytes || count < 0) {
                CHILD_FAIL("%s: success with bytes %p and count %lld", object, static_cast<void*>(bytes),
                           static_cast<long long>(count));
            } else {
                text.assign(bytes, static_cast<size_t>(count));
                if (bytes[count] != '\0') CHILD_FAIL("%s: the bytes do not end in a zero byte", object);
            }
            xnbReleaseString(bytes);
        }
        break;
    }
    case Kind::IntArray:
        rc = xnbGetIntArrayElements(object, 0, kArrayLength, elements.data() + kGuard);
        for (int i = 0; i < kGuard; ++i) {
            if (elements[i] != kCanary || elements[kGuard + kArrayLength + i] != kCanary) guardsIntact = false;
        }
        break;
    case Kind::ObjectArray: {
        char canary;
        char* slots[kArrayLength + 2 * kGuard];
        std::fill(std::begin(slots), std::end(slots), &canary);
        rc = XNB_HANDOFF(xnbGetObjectArrayElementsI(object, 0, kArrayLength, slots + kGuard));
        for (int i = 0; i < kGuard; ++i) {
            if (slots[i] != &canary || slots[kGuard + kArrayLength + i] != &canary) guardsIntact = false;
        }
        // Names come back only for the elements Java sent; the others stay as they were.
        for (int32_t i = 0; rc == 0 && i < kArrayLength; ++i) {
            char* name = slots[kGuard + i];
            nullNames[i] = name == nullptr;
            if (name && name != &canary) names[i] = name;
        }
        break;
    }
    }
    bool errorTextSet = rc != 0 && xnbGetLastErrorMessage() != nullptr;
    std::lock_guard<std::mutex> hold(child->lock);
    call.rc = rc;
    call.intValue = intValue;
    call.text = std::move(text);
    call.nullName = nullName;
    call.elements = elements;
    call.names = names;
    call.nullNames = nullNames;
    call.guardsIntact = guardsIntact;
    call.errorTextSet = errorTextSet;
    call.done = true;
    if (call.heading) {
        call.heading = false;
        --child->heading;
    }
    child->changed.notify_all();
}

// One requesting slot: calls one after another, each on a fresh thread.
void runSlot(int slot, int count, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
        Call* call;
        {
            std::lock_guard<std::mutex> hold(child->lock);
            child->calls.push_back(Call{});
            call = &child->calls.back();
            call->tag = "g" + std::to_string(slot) + "." + std::to_string(i);
            call->kind = static_cast<Kind>(rng() % kKinds);
            child->callOfTag[call->tag] = call;
            ++child->heading;
        }
        detached([call] { perform(*call); });
        std::unique_lock<std::mutex> hold(child->lock);
        child->changed.wait(hold, [&] { return call->done; });
    }
    std::lock_guard<std::mutex> hold(child->lock);
    --child->slotsRunning;
    child->changed.notify_all();
}

// ---- Reading what the library writes: every packet must be well formed.

class Drain {
public:
    explicit Drain(int fd) : fd_(fd) {}

    // Reads the library's side until it closes; false once it ended.
    bool take(void* out, size_t n) {
        auto* to = static_cast<uint8_t*>(out);
        while (n > 0) {
            ssize_t r = read(fd_, to, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            to += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool u8(uint8_t* v) { return take(v, 1); }
    bool u16(uint16_t* v) {
        uint8_t b[2];
        if (!take(b, 2)) return false;
        *v = static_cast<uint16_t>(b[0] << 8 | b[1]);
        return true;
    }
    bool i32(int32_t* v) {
        uint8_t b[4];
        if (!take(b, 4)) return false;
        *v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
        return true;
    }
    bool utf(std::string* s) {
        uint16_t n;
        if (!u16(&n)) return false;
        s->resize(n);
        return take(s->data(), n);
    }
    void rest() {
        char scratch[4096];
        for (;;) {
            ssize_t r = read(fd_, scratch, sizeof scratch);
            if (r == 0 || (r < 0 && errno != EINTR)) return;
        }
    }

private:
    int fd_;
};

// One packet from the library; false at its end of stream or when the
// packet was not one the library may write (reported).
bool drainPacket(Drain& in) {
    uint8_t type;
    int32_t id;
    if (!in.u8(&type) || !in.i32(&id)) return false;
    if (type == 1) {
        uint16_t code;
        std::string object, field;
        int32_t start, length;
        Kind kind;
        if (!in.u16(&code)) return false;
        if (!kindOfCode(code, &kind)) {
            CHILD_FAIL("the library sent a request of code %u that no thread made", code);
            return false;
        }
        if (!in.utf(&object)) return false;
        if (kind == Kind::IntField || kind == Kind::ObjectField) {
            if (!in.utf(&field)) return false;
        }
        if (kind == Kind::IntArray || kind == Kind::ObjectArray) {
            if (!in.i32(&start) || !in.i32(&length)) return false;
        }
        std::lock_guard<std::mutex> hold(child->lock);
        auto found = child->callOfTag.find(object);
        if (found == child->callOfTag.end() || found->second->kind != kind) {
            CHILD_FAIL("the library sent a %s request for \"%s\", which no thread made", nameOf(kind),
                       printable(object).c_str());
            return false;
        }
        Call& call = *found->second;
        if (call.onWire) {
            CHILD_FAIL("the request for \"%s\" went out twice", printable(object).c_str());
            return false;
        }
        call.onWire = true;
        call.id = id;
        if (call.heading) {
            call.heading = false;
            --child->heading;
        }
        child->seenIds.push_back(id);
        if (!call.done) child->pending.push_back(Pending{id, kind, object});
        child->changed.notify_all();
        return true;
    }
    if (type == 2) {
        // No function can be found, so every Java request gets the error form.
        int32_t status, systemCode, componentCode;
        std::string message;
        if (!in.i32(&status)) return false;
        if (status == 0) {
            CHILD_FAIL("Java request %d was answered as if a function had run", id);
            return false;
        }
        if (!in.utf(&message) || !in.i32(&systemCode) || !in.i32(&componentCode)) return false;
        bool known = status == XNB_STATUS_NO_SUCH_METHOD || status == XNB_STATUS_SYSTEM_CALL ||
                     status == XNB_STATUS_INTERNAL;
        if (!known || systemCode != -1 || componentCode != -1) {
            CHILD_FAIL("Java request %d was answered with status %d, codes %d and %d: \"%s\"", id, status,
                       systemCode, componentCode, printable(message).c_str());
            return false;
        }
        return true;
    }
    CHILD_FAIL("the library wrote a packet of type %u", type);
    return false;
}

void runDrain(int fd) {
    Drain in(fd);
    while (drainPacket(in)) {
    }
    in.rest();
    std::lock_guard<std::mutex> hold(child->lock);
    child->drainEnded = true;
    child->changed.notify_all();
}

// ---- The generator.

// How wild one seed's stream is; every number is a percentage.
struct Mix {
    int randomBytes;    // a segment of pure random bytes
    int javaRequest;    // a framed Java request
    int strayResponse;  // a response to an id nobody (or maybe somebody) awaits
    int strayZero;      // ... of status 0, which ends the connection
    int oddCount;       // a text count that is short or absurd
    int oddArgCount;    // an argument count larger than the arguments given
    int badLetter;      // an argument letter outside the table
    int cutAndGoOn;     // a framed segment cut short, the stream going on
    int properAnswer;   // an answer of the right shape to a waiting request
    int errorAnswer;    // an error answer to a waiting request
};

constexpr Mix kCalm = {1, 30, 8, 10, 2, 2, 1, 1, 70, 10};
constexpr Mix kWild = {6, 40, 15, 25, 15, 10, 6, 6, 35, 15};

// One seed's draws for one purpose, so that what a segment holds does not
// depend on how far the segments before it got.
uint32_t subSeed(uint32_t seed, int round, int part) {
    std::seed_seq sequence{seed, static_cast<uint32_t>(round), static_cast<uint32_t>(part)};
    uint32_t out;
    sequence.generate(&out, &out + 1);
    return out;
}

class Generator {
public:
    Generator(uint32_t seed, const Mix& mix) : rng_(seed), mix_(mix) {}

    bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
    uint32_t below(uint32_t n) { return n ? rng_() % n : 0; }
    uint32_t next() { return rng_(); }

    std::string randomBytes(size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(rng_());
        return s;
    }

    std::string randomText() {
        size_t n = chance(3) ? 20000 + below(45536) : below(24);
        if (chance(50)) return randomBytes(n);
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(' ' + below(95));
        return s;
    }

    // A text whose count is right, short, or absurd (larger than the bytes
    // that follow, so it swallows what comes next).  minimum keeps a short
    // count from cutting a text below its first bytes.
    void text(Bytes& b, const std::string& s, size_t minimum = 0) {
        size_t n = s.size() > 65535 ? 65535 : s.size();
        if (chance(mix_.oddCount)) {
            if (chance(50) && n > minimum) {
                n = minimum + below(static_cast<uint32_t>(n - minimum));
            } else if (n < 65535) {
                n = chance(50) ? 65535 : n + 1 + below(static_cast<uint32_t>(65535 - n));
            }
        }
        b.u16(static_cast<uint16_t>(n)).raw(std::string_view(s).substr(0, s.size() > 65535 ? 65535 : s.size()));
    }

    // Names that can open no shared object: an absolute path under a
    // directory that does not exist, whatever its count keeps of it.
    std::string sharedObjectName() { return "/nonexistent-pelo-garbage/" + randomText(); }

    void arguments(Bytes& b) {
        static const char letters[] = "BCSIJFDZON";
        uint32_t given = below(7);
        uint32_t count = given;
        if (chance(mix_.oddArgCount)) count = chance(50) ? 65535 : given + 1 + below(1000);
        b.u16(static_cast<uint16_t>(count));
        for (uint32_t i = 0; i < given; ++i) {
            char letter = letters[below(10)];
            if (chance(mix_.badLetter)) {
                do {
                    letter = static_cast<char>(rng_());
                } while (letter && strchr(letters, letter));
            }
            b.u8(static_cast<uint8_t>(letter));
            switch (letter) {
            case 'B': case 'Z': b.raw(randomBytes(1)); break;
            case 'C': case 'S': b.raw(randomBytes(2)); break;
            case 'I': case 'F': b.raw(randomBytes(4)); break;
            case 'J': case 'D': b.raw(randomBytes(8)); break;
            case 'O': text(b, randomText()); break;
            default: break;  // 'N' carries nothing; a bad letter is followed by whatever comes
            }
        }
    }

    Bytes javaRequest() {
        Bytes b;
        b.u8(1).i32(static_cast<int32_t>(next()));
        uint32_t r = below(100);
        if (r < 40) {
            b.u16(1);
            text(b, sharedObjectName(), 1);
            text(b, randomText());
            arguments(b);
        } else if (r < 80) {
            // Nothing is registered in this process, so no name is.
            b.u16(2);
            text(b, randomText());
            arguments(b);
        } else {
            uint16_t code = static_cast<uint16_t>(chance(20) ? 0 : 4 + below(65532));
            b.u16(code);
            // Nothing of an unknown request is read: these bytes are taken
            // for the next packet.
            if (chance(30)) b.raw(randomBytes(1 + below(12)));
        }
        return b;
    }

    static Bytes exitRequest(int32_t id) { return Bytes().u8(1).i32(id).u16(3); }

    int32_t status() { return chance(60) ? static_cast<int32_t>(1 + below(30)) : static_cast<int32_t>(next() | 1); }

    // A response to an id chosen at random, or near the ids already seen.
    Bytes strayResponse(int32_t* id, bool* zero) {
        Bytes b;
        {
            std::lock_guard<std::mutex> hold(child->lock);
            if (!child->seenIds.empty() && chance(50)) {
                *id = child->seenIds[below(static_cast<uint32_t>(child->seenIds.size()))] +
                      static_cast<int32_t>(below(5)) - 2;
            } else {
                *id = static_cast<int32_t>(next());
            }
        }
        *zero = chance(mix_.strayZero);
        b.u8(2).i32(*id).i32(*zero ? 0 : status());
        if (*zero) {
            b.raw(randomBytes(below(9)));
        } else {
            text(b, randomText());
        }
        return b;
    }

    // An answer to a request a thread really waits for.
    Bytes answer(const Pending& p, Shape* shape) {
        Bytes b;
        b.u8(2).i32(p.id);
        Bytes proper = properPayload(p.kind, p.tag);
        uint32_t r = below(100);
        if (r < static_cast<uint32_t>(mix_.properAnswer)) {
            *shape = Shape::Proper;
            return b.i32(0).raw(proper.data());
        }
        if (r < static_cast<uint32_t>(mix_.properAnswer + mix_.errorAnswer)) {
            *shape = Shape::Error;
            b.i32(status());
            text(b, randomText());
            return b;
        }
        *shape = Shape::Wrong;
        b.i32(0);
        auto other = static_cast<Kind>((static_cast<int>(p.kind) + 1 + below(kKinds - 1)) % kKinds);
        switch (below(4)) {
        case 0:  // too short: what follows is read as the rest
            return b.raw(cut(proper).data());
        case 1:  // too long: the excess is read as the next packet
            return b.raw(proper.data()).raw(randomBytes(1 + below(8)));
        case 2:  // the payload of another kind of request
            return b.raw(properPayload(other, p.tag).data());
        default:
            return b.raw(badCount(p).data());
        }
    }

    // A payload whose count is negative, huge, or disagrees with what follows.
    Bytes badCount(const Pending& p) {
        static const int32_t counts[] = {-1, INT32_MIN, INT32_MAX, 0x40000000, 65536};
        Bytes b;
        switch (p.kind) {
        case Kind::StringBytes: {
            std::string bytes = expectedBytes(p.tag);
            int32_t n = chance(60) ? counts[below(5)] : static_cast<int32_t>(bytes.size() + 1 + below(64));
            return b.i32(n).raw(bytes);
        }
        case Kind::IntArray: {
            int32_t n = chance(50) ? counts[below(5)] : static_cast<int32_t>(below(13));
            b.i32(n);
            int32_t given = n < 0 || n > 12 ? static_cast<int32_t>(below(13)) : n;
            for (int32_t i = 0; i < given; ++i) b.i32(static_cast<int32_t>(next()));
            return b;
        }
        case Kind::ObjectArray: {
            int32_t n = chance(50) ? counts[below(5)] : static_cast<int32_t>(below(13));
            b.i32(n);
            int32_t given = n < 0 || n > 12 ? static_cast<int32_t>(below(13)) : n;
            for (int32_t i = 0; i < given; ++i) text(b, expectedElement(p.tag, i));
            return b;
        }
        case Kind::ObjectField:
            return b.u16(static_cast<uint16_t>(chance(50) ? 65535 : 100 + below(1000))).raw(expectedName(p.tag));
        case Kind::IntField:
            break;
        }
        return b.raw(randomBytes(below(4)));
    }

    // Cuts a framed segment at a random point.
    Bytes cut(const Bytes& whole) {
        const auto& bytes = whole.data();
        auto end = bytes.begin() + below(static_cast<uint32_t>(bytes.size()));
        return Bytes().raw(std::vector<uint8_t>(bytes.begin(), end));
    }

private:
    std::mt19937 rng_;
    Mix mix_;
};

// ---- Feeding the socket.

class Feeder {
public:
    Feeder(int fd, Generator& gen, bool chunked) : fd_(fd), gen_(gen), chunked_(chunked) {}

    // False once the library's end is gone (or stopped reading: reported).
    bool send(const Bytes& bytes) {
        const auto& data = bytes.data();
        if (mayHoldExit(data)) reportLine('X', "an exit request may follow");
        size_t sent = 0;
        while (sent < data.size()) {
            size_t n = data.size() - sent;
            if (chunked_) n = std::min<size_t>(n, 1 + gen_.below(7));
            pollfd watch = {fd_, POLLOUT, 0};
            int ready = poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(kSettle).count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                CHILD_FAIL("the library stopped reading its socket");
                return false;
            }
            ssize_t w = ::send(fd_, data.data() + sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (w <= 0) return false;  // the library closed the connection
            sent += static_cast<size_t>(w);
        }
        return true;
    }

private:
    // Whether the bytes sent so far hold the header of an exit request at
    // any offset, counting those that straddle two sends.
    bool mayHoldExit(const std::vector<uint8_t>& data) {
        std::vector<uint8_t> window = tail_;
        window.insert(window.end(), data.begin(), data.end());
        bool found = false;
        for (size_t i = 0; i + 7 <= window.size(); ++i) {
            if (window[i] == 1 && window[i + 5] == 0 && window[i + 6] == 3) found = true;
        }
        size_t keep = std::min<size_t>(6, window.size());
        tail_.assign(window.end() - static_cast<std::ptrdiff_t>(keep), window.end());
        return found;
    }

    int fd_;
    Generator& gen_;
    bool chunked_;
    std::vector<uint8_t> tail_;
};

// Waits (boundedly) for a request to answer; false when none will come.
bool nextPending(Pending* out) {
    std::unique_lock<std::mutex> hold(child->lock);
    child->changed.wait_for(hold, kSettle, [] {
        return !child->pending.empty() || child->drainEnded || child->heading == 0;
    });
    if (child->pending.empty()) return false;
    *out = child->pending.front();
    child->pending.pop_front();
    return true;
}

void recordAnswer(int32_t id, Shape shape) {
    std::lock_guard<std::mutex> hold(child->lock);
    child->answers[id].push_back(shape);
}

// What one seed's streams did, for the report of a failing seed.
struct Tally {
    int rounds = 0;
    int segments = 0;
    size_t bytes = 0;
    int requests = 0;
    int succeeded = 0;
    int checked = 0;
};
Tally tally;

// One connection's part of a seed, drawn before anything runs.
struct RoundPlan {
    int segments;
    int exitAt;  // the segment that becomes a Java request to exit, or -1
    bool cutAtEnd;
    bool chunked;
    int slots;
    int callsPerSlot[3];
};

// Feeds one connection its segments, or fewer when the library ends it.
void feed(uint32_t seed, int round, const Mix& mix, const RoundPlan& plan, Feeder& feeder) {
    for (int s = 0; s < plan.segments; ++s) {
        Generator gen(subSeed(seed, round, s), mix);
        Bytes segment;
        std::optional<int32_t> answered;
        Shape shape = Shape::Wrong;
        if (s == plan.exitAt) {
            segment = Generator::exitRequest(static_cast<int32_t>(gen.next()));
        } else if (gen.chance(mix.randomBytes)) {
            segment.raw(gen.randomBytes(1 + gen.below(48)));
        } else if (gen.chance(mix.javaRequest)) {
            segment = gen.javaRequest();
        } else if (gen.chance(mix.strayResponse)) {
            int32_t id;
            bool zero;
            segment = gen.strayResponse(&id, &zero);
            answered = id;
            shape = zero ? Shape::Wrong : Shape::Error;
        } else {
            Pending p;
            if (!nextPending(&p)) continue;
            segment = gen.answer(p, &shape);
            answered = p.id;
        }
        if ((s == plan.segments - 1 && plan.cutAtEnd) || gen.chance(mix.cutAndGoOn)) {
            segment = gen.cut(segment);
            shape = Shape::Wrong;
        }
        if (answered) recordAnswer(*answered, shape);
        if (!feeder.send(segment)) return;
        ++tally.segments;
        tally.bytes += segment.size();
    }
}

// ---- The checks once everything has settled.

void checkCall(const Call& call) {
    const char* tag = call.tag.c_str();
    if (!call.done) {
        CHILD_FAIL("%s request \"%s\" never returned", nameOf(call.kind), tag);
        return;
    }
    if (!call.guardsIntact) CHILD_FAIL("%s request \"%s\" wrote outside its buffer", nameOf(call.kind), tag);
    auto found = child->answers.find(call.onWire ? call.id : -1);
    bool javaAnswered = call.onWire && found != child->answers.end();
    if (call.rc != 0) {
        // Java's status 20 carries its message as the whole text, and an
        // empty message leaves no text.
        bool mayLackText = call.rc == XNB_STATUS_SYSTEM_CALL && javaAnswered;
        if (!call.errorTextSet && !mayLackText) {
            CHILD_FAIL("%s request \"%s\" failed with %d but set no error text", nameOf(call.kind), tag, call.rc);
        }
        return;
    }
    if (!call.onWire) {
        CHILD_FAIL("%s request \"%s\" succeeded without having been sent", nameOf(call.kind), tag);
        return;
    }
    if (!javaAnswered || found->second.size() != 1) return;  // anything may have been read
    if (found->second[0] == Shape::Error) {
        CHILD_FAIL("%s request \"%s\" (id %d) succeeded, but its only answer was an error", nameOf(call.kind), tag,
                   call.id);
        return;
    }
    if (found->second[0] != Shape::Proper) return;
    bool right = true;
    Bytes got;
    switch (call.kind) {
    case Kind::IntField:
        right = call.intValue == expectedInt(call.tag);
        got.i32(call.intValue);
        break;
    case Kind::ObjectField:
        right = !call.nullName && call.text == expectedName(call.tag);
        got.raw(call.nullName ? "(null)" : call.text);
        break;
    case Kind::StringBytes:
        right = call.text == expectedBytes(call.tag);
        got.raw(call.text);
        break;
    case Kind::IntArray:
        for (int32_t i = 0; i < kArrayLength; ++i) {
            right = right && call.elements[kGuard + i] == expectedInt(call.tag) + i;
            got.i32(call.elements[kGuard + i]);
        }
        break;
    case Kind::ObjectArray:
        for (int32_t i = 0; i < kArrayLength; ++i) {
            std::string want = expectedElement(call.tag, i);
            right = right && (want == "null" ? call.nullNames[i] : !call.nullNames[i] && call.names[i] == want);
            got.utf(call.nullNames[i] ? "(null)" : call.names[i]);
        }
        break;
    }
    ++tally.checked;
    if (!right) {
        CHILD_FAIL("%s request \"%s\" (id %d) did not get its own answer: got %.300s, sent %.300s", nameOf(call.kind),
                   tag, call.id, hex(got.data()).c_str(), hex(properPayload(call.kind, call.tag).data()).c_str());
    }
}

// One connection: requesters on it, a stream fed to it, then its end.
// False when something stayed waiting, which leaves the child unable to go on.
bool runRound(uint32_t seed, int round, const Mix& mix, const RoundPlan& plan) {
    {
        std::lock_guard<std::mutex> hold(child->lock);
        child->calls.clear();
        child->callOfTag.clear();
        child->answers.clear();
        child->pending.clear();
        child->seenIds.clear();
        child->heading = 0;
        child->drainEnded = false;
    }
    auto* peer = new ScriptedPeer(false);
    if (int rc = xnbInitializeNativeBridge(peer->nativeFd(), 0)) {
        CHILD_FAIL("attaching failed with %d: %s", rc, xnbGetLastErrorMessage());
        return false;
    }
    ++tally.rounds;
    child->slotsRunning = plan.slots;
    for (int slot = 0; slot < plan.slots; ++slot) {
        int count = plan.callsPerSlot[slot];
        uint32_t slotSeed = subSeed(seed, round, -1 - slot);
        detached([slot, count, slotSeed] { runSlot(slot, count, slotSeed); });
    }
    int peerFd = peer->fd();
    detached([peerFd] { runDrain(peerFd); });

    Generator chunks(subSeed(seed, round, -10), mix);
    Feeder feeder(peerFd, chunks, plan.chunked);
    feed(seed, round, mix, plan, feeder);
    // The end of the stream: from here on nothing may stay waiting.
    shutdown(peerFd, SHUT_WR);
    std::unique_lock<std::mutex> hold(child->lock);
    if (!child->changed.wait_for(hold, kSettle, [] { return child->drainEnded; })) {
        CHILD_FAIL("the library kept the connection open after the stream ended");
        return false;
    }
    if (!child->changed.wait_for(hold, kSettle, [] { return child->slotsRunning == 0; })) {
        for (const Call& call : child->calls) checkCall(call);
        CHILD_FAIL("requests were still waiting after the connection ended");
        return false;
    }
    for (const Call& call : child->calls) {
        checkCall(call);
        ++tally.requests;
        tally.succeeded += call.rc == 0;
    }
    hold.unlock();
    delete peer;
    return true;
}

[[noreturn]] void runChild(uint32_t seed, int report) {
    reportFd = report;
    // A request made after the connection has ended asks for the default
    // server: let it find none rather than anybody's.
    setenv("PELO_LOCATION_DOMAINSOCKET", "/nonexistent-pelo-garbage-sockets/", 1);
    child = new Child;
    Generator draw(seed, kCalm);
    // Half the seeds also pass every text read from the stream through the
    // trace and the process-environment log.
    if (draw.chance(50)) {
        setenv("PELO_TRACE_FILE", "/dev/null", 1);
        setenv("PELO_KIV_LOG", "/dev/null", 1);
    }
    // A request misread from the stream may name the shared object "",
    // which opens the program itself and stays in the cache of opened
    // objects for good: open it before counting, so the count holds still.
    std::thread([] {
        RequestToInvokeFunction request{};
        request.bySymbol = 1;
        request.targetName = const_cast<char*>("");
        request.symbolName = const_cast<char*>("pelo_garbage_no_such_symbol");
        NativeFunction function = nullptr;
        if (pnb::findNativeFunctionAddress(&request, &function) != XNB_STATUS_NO_SUCH_METHOD) {
            CHILD_FAIL("the program itself did not open as \"\": %s", xnbGetLastErrorMessage());
        }
    }).join();
    uint64_t blocksAtStart = outstandingBlocks();

    // Most streams end their connection early, so one seed feeds several
    // connections in turn, until a Java request to exit may end them all.
    const Mix& mix = draw.chance(33) ? kWild : kCalm;
    int rounds = 3 + static_cast<int>(draw.below(8));
    int exitRound = draw.chance(30) ? rounds - 1 : -1;
    for (int round = 0; round < rounds; ++round) {
        RoundPlan plan{};
        plan.segments = 1 + static_cast<int>(draw.below(20));
        // Early in its round, so that it is seldom lost with a connection
        // that a segment before it ends.
        uint32_t early = std::min(3u, static_cast<uint32_t>(plan.segments));
        plan.exitAt = round == exitRound ? static_cast<int>(draw.below(early)) : -1;
        plan.cutAtEnd = draw.chance(30);
        plan.chunked = draw.chance(30);
        plan.slots = 1 + static_cast<int>(draw.below(3));
        for (int& calls : plan.callsPerSlot) calls = 2 + static_cast<int>(draw.below(5));
        // Threads stuck in the library could keep exit() from ending.
        if (!runRound(seed, round, mix, plan)) _exit(kChildFinished);
    }
    if (!blocksReturnTo(blocksAtStart)) {
        CHILD_FAIL("%llu blocks outstanding, %llu at the start", static_cast<unsigned long long>(outstandingBlocks()),
                   static_cast<unsigned long long>(blocksAtStart));
    }
    reportLine('I',
               "%d connections, %d segments sent (%zu bytes), %d requests, %d succeeded, %d checked against "
               "their answer",
               tally.rounds, tally.segments, tally.bytes, tally.requests, tally.succeeded, tally.checked);
    reportLine('D', "finished");
    exit(kChildFinished);
}

// ---- The parent: runs one seed's child and judges how it ended.

struct Outcome {
    std::vector<std::string> failures;
    bool mayHaveExited = false;
    bool finished = false;
    bool hung = false;
    int status = 0;
    std::string tally;
};

Outcome runSeed(uint32_t seed) {
    Outcome out;
    int report[2];
    if (pipe(report) != 0) {
        out.failures.push_back(std::string("pipe: ") + strerror(errno));
        return out;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        out.failures.push_back(std::string("fork: ") + strerror(errno));
        return out;
    }
    if (pid == 0) {
        close(report[0]);
        runChild(seed, report[1]);
    }
    close(report[1]);
    std::string text;
    auto deadline = Clock::now() + kChildLimit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd watch = {report[0], POLLIN, 0};
        int ready = left > 0 ? poll(&watch, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            out.hung = true;
            kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        ssize_t r = read(report[0], buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        text.append(buffer, static_cast<size_t>(r));
    }
    close(report[0]);
    // The pipe ends only with the child, or after the kill above.
    while (waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("F ", 0) == 0) out.failures.push_back(line.substr(2));
        if (line.rfind("X ", 0) == 0) out.mayHaveExited = true;
        if (line.rfind("D ", 0) == 0) out.finished = true;
        if (line.rfind("I ", 0) == 0) out.tally = line.substr(2);
    }
    return out;
}

class GarbageStream : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GarbageStream, NativeSideSurvivesAndAnswersEveryRequester) {
    uint32_t seed = GetParam();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Outcome out = runSeed(seed);
    SCOPED_TRACE(out.tally);
    for (const std::string& failure : out.failures) ADD_FAILURE() << "seed " << seed << ": " << failure;
    if (out.hung) {
        ADD_FAILURE() << "seed " << seed << ": the child did not end within the limit and was killed";
        return;
    }
    if (WIFSIGNALED(out.status)) {
        ADD_FAILURE() << "seed " << seed << ": the child died of signal " << WTERMSIG(out.status) << " ("
                      << strsignal(WTERMSIG(out.status)) << ")";
        return;
    }
    ASSERT_TRUE(WIFEXITED(out.status)) << "seed " << seed << ": status " << out.status;
    int code = WEXITSTATUS(out.status);
    if (code == 0) {
        // The exit may also overtake the child's own exit once it finished:
        // the reader can still be ending the process when the connection
        // it closed on the way lets the checks run.
        EXPECT_TRUE(out.mayHaveExited) << "seed " << seed << ": exit status 0, but no exit request was sent";
    } else {
        EXPECT_EQ(code, kChildFinished) << "seed " << seed << ": the child ended with status " << code;
        EXPECT_TRUE(out.finished) << "seed " << seed << ": the child ended before its checks";
    }
}

// Fixed seeds, so every failure can be replayed.
INSTANTIATE_TEST_SUITE_P(Seeds, GarbageStream, ::testing::Range<uint32_t>(1, 33),
                         [](const ::testing::TestParamInfo<uint32_t>& seedInfo) {
                             return "seed" + std::to_string(seedInfo.param);
                         });

}  // namespace
