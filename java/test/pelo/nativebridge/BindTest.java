// Interfaces bound to native functions: what binding refuses, the requests the methods send, the results they accept.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.HexFormat;
import java.util.concurrent.CompletableFuture;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.wire.RequestCodes;

class BindTest extends BridgeTestBase {
    private static final HexFormat HEX = HexFormat.of().withUpperCase();

    interface MathFunctions {
        long add(int a, long b) throws NativeCallException;

        @NativeName("mul")
        int times(int a, int b) throws NativeCallException;

        @NativeSymbol(sharedObject = "libm.so", symbol = "cbrt")
        double cubeRoot(double x) throws NativeCallException;

        default long addTwice(int a) throws NativeCallException {
            return add(a, add(a, 0));
        }
    }

    interface Mixed {
        void take(Object anything, Integer boxed, Integer nothing, short s, String text) throws NativeCallException;

        @NativeSymbol
        int fromTheBoundObject(char c) throws NativeCallException;
    }

    interface Results {
        int number() throws NativeCallException;

        Integer boxed() throws NativeCallException;

        void nothing() throws NativeCallException;

        String text() throws NativeCallException;

        Object anything() throws NativeCallException;
    }

    /** Runs call on a thread of its own while the test answers as the native side. */
    private static CompletableFuture<Object> inBackground(InvocationTest.NativeCall call) {
        return InvocationTest.inBackground(call);
    }

    @Test
    void methodsRunFunctionsByTheirNameAnAnnotationOrASymbol() throws Exception {
        ScriptedPeer peer = peer();
        MathFunctions math = serverSide().bind(MathFunctions.class);

        CompletableFuture<Object> add = inBackground(() -> math.add(2, 3L));
        ScriptedPeer.Incoming request = peer.incoming();
        assertEquals(RequestCodes.INVOKE_REGISTERED, request.code());
        assertEquals("add", peer.utf());
        assertEquals("0002" + "4900000002" + "4A0000000000000003", HEX.formatHex(peer.bytes(2 + 5 + 9)));
        peer.respond(request.id(), 'J', b -> b.l(5));
        assertEquals(5L, InvocationTest.await(add));

        CompletableFuture<Object> times = inBackground(() -> math.times(6, 7));
        request = peer.incoming();
        assertEquals("mul", peer.utf());
        peer.bytes(2 + 5 + 5);
        peer.respond(request.id(), 'I', b -> b.i(42));
        assertEquals(42, InvocationTest.await(times));

        CompletableFuture<Object> root = inBackground(() -> math.cubeRoot(27));
        request = peer.incoming();
        assertEquals(RequestCodes.INVOKE_BY_SYMBOL, request.code());
        assertEquals("libm.so", peer.utf());
        assertEquals("cbrt", peer.utf());
        assertEquals("0001" + "44403B000000000000", HEX.formatHex(peer.bytes(2 + 9)));
        peer.respond(request.id(), 'D', b -> b.d(3));
        assertEquals(3.0, InvocationTest.await(root));

        // A default method runs as written, calling the bound ones.
        CompletableFuture<Object> twice = inBackground(() -> math.addTwice(4));
        for (long answer : new long[] {4, 8}) {
            request = peer.incoming();
            peer.utf();
            peer.bytes(2 + 5 + 9);
            peer.respond(request.id(), 'J', b -> b.l(answer));
        }
        assertEquals(8L, InvocationTest.await(twice));
        assertTrue(math.toString().startsWith(MathFunctions.class.getName() + " bound to "), math.toString());
        assertTrue(math.equals(math));
    }

    @Test
    void parametersTravelByTheirDeclaredTypes() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        Mixed mixed = connection.bind(Mixed.class, "libmixed.so");

        CompletableFuture<Object> take = inBackground(() -> {
            mixed.take(5, 7, null, (short) 3, "hi");
            return "returned";
        });
        ScriptedPeer.Incoming request = peer.incoming();
        // Methods that name no registered function go by symbol in the bound shared object.
        assertEquals(RequestCodes.INVOKE_BY_SYMBOL, request.code());
        assertEquals("libmixed.so", peer.utf());
        assertEquals("take", peer.utf());
        assertEquals(5, peer.u16());
        assertEquals('O', peer.u8());
        String integerName = peer.utf();
        assertTrue(integerName.startsWith("java.lang.Integer#"), "an Object parameter is an object: " + integerName);
        assertEquals("4900000007" + "4E" + "530003" + "4F", HEX.formatHex(peer.bytes(5 + 1 + 3 + 1)));
        assertTrue(peer.utf().startsWith("java.lang.String#"));
        peer.respond(request.id(), 'V', b -> {});
        assertEquals("returned", InvocationTest.await(take));
        assertEquals(0, connection.objectCount(), "the arguments' names are released after the call");

        CompletableFuture<Object> symbol = inBackground(() -> mixed.fromTheBoundObject('x'));
        request = peer.incoming();
        assertEquals("libmixed.so", peer.utf());
        assertEquals("fromTheBoundObject", peer.utf());
        assertEquals("0001" + "430078", HEX.formatHex(peer.bytes(2 + 3)));
        peer.respond(request.id(), 'I', b -> b.i(1));
        assertEquals(1, InvocationTest.await(symbol));
    }

    record Answer(String method, char letter, Consumer<ScriptedPeer.Bytes> value, Object expected, String mismatch) {
        @Override
        public String toString() {
            return method + " answered " + letter;
        }
    }

    static Stream<Answer> answers() {
        return Stream.of(
                new Answer("number", 'I', b -> b.i(-4), -4, null),
                new Answer("number", 'J', b -> b.l(1), null, "a java.lang.Long where int was declared"),
                new Answer("number", 'N', b -> {}, null, "null where int was declared"),
                new Answer("boxed", 'I', b -> b.i(9), 9, null),
                new Answer("boxed", 'N', b -> {}, null, null),
                new Answer("boxed", 'S', b -> b.s(9), null, "a java.lang.Short where java.lang.Integer was declared"),
                new Answer("nothing", 'V', b -> {}, null, null),
                new Answer("nothing", 'I', b -> b.i(1), null, "a java.lang.Integer where void was declared"),
                new Answer("text", 'O', b -> b.utf("greeting"), "hello", null),
                new Answer("text", 'N', b -> {}, null, null),
                new Answer(
                        "text",
                        'O',
                        b -> b.utf("fixture"),
                        null,
                        "a pelo.nativebridge.Fixture where java.lang.String was declared"),
                new Answer("text", 'V', b -> {}, null, "no value where java.lang.String was declared"),
                new Answer("anything", 'D', b -> b.d(0.5), 0.5, null));
    }

    @ParameterizedTest
    @MethodSource("answers")
    void resultsMustBeOfTheDeclaredType(Answer a) throws Exception {
        server.publish("greeting", "hello");
        ScriptedPeer peer = peer();
        Results results = serverSide().bind(Results.class);
        java.lang.reflect.Method method = Results.class.getMethod(a.method);
        CompletableFuture<Object> call = inBackground(() -> {
            try {
                return method.invoke(results);
            } catch (java.lang.reflect.InvocationTargetException e) {
                throw (NativeCallException) e.getCause();
            } catch (IllegalAccessException e) {
                throw new IllegalStateException(e);
            }
        });
        ScriptedPeer.Incoming request = peer.incoming();
        assertEquals(a.method, peer.utf());
        assertEquals(0, peer.u16());
        peer.respond(request.id(), a.letter, a.value);
        if (a.mismatch == null) {
            assertEquals(a.expected, InvocationTest.await(call));
        } else {
            NativeCallException failure = InvocationTest.awaitFailure(call);
            assertEquals(BridgeStatus.NATIVE_FUNCTION_MISUSE, failure.status());
            assertEquals("registered function " + a.method + " returned " + a.mismatch, failure.nativeMessage());
        }
    }

    interface NoThrows {
        int f();
    }

    interface BothAnnotations {
        @NativeName("f")
        @NativeSymbol(sharedObject = "lib.so")
        int f() throws NativeCallException;
    }

    interface VariableArguments {
        int f(int... values) throws NativeCallException;
    }

    interface SymbolWithoutObject {
        @NativeSymbol
        int f() throws NativeCallException;
    }

    interface EmptyName {
        @NativeName("")
        int f() throws NativeCallException;
    }

    interface BroadThrows {
        Object f(Object o) throws Exception;
    }

    record Refusal(Class<?> type, String message) {
        @Override
        public String toString() {
            return type.getSimpleName();
        }
    }

    static Stream<Refusal> refusals() {
        return Stream.of(
                new Refusal(Fixture.class, "pelo.nativebridge.Fixture is not an interface"),
                new Refusal(
                        NoThrows.class,
                        "NoThrows.f cannot be bound: it does not declare NativeCallException, which"
                                + " every native call may throw"),
                new Refusal(
                        BothAnnotations.class,
                        "BothAnnotations.f cannot be bound: it has both @NativeName and" + " @NativeSymbol"),
                new Refusal(
                        VariableArguments.class,
                        "VariableArguments.f cannot be bound: it takes variable arguments,"
                                + " which would travel as one array object"),
                new Refusal(
                        SymbolWithoutObject.class,
                        "SymbolWithoutObject.f cannot be bound: it names no shared object"
                                + " for its symbol, and none was given to bind"),
                new Refusal(EmptyName.class, "EmptyName.f cannot be bound: it has an empty @NativeName"));
    }

    @ParameterizedTest
    @MethodSource("refusals")
    void bindingRefusesWhatNoCallCouldServe(Refusal r) throws Exception {
        peer();
        NativeConnection connection = serverSide();
        IllegalArgumentException refused = assertThrows(IllegalArgumentException.class, () -> connection.bind(r.type));
        assertEquals(r.message, refused.getMessage());
        assertSame(
                BroadThrows.class,
                connection.bind(BroadThrows.class).getClass().getInterfaces()[0],
                "a broader throws clause will do");
    }

    @Test
    void aCallOnAnEndedConnectionFailsLikeAnyOther() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        Results results = connection.bind(Results.class);
        peer.close();
        assertEnds(connection);
        NativeCallException failure = assertThrows(NativeCallException.class, results::number);
        assertEquals(BridgeStatus.CONNECTION_CLOSED, failure.status());
    }
}
