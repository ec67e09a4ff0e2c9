// Runs of array elements in a built packet: the same bytes whether they leave in pieces or whole.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.ByteArrayOutputStream;
import java.lang.reflect.Array;
import java.nio.ByteBuffer;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketBuilder;

class PacketBuilderTest {
    /** An array of the type whose elements all differ in every byte position. */
    private static Object filled(JavaType type, int length) {
        Object array = Array.newInstance(type.javaClass, length);
        for (int i = 0; i < length; i++) {
            long v = (i + 1) * 0x9E3779B97F4A7C15L;
            switch (type) {
                case BOOLEAN -> Array.setBoolean(array, i, i % 3 == 0);
                case BYTE -> Array.setByte(array, i, (byte) v);
                case CHAR -> Array.setChar(array, i, (char) v);
                case SHORT -> Array.setShort(array, i, (short) v);
                case INT -> Array.setInt(array, i, (int) v);
                case LONG -> Array.setLong(array, i, v);
                case FLOAT -> Array.setFloat(array, i, Float.intBitsToFloat((int) v));
                case DOUBLE -> Array.setDouble(array, i, Double.longBitsToDouble(v));
                default -> throw new AssertionError(type);
            }
        }
        return array;
    }

    /**
     * A run longer than a builder keeps leaves through pieces of an odd size exactly as the whole
     * packet does, after the bytes built before it.
     */
    @ParameterizedTest
    @EnumSource(
            value = JavaType.class,
            names = {"BOOLEAN", "BYTE", "CHAR", "SHORT", "INT", "LONG", "FLOAT", "DOUBLE"})
    void aLongRunLeavesInPiecesAsItWouldWhole(JavaType type) {
        int length = 70_001;
        Object array = filled(type, length + 2);
        PacketBuilder built =
                new PacketBuilder().startResponse(9).putInt(length).putElements(type, array, 1, length);
        ByteArrayOutputStream pieces = new ByteArrayOutputStream();
        built.writeTo(
                bytes -> {
                    byte[] piece = new byte[bytes.remaining()];
                    bytes.get(piece);
                    pieces.writeBytes(piece);
                    return true;
                },
                () -> ByteBuffer.allocateDirect(1001));
        ByteBuffer whole = built.contents();
        byte[] expected = new byte[whole.remaining()];
        whole.get(expected);
        assertEquals(13 + length * type.wireWidth(), expected.length);
        assertArrayEquals(expected, pieces.toByteArray());
    }

    @Test
    void aRunKeptInTheBufferMayBeFollowedButALongOneEndsThePacket() {
        PacketBuilder kept = new PacketBuilder()
                .putElements(JavaType.INT, new int[16_384], 0, 16_384)
                .putInt(7);
        assertEquals(65_540, kept.size());
        PacketBuilder deferred = new PacketBuilder().putElements(JavaType.INT, new int[16_385], 0, 16_385);
        assertEquals(0, deferred.size(), "the long run stays in the array");
        assertThrows(IllegalStateException.class, () -> deferred.putInt(7));
    }
}
