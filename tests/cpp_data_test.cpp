// cpp_data_test.cpp: the C++ layer's arrays, structure tables and heap hand-offs against a scripted Java side.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "peloNativeBridge.hpp"
#include "scripted_peer.h"

using namespace pnbtest;

// Heap blocks of the C++ side that the calling thread holds, counted by
// replacing the global allocation functions.
namespace {
// Tests arrays, structure tables and object hand-offs of the C++ layer against a scripted Java
// side, and counts heap blocks to show that a long loop of hand-offs leaves none behind. In most
// tests a background call sends requests that the test thread checks and answers in order. For the
// loop, LoopPeer answers straight from the socket while handoffLoop runs on a thread with a small
// stack and reports through a LoopOutcome. The count is kept per thread, so what the answering
// thread allocates does not disturb the loop's figures.
thread_local long heapBlocksHeld = 0;

void* countedAllocation(std::size_t size) {
    // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
    // takes one byte.
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    ++heapBlocksHeld;
    return block;
}
void countedRelease(void* block) noexcept {
    // Deleting a null pointer is allowed and must leave the count alone, since no block was
    // counted for it.
    if (!block) return;
    // The block is taken off the count of the thread that frees it, so a count can fall below zero
    // when another thread made the block.
    --heapBlocksHeld;
    std::free(block);
}
}  // namespace

// The single, array and sized forms all go through the same pair of functions, because a block
// from malloc must go back through free and be counted once each way.
void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* block) noexcept { countedRelease(block); }
void operator delete[](void* block) noexcept { countedRelease(block); }
void operator delete(void* block, std::size_t) noexcept { countedRelease(block); }
void operator delete[](void* block, std::size_t) noexcept { countedRelease(block); }

namespace {

class CppDataTest : public PeerTest {
protected:
    // Returns the name unchecked, so that a test can accept the releases of several elements in
    // either order.
    std::string answerRelease() {
        auto h = peer.readRequest(70);
        std::string name = peer.readUTF();
        peer.respond(h.id);
        return name;
    }
};

TEST_F(CppDataTest, ArraysAreCreatedMeasuredReadAndWritten) {
    auto created = inBackground([] { return pelo::Array<int32_t>::create(4); });
    auto h = peer.readRequest(61);
    peer.expect(Bytes().utf("I").i32(4));
    peer.respond(h.id, Bytes().utf("int[]#1"));
    pelo::Array<int32_t> ints = waitFor(created);
    EXPECT_STREQ(ints.name(), "int[]#1");

    auto length = inBackground([&] { return ints.length(); });
    h = peer.readRequest(62);
    peer.expect(Bytes().utf("int[]#1"));
    peer.respond(h.id, Bytes().i32(4));
    EXPECT_EQ(waitFor(length), 4);

    auto write = inBackground([&] {
        const int32_t values[] = {5, -6};
        ints.write(1, values);
    });
    h = peer.readRequest(40);
    // After the name come the start index 1, the count 2 taken from the size of values, and the
    // two elements.
    peer.expect(Bytes().utf("int[]#1").i32(1).i32(2).i32(5).i32(-6));
    peer.respond(h.id);
    waitFor(write);

    // elements() first asks for the length and then reads that many elements from index 0. The
    // answer is 3 here though it was 4 above, so the length has to be asked for again and not
    // remembered.
    auto read = inBackground([&] { return ints.elements(); });
    h = peer.readRequest(62);
    peer.expect(Bytes().utf("int[]#1"));
    peer.respond(h.id, Bytes().i32(3));
    h = peer.readRequest(30);
    peer.expect(Bytes().utf("int[]#1").i32(0).i32(3));
    peer.respond(h.id, Bytes().i32(3).i32(7).i32(5).i32(-6));
    EXPECT_EQ(waitFor(read), (std::vector<int32_t>{7, 5, -6}));

    auto dropped = inBackground([&] { ints = pelo::Array<int32_t>(); });
    EXPECT_EQ(answerRelease(), "int[]#1");
    waitFor(dropped);
}

TEST_F(CppDataTest, BooleanAndCharElementsKeepTheirCTypes) {
    const pelo::Array<bool> flags(pelo::Object::published("flags"));
    auto read = inBackground([&] {
        bool out[3] = {};
        flags.read(0, out);
        return std::vector<bool>(out, out + 3);
    });
    auto h = peer.readRequest(31);
    peer.expect(Bytes().utf("flags").i32(0).i32(3));
    peer.respond(h.id, Bytes().i32(3).u8(2).u8(0).u8(1));
    EXPECT_EQ(waitFor(read), (std::vector<bool>{true, false, true}));

    // std::vector<bool> holds bits, not bools: elements() reads into bools first.
    auto all = inBackground([&] { return flags.elements(); });
    h = peer.readRequest(62);
    peer.expect(Bytes().utf("flags"));
    peer.respond(h.id, Bytes().i32(4));
    h = peer.readRequest(31);
    peer.expect(Bytes().utf("flags").i32(0).i32(4));
    peer.respond(h.id, Bytes().i32(4).u8(0).u8(1).u8(1).u8(0));
    EXPECT_EQ(waitFor(all), (std::vector<bool>{false, true, true, false}));

    const pelo::Array<char16_t> text(pelo::Object::published("chars"));
    auto write = inBackground([&] {
        const char16_t letters[] = u"\u00e9\u20ac";
        text.write(0, std::span(letters, 2));
    });
    h = peer.readRequest(43);
    peer.expect(Bytes().utf("chars").i32(0).i32(2).u16(0xE9).u16(0x20AC));
    peer.respond(h.id);
    waitFor(write);
}

TEST_F(CppDataTest, ObjectArraysHandTheirElementsOffIntoObjects) {
    // An array of objects needs the class of its elements, which takes the place in the request
    // that the letter "I" has for ints.
    auto created = inBackground([] { return pelo::Array<pelo::Object>::create(3, "java.lang.String"); });
    auto h = peer.readRequest(61);
    peer.expect(Bytes().utf("java.lang.String").i32(3));
    peer.respond(h.id, Bytes().utf("java.lang.String[]#1"));
    auto strings = waitFor(created);

    auto read = inBackground([&] {
        std::vector<pelo::Object> out(3);
        strings.read(0, out);
        std::vector<std::string> names;
        // The names are copied out because the objects in the vector end with this lambda. A null
        // element tests false and is given a text of its own; it also sends no release, so two
        // follow for three elements.
        for (const auto& o : out) names.push_back(o ? o.name() : "(null)");
        return names;
    });
    h = peer.readRequest(38);
    peer.expect(Bytes().utf("java.lang.String[]#1").i32(0).i32(3));
    peer.respond(h.id, Bytes().i32(3).utf("s#1").utf("null").utf("s#2"));
    // The elements go with the vector, each released once.
    std::set<std::string> released{answerRelease(), answerRelease()};
    EXPECT_EQ(waitFor(read), (std::vector<std::string>{"s#1", "(null)", "s#2"}));
    EXPECT_EQ(released, (std::set<std::string>{"s#1", "s#2"}));

    auto write = inBackground([&] {
        const pelo::Object values[] = {pelo::Object::published("tea"), pelo::Object()};
        strings.write(1, values);
    });
    h = peer.readRequest(48);
    // The empty object is written as the name "null" and still counts as an element, so the count
    // is 2.
    peer.expect(Bytes().utf("java.lang.String[]#1").i32(1).i32(2).utf("tea").utf("null"));
    peer.respond(h.id);
    waitFor(write);
    auto dropped = inBackground([&] { strings = {}; });
    EXPECT_EQ(answerRelease(), "java.lang.String[]#1");
    waitFor(dropped);
}

struct Record {
    int64_t id;
    int32_t quantity;
    double price;
    float discount;
    int16_t priority;
    uint8_t grade;  // a Java char reaches a structure as its low 8 bits
    int8_t region;
    bool express;
    uint32_t visits;
    char customer[12];
    unsigned char flags;
};

// A record filled from the object by the table.
Record fromObject(const pelo::Fields<Record>& table, const pelo::Object& object) {
    Record record{};
    table.fromObject(object, record);
    return record;
}

TEST(CppFieldTable, OffsetsAndLettersComeFromTheMembers) {
    auto table = pelo::fields<Record>(&Record::id, "id", &Record::quantity, "quantity", &Record::price, "price",
                                      &Record::discount, "discount", &Record::priority, "priority", &Record::grade,
                                      "grade", pelo::java<'C'>, &Record::region, "region", &Record::express, "express",
                                      &Record::visits, "visits", pelo::java<'J'>, &Record::customer, "customer");
    struct Expected {
        const char* name;
        char javaType;
        char nativeType;
        size_t offset;
        size_t length;
    } expected[] = {
        {"id", 'J', 'J', offsetof(Record, id), 8},
        {"quantity", 'I', 'I', offsetof(Record, quantity), 4},
        {"price", 'D', 'D', offsetof(Record, price), 8},
        {"discount", 'F', 'F', offsetof(Record, discount), 4},
        {"priority", 'S', 'S', offsetof(Record, priority), 2},
        {"grade", 'C', 'c', offsetof(Record, grade), 1},
        {"region", 'B', 'C', offsetof(Record, region), 1},
        {"express", 'Z', 'c', offsetof(Record, express), 1},
        {"visits", 'J', 'i', offsetof(Record, visits), 4},
        {"customer", 'T', 'T', offsetof(Record, customer), 12},
    };
    ASSERT_EQ(table.table().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const NBFieldworking& entry = table.table()[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_STREQ(entry.fieldName, expected[i].name);
        EXPECT_EQ(entry.javaType, expected[i].javaType);
        EXPECT_EQ(entry.nativeType, expected[i].nativeType);
        EXPECT_EQ(entry.offset, expected[i].offset);
        if (entry.nativeType == 'T') {
            EXPECT_EQ(entry.length, expected[i].length);
        }
    }
}

TEST_F(CppDataTest, StructuresAndFlagBitsAreCopiedByTheTables) {
    const pelo::Object order = pelo::Object::published("order");
    static const auto table = pelo::fields<Record>(&Record::quantity, "quantity", &Record::grade, "grade",
                                                   pelo::java<'C'>, &Record::customer, "customer");
    auto copied = inBackground([&] { return fromObject(table, order); });
    auto h = peer.readRequest(1);
    peer.expect(Bytes().utf("order").utf("quantity"));
    peer.respond(h.id, Bytes().i32(3));
    h = peer.readRequest(4);
    peer.expect(Bytes().utf("order").utf("grade"));
    peer.respond(h.id, Bytes().u16('A'));
    h = peer.readRequest(9);
    peer.expect(Bytes().utf("order").utf("customer"));
    peer.respond(h.id, Bytes().utf("java.lang.String#1"));
    h = peer.readRequest(50);
    peer.expect(Bytes().utf("java.lang.String#1"));
    peer.respond(h.id, Bytes().bin("Zoe Mueller-Lukasiewicz"));
    EXPECT_EQ(answerRelease(), "java.lang.String#1");
    Record record = waitFor(copied);
    EXPECT_EQ(record.quantity, 3);
    EXPECT_EQ(record.grade, 'A');
    EXPECT_STREQ(record.customer, "Zoe Mueller");

    static const auto flags = pelo::bitfields<Record>(&Record::flags, {"express", nullptr, "paid"});
    auto set = inBackground([&] {
        Record r{};
        r.flags = 0x05;
        flags.toObject(order, r);
    });
    for (const char* field : {"express", "paid"}) {
        h = peer.readRequest(11);
        peer.expect(Bytes().utf("order").utf(field).u8(1));
        peer.respond(h.id);
    }
    waitFor(set);
}

// A Java char reaches the structure as its low 8 bits, which is why only an
// 8-bit member may pair with it, and goes back to Java whole.
TEST_F(CppDataTest, AJavaCharTravelsThroughAnEightBitMember) {
    const pelo::Object order = pelo::Object::published("order");
    static const auto table = pelo::fields<Record>(&Record::grade, "grade", pelo::java<'C'>);
    struct Case {
        const char* name;
        uint16_t javaChar;
        uint8_t member;
    } cases[] = {
        {"ASCII", 'A', 'A'},
        {"Latin-1", 0x00E9, 0xE9},
        {"beyond Latin-1: the high byte stays behind", 0x20AC, 0xAC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto copied = inBackground([&] { return fromObject(table, order); });
        auto h = peer.readRequest(4);
        peer.expect(Bytes().utf("order").utf("grade"));
        peer.respond(h.id, Bytes().u16(c.javaChar));
        Record record = waitFor(copied);
        EXPECT_EQ(record.grade, c.member);

        auto back = inBackground([&] { table.toObject(order, record); });
        h = peer.readRequest(13);
        peer.expect(Bytes().utf("order").utf("grade").u16(c.member));
        peer.respond(h.id);
        waitFor(back);
    }
}

// Answers every request of the hand-off loop straight from the socket: a
// call of "next" (code 28) with a new name, a release (code 70) with 0.
class LoopPeer {
public:
    explicit LoopPeer(int fd) : fd_(fd) {}

    // A round is counted when its release arrives, so served also numbers the names: the first
    // call gets "pelo.Node#0". The method returns false at the first failed read or unexpected
    // request.
    bool serve(int rounds) {
        int32_t served = 0;
        while (served < rounds) {
            uint8_t type = u8();
            int32_t id = be<int32_t>();
            uint16_t code = be<uint16_t>();
            if (failed_ || type != 1) return false;
            if (code == 28) {
                // Skips the leading byte, then the method, the signature and the object's name, so
                // that the next read starts at a new request.
                u8();
                skipUTF();
                skipUTF();
                skipUTF();
                send(Bytes().u8(2).i32(id).i32(0).utf("pelo.Node#" + std::to_string(served)));
            } else if (code == 70) {
                skipUTF();
                send(Bytes().u8(2).i32(id).i32(0));
                ++served;
            } else {
                return false;
            }
        }
        return !failed_;
    }

private:
    void fill() {
        if (at_ < end_) return;
        pollfd watch = {fd_, POLLIN, 0};
        ssize_t n =
            poll(&watch, 1, static_cast<int>(kPeerTimeout.count())) > 0 ? ::read(fd_, buffer_, sizeof buffer_) : -1;
        if (n <= 0) {
            failed_ = true;
            buffer_[0] = 0;
            n = 1;
        }
        at_ = 0;
        end_ = static_cast<size_t>(n);
    }
    uint8_t u8() {
        fill();
        return static_cast<uint8_t>(buffer_[at_++]);
    }
    template <class T>
    T be() {
        uint64_t v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | u8();
        return static_cast<T>(v);
    }
    void skipUTF() {
        for (uint16_t n = be<uint16_t>(); n > 0 && !failed_; --n) u8();
    }
    void send(const Bytes& bytes) {
        if (::write(fd_, bytes.data().data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) failed_ = true;
    }

    int fd_;
    char buffer_[65536];
    size_t at_ = 0, end_ = 0;
    bool failed_ = false;
};

struct LoopOutcome {
    int failures = 0;
    long heapGrowth = -1;        // the C++ side's blocks held, last round against the first
    long heapPeak = -1;          // the most held at a round's start, above the first
    int64_t libraryGrowth = -1;  // the library's blocks, likewise
};

// 262,144 bytes of stack for about 16,000 hand-offs is some 16 bytes each, so this many would need
// about 1.6 million bytes if each left its share on the stack.
constexpr int kHandoffRounds = 100000;

void* handoffLoop(void* out) {
    auto* outcome = static_cast<LoopOutcome*>(out);
    const pelo::Object list = pelo::Object::published("list");
    long heapAtStart = 0;
    uint64_t libraryAtStart = 0;
    long peak = 0;
    for (int round = 0; round < kHandoffRounds; ++round) {
        if (round == 1) {
            // The first round made this thread's record in the library.
            heapAtStart = heapBlocksHeld;
            libraryAtStart = outstandingBlocks();
        }
        // Sampled at the start of a round, when the object of the round before is already gone, so
        // a block still held here was left behind by an earlier round.
        if (round > 1) peak = std::max(peak, heapBlocksHeld - heapAtStart);
        auto next = list.tryCall<pelo::Object>("next");
        // Failures are only counted here, and the test checks the number after the join. A result
        // that is neither failed nor null ends with this round and sends the release that the peer
        // counts.
        if (!next || next->isNull()) ++outcome->failures;
    }
    outcome->heapGrowth = heapBlocksHeld - heapAtStart;
    outcome->heapPeak = peak;
    // The subtraction is unsigned and wraps when blocks were given back; the cast turns that into
    // a negative number, so 5 - 7 comes out as -2.
    outcome->libraryGrowth = static_cast<int64_t>(outstandingBlocks() - libraryAtStart);
    return nullptr;
}

TEST_F(CppDataTest, HandOffsInALoopCostNoStackAndNoMemory) {
    // A stack of 256 KiB holds about 16,000 hand-offs into the stack frame;
    // this loop makes many more.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    LoopOutcome outcome;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, handoffLoop, &outcome), 0);
    pthread_attr_destroy(&attributes);
    LoopPeer loop(peer.fd());
    // An expectation and not an assertion, because the test must go on to the join: outcome is on
    // this stack and the thread writes to it until it ends.
    EXPECT_TRUE(loop.serve(kHandoffRounds));
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(outcome.failures, 0);
    EXPECT_EQ(outcome.heapGrowth, 0);
    EXPECT_EQ(outcome.heapPeak, 0) << "every round gives back what it took";
    EXPECT_EQ(outcome.libraryGrowth, 0);
}

}  // namespace
