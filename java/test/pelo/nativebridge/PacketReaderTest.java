// Reading the wire primitives: whatever way the bytes arrive, truncated input, and counts the peer cannot back.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.EOFException;
import java.nio.ByteBuffer;
import java.nio.channels.ReadableByteChannel;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.ThrowingConsumer;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketReader;
import pelo.nativebridge.wire.ProtocolViolation;

class PacketReaderTest {
    /** Hands out the bytes at most step at a time, as a socket may; then the end of stream. */
    private static ReadableByteChannel channel(byte[] bytes, int step) {
        ByteBuffer source = ByteBuffer.wrap(bytes);
        return new ReadableByteChannel() {
            @Override
            public int read(ByteBuffer into) {
                if (!source.hasRemaining()) {
                    return -1;
                }
                int n = Math.min(step, Math.min(into.remaining(), source.remaining()));
                into.put(source.slice(source.position(), n));
                source.position(source.position() + n);
                return n;
            }

            @Override
            public boolean isOpen() {
                return true;
            }

            @Override
            public void close() {}
        };
    }

    private static PacketReader reader(byte[] bytes) {
        return reader(bytes, Integer.MAX_VALUE);
    }

    private static PacketReader reader(byte[] bytes, int step) {
        return new PacketReader(channel(bytes, step));
    }

    /**
     * One value of each form, then runs longer than the buffer, which pass through it: bytes, then
     * longs that straddle its refills, then bytes skipped.
     */
    @ParameterizedTest
    @ValueSource(ints = {1, 3, PacketReader.BUFFER_SIZE - 1, Integer.MAX_VALUE})
    void everyFormReadsTheSameHoweverTheBytesArrive(int step) throws Exception {
        byte[] longRun = new byte[2 * PacketReader.BUFFER_SIZE + 5];
        for (int i = 0; i < longRun.length; i++) {
            longRun[i] = (byte) (i * 31);
        }
        long[] longs = new long[PacketReader.BUFFER_SIZE / 4 + 1];
        ScriptedPeer.Bytes sent = new ScriptedPeer.Bytes()
                .b(0xFE)
                .b(0x80)
                .b(0xFF)
                .z(true)
                .b(2)
                .s(-2)
                .c('\uFFFF')
                .s(0xFFFF)
                .i(Integer.MIN_VALUE)
                .l(Long.MIN_VALUE + 1)
                .f(-0.0f)
                .d(Double.MIN_VALUE)
                .utf("é\u0000\uD83D\uDE00")
                .binary(longRun);
        for (int i = 0; i < longs.length; i++) {
            longs[i] = i * 0x9E3779B97F4A7C15L;
            sent.l(longs[i]);
        }
        byte[] bytes = sent.raw(longRun).i(7).toByteArray();
        PacketReader in = reader(bytes, step);
        assertEquals(0xFE, in.readPacketType());
        assertEquals((byte) 0x80, in.readByte());
        assertEquals(0xFF, in.readUnsignedByte());
        assertTrue(in.readBoolean());
        assertTrue(in.readBoolean(), "any nonzero byte is true");
        assertEquals((short) -2, in.readShort());
        assertEquals('\uFFFF', in.readChar());
        assertEquals(0xFFFF, in.readUnsignedShort());
        assertEquals(Integer.MIN_VALUE, in.readInt());
        assertEquals(Long.MIN_VALUE + 1, in.readLong());
        assertEquals(Float.floatToRawIntBits(-0.0f), Float.floatToRawIntBits(in.readFloat()));
        assertEquals(Double.MIN_VALUE, in.readDouble());
        assertEquals("é\u0000\uD83D\uDE00", in.readUtf());
        assertArrayEquals(longRun, in.readBinary());
        long[] read = new long[longs.length + 2];
        in.readElements(JavaType.LONG, read, 1, longs.length);
        assertArrayEquals(longs, java.util.Arrays.copyOfRange(read, 1, longs.length + 1));
        assertEquals(0, read[0] | read[longs.length + 1], "nothing lands outside the run");
        in.skip(longRun.length);
        assertEquals(7, in.readInt(), "the buffer is in step after the long runs");
        assertEquals(-1, in.readPacketType(), "a clean end between packets");
    }

    @Test
    void textsAreUtf8AsSentUpToTheUnsignedCountLimit() throws Exception {
        String longest = "x".repeat(0xFFFF);
        // C0 80 is how Java's modified UTF-8 writes a NUL; as plain UTF-8 it is malformed.
        byte[] bytes = new ScriptedPeer.Bytes()
                .utf("")
                .utf(longest)
                .s(2)
                .b(0xC0)
                .b(0x80)
                .toByteArray();
        PacketReader in = reader(bytes, 1000);
        assertEquals("", in.readUtf());
        assertEquals(longest, in.readUtf());
        assertEquals("\uFFFD\uFFFD", in.readUtf());
    }

    @Test
    void aNegativeByteCountIsAViolation() {
        ProtocolViolation violation = assertThrows(
                ProtocolViolation.class,
                () -> reader(new ScriptedPeer.Bytes().i(-1).toByteArray()).readBinary());
        assertEquals(BridgeStatus.INTERNAL_ERROR, violation.status);
        assertEquals("negative byte count -1", violation.getMessage());
    }

    @Test
    void anEmptyBinaryIsEmpty() throws Exception {
        assertArrayEquals(
                new byte[0], reader(new ScriptedPeer.Bytes().i(0).toByteArray()).readBinary());
    }

    /** A reading step and the bytes that stop short of what it needs. */
    record Truncated(String what, byte[] bytes, ThrowingConsumer<PacketReader> step) {
        @Override
        public String toString() {
            return what;
        }
    }

    static Stream<Truncated> truncations() {
        byte[] ten = new byte[10];
        return Stream.of(
                new Truncated("byte", new byte[0], PacketReader::readByte),
                new Truncated("short", new byte[1], PacketReader::readShort),
                new Truncated("char", new byte[1], PacketReader::readChar),
                new Truncated("int", new byte[3], PacketReader::readInt),
                new Truncated("float", new byte[3], PacketReader::readFloat),
                new Truncated("long", new byte[7], PacketReader::readLong),
                new Truncated("double", new byte[7], PacketReader::readDouble),
                new Truncated("text count", new byte[1], PacketReader::readUtf),
                new Truncated(
                        "text bytes",
                        new ScriptedPeer.Bytes().s(5).raw(new byte[4]).toByteArray(),
                        PacketReader::readUtf),
                new Truncated("binary count", new byte[2], PacketReader::readBinary),
                new Truncated(
                        "binary bytes",
                        new ScriptedPeer.Bytes().i(11).raw(ten).toByteArray(),
                        PacketReader::readBinary),
                // Two gigabytes announced, ten sent: the reader fails at the end, not by allocating them.
                new Truncated(
                        "a count no bytes back",
                        new ScriptedPeer.Bytes().i(Integer.MAX_VALUE).raw(ten).toByteArray(),
                        PacketReader::readBinary),
                new Truncated(
                        "a long run",
                        new byte[PacketReader.BUFFER_SIZE * 3 - 1],
                        in -> in.readBytes(PacketReader.BUFFER_SIZE * 3)),
                // The last element stops two bytes short.
                new Truncated(
                        "a long run of elements",
                        new byte[PacketReader.BUFFER_SIZE * 2 + 6],
                        in -> in.readElements(
                                JavaType.DOUBLE,
                                new double[PacketReader.BUFFER_SIZE],
                                0,
                                PacketReader.BUFFER_SIZE / 4 + 1)),
                new Truncated(
                        "a long skip",
                        new byte[PacketReader.BUFFER_SIZE * 2],
                        in -> in.skip(PacketReader.BUFFER_SIZE * 2L + 1)));
    }

    @ParameterizedTest
    @MethodSource("truncations")
    void inputThatEndsInsideAValueIsAnEndOfStream(Truncated c) {
        for (int step : List.of(1, Integer.MAX_VALUE)) {
            PacketReader in = reader(c.bytes(), step);
            EOFException e = assertThrows(EOFException.class, () -> c.step().accept(in), "arriving by " + step);
            assertEquals("end of stream inside a packet", e.getMessage());
        }
    }
}
