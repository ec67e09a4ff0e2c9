// wire_test.cpp: every primitive's bytes on the wire, both ways, and their failures.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "runtime/connection.h"
#include "runtime/memory.h"
#include "runtime/status.h"
#include "runtime/wire.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// The primitives straight over a socketpair, on a connection of the test's
// own with no socket-reading thread competing for the bytes.
class WireTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both attach() here and release() in TearDown() run under the wire's packet lock, so the
        // descriptor is never swapped while a packet is being written under that lock.
        pnb::ScopedLock lock(wire().packetLock());
        wire().attach(peer.nativeFd(), pnb::Descriptor());
    }
    void TearDown() override {
        {
            pnb::ScopedLock lock(wire().packetLock());
            // The wire lets go of the descriptor before close(), since the system may hand a
            // closed number to the next file opened. The inner scope ends first, so the lock is
            // not held during the close.
            wire().release();
        }
        close(peer.nativeFd());
    }
    pnb::Wire& wire() { return connection->wire(); }
    // Sends what the primitives buffered, as the end of a packet does.
    void flush() {
        // The primitives have already run when this packet begins; the empty begin and end pair is
        // what pushes their bytes to the peer.
        pnb::beginPacket();
        ASSERT_EQ(pnb::endPacket(), 0) << lastError();
    }
    std::unique_ptr<pnb::Connection> connection = std::make_unique<pnb::Connection>();
    ScriptedPeer peer{false};
    // Must stay below connection: members are built in order, so the wire exists before it is
    // selected here, and destroyed in reverse, so the selection ends before the connection goes.
    // The primitives take no wire argument and rely on this.
    pnb::UsingWire usingWire{connection->wire()};
};

// One row per call: write returns a status, 0 for success, and bytes is the exact output expected,
// counts included.
struct WriteCase {
    const char* name;
    std::function<int()> write;
    Bytes bytes;
};

// Wide arguments are cut to their low bits: 0x12345678 as a short leaves 0x5678, sent as 56 then
// 78. The boolean rows fix a narrower rule: 257 is 0x101, whose low byte is 1, and sends 1, while
// 2 and 255 send 0, so neither "non-zero" nor "lowest bit set" would pass. A null object name
// travels as the four-letter text "null", the same bytes as that name itself.
TEST_F(WireTest, WritesEachPrimitiveBigEndian) {
    // 65535 is the largest length a two-byte count can hold, FF FF on the wire. The row that uses
    // it captures by reference, so the string has to outlive the table.
    const std::string longest(65535, 'x');
    const WriteCase cases[] = {
        {"int -2", [] { return pnb::writeInt(-2); }, Bytes().u8(0xFF).u8(0xFF).u8(0xFF).u8(0xFE)},
        {"float 1.5", [] { return pnb::writeFloat(1.5f); }, Bytes().u8(0x3F).u8(0xC0).u8(0).u8(0)},
        {"double 1.0", [] { return pnb::writeDouble(1.0); }, Bytes().u8(0x3F).u8(0xF0).i16(0).i32(0)},
        {"long", [] { return pnb::writeLong(0x0102030405060708); }, Bytes().i32(0x01020304).i32(0x05060708)},
        {"short low 16 bits", [] { return pnb::writeShort(0x12345678); }, Bytes().u8(0x56).u8(0x78)},
        {"char low 16 bits", [] { return pnb::writeChar(0x1FFFF); }, Bytes().u8(0xFF).u8(0xFF)},
        {"byte low 8 bits", [] { return pnb::writeByte(0x1FE); }, Bytes().u8(0xFE)},
        {"boolean 1", [] { return pnb::writeBoolean(1); }, Bytes().u8(1)},
        {"boolean 2", [] { return pnb::writeBoolean(2); }, Bytes().u8(0)},
        {"boolean 255", [] { return pnb::writeBoolean(255); }, Bytes().u8(0)},
        {"boolean 257", [] { return pnb::writeBoolean(257); }, Bytes().u8(1)},
        {"null object name", [] { return pnb::writeObjectName(nullptr); }, Bytes().u8(0).u8(4).raw("null")},
        {"object name", [] { return pnb::writeObjectName("a#1"); }, Bytes().u16(3).raw("a#1")},
        {"empty text", [] { return pnb::writeUTF(""); }, Bytes().u8(0).u8(0)},
        {"65535-byte text", [&] { return pnb::writeUTF(longest.c_str()); }, Bytes().u8(0xFF).u8(0xFF).raw(longest)},
        {"binary data", [] { return pnb::writeBinaryData("a\0b", 3); }, Bytes().i32(3).raw(std::string("a\0b", 3))},
        {"empty binary data", [] { return pnb::writeBinaryData(nullptr, 0); }, Bytes().i32(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.write(), 0) << lastError();
        flush();
        peer.expect(c.bytes);
    }
}

// A length of 65536 needs 17 bits; cut to a two-byte count it would read as 0 and the text would
// be taken for whatever follows.
TEST_F(WireTest, RefusesATextTooLongForItsCountAndWritesNothing) {
    const std::string tooLong(65536, 'x');
    pnb::beginPacket();
    // Puts four good bytes in the packet before the refusal, so the quiet peer at the end shows
    // that abandonPacket() drops them too.
    ASSERT_EQ(pnb::writeInt(7), 0);
    EXPECT_EQ(pnb::writeUTF(tooLong.c_str()), XNB_STATUS_BAD_ARGUMENT);
    EXPECT_NE(lastError().find("65536"), std::string::npos) << lastError();
    EXPECT_NE(lastError().find("65535"), std::string::npos) << lastError();
    pnb::abandonPacket();
    EXPECT_TRUE(peer.quiet());
}

// check returns void because the ASSERT macros can only be used in functions that return nothing.
struct ReadCase {
    const char* name;
    Bytes bytes;
    std::function<void()> check;
};

// The same bytes FF FF give -1 as a short and 65535 as an unsigned short, and a byte FF reads as
// 255, not -1. Reading a boolean is looser than writing one: a 2 from the peer becomes 1. Texts
// and blocks arrive in memory the caller frees with PNB_FREE.
TEST_F(WireTest, ReadsEachPrimitive) {
    const std::string longest(65535, 'y');
    const ReadCase cases[] = {
        {"int", Bytes().i32(-2),
         [] {
             int32_t v;
             ASSERT_EQ(pnb::readInt(&v), 0);
             EXPECT_EQ(v, -2);
         }},
        {"long", Bytes().i64(INT64_MIN),
         [] {
             int64_t v;
             ASSERT_EQ(pnb::readLong(&v), 0);
             EXPECT_EQ(v, INT64_MIN);
         }},
        {"float", Bytes().f32(-0.25f),
         [] {
             float v;
             ASSERT_EQ(pnb::readFloat(&v), 0);
             EXPECT_EQ(v, -0.25f);
         }},
        {"double NaN", Bytes().f64(NAN),
         [] {
             double v;
             ASSERT_EQ(pnb::readDouble(&v), 0);
             EXPECT_TRUE(std::isnan(v));
         }},
        {"short", Bytes().u16(0xFFFF),
         [] {
             int16_t v;
             ASSERT_EQ(pnb::readShort(&v), 0);
             EXPECT_EQ(v, -1);
         }},
        {"unsigned short", Bytes().u16(0xFFFF),
         [] {
             int32_t v;
             ASSERT_EQ(pnb::readUnsignedShort(&v), 0);
             EXPECT_EQ(v, 65535);
         }},
        {"char", Bytes().u16(0x0141),
         [] {
             uint16_t v;
             ASSERT_EQ(pnb::readChar(&v), 0);
             EXPECT_EQ(v, 0x0141);
         }},
        {"byte", Bytes().u8(0xFF),
         [] {
             int32_t v;
             ASSERT_EQ(pnb::readByte(&v), 0);
             EXPECT_EQ(v, 255);
         }},
        {"boolean 2", Bytes().u8(2),
         [] {
             unsigned char v;
             ASSERT_EQ(pnb::readBoolean(&v), 0);
             EXPECT_EQ(v, 1);
         }},
        {"boolean 0", Bytes().u8(0),
         [] {
             // Starts at neither 0 nor 1, so a read that left the variable untouched would fail.
             unsigned char v = 9;
             ASSERT_EQ(pnb::readBoolean(&v), 0);
             EXPECT_EQ(v, 0);
         }},
        {"empty text", Bytes().u16(0),
         [] {
             char* t = nullptr;
             ASSERT_EQ(pnb::readUTF(&t), 0);
             // An empty text still yields a real string: a null pointer would not compare equal to
             // "".
             EXPECT_STREQ(t, "");
             PNB_FREE(t);
         }},
        {"65535-byte text", Bytes().u16(0xFFFF).raw(longest),
         [&] {
             char* t = nullptr;
             ASSERT_EQ(pnb::readUTF(&t), 0);
             EXPECT_EQ(std::string(t), longest);
             PNB_FREE(t);
         }},
        {"binary data with NUL", Bytes().bin(std::string("a\0b", 3)),
         [] {
             char* t = nullptr;
             int64_t n = -1;
             ASSERT_EQ(pnb::readBinaryData(&t, &n), 0);
             EXPECT_EQ(n, 3);
             // Compares four bytes though the count is 3: a NUL follows the data and is not
             // counted.
             EXPECT_EQ(std::string(t, 4), std::string("a\0b\0", 4));
             PNB_FREE(t);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one connection, so each check must consume exactly its own bytes or the
        // next row starts in the wrong place.
        peer.send(c.bytes);
        c.check();
    }
}

TEST_F(WireTest, NegativeBinaryCountFailsWithoutAllocating) {
    pnb::failWith(1, "an earlier error");  // the record and a text exist already
    uint64_t before = outstandingBlocks();
    peer.send(Bytes().i32(-1));
    // A marker that is not null, so the test can tell that a failed read clears the pointer; the
    // count, by contrast, keeps its 42.
    char* t = reinterpret_cast<char*>(1);
    int64_t n = 42;
    EXPECT_EQ(pnb::readBinaryData(&t, &n), XNB_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(outstandingBlocks(), before);  // the new error text replaced the old one
}

TEST_F(WireTest, EndOfFileInsideATextFailsAndHandsNothingOver) {
    // The count promises 10 bytes and only 3 come before the close, so the failure falls after the
    // text has begun.
    peer.send(Bytes().u16(10).raw("abc"));
    peer.close();
    char* t = reinterpret_cast<char*>(1);
    EXPECT_EQ(pnb::readUTF(&t), XNB_STATUS_SYSTEM_CALL_FAILED);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(lastError(), "Error calling read(): Unexpected end-of-file");
}

TEST_F(WireTest, ReadInterruptedBySignalResumesWhereItStopped) {
    struct sigaction onSignal{};
    onSignal.sa_handler = [](int) {};
    sigemptyset(&onSignal.sa_mask);
    onSignal.sa_flags = 0;  // no SA_RESTART: read() really sees EINTR
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGUSR1, &onSignal, &previous), 0);

    peer.send(Bytes().u8(0x01).u8(0x02));
    // Taken before the thread starts: inside the lambda, pthread_self() would name the interrupter
    // instead of the reader.
    pthread_t reader = pthread_self();
    std::thread interrupter([&] {
        // Gives the reader time to take the first two bytes and block waiting for the rest. The
        // second pause lets the signal land before more data arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.send(Bytes().u8(0x03).u8(0x04));
    });
    int32_t v = 0;
    EXPECT_EQ(pnb::readInt(&v), 0) << lastError();
    // All four bytes in order show that the two read before the signal were neither lost nor read
    // again.
    EXPECT_EQ(v, 0x01020304);
    interrupter.join();
    // Restored only after the join, when the signal has been sent; under the default action
    // SIGUSR1 would end the process.
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(WireTest, LargeBlocksPassThroughBoundedBuffersIntact) {
    std::string block(300 * 1024, '\0');
    // Multiplying by 7 makes neighbouring bytes differ and runs through all 256 values, so dropped
    // or swapped bytes show up.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    // The writer needs its own thread because it may block until the peer reads, which happens on
    // this one.
    std::thread writer([&] {
        pnb::UsingWire writing(wire());
        pnb::beginPacket();
        ASSERT_EQ(pnb::writeBinaryData(block.data(), static_cast<int32_t>(block.size())), 0);
        // A value right after the block shows that the block ended exactly where its count said.
        ASSERT_EQ(pnb::writeInt(99), 0);
        ASSERT_EQ(pnb::endPacket(), 0);
    });
    EXPECT_EQ(peer.readBin(), block);
    EXPECT_EQ(peer.readI32(), 99);
    writer.join();

    // A socket holds less than the block: the peer sends while we read.
    std::thread sender([&] { peer.send(Bytes().bin(block).i32(98)); });
    char* t = nullptr;
    int64_t n = 0;
    ASSERT_EQ(pnb::readBinaryData(&t, &n), 0);
    EXPECT_EQ(std::string(t, static_cast<size_t>(n)), block);
    PNB_FREE(t);
    int32_t after = 0;
    ASSERT_EQ(pnb::readInt(&after), 0);
    EXPECT_EQ(after, 98);
    sender.join();
}

// A packet's last bytes leave only at its end, however large the block that
// ends it: the requester lists its record in between, so a peer that answers
// the moment the request is whole always finds that record.
TEST_F(WireTest, ALargeBlockLeavesItsLastBytesAtTheEndOfThePacket) {
    // Room in the socket for all of a block, so nothing waits for the peer.
    int room = 1 << 20;
    ASSERT_EQ(setsockopt(peer.nativeFd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    // Exactly 64 KiB, one byte more, and twice as much: the sizes where an off-by-one in splitting
    // a block would show.
    for (size_t size : {size_t{64 * 1024}, size_t{64 * 1024 + 1}, size_t{128 * 1024}}) {
        SCOPED_TRACE(size);
        std::string block(size, '\0');
        for (size_t i = 0; i < size; ++i) block[i] = static_cast<char>(i * 13 + size);
        pnb::beginPacket();
        ASSERT_EQ(pnb::writeFully(block.data(), size), 0) << lastError();
        std::string early;
        char piece[16 * 1024];
        // MSG_DONTWAIT takes only what has already arrived and ends the loop with -1 once the
        // socket is empty, instead of waiting for bytes still held back.
        for (ssize_t n; (n = recv(peer.fd(), piece, sizeof piece, MSG_DONTWAIT)) > 0;) early.append(piece, n);
        EXPECT_LT(early.size(), size) << "the whole block left before the end of its packet";
        ASSERT_EQ(pnb::endPacket(), 0) << lastError();
        auto rest = peer.read(size - early.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two blocks of up to 128
        // KiB.
        EXPECT_TRUE(early + std::string(rest.begin(), rest.end()) == block) << "the block arrived changed";
    }
}

TEST(WireClosed, EveryWriteAfterCloseGives28) {
    // Nothing is ever attached to this connection, and that alone makes its wire count as closed;
    // hence a plain TEST without the fixture's socket.
    auto closed = std::make_unique<pnb::Connection>();
    pnb::UsingWire usingWire(closed->wire());
    const std::function<int()> writes[] = {
        [] { return pnb::writeInt(1); },    [] { return pnb::writeByte(1); },
        [] { return pnb::writeUTF("x"); },  [] { return pnb::writeObjectName(nullptr); },
        [] { return pnb::writeDouble(1); }, [] { return pnb::writeBinaryData("x", 1); },
    };
    for (const auto& w : writes) {
        // The status comes from the write itself, before any packet is ended, for fixed-size
        // values and for counted ones alike.
        EXPECT_EQ(w(), XNB_STATUS_CONNECTION_CLOSED);
        EXPECT_EQ(lastError(), "The Native Bridge was closed");
    }
}

}  // namespace
