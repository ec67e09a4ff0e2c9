// Field requests of every type: exact wire bytes both ways, static access and every error status.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.HexFormat;
import java.util.function.Consumer;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.RequestCodes;

class FieldRequestsTest extends BridgeTestBase {
    private static final HexFormat HEX = HexFormat.of().withUpperCase();

    /** One field type: its field, the bytes a get returns, a value to set and how to read it back. */
    record Case(
            JavaType type,
            String field,
            String getBytes,
            Consumer<ScriptedPeer.Bytes> newValue,
            Object expected,
            Function<Fixture, Object> readBack) {
        @Override
        public String toString() {
            return type.name();
        }
    }

    static Stream<Case> cases() {
        return Stream.of(
                new Case(JavaType.INT, "intValue", "FFFFFFFE", b -> b.i(7), 7, f -> f.intValue),
                new Case(JavaType.BOOLEAN, "booleanValue", "01", b -> b.b(0), false, f -> f.booleanValue),
                new Case(JavaType.BYTE, "byteValue", "F9", b -> b.b(0x80), (byte) -128, f -> f.byteValue),
                new Case(JavaType.CHAR, "charValue", "00E9", b -> b.c('\uFFFF'), '\uFFFF', f -> f.charValue),
                new Case(JavaType.SHORT, "shortValue", "FED4", b -> b.s(-2), (short) -2, f -> f.shortValue),
                new Case(
                        JavaType.LONG,
                        "longValue",
                        "0000010000000000",
                        b -> b.l(Long.MIN_VALUE),
                        Long.MIN_VALUE,
                        f -> f.longValue),
                new Case(JavaType.FLOAT, "floatValue", "3FC00000", b -> b.f(-0.0f), -0.0f, f -> f.floatValue),
                new Case(
                        JavaType.DOUBLE,
                        "doubleValue",
                        "3FF0000000000000",
                        b -> b.d(Double.NaN),
                        Double.NaN,
                        f -> f.doubleValue),
                new Case(JavaType.OBJECT, "objectValue", null, b -> b.utf("fixture"), null, f -> f.objectValue));
    }

    @ParameterizedTest
    @MethodSource("cases")
    void getsAndSetsEveryType(Case c) throws Exception {
        ScriptedPeer peer = peer();
        peer.ok(RequestCodes.GET_FIELD + c.type.ordinal(), b -> b.utf("fixture").utf(c.field));
        if (c.type == JavaType.OBJECT) {
            String name = peer.utf();
            assertTrue(name.startsWith("java.lang.String#"), name);
            peer.ok(RequestCodes.GET_STRING_UTF8, b -> b.utf(name));
            assertEquals("text", new String(peer.binary(), "UTF-8"));
        } else {
            int width = c.getBytes.length() / 2;
            assertEquals(c.getBytes, HEX.formatHex(peer.bytes(width)));
        }

        peer.ok(
                RequestCodes.SET_FIELD + c.type.ordinal(),
                b -> c.newValue.accept(b.utf("fixture").utf(c.field)));
        if (c.type == JavaType.OBJECT) {
            assertSame(fixture, fixture.objectValue);
            peer.ok(
                    RequestCodes.SET_FIELD + c.type.ordinal(),
                    b -> b.utf("fixture").utf(c.field).utf("null"));
            assertNull(fixture.objectValue);
        } else {
            assertEquals(c.expected, c.readBack.apply(fixture));
        }
    }

    @Test
    void booleanWireByteOtherThanOneIsTrue() throws Exception {
        ScriptedPeer peer = peer();
        fixture.booleanValue = false;
        peer.ok(
                RequestCodes.SET_FIELD + JavaType.BOOLEAN.ordinal(),
                b -> b.utf("fixture").utf("booleanValue").b(2));
        assertTrue(fixture.booleanValue);
    }

    @Test
    void staticFieldsThroughAClassNameOrAnInstance() throws Exception {
        ScriptedPeer peer = peer();
        Fixture.staticInt = 5;
        for (String target : new String[] {"pelo.nativebridge.Fixture", "pelo/nativebridge/Fixture", "fixture"}) {
            peer.ok(RequestCodes.GET_FIELD, b -> b.utf(target).utf("staticInt"));
            assertEquals(5, peer.i32(), target);
        }
        peer.ok(
                RequestCodes.SET_FIELD,
                b -> b.utf("pelo.nativebridge.Fixture").utf("staticInt").i(9));
        assertEquals(9, Fixture.staticInt);
        peer.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("hidden"));
        assertEquals(42, peer.i32(), "private fields are reached too");
    }

    @Test
    void boxedFieldsServePrimitiveRequestsBothWays() throws Exception {
        ScriptedPeer peer = peer();
        peer.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("boxedInt"));
        assertEquals(6, peer.i32());
        peer.ok(RequestCodes.SET_FIELD, b -> b.utf("fixture").utf("boxedInt").i(-9));
        assertEquals(-9, fixture.boxedInt);
        peer.ok(
                RequestCodes.SET_FIELD + JavaType.DOUBLE.ordinal(),
                b -> b.utf("fixture").utf("boxedDouble").d(2.5));
        peer.ok(
                RequestCodes.GET_FIELD + JavaType.DOUBLE.ordinal(),
                b -> b.utf("fixture").utf("boxedDouble"));
        assertEquals(2.5, peer.f64());
        peer.ok(
                RequestCodes.SET_FIELD + JavaType.BOOLEAN.ordinal(),
                b -> b.utf("fixture").utf("boxedNull").b(1));
        assertEquals(Boolean.TRUE, fixture.boxedNull);
        // The box field is still an object to an object request.
        peer.ok(
                RequestCodes.GET_FIELD + JavaType.OBJECT.ordinal(),
                b -> b.utf("fixture").utf("boxedInt"));
        assertTrue(peer.utf().startsWith("java.lang.Integer#"));

        fixture.boxedNull = null;
        ScriptedPeer.Reply reply = peer.fails(
                RequestCodes.GET_FIELD + JavaType.BOOLEAN.ordinal(),
                b -> b.utf("fixture").utf("boxedNull"));
        assertEquals(BridgeStatus.JAVA_EXCEPTION, reply.status());
        assertEquals(
                "java.lang.NullPointerException: boxedNull is a null java.lang.Boolean, not a boolean",
                reply.message());
        ScriptedPeer.Reply wrongBox = peer.fails(
                RequestCodes.GET_FIELD + JavaType.LONG.ordinal(),
                b -> b.utf("fixture").utf("boxedInt"));
        assertEquals(BridgeStatus.NO_SUCH_FIELD, wrongBox.status(), "only the type's own box serves it");
    }

    record Failure(String what, int code, Consumer<ScriptedPeer.Bytes> payload, int status, String detail) {
        @Override
        public String toString() {
            return what;
        }
    }

    static Stream<Failure> failures() {
        int getInt = RequestCodes.GET_FIELD;
        int getObject = RequestCodes.GET_FIELD + JavaType.OBJECT.ordinal();
        int setInt = RequestCodes.SET_FIELD;
        int setObject = RequestCodes.SET_FIELD + JavaType.OBJECT.ordinal();
        return Stream.of(
                new Failure("missing field", getInt, b -> b.utf("fixture").utf("nope"), 2, "nope"),
                new Failure(
                        "int asked of a String field",
                        getInt,
                        b -> b.utf("fixture").utf("name"),
                        2,
                        "name in pelo.nativebridge.Fixture is java.lang.String, not int"),
                new Failure(
                        "long asked of an int field",
                        RequestCodes.GET_FIELD + JavaType.LONG.ordinal(),
                        b -> b.utf("fixture").utf("intValue"),
                        2,
                        "intValue in pelo.nativebridge.Fixture is int, not long"),
                new Failure(
                        "long asked of an Integer field",
                        RequestCodes.GET_FIELD + JavaType.LONG.ordinal(),
                        b -> b.utf("fixture").utf("boxedInt"),
                        2,
                        "boxedInt in pelo.nativebridge.Fixture is java.lang.Integer, not long"),
                new Failure(
                        "double set into an int array field",
                        RequestCodes.SET_FIELD + JavaType.DOUBLE.ordinal(),
                        b -> b.utf("fixture").utf("ints").d(1),
                        2,
                        "ints in pelo.nativebridge.Fixture is int[], not double"),
                new Failure(
                        "object asked of an int field",
                        getObject,
                        b -> b.utf("fixture").utf("intValue"),
                        2,
                        "intValue in pelo.nativebridge.Fixture is int, not an object"),
                new Failure(
                        "instance field through the class",
                        getInt,
                        b -> b.utf("pelo.nativebridge.Fixture").utf("intValue"),
                        2,
                        "intValue in pelo.nativebridge.Fixture is not static, and the class was named instead of an object"),
                new Failure("unknown object", getInt, b -> b.utf("ghost").utf("intValue"), 1, "ghost"),
                new Failure("null object", getInt, b -> b.utf("null").utf("intValue"), 26, "intValue"),
                new Failure(
                        "final field",
                        setInt,
                        b -> b.utf("fixture").utf("constant").i(3),
                        4,
                        "constant in pelo.nativebridge.Fixture is final"),
                new Failure(
                        "unknown value name",
                        setObject,
                        b -> b.utf("fixture").utf("name").utf("ghost"),
                        1,
                        "ghost"),
                new Failure(
                        "value of the wrong class",
                        setObject,
                        b -> b.utf("fixture").utf("name").utf("fixture"),
                        5,
                        "java.lang.IllegalArgumentException"));
    }

    @ParameterizedTest
    @MethodSource("failures")
    void failuresAnswerTheirStatusAndKeepTheConnection(Failure f) throws Exception {
        ScriptedPeer peer = peer();
        ScriptedPeer.Reply reply = peer.fails(f.code, f.payload);
        assertEquals(f.status, reply.status(), reply.message());
        assertTrue(reply.message().startsWith(f.detail), reply.message());
        peer.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
        assertEquals(fixture.intValue, peer.i32());
        assertEquals("fixture", fixture.name);
    }
}
