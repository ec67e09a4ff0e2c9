// Method calls of every return type, arguments of every type, instantiation, and every error status.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.HexFormat;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.requests.ExceptionText;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketBuilder;
import pelo.nativebridge.wire.RequestCodes;

class MethodRequestsTest extends BridgeTestBase {
    private static final HexFormat HEX = HexFormat.of().withUpperCase();
    private static final String FIXTURE_CLASS = "pelo.nativebridge.Fixture";

    static Consumer<ScriptedPeer.Bytes> call(
            boolean isStatic, String method, String signature, String target, Consumer<ScriptedPeer.Bytes> args) {
        return b -> args.accept(b.z(isStatic).utf(method).utf(signature).utf(target));
    }

    static Consumer<ScriptedPeer.Bytes> noArgs(String method) {
        return call(false, method, "", "fixture", b -> {});
    }

    record Returned(JavaType type, String method, String bytes) {
        @Override
        public String toString() {
            return type.name();
        }
    }

    static Stream<Returned> returnTypes() {
        return Stream.of(
                new Returned(JavaType.INT, "getIntValue", "FFFFFFFE"),
                new Returned(JavaType.BOOLEAN, "isBooleanValue", "01"),
                new Returned(JavaType.BYTE, "getByteValue", "F9"),
                new Returned(JavaType.CHAR, "getCharValue", "00E9"),
                new Returned(JavaType.SHORT, "getShortValue", "FED4"),
                new Returned(JavaType.LONG, "getLongValue", "0000010000000000"),
                new Returned(JavaType.FLOAT, "getFloatValue", "3FC00000"),
                new Returned(JavaType.DOUBLE, "getDoubleValue", "3FF0000000000000"),
                new Returned(JavaType.OBJECT, "getObjectValue", null),
                new Returned(JavaType.VOID, "touch", ""));
    }

    @ParameterizedTest
    @MethodSource("returnTypes")
    void callsReturnEveryType(Returned r) throws Exception {
        ScriptedPeer peer = peer();
        peer.ok(RequestCodes.CALL_METHOD + r.type.ordinal(), noArgs(r.method));
        if (r.type == JavaType.OBJECT) {
            assertTrue(peer.utf().startsWith("java.lang.String#"));
        } else {
            assertEquals(r.bytes, HEX.formatHex(peer.bytes(r.bytes.length() / 2)));
        }
        // Nothing more may follow a payload: the next answer starts right after it.
        peer.ok(RequestCodes.CALL_METHOD, noArgs("getIntValue"));
        assertEquals(r.type == JavaType.VOID ? -1 : -2, peer.i32());
    }

    @Test
    void argumentsOfEveryTypeInSignatureOrder() throws Exception {
        ScriptedPeer peer = peer();
        server.publish("hello", "hello");
        peer.ok(
                RequestCodes.GET_FIELD + JavaType.OBJECT.ordinal(),
                b -> b.utf("fixture").utf("ints"));
        String ints = peer.utf();
        String signature = "ZBCSIJFDLjava/lang/String;[ILjava.lang.Object;";
        peer.ok(
                RequestCodes.CALL_METHOD + JavaType.OBJECT.ordinal(),
                call(
                        false,
                        "describe",
                        signature,
                        "fixture",
                        b -> b.b(1).b(0xF9)
                                .c('é')
                                .s(-300)
                                .i(5)
                                .l(1L << 40)
                                .f(1.5f)
                                .d(0.25)
                                .utf("hello")
                                .utf(ints)
                                .utf("null")));
        String result = peer.utf();
        peer.ok(RequestCodes.GET_STRING_UTF8, b -> b.utf(result));
        assertEquals("true -7 é -300 5 1099511627776 1.5 0.25 hello 4 null", new String(peer.binary(), "UTF-8"));
    }

    @Test
    void staticCallsAndPublicSupertypes() throws Exception {
        ScriptedPeer peer = peer();
        peer.ok(RequestCodes.CALL_METHOD, call(true, "twice", "I", FIXTURE_CLASS, b -> b.i(21)));
        assertEquals(42, peer.i32());
        server.publish("seven", "7");
        peer.ok(
                RequestCodes.CALL_METHOD,
                call(true, "parseInt", "Ljava/lang/String;", "java/lang/Integer", b -> b.utf("seven")));
        assertEquals(7, peer.i32());
        // The list behind List.of is a JDK-internal class; size() is reached through List.
        peer.ok(
                RequestCodes.GET_FIELD + JavaType.OBJECT.ordinal(),
                b -> b.utf("fixture").utf("list"));
        String list = peer.utf();
        peer.ok(RequestCodes.CALL_METHOD, call(false, "size", "", list, b -> {}));
        assertEquals(2, peer.i32());
    }

    @Test
    void instantiatesWithConstructorArguments() throws Exception {
        ScriptedPeer peer = peer();
        server.publish("made", "made");
        peer.ok(
                RequestCodes.INSTANTIATE_OBJECT,
                b -> b.utf(FIXTURE_CLASS).utf("ILjava/lang/String;").i(3).utf("made"));
        String created = peer.utf();
        assertTrue(created.startsWith(FIXTURE_CLASS + "#"), created);
        peer.ok(RequestCodes.CALL_METHOD, call(false, "getIntValue", "", created, b -> {}));
        assertEquals(3, peer.i32());
        peer.ok(
                RequestCodes.INSTANTIATE_OBJECT,
                b -> b.utf("java/util/ArrayList").utf(""));
        assertTrue(peer.utf().startsWith("java.util.ArrayList#"));
    }

    @Test
    void boxesStandForPrimitivesInParametersAndResults() throws Exception {
        ScriptedPeer peer = peer();
        peer.ok(RequestCodes.CALL_METHOD, call(false, "boxedTwice", "I", "fixture", b -> b.i(21)));
        assertEquals(42, peer.i32());
        peer.ok(
                RequestCodes.CALL_METHOD + JavaType.LONG.ordinal(),
                call(false, "boxedSum", "IJ", "fixture", b -> b.i(2).l(1L << 40)));
        assertEquals((1L << 40) + 2, peer.i64());
        server.publish("word", "word");
        peer.ok(
                RequestCodes.CALL_METHOD + JavaType.CHAR.ordinal(),
                call(true, "initial", "Ljava/lang/String;", FIXTURE_CLASS, b -> b.utf("word")));
        assertEquals('w', peer.u16());
        peer.ok(
                RequestCodes.INSTANTIATE_OBJECT,
                b -> b.utf(FIXTURE_CLASS).utf("D").d(7.5));
        String made = peer.utf();
        peer.ok(
                RequestCodes.GET_FIELD + JavaType.DOUBLE.ordinal(),
                b -> b.utf(made).utf("doubleValue"));
        assertEquals(7.5, peer.f64());

        server.publish("empty", "");
        ScriptedPeer.Reply nullBox = peer.fails(
                RequestCodes.CALL_METHOD + JavaType.CHAR.ordinal(),
                call(true, "initial", "Ljava/lang/String;", FIXTURE_CLASS, b -> b.utf("empty")));
        assertEquals(BridgeStatus.JAVA_EXCEPTION, nullBox.status());
        assertEquals(
                "java.lang.NullPointerException: initial(Ljava/lang/String;) returned a null java.lang.Character,"
                        + " not a char",
                nullBox.message());
        // Two methods that both take a box for one of the ints: neither is chosen.
        ScriptedPeer.Reply ambiguous = peer.fails(
                RequestCodes.CALL_METHOD + JavaType.VOID.ordinal(),
                call(false, "either", "II", "fixture", b -> b.i(1).i(2)));
        assertEquals(BridgeStatus.NO_SUCH_METHOD, ambiguous.status());
        assertEquals(
                "either(II) in pelo.nativebridge.Fixture, which has either(Integer, int) and either(int, Integer)",
                ambiguous.message());
    }

    @Test
    void anExceptionCarriesItsCausesAndFirstFrames() throws Exception {
        server.publish("number", "12x");
        ScriptedPeer peer = peer();
        ScriptedPeer.Reply reply = peer.fails(
                RequestCodes.CALL_METHOD + JavaType.VOID.ordinal(),
                call(true, "failWithCause", "Ljava/lang/String;", FIXTURE_CLASS, b -> b.utf("number")));
        assertEquals(BridgeStatus.JAVA_EXCEPTION, reply.status());
        String text = reply.message();
        String frame = "\\[at [^\\]]+\\]";
        assertTrue(
                text.matches(
                        "java\\.lang\\.IllegalStateException: could not read 12x"
                                + " \\[at pelo\\.nativebridge\\.Fixture\\.failWithCause\\(Fixture\\.java:\\d+\\)\\]"
                                + " caused by java\\.io\\.UncheckedIOException: java\\.io\\.IOException: disk gone "
                                + frame
                                + " caused by java\\.io\\.IOException: disk gone " + frame
                                + " caused by java\\.lang\\.NumberFormatException: For input string: \"12x\""
                                + " \\[at java\\.base/java\\.lang\\.NumberFormatException\\.forInputString\\([^)]*\\), at [^\\]]+\\]"),
                text);
    }

    @Test
    void exceptionTextsKeepTheirChainWithinOneWireText() {
        Throwable deep = new IllegalStateException("root");
        for (int i = 0; i < 40; i++) {
            deep = new RuntimeException("wrapper " + i, deep);
        }
        String text = ExceptionText.of(deep);
        assertTrue(text.startsWith("java.lang.RuntimeException: wrapper 39 [at "), text);
        assertEquals(ExceptionText.MAX_CAUSES, text.split(" caused by ").length, "causes followed");

        Throwable loop = new IllegalStateException("outer");
        loop.initCause(new IllegalArgumentException("inner", loop));
        assertEquals(2, ExceptionText.of(loop).split(" caused by ").length, "a cycle is followed once");

        String huge = ExceptionText.of(new RuntimeException("outer", new IllegalStateException("x".repeat(30_000))));
        assertTrue(huge.startsWith("java.lang.RuntimeException: outer caused by java.lang.IllegalStateException: xxx"));
        assertFalse(huge.contains("[at "), "frames give way to the chain");
        assertTrue(PacketBuilder.truncateUtf(huge).getBytes(java.nio.charset.StandardCharsets.UTF_8).length
                <= PacketBuilder.MAX_UTF_BYTES);
    }

    record Failure(String what, int code, Consumer<ScriptedPeer.Bytes> payload, int status, String detail) {
        @Override
        public String toString() {
            return what;
        }
    }

    static Stream<Failure> failures() {
        int callInt = RequestCodes.CALL_METHOD;
        int callVoid = RequestCodes.CALL_METHOD + JavaType.VOID.ordinal();
        return Stream.of(
                new Failure("no such method", callInt, noArgs("nope"), 3, "nope()"),
                new Failure(
                        "no method with these parameters",
                        callInt,
                        call(false, "getIntValue", "I", "fixture", b -> b.i(1)),
                        3,
                        "getIntValue(I)"),
                new Failure(
                        "instance call of a static method",
                        callInt,
                        call(false, "twice", "I", "fixture", b -> b.i(1)),
                        8,
                        "twice(I)"),
                new Failure(
                        "static call of an instance method",
                        callInt,
                        call(true, "getIntValue", "", FIXTURE_CLASS, b -> {}),
                        9,
                        "getIntValue()"),
                new Failure(
                        "boolean asked of an int method",
                        callInt + 1,
                        noArgs("getIntValue"),
                        6,
                        "getIntValue() in pelo.nativebridge.Fixture returns int, not boolean"),
                new Failure(
                        "void asked of an int method",
                        callVoid,
                        noArgs("getIntValue"),
                        6,
                        "getIntValue() in pelo.nativebridge.Fixture returns int, not void"),
                new Failure(
                        "object asked of a void method",
                        callInt + 8,
                        noArgs("touch"),
                        6,
                        "touch() in pelo.nativebridge.Fixture returns void, not an object"),
                new Failure(
                        "no such class",
                        callInt,
                        call(true, "twice", "I", "no.such.Klass", b -> b.i(1)),
                        7,
                        "no.such.Klass"),
                new Failure(
                        "unknown class in the signature",
                        callVoid,
                        call(false, "x", "Lno/Such;", "fixture", b -> b.utf("null")),
                        7,
                        "Lno/Such;"),
                new Failure(
                        "character outside the descriptor grammar",
                        callVoid,
                        call(false, "x", "QI", "fixture", b -> b.utf("null")),
                        11,
                        "QI"),
                new Failure(
                        "exception thrown",
                        callVoid,
                        call(true, "fail", "Ljava/lang/String;", FIXTURE_CLASS, b -> b.utf("boom")),
                        5,
                        "java.lang.IllegalStateException: boom"),
                new Failure(
                        "argument of the wrong class",
                        callVoid,
                        call(true, "fail", "Ljava/lang/String;", FIXTURE_CLASS, b -> b.utf("fixture")),
                        5,
                        "java.lang.IllegalArgumentException"),
                new Failure(
                        "unknown argument name",
                        callVoid,
                        call(true, "fail", "Ljava/lang/String;", FIXTURE_CLASS, b -> b.utf("ghost")),
                        1,
                        "ghost"),
                new Failure(
                        "null target", callInt, call(false, "getIntValue", "", "null", b -> {}), 26, "getIntValue()"),
                new Failure("unknown target", callInt, call(false, "getIntValue", "", "ghost", b -> {}), 1, "ghost"),
                new Failure(
                        "constructor missing",
                        RequestCodes.INSTANTIATE_OBJECT,
                        b -> b.utf(FIXTURE_CLASS).utf("J").l(1),
                        3,
                        FIXTURE_CLASS + "(J)"),
                new Failure(
                        "class to instantiate missing",
                        RequestCodes.INSTANTIATE_OBJECT,
                        b -> b.utf("no.Such").utf(""),
                        7,
                        "no.Such"),
                new Failure(
                        "abstract class",
                        RequestCodes.INSTANTIATE_OBJECT,
                        b -> b.utf("java.lang.Number").utf(""),
                        5,
                        "java.lang.InstantiationException"),
                new Failure(
                        "constructor not accessible",
                        RequestCodes.INSTANTIATE_OBJECT,
                        b -> b.utf("java.util.AbstractList").utf(""),
                        4,
                        "java.util.AbstractList()"),
                new Failure(
                        "constructor throws",
                        RequestCodes.INSTANTIATE_OBJECT,
                        b -> b.utf("java.lang.Integer")
                                .utf("Ljava/lang/String;")
                                .utf("boom"),
                        5,
                        "java.lang.NumberFormatException"));
    }

    @ParameterizedTest
    @MethodSource("failures")
    void failuresAnswerTheirStatusAndKeepTheConnection(Failure f) throws Exception {
        server.publish("boom", "boom");
        ScriptedPeer peer = peer();
        ScriptedPeer.Reply reply = peer.fails(f.code, f.payload);
        assertEquals(f.status, reply.status(), reply.message());
        assertTrue(reply.message().startsWith(f.detail), reply.message());
        peer.ok(RequestCodes.CALL_METHOD, noArgs("getIntValue"));
        assertEquals(-2, peer.i32());
    }

    @Test
    void noSuchMethodDetailNamesTheClassAndWhatItHas() throws Exception {
        ScriptedPeer peer = peer();
        record Case(int code, Consumer<ScriptedPeer.Bytes> payload, String detail) {}
        Case[] cases = {
            new Case(
                    RequestCodes.CALL_METHOD,
                    call(false, "getIntValue", "I", "fixture", b -> b.i(1)),
                    "getIntValue(I) in pelo.nativebridge.Fixture, which has getIntValue()"),
            new Case(
                    RequestCodes.CALL_METHOD,
                    noArgs("nope"),
                    "nope() in pelo.nativebridge.Fixture, which has no method of that name"),
            new Case(
                    RequestCodes.CALL_METHOD + JavaType.OBJECT.ordinal(),
                    call(true, "valueOf", "Ljava/util/List;", "java.lang.String", b -> b.utf("null")),
                    "valueOf(Ljava/util/List;) in java.lang.String, which has valueOf(Object), valueOf(boolean),"
                            + " valueOf(char), valueOf(char[]) and 5 more"),
            new Case(
                    RequestCodes.INSTANTIATE_OBJECT,
                    b -> b.utf(FIXTURE_CLASS).utf("J").l(1),
                    FIXTURE_CLASS
                            + "(J), which has the constructors Fixture(), Fixture(Double) and Fixture(int, String)"),
            new Case(
                    RequestCodes.INSTANTIATE_OBJECT,
                    b -> b.utf("java.util.List").utf(""),
                    "java.util.List(), which has no constructors"),
        };
        for (Case c : cases) {
            ScriptedPeer.Reply reply = peer.fails(c.code, c.payload);
            assertEquals(BridgeStatus.NO_SUCH_METHOD, reply.status(), reply.message());
            assertEquals(c.detail, reply.message());
        }
    }

    /**
     * The initialiser's exception reaches the first request that needs the class; every later one
     * finds the class unusable. Both are the Java side's code failing, so status 5, not an error of
     * the server.
     */
    @Test
    void failingClassInitialiserIsAJavaException() throws Exception {
        ScriptedPeer peer = peer();
        String unready = "pelo.nativebridge.Fixture$Unready";
        record Step(String what, int code, Consumer<ScriptedPeer.Bytes> payload, String detail) {}
        Step[] steps = {
            new Step(
                    "static call",
                    RequestCodes.CALL_METHOD,
                    call(true, "answer", "", unready, b -> {}),
                    "java.lang.ExceptionInInitializerError: java.lang.NumberFormatException"),
            new Step(
                    "constructor",
                    RequestCodes.INSTANTIATE_OBJECT,
                    b -> b.utf(unready).utf(""),
                    "java.lang.NoClassDefFoundError"),
            new Step(
                    "static field",
                    RequestCodes.GET_FIELD,
                    b -> b.utf(unready).utf("count"),
                    "java.lang.NoClassDefFoundError"),
            new Step(
                    "static field set",
                    RequestCodes.SET_FIELD,
                    b -> b.utf(unready).utf("count").i(1),
                    "java.lang.NoClassDefFoundError"),
        };
        for (Step step : steps) {
            ScriptedPeer.Reply reply = peer.fails(step.code, step.payload);
            assertEquals(BridgeStatus.JAVA_EXCEPTION, reply.status(), step.what + ": " + reply.message());
            assertTrue(reply.message().startsWith(step.detail), step.what + ": " + reply.message());
        }
        peer.ok(RequestCodes.CALL_METHOD, noArgs("getIntValue"));
        assertEquals(-2, peer.i32());
    }

    @Test
    void signatureThatCannotBeSplitEndsOnlyThatConnection() throws Exception {
        ScriptedPeer bad = peer();
        ScriptedPeer good = peer();
        ScriptedPeer.Reply reply = bad.fails(
                RequestCodes.CALL_METHOD, call(false, "x", "Ljava/lang/String", "fixture", b -> b.utf("null")));
        assertEquals(11, reply.status());
        assertTrue(bad.closedByServer());
        good.ok(RequestCodes.CALL_METHOD, noArgs("getIntValue"));
        assertEquals(-2, good.i32());
    }
}
