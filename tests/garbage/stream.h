// stream.h: what the native threads of a garbage-input child ask for, and the generator of what Java sends them.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "primitives.h"
#include "scripted_peer.h"

namespace garbage {

using pnbtest::Bytes;

// ---- What the native threads ask for, and what a proper answer is.

enum class Kind { IntField, ObjectField, StringBytes, IntArray, ObjectArray };
inline constexpr int kKinds = 5;
inline constexpr int32_t kArrayLength = 4;
inline constexpr int kGuard = 2;
inline constexpr int32_t kCanary = 0x5AFE5AFE;

inline uint16_t codeOf(Kind kind) {
    switch (kind) {
    case Kind::IntField: return 1;
    case Kind::ObjectField: return 9;
    case Kind::StringBytes: return 50;
    case Kind::IntArray: return 30;
    case Kind::ObjectArray: return 38;
    }
    return 0;
}

inline bool kindOfCode(uint16_t code, Kind* kind) {
    for (int k = 0; k < kKinds; ++k) {
        if (codeOf(static_cast<Kind>(k)) == code) {
            *kind = static_cast<Kind>(k);
            return true;
        }
    }
    return false;
}

inline const char* nameOf(Kind kind) {
    static const char* const names[] = {"int field", "object field", "string bytes", "int array", "object array"};
    return names[static_cast<int>(kind)];
}

inline int32_t expectedInt(const std::string& tag) {
    uint32_t h = 2166136261u;
    for (unsigned char c : tag) h = (h ^ c) * 16777619u;
    return static_cast<int32_t>(h);
}
inline std::string expectedName(const std::string& tag) { return "name of " + tag; }
// The elements of an object array; the one that is "null" comes back as a null pointer.
inline std::string expectedElement(const std::string& tag, int32_t i) {
    return i == 2 ? "null" : "element " + std::to_string(i) + " of " + tag;
}
// Holds a zero byte: the bytes come back by count, not up to a terminator.
inline std::string expectedBytes(const std::string& tag) { return std::string("bytes\0of ", 9) + tag; }

inline Bytes properPayload(Kind kind, const std::string& tag) {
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

// A request a native thread waits for, as it went on the wire.
struct Pending {
    int32_t id;
    Kind kind;
    std::string tag;
};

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

inline constexpr Mix kCalm = {1, 30, 8, 10, 2, 2, 1, 1, 70, 10};
inline constexpr Mix kWild = {6, 40, 15, 25, 15, 10, 6, 6, 35, 15};

// One seed's draws for one purpose, so that what a segment holds does not
// depend on how far the segments before it got.
inline uint32_t subSeed(uint32_t seed, int round, int part) {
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
            // 'N' carries nothing; a bad letter is followed by whatever comes.
            if (letter == 'O') {
                text(b, randomText());
            } else {
                b.raw(randomBytes(pnbtest::widthOfLetter(letter)));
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
    Bytes strayResponse(const std::vector<int32_t>& seenIds, int32_t* id, bool* zero) {
        Bytes b;
        if (!seenIds.empty() && chance(50)) {
            *id = seenIds[below(static_cast<uint32_t>(seenIds.size()))] + static_cast<int32_t>(below(5)) - 2;
        } else {
            *id = static_cast<int32_t>(next());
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
        default: return b.raw(badCount(p).data());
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
        case Kind::IntField: break;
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

}  // namespace garbage
