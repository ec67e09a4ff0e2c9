// fuzz_tables.cpp: structure population and bit fields driven by fuzzed tables, against a model of their rules.
//
// Input: which of the four functions runs, a structure (its size and
// bytes), a table for it, then the bytes a well-behaved Java side draws its
// answers from (statuses, values, names, string bytes).  The table's
// members always lie inside the structure, as callers guarantee; letters,
// names, lengths and counts are anything.  The peer logs every request and
// its answer; the model then walks the table over that log: the requests
// must be the ones the table calls for, in order, the structure must end
// as the model computes it, byte for byte, and the status must be the
// model's.
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "peloNativeBridge.h"

using namespace pelofuzz;

namespace {

// ---- The Java side: answers every request from the input's answer bytes.

struct Logged {
    uint16_t code;
    std::string object;
    std::string field;
    std::string value;    // set requests: the value's bytes (a name for code 18); 53: the string's bytes
    int32_t status;       // the answer
    std::string payload;  // what followed a status of 0 (values as wire bytes; names and bytes as such)
};

// State shared by the fuzzing thread and the serving thread, all of it under lock. parseTable
// refills answers and empties log before the library is called, serve consumes and appends, and
// LLVMFuzzerTestOneInput copies log afterwards. serial is not reset between inputs; the model
// takes names from the log, so it does not depend on the numbers.
struct Peer {
    std::mutex lock;
    Cursor answers{nullptr, 0};
    std::vector<Logged> log;
    int serial = 0;
} peer;

// Set in LLVMFuzzerInitialize before the serving thread starts and not changed afterwards, so it
// is read without the lock.
int peerFd = -1;

// send may take part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed connection into an
// error return, which becomes a finding instead of a SIGPIPE.
void sendAll(const Bytes& b) {
    size_t sent = 0;
    while (sent < b.data().size()) {
        ssize_t w = send(peerFd, b.data().data() + sent, b.data().size() - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) finding("the library ended the connection");
        sent += static_cast<size_t>(w);
    }
}

// Runs on its own thread across all inputs, handling one request at a time: parse it, draw the
// answer from the input, log both, then send.
void serve() {
    LibraryPacket p;
    while (nextLibraryPacket(pelowire::descriptorSource(peerFd), &p)) {
        Logged entry{};
        if (p.type != pelowire::kRequest) finding("the library sent a packet that is not a request");
        int32_t id = p.id;
        entry.code = p.code;
        uint16_t c = entry.code;
        // Codes 1 to 8 get a primitive, 9 gets an object's name, 10 to 17 set a primitive and 18
        // sets a name. Their order within each group is that of javaIndex.
        if (c >= 1 && c <= 18) {
            entry.object = p.text("object");
            entry.field = p.text("field");
            entry.value = p.text("value");
        } else if (c == 50 || c == 70) {
            entry.object = p.object();
        } else if (c == 53) {
            entry.value = p.text("bytes");
        } else {
            finding("a request population never makes", std::to_string(c));
        }

        Bytes answer;
        {
            std::lock_guard<std::mutex> hold(peer.lock);
            Cursor& in = peer.answers;
            // Once the answer bytes run out the status byte counts as 0xFF, a success, so a short
            // input still gets every request answered and the library is not left waiting.
            uint8_t how = in.left() > 0 ? in.u8() : 0xFF;
            answer.u8(2).i32(id);
            // 24 of the 256 byte values fail the request. The status is then 1 to 24 (how 0 gives
            // 1, how 23 gives 24), so a failure cannot be mistaken for status 0.
            if (how < 24) {
                entry.status = 1 + how % 27;
                answer.i32(entry.status).utf("fuzz error");
            } else {
                Bytes payload;
                if (c >= 1 && c <= 8) {
                    size_t width = pelowire::kPrimitiveWidths[p.typeIndex];
                    // A value cut off by the end of the input is filled up with zero bytes: 12 34
                    // for an int becomes 12 34 00 00, which is 0x12340000.
                    payload.raw(in.upTo(width));
                    while (payload.data().size() < width) payload.u8(0);
                } else if (c == 9 || c == 53) {
                    uint8_t k = in.left() > 0 ? in.u8() : 1;
                    // The serial makes each non-null name distinct, so the model notices when a
                    // later request carries the name of another object.
                    std::string name = k % 8 == 0 ? "null" : "str#" + std::to_string(++peer.serial);
                    if (k % 8 == 7) name += std::string(300, 'x');  // beyond the names kept on the stack
                    entry.payload = name;
                    payload.utf(name);
                } else if (c == 50) {
                    // One length byte, then up to 255 arbitrary bytes. Zero bytes may be among
                    // them, which the model's text rules have to allow for.
                    std::string bytes = in.upTo(in.left() > 0 ? in.u8() : 0);
                    entry.payload = bytes;
                    payload.bin(bytes);
                }
                // Primitive values are logged as the padded wire bytes, the form load() decodes.
                // Names and string bytes were logged above without the length prefix that the wire
                // puts before them.
                if (c <= 8) entry.payload.assign(payload.data().begin(), payload.data().end());
                answer.i32(0).raw(payload);
            }
            // Logged before the answer goes out, so a library call that waited for its answer
            // finds the entry in the log by the time it returns.
            peer.log.push_back(entry);
        }
        sendAll(answer);
    }
    // The exit handler closes the connection; an end before that shows as
    // the next input's requests missing.
}

// ---- The input.

enum Function { kStructFromObject, kObjectFromStruct, kBitsFromBooleans, kBooleansFromBits };

// The descriptors hold raw pointers into names and runNames. Moving a Table keeps them valid,
// because the vectors hand over their buffers; a copy would still point into the original.
struct Table {
    Function function;
    std::vector<unsigned char> structure;
    std::vector<NBFieldworking> fields;
    std::vector<NBBitfieldDescriptor> runs;
    // Storage the entries point into.
    std::vector<std::string> names;
    // Parallel to names: one element for each name read, in reading order, whether it belongs to a
    // field or to a bit.
    std::vector<bool> nullName;
    std::vector<std::vector<const char*>> runNames;
};

// Both strings serve twice: the parser draws letters from them by index, and the model accepts
// just these letters. Their order is part of the input format, since the recorder's seeds store
// indexes into the same strings; reordering them changes what existing seeds mean.
constexpr const char* kJavaLetters = "ZBCSIJFDT";
constexpr const char* kNativeLetters = "CcSsIiJjFDT";

// Unknown letters have width 0, so such an entry's offset may equal the structure's size. The
// model refuses these entries before it touches the member.
size_t nativeWidth(int32_t letter) {
    switch (letter) {
    case 'C':
    case 'c': return 1;
    case 'S':
    case 's': return 2;
    case 'I':
    case 'i':
    case 'F': return 4;
    case 'J':
    case 'j':
    case 'D': return 8;
    default: return 0;
    }
}

// The range test comes first because strchr finds the terminator when asked for 0 and converts its
// argument to char, so larger values could match by their low byte.
bool isIn(const char* letters, int32_t letter) { return letter > 0 && letter < 128 && strchr(letters, letter); }

// Bytes below the string's length are plain indexes, which is how the seeds write them; larger
// ones wrap, so 10 with the nine Java letters gives index 1, 'B'.
int32_t letterFrom(Cursor& in, const char* letters) {
    uint8_t b = in.u8();
    return b < 220 ? letters[b % strlen(letters)] : b;  // now and then a letter outside the table
}

Table parseTable(const uint8_t* data, size_t size) {
    Cursor in(data, size);
    Table t;
    t.function = static_cast<Function>(in.u8() % 4);
    // Sizes run from 8 to 256. The minimum of 8 matters below: it holds the widest number and the
    // 5 bytes of the longest bit run, so the offset arithmetic cannot wrap below zero.
    size_t structSize = 8 + in.u8() % 249;
    std::string initial = in.upTo(structSize);
    t.structure.assign(structSize, 0);
    memcpy(t.structure.data(), initial.data(), initial.size());
    // Pushes to nullName and names together to keep their indexes aligned. 0xFF means a null
    // pointer and takes no further bytes; other values give a length of 0 to 23. A zero byte
    // inside a name ends it early, for the library and the model alike, as both see it through
    // c_str().
    auto nameFrom = [&] {
        uint8_t n = in.u8();
        t.nullName.push_back(n == 0xFF);
        t.names.push_back(n == 0xFF ? std::string() : in.upTo(n % 24));
    };
    if (t.function <= kObjectFromStruct) {
        size_t count = in.u8() % 17;
        for (size_t i = 0; i < count && in.left() > 0; ++i) {
            NBFieldworking e{};
            e.javaType = letterFrom(in, kJavaLetters);
            e.nativeType = letterFrom(in, kNativeLetters);
            uint8_t offset = in.u8();
            uint8_t length = in.u8();
            if (e.nativeType == 'T') {
                // The length is fixed first and the offset fitted into what remains: in 24 bytes,
                // length 8 and offset byte 20 give 20 % 17 = 3, so the text occupies bytes 3 to
                // 10.
                e.length = length % (structSize + 1);
                e.offset = offset % (structSize - e.length + 1);
            } else {
                size_t width = nativeWidth(e.nativeType);
                e.offset = offset % (structSize - width + 1);
                // Numbers keep a length taken straight from the input; the model ignores it, so a
                // library that let it matter would show up as a mismatch.
                e.length = length;
            }
            nameFrom();
            t.fields.push_back(e);
        }
    } else {
        size_t count = in.u8() % 5;
        for (size_t d = 0; d < count && in.left() > 0; ++d) {
            NBBitfieldDescriptor run{};
            run.fieldCount = in.u8() % 41;
            // Rounded up to whole bytes: 9 flags need 2, and the maximum of 40 needs 5.
            size_t bytes = (run.fieldCount + 7) / 8;
            uint8_t offset = in.u8();
            run.offset = offset % (structSize - bytes + 1);
            t.runNames.emplace_back();
            for (uint64_t k = 0; k < run.fieldCount; ++k) {
                nameFrom();
                // A placeholder. names is still growing, and a reallocation would move short
                // strings along with their characters, so pointers taken now could dangle.
                t.runNames.back().push_back(nullptr);
            }
            t.runs.push_back(run);
        }
    }
    // The pointers, once the storage has stopped moving.
    size_t n = 0;
    // n counts through names in the order nameFrom was called. An input fills either fields or
    // runs, so both loops can share the counter.
    for (NBFieldworking& e : t.fields) {
        e.fieldName = t.nullName[n] ? nullptr : t.names[n].c_str();
        ++n;
    }
    for (size_t d = 0; d < t.runs.size(); ++d) {
        for (const char*& name : t.runNames[d]) {
            name = t.nullName[n] ? nullptr : t.names[n].c_str();
            ++n;
        }
        t.runs[d].fieldNames = t.runNames[d].data();
    }
    std::lock_guard<std::mutex> hold(peer.lock);
    // What the table did not consume becomes the answers; if reading the table ran past the end,
    // there are none. This must happen before the library is called, or its requests would draw on
    // the previous input.
    peer.answers = Cursor(data + in.offset(), in.ok() ? size - in.offset() : 0);
    peer.log.clear();
    return t;
}

// ---- The model.

struct Carried {
    // A value in both forms, so each store picks the one its target needs. fromFloating matters
    // for booleans: 0.5 has the integer form 0 but still counts as true.
    int64_t integer;
    double floating;
    bool fromFloating;
};

// NaN becomes 0 and values out of range saturate, as in Java's conversion to long; a bare cast
// would be undefined for them. The bound is 2^63 because INT64_MAX itself has no exact double.
int64_t truncated(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}
Carried ofInteger(int64_t v) { return {v, static_cast<double>(v), false}; }
Carried ofFloating(double v) { return {truncated(v), v, true}; }

// The first byte is the most significant: FF FF FF FE loads as -2 for an int32_t. Narrower integer
// types take the low bits.
template <class T>
T load(const std::string& bytes) {  // a value as the wire carries it, big-endian
    uint64_t bits = 0;
    for (unsigned char c : bytes) bits = bits << 8 | c;
    if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(static_cast<uint32_t>(bits));
    if constexpr (std::is_same_v<T, double>) return std::bit_cast<double>(bits);
    if constexpr (!std::is_floating_point_v<T>) return static_cast<T>(bits);
}

// Added to 1 this gives the get code and added to 10 the set code, so 'B' is read with 3 and
// written with 12. Callers check the letter first, since the default also catches 'T' and unknown
// letters.
int javaIndex(int32_t letter) {  // the field codes' order
    switch (letter) {
    case 'I': return 0;
    case 'Z': return 1;
    case 'B': return 2;
    case 'C': return 3;
    case 'S': return 4;
    case 'J': return 5;
    case 'F': return 6;
    default: return 7;  // 'D'
    }
}

// Replays the table over the log without calling the library. expect() consumes the log in order
// and aborts on a deviation, while the entry methods apply the logged answers to a private copy of
// the structure. The table and the log are held by reference and must outlive the model.
class Model {
public:
    Model(const Table& t, const std::vector<Logged>& log) : t_(t), log_(log), structure_(t.structure) {}

    // Stops at the first entry with a nonzero status. Members written by earlier entries keep
    // their new values, so a failed call is still compared byte for byte.
    int run() {
        switch (t_.function) {
        case kStructFromObject:
            for (const NBFieldworking& e : t_.fields) {
                if (int rc = structEntry(e)) return rc;
            }
            return 0;
        case kObjectFromStruct:
            for (const NBFieldworking& e : t_.fields) {
                if (int rc = objectEntry(e)) return rc;
            }
            return 0;
        default: return bits();
        }
    }

    const std::vector<unsigned char>& structure() const { return structure_; }
    size_t requestsUsed() const { return next_; }

private:
    // The next logged request, which must be the one expected.
    const Logged& expect(uint16_t code, const std::string& object, const char* field) {
        if (next_ >= log_.size()) finding("a request the table calls for was not sent", std::to_string(code));
        const Logged& l = log_[next_++];
        // field is null for codes that carry no field name; the object is compared in every case,
        // and is the empty string for code 53.
        if (l.code != code || l.object != object || (field && l.field != field)) {
            finding("the library sent another request than the table calls for",
                    std::to_string(l.code) + " instead of " + std::to_string(code));
        }
        return l;
    }

    // The order of the checks is part of what is tested. A bad Java letter or a null name ends the
    // entry before any request, while an unknown native letter is refused after the value has been
    // fetched, so that request must be in the log.
    int structEntry(const NBFieldworking& e) {
        if (!isIn(kJavaLetters, e.javaType)) return XNB_STATUS_BAD_ARGUMENT;
        if (e.javaType == 'T' && e.nativeType != 'T') return XNB_STATUS_BAD_ARGUMENT;
        if (!e.fieldName) return XNB_STATUS_BAD_ARGUMENT;  // refused before it is sent
        unsigned char* member = structure_.data() + e.offset;
        if (e.javaType == 'T') {
            // Without room for even the terminator the text is refused before a request is made.
            if (e.length == 0) return XNB_STATUS_BAD_ARGUMENT;
            const Logged& get = expect(9, "fuzz.struct", e.fieldName);
            if (get.status) return get.status;
            if (get.payload == "null") return XNB_STATUS_NULL_OBJECT;
            const Logged& bytes = expect(50, get.payload, nullptr);
            // Code 70 is expected for the fetched name even when fetching the bytes failed, so it
            // comes before that status is looked at. A "null" name gets neither request.
            expect(70, get.payload, nullptr);
            if (bytes.status) return bytes.status;
            const std::string& b = bytes.payload;
            // The text fits with its terminator. It is copied up to its first zero byte and the
            // rest of the member stays as it was: 6 bytes without a zero in a member of 8 write 7
            // and leave the last alone.
            if (e.length > b.size()) {
                size_t n = strlen(b.c_str());
                memcpy(member, b.c_str(), n + 1);
            } else {
                // Too long, or exactly as long as the member: length - 1 bytes are kept as they
                // are, zero bytes included, and the last becomes the terminator. "abcdef" in a
                // member of 4 ends as "abc".
                memcpy(member, b.data(), e.length - 1);
                member[e.length - 1] = '\0';
            }
            return 0;
        }
        const Logged& get = expect(static_cast<uint16_t>(1 + javaIndex(e.javaType)), "fuzz.struct", e.fieldName);
        if (get.status) return get.status;
        Carried v{};
        switch (e.javaType) {
        case 'Z': v = ofInteger(load<uint8_t>(get.payload) != 0); break;
        case 'B': v = ofInteger(load<int8_t>(get.payload)); break;
        // A Java char keeps its low byte alone, whatever the native width: 0x20AC arrives as 0xAC.
        case 'C': v = ofInteger(load<uint16_t>(get.payload) & 0xFF); break;
        case 'S': v = ofInteger(load<int16_t>(get.payload)); break;
        case 'I': v = ofInteger(load<int32_t>(get.payload)); break;
        case 'J': v = ofInteger(load<int64_t>(get.payload)); break;
        case 'F': v = ofFloating(load<float>(get.payload)); break;
        default: v = ofFloating(load<double>(get.payload)); break;
        }
        if (!isIn(kNativeLetters, e.nativeType) || e.nativeType == 'T') return XNB_STATUS_BAD_ARGUMENT;
        auto store = [&](auto value) { memcpy(member, &value, sizeof value); };
        // Narrowing keeps the low bits, so 70000 stored as 's' becomes 4464. Signed and unsigned
        // letters share a case because the stored bytes are the same.
        switch (e.nativeType) {
        case 'C':
        case 'c': store(static_cast<uint8_t>(v.integer)); break;
        case 'S':
        case 's': store(static_cast<uint16_t>(v.integer)); break;
        case 'I':
        case 'i': store(static_cast<uint32_t>(v.integer)); break;
        case 'J':
        case 'j': store(v.integer); break;
        case 'F': store(static_cast<float>(v.floating)); break;
        default: store(v.floating); break;
        }
        return 0;
    }

    // The reverse direction, with the native letter checked first. The structure is read but not
    // changed, so it must come out equal to its initial bytes.
    int objectEntry(const NBFieldworking& e) {
        if (!isIn(kNativeLetters, e.nativeType)) return XNB_STATUS_BAD_ARGUMENT;
        if (e.nativeType == 'T' && e.javaType != 'T') return XNB_STATUS_BAD_ARGUMENT;
        const unsigned char* member = structure_.data() + e.offset;
        if (e.nativeType == 'T') {
            if (!isIn(kJavaLetters, e.javaType)) return XNB_STATUS_BAD_ARGUMENT;
            // The text ends at its first zero byte or at the member's length, so an unterminated
            // member is sent whole and nothing past it is read.
            std::string textBytes(reinterpret_cast<const char*>(member),
                                  strnlen(reinterpret_cast<const char*>(member), e.length));
            const Logged& made = expect(53, "", nullptr);
            if (made.value != textBytes) finding("a text member went to Java as other bytes");
            if (made.status) return made.status;
            bool isNull = made.payload == "null";
            int set = XNB_STATUS_BAD_ARGUMENT;
            // The string has already been made when a null field name is noticed: code 53 is in
            // the log, 18 is not, and the entry still fails. Code 70 follows either way unless the
            // made name is "null".
            if (e.fieldName) {
                const Logged& s = expect(18, "fuzz.struct", e.fieldName);
                if (s.value != made.payload) finding("a text's field was set to another name");
                set = s.status;
            }
            if (!isNull) expect(70, made.payload, nullptr);
            return set;
        }
        // Copies instead of dereferencing because offsets need not be aligned. The argument just
        // selects the type.
        auto get = [&](auto zero) {
            decltype(zero) value;
            memcpy(&value, member, sizeof value);
            return value;
        };
        Carried v{};
        // Signedness matters here, since the value may be widened: the byte FF is -1 as 'C' and
        // 255 as 'c'.
        switch (e.nativeType) {
        case 'C': v = ofInteger(get(int8_t{})); break;
        case 'c': v = ofInteger(get(uint8_t{})); break;
        case 'S': v = ofInteger(get(int16_t{})); break;
        case 's': v = ofInteger(get(uint16_t{})); break;
        case 'I': v = ofInteger(get(int32_t{})); break;
        case 'i': v = ofInteger(get(uint32_t{})); break;
        case 'F': v = ofFloating(get(float{})); break;
        case 'D': v = ofFloating(get(double{})); break;
        default: v = ofInteger(get(int64_t{})); break;
        }
        if (!isIn(kJavaLetters, e.javaType) || e.javaType == 'T') return XNB_STATUS_BAD_ARGUMENT;
        if (!e.fieldName) return XNB_STATUS_BAD_ARGUMENT;
        const Logged& s = expect(static_cast<uint16_t>(10 + javaIndex(e.javaType)), "fuzz.struct", e.fieldName);
        Bytes want;
        switch (e.javaType) {
        case 'Z': want.u8((v.fromFloating ? v.floating != 0 : v.integer != 0) ? 1 : 0); break;
        // Floating values reach integer fields through the saturated 64-bit form and then lose
        // their high bits: 1e300 becomes INT64_MAX, whose low 32 bits make an int of -1.
        case 'B': want.u8(static_cast<uint8_t>(v.integer)); break;
        case 'C':
        case 'S': want.u16(static_cast<uint16_t>(v.integer)); break;
        case 'I': want.i32(static_cast<int32_t>(v.integer)); break;
        case 'J': want.i64(v.integer); break;
        case 'F': want.i32(static_cast<int32_t>(std::bit_cast<uint32_t>(static_cast<float>(v.floating)))); break;
        default: want.i64(static_cast<int64_t>(std::bit_cast<uint64_t>(v.floating))); break;
        }
        // Compared as wire bytes rather than as numbers, so 0.0 and -0.0 differ and NaN bit
        // patterns count. The check comes before the status, so a set that Java refused must also
        // have carried the right value.
        if (s.value != std::string(want.data().begin(), want.data().end())) {
            finding("a field was set to another value than the rules give",
                    std::string(1, static_cast<char>(e.nativeType)) + " to " +
                        std::string(1, static_cast<char>(e.javaType)));
        }
        return s.status;
    }

    // Bit k of a run lies in byte k / 8 counted from the run's offset, lowest bit first: k = 9 is
    // mask 0x02 of the second byte. Runs may overlap, and a later one works on what an earlier one
    // wrote.
    int bits() {
        for (size_t d = 0; d < t_.runs.size(); ++d) {
            const NBBitfieldDescriptor& run = t_.runs[d];
            for (uint64_t k = 0; k < run.fieldCount; ++k) {
                const char* name = run.fieldNames[k];
                // A null name marks a gap: no request is made and the bit keeps its value.
                if (!name) continue;
                unsigned char& byte = structure_[run.offset + k / 8];
                auto mask = static_cast<unsigned char>(1u << (k % 8));
                if (t_.function == kBitsFromBooleans) {
                    const Logged& get = expect(2, "fuzz.struct", name);
                    if (get.status) return get.status;
                    // Any nonzero byte counts as true, and the other bits of the byte are
                    // preserved.
                    byte = static_cast<unsigned char>(load<uint8_t>(get.payload) ? byte | mask : byte & ~mask);
                } else {
                    const Logged& set = expect(11, "fuzz.struct", name);
                    if (set.value != std::string(1, (byte & mask) ? 1 : 0))
                        finding("a bit went to Java as another value");
                    if (set.status) return set.status;
                }
            }
        }
        return 0;
    }

    const Table& t_;
    const std::vector<Logged>& log_;
    std::vector<unsigned char> structure_;
    size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The last argument 0 leaves a value already in the environment untouched.
    setenv("PELO_TRACE_FILE", "/dev/null", 0);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) finding("socketpair failed");
    peerFd = fds[1];
    if (xnbInitializeNativeBridge(fds[0], 0) != 0) finding("attaching failed");
    // Detached because it serves for the life of the process; the one connection is reused by
    // every input.
    std::thread(serve).detach();
    return 0;
}

// Runs one table through the library on a heap copy of the structure, then has the model work out
// the same call from the log. t.structure keeps the initial bytes, which are the model's starting
// point.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Table t = parseTable(data, size);
    // Exactly as large as the table says: AddressSanitizer sees any access beyond it.
    auto* s = static_cast<unsigned char*>(malloc(t.structure.size()));
    memcpy(s, t.structure.data(), t.structure.size());
    int rc = 0;
    switch (t.function) {
    case kStructFromObject: rc = xnbPopulateStructFromObject("fuzz.struct", s, t.fields.data(), t.fields.size()); break;
    case kObjectFromStruct: rc = xnbPopulateObjectFromStruct("fuzz.struct", s, t.fields.data(), t.fields.size()); break;
    case kBitsFromBooleans:
        rc = xnbPopulateBitfieldsFromBooleans("fuzz.struct", s, t.runs.data(), t.runs.size());
        break;
    case kBooleansFromBits:
        rc = xnbPopulateBooleansFromBitfields("fuzz.struct", s, t.runs.data(), t.runs.size());
        break;
    }
    if (rc != 0 && !xnbGetLastErrorMessage()) finding("a table call failed without a last error text");
    std::vector<Logged> log;
    {
        std::lock_guard<std::mutex> hold(peer.lock);
        // A copy, so the model can hold references into it without the lock.
        log = peer.log;
    }
    Model model(t, log);
    int expected = model.run();
    if (rc != expected)
        finding("the status is not the model's", std::to_string(rc) + " for " + std::to_string(expected));
    // The counterpart of the check in expect(): that one catches missing or different requests,
    // this one catches extra requests after the last expected one.
    if (model.requestsUsed() != log.size()) finding("the library sent requests the table does not call for");
    if (memcmp(s, model.structure().data(), t.structure.size()) != 0)
        finding("the structure is not as the model leaves it");
    free(s);
    return 0;
}
