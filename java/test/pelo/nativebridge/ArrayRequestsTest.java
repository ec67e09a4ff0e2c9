// Array requests of every element type, lengths, creation from every form of type text, and their errors.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.util.HexFormat;
import java.util.function.Consumer;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.RequestCodes;

class ArrayRequestsTest extends BridgeTestBase {
    private static final HexFormat HEX = HexFormat.of().withUpperCase();

    /** An array field of the fixture, its first two elements on the wire, and one element set at index 1. */
    record Case(
            JavaType type,
            String field,
            String firstTwo,
            Consumer<ScriptedPeer.Bytes> element,
            Function<Fixture, Object> readBack,
            Object expected) {
        @Override
        public String toString() {
            return type.name();
        }
    }

    static Stream<Case> cases() {
        return Stream.of(
                new Case(JavaType.INT, "ints", "0000000100000002", b -> b.i(-9), f -> f.ints[1], -9),
                new Case(JavaType.BOOLEAN, "booleans", "0100", b -> b.b(2), f -> f.booleans[1], true),
                new Case(JavaType.BYTE, "bytes", "01FF", b -> b.b(0x80), f -> f.bytes[1], (byte) -128),
                new Case(JavaType.CHAR, "chars", "006100FC", b -> b.c('€'), f -> f.chars[1], '€'),
                new Case(JavaType.SHORT, "shorts", "FFFF0002", b -> b.s(-5), f -> f.shorts[1], (short) -5),
                new Case(JavaType.LONG, "longs", "FFFFFFFFFFFFFFFF0000000200000000", b -> b.l(7), f -> f.longs[1], 7L),
                new Case(JavaType.FLOAT, "floats", "3F000000C0000000", b -> b.f(3.5f), f -> f.floats[1], 3.5f),
                new Case(
                        JavaType.DOUBLE,
                        "doubles",
                        "3FD0000000000000C000000000000000",
                        b -> b.d(-0.5),
                        f -> f.doubles[1],
                        -0.5),
                new Case(JavaType.OBJECT, "strings", null, b -> b.utf("seven"), f -> f.strings[1], "7"));
    }

    private String arrayName(ScriptedPeer peer, String field) throws IOException {
        peer.ok(
                RequestCodes.GET_FIELD + JavaType.OBJECT.ordinal(),
                b -> b.utf("fixture").utf(field));
        return peer.utf();
    }

    @ParameterizedTest
    @MethodSource("cases")
    void getsAndSetsElementsOfEveryType(Case c) throws Exception {
        server.publish("seven", "7");
        ScriptedPeer peer = peer();
        String array = arrayName(peer, c.field);
        peer.ok(
                RequestCodes.GET_ARRAY + c.type.ordinal(),
                b -> b.utf(array).i(0).i(2));
        assertEquals(2, peer.i32(), "count");
        if (c.type == JavaType.OBJECT) {
            assertTrue(peer.utf().startsWith("java.lang.String#"));
            assertEquals("null", peer.utf());
        } else {
            assertEquals(c.firstTwo, HEX.formatHex(peer.bytes(c.firstTwo.length() / 2)));
        }
        peer.ok(
                RequestCodes.SET_ARRAY + c.type.ordinal(),
                b -> c.element.accept(b.utf(array).i(1).i(1)));
        assertEquals(c.expected, c.readBack.apply(fixture));
        peer.ok(RequestCodes.GET_ARRAY_LENGTH, b -> b.utf(array));
        assertEquals(
                java.lang.reflect.Array.getLength(
                        Fixture.class.getField(c.field).get(fixture)),
                peer.i32());
    }

    @Test
    void emptyRunsAndWholeByteBlocks() throws Exception {
        ScriptedPeer peer = peer();
        String ints = arrayName(peer, "ints");
        peer.ok(RequestCodes.GET_ARRAY, b -> b.utf(ints).i(4).i(0));
        assertEquals(0, peer.i32());
        byte[] big = new byte[200_000];
        for (int i = 0; i < big.length; i++) {
            big[i] = (byte) (i * 31);
        }
        peer.ok(RequestCodes.CREATE_NAMED_ARRAY, b -> b.utf("block").utf("byte").i(big.length));
        peer.ok(
                RequestCodes.SET_ARRAY + JavaType.BYTE.ordinal(),
                b -> b.utf("block").i(0).i(big.length).raw(big));
        peer.ok(
                RequestCodes.GET_ARRAY + JavaType.BYTE.ordinal(),
                b -> b.utf("block").i(0).i(big.length));
        assertEquals(big.length, peer.i32());
        assertArrayEquals(big, peer.bytes(big.length));
    }

    /**
     * Runs of some twenty thousand elements, which for the wider types cross the server's 64 KiB
     * reading buffer and leave from the array in 64 KiB pieces, keep every element in place and in
     * wire order both ways; booleans read any nonzero byte as true.
     */
    @ParameterizedTest
    @org.junit.jupiter.params.provider.EnumSource(
            value = JavaType.class,
            names = {"BOOLEAN", "CHAR", "SHORT", "INT", "LONG", "FLOAT", "DOUBLE"})
    void longRunsCrossTheBulkStepsExactly(JavaType type) throws Exception {
        final int length = 20_003;
        java.io.ByteArrayOutputStream sent = new java.io.ByteArrayOutputStream();
        java.io.ByteArrayOutputStream expected = new java.io.ByteArrayOutputStream();
        try (java.io.DataOutputStream out = new java.io.DataOutputStream(sent);
                java.io.DataOutputStream back = new java.io.DataOutputStream(expected)) {
            for (int i = 0; i < length; i++) {
                long v = i * 0x9E3779B97F4A7C15L;
                switch (type) {
                    case BOOLEAN -> {
                        out.writeByte(i % 3);
                        back.writeByte(i % 3 == 0 ? 0 : 1);
                    }
                    case CHAR, SHORT -> {
                        out.writeShort((int) v);
                        back.writeShort((int) v);
                    }
                    case INT -> {
                        out.writeInt((int) v);
                        back.writeInt((int) v);
                    }
                    case LONG -> {
                        out.writeLong(v);
                        back.writeLong(v);
                    }
                    case FLOAT -> {
                        out.writeFloat(i * 0.75f - 3);
                        back.writeFloat(i * 0.75f - 3);
                    }
                    case DOUBLE -> {
                        out.writeDouble(i * -1.5e-3);
                        back.writeDouble(i * -1.5e-3);
                    }
                    default -> throw new AssertionError(type);
                }
            }
        }
        String elementType = type.javaClass.getName();
        ScriptedPeer peer = peer();
        peer.ok(
                RequestCodes.CREATE_NAMED_ARRAY,
                b -> b.utf("run").utf(elementType).i(length + 2));
        peer.ok(
                RequestCodes.SET_ARRAY + type.ordinal(),
                b -> b.utf("run").i(1).i(length).raw(sent.toByteArray()));
        peer.ok(RequestCodes.GET_ARRAY + type.ordinal(), b -> b.utf("run").i(1).i(length));
        assertEquals(length, peer.i32());
        assertEquals(HEX.formatHex(expected.toByteArray()), HEX.formatHex(peer.bytes(expected.size())));
        // The elements around the run were not touched.
        peer.ok(RequestCodes.GET_ARRAY + type.ordinal(), b -> b.utf("run").i(0).i(1));
        assertEquals(1, peer.i32());
        assertEquals("00".repeat(type.wireWidth()), HEX.formatHex(peer.bytes(type.wireWidth())));
    }

    /** The element type text of a creation request, and the type of the array it makes. */
    static Stream<Arguments> typeTexts() {
        return Stream.of(
                Arguments.of("int", "int[]"),
                Arguments.of("I", "int[]"),
                Arguments.of("boolean", "boolean[]"),
                Arguments.of("java.lang.String", "java.lang.String[]"),
                Arguments.of("java/lang/String", "java.lang.String[]"),
                Arguments.of("Ljava/lang/String;", "java.lang.String[]"),
                Arguments.of("[I", "int[][]"),
                Arguments.of("int[]", "int[][]"),
                Arguments.of("[Ljava/lang/Object;", "java.lang.Object[][]"));
    }

    @ParameterizedTest
    @MethodSource("typeTexts")
    void createsArraysFromEveryFormOfTypeText(String text, String type) throws Exception {
        ScriptedPeer peer = peer();
        peer.ok(RequestCodes.CREATE_NAMED_ARRAY, b -> b.utf("made").utf(text).i(3));
        assertEquals(type, typeName(peer, "made"));
        peer.ok(RequestCodes.CREATE_ARRAY, b -> b.utf(text).i(5));
        String chosen = peer.utf();
        assertEquals(type + "#", chosen.substring(0, chosen.indexOf('#') + 1));
        peer.ok(RequestCodes.GET_ARRAY_LENGTH, b -> b.utf(chosen));
        assertEquals(5, peer.i32());
    }

    private static String typeName(ScriptedPeer peer, String object) throws IOException {
        int callObject = RequestCodes.CALL_METHOD + JavaType.OBJECT.ordinal();
        peer.ok(callObject, b -> b.z(false).utf("getClass").utf("").utf(object));
        String type = peer.utf();
        peer.ok(callObject, b -> b.z(false).utf("getTypeName").utf("").utf(type));
        String text = peer.utf();
        peer.ok(RequestCodes.GET_STRING_UTF8, b -> b.utf(text));
        return new String(peer.binary(), java.nio.charset.StandardCharsets.UTF_8);
    }

    record Failure(String what, int code, Consumer<ScriptedPeer.Bytes> payload, int status, String detail) {
        @Override
        public String toString() {
            return what;
        }
    }

    static Stream<Failure> failures() {
        int getInt = RequestCodes.GET_ARRAY;
        int setInt = RequestCodes.SET_ARRAY;
        int setObject = RequestCodes.SET_ARRAY + JavaType.OBJECT.ordinal();
        return Stream.of(
                new Failure("not an array", getInt, b -> b.utf("fixture").i(0).i(1), 13, "fixture"),
                new Failure(
                        "length of a non-array", RequestCodes.GET_ARRAY_LENGTH, b -> b.utf("fixture"), 13, "fixture"),
                new Failure(
                        "int run of a byte array",
                        getInt,
                        b -> b.utf("bytes").i(0).i(1),
                        10,
                        "bytes"),
                new Failure(
                        "object run of an int array",
                        getInt + 8,
                        b -> b.utf("ints").i(0).i(1),
                        10,
                        "ints"),
                new Failure("run past the end", getInt, b -> b.utf("ints").i(3).i(2), 14, "ints"),
                new Failure(
                        "negative start", setInt, b -> b.utf("ints").i(-1).i(1).i(5), 14, "ints"),
                new Failure(
                        "negative length carries no elements",
                        setInt,
                        b -> b.utf("ints").i(0).i(-1),
                        14,
                        "ints"),
                new Failure(
                        "long run past the end, read past",
                        setInt,
                        b -> b.utf("ints").i(2).i(100_000).raw(new byte[400_000]),
                        14,
                        "ints"),
                new Failure(
                        "long run of an unknown array, read past",
                        setInt + 5,
                        b -> b.utf("ghost").i(0).i(30_000).raw(new byte[240_000]),
                        1,
                        "ghost"),
                new Failure("null array", getInt, b -> b.utf("null").i(0).i(1), 26, "null"),
                new Failure("unknown array", getInt, b -> b.utf("ghost").i(0).i(1), 1, "ghost"),
                new Failure(
                        "element of the wrong class",
                        setObject,
                        b -> b.utf("strings").i(0).i(1).utf("fixture"),
                        5,
                        "java.lang.ArrayStoreException"),
                new Failure(
                        "unknown element name",
                        setObject,
                        b -> b.utf("strings").i(0).i(1).utf("ghost"),
                        1,
                        "ghost"),
                new Failure(
                        "unknown element type",
                        RequestCodes.CREATE_ARRAY,
                        b -> b.utf("no.Such").i(1),
                        7,
                        "no.Such"),
                new Failure(
                        "void elements",
                        RequestCodes.CREATE_ARRAY,
                        b -> b.utf("void").i(1),
                        7,
                        "void"),
                new Failure(
                        "negative length",
                        RequestCodes.CREATE_ARRAY,
                        b -> b.utf("int").i(-1),
                        14,
                        "negative"),
                new Failure(
                        "named like a published object",
                        RequestCodes.CREATE_NAMED_ARRAY,
                        b -> b.utf("fixture").utf("int").i(1),
                        4,
                        "cannot replace published name fixture"),
                new Failure(
                        "named null",
                        RequestCodes.CREATE_NAMED_ARRAY,
                        b -> b.utf("null").utf("int").i(1),
                        4,
                        ""));
    }

    @ParameterizedTest
    @MethodSource("failures")
    void failuresAnswerTheirStatusAndLeaveTheArrays(Failure f) throws Exception {
        server.publish("ints", fixture.ints);
        server.publish("bytes", fixture.bytes);
        server.publish("strings", fixture.strings);
        ScriptedPeer peer = peer();
        ScriptedPeer.Reply reply = peer.fails(f.code, f.payload);
        assertEquals(f.status, reply.status(), reply.message());
        assertTrue(reply.message().startsWith(f.detail), reply.message());
        assertArrayEquals(new int[] {1, 2, 3, 4}, fixture.ints);
        assertArrayEquals(new String[] {"x", null}, fixture.strings);
        peer.ok(RequestCodes.GET_ARRAY_LENGTH, b -> b.utf("ints"));
        assertEquals(4, peer.i32());
    }
}
