// Calling native functions from Java: argument bytes, results of every letter, errors, ends of connection, nesting.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.HexFormat;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.wire.RequestCodes;

class InvocationTest extends BridgeTestBase {
    private static final HexFormat HEX = HexFormat.of().withUpperCase();

    /** A native call on a thread of its own, so the test can play the native side meanwhile. */
    interface NativeCall {
        Object run() throws NativeCallException;
    }

    static CompletableFuture<Object> inBackground(NativeCall call) {
        CompletableFuture<Object> result = new CompletableFuture<>();
        Thread thread = new Thread(() -> {
            try {
                result.complete(call.run());
            } catch (Throwable t) {
                result.completeExceptionally(t);
            }
        });
        thread.setDaemon(true);
        thread.start();
        return result;
    }

    static Object await(CompletableFuture<Object> call) throws Exception {
        return call.get(ScriptedPeer.TIMEOUT.toSeconds(), TimeUnit.SECONDS);
    }

    static NativeCallException awaitFailure(CompletableFuture<Object> call) {
        ExecutionException e = assertThrows(
                ExecutionException.class, () -> call.get(ScriptedPeer.TIMEOUT.toSeconds(), TimeUnit.SECONDS));
        return (NativeCallException) e.getCause();
    }

    @Test
    void argumentsOfEveryLetterByExactBytes() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> call = inBackground(() -> connection.invoke(
                "libfix.so", "fixFunction", (byte) -1, 'é', (short) -2, -3, 1L << 40, 1.5f, 1.0, true, null, "hi"));
        ScriptedPeer.Incoming request = peer.incoming();
        assertEquals(RequestCodes.INVOKE_BY_SYMBOL, request.code());
        assertEquals("libfix.so", peer.utf());
        assertEquals("fixFunction", peer.utf());
        assertEquals(10, peer.u16());
        String expected = "42FF" + "4300E9" + "53FFFE" + "49FFFFFFFD" + "4A0000010000000000" + "463FC00000"
                + "443FF0000000000000" + "5A01" + "4E" + "4F";
        assertEquals(expected, HEX.formatHex(peer.bytes(expected.length() / 2)));
        String name = peer.utf();
        assertTrue(name.startsWith("java.lang.String#"), name);
        // The temporary name is usable while the call runs...
        assertEquals(1, connection.objectCount());
        peer.ok(RequestCodes.GET_STRING_UTF8, b -> b.utf(name));
        assertEquals("hi", new String(peer.binary(), "UTF-8"));
        peer.respond(request.id(), 'V', b -> {});
        assertSame(NativeConnection.VOID, await(call));
        // ...and released once it returned.
        assertEquals(0, connection.objectCount());
    }

    record Result(char letter, Consumer<ScriptedPeer.Bytes> value, Object expected) {
        @Override
        public String toString() {
            return String.valueOf(letter);
        }
    }

    static Stream<Result> results() {
        return Stream.of(
                new Result('B', b -> b.b(0x80), (byte) -128),
                new Result('C', b -> b.c('€'), '€'),
                new Result('S', b -> b.s(-7), (short) -7),
                new Result('I', b -> b.i(Integer.MIN_VALUE), Integer.MIN_VALUE),
                new Result('J', b -> b.l(-1L), -1L),
                new Result('F', b -> b.f(1.5f), 1.5f),
                new Result('D', b -> b.d(-0.25), -0.25),
                new Result('Z', b -> b.b(2), true),
                new Result('Z', b -> b.b(0), false),
                new Result('N', b -> {}, null),
                new Result('V', b -> {}, NativeConnection.VOID));
    }

    @ParameterizedTest
    @MethodSource("results")
    void resultsOfEveryLetter(Result r) throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> call = inBackground(() -> connection.invokeRegistered("registered"));
        ScriptedPeer.Incoming request = peer.incoming();
        assertEquals(RequestCodes.INVOKE_REGISTERED, request.code());
        assertEquals("registered", peer.utf());
        assertEquals(0, peer.u16());
        peer.respond(request.id(), r.letter, r.value);
        assertEquals(r.expected, await(call));
    }

    @Test
    void objectResultsComeBackAsTheirObjects() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        peer.ok(
                RequestCodes.CREATE_STRING_UTF8,
                b -> b.binary("made natively".getBytes(java.nio.charset.StandardCharsets.UTF_8)));
        String created = peer.utf();
        peer.ok(RequestCodes.CREATE_NAMED_STRING_UTF8, b -> b.utf("kept").binary(new byte[] {'k'}));
        assertEquals(2, connection.objectCount());

        CompletableFuture<Object> call = inBackground(() -> connection.invokeRegistered("f"));
        ScriptedPeer.Incoming request = peer.incoming();
        peer.utf();
        peer.u16();
        peer.respond(request.id(), 'O', b -> b.utf(created));
        assertEquals("made natively", await(call));
        assertEquals(1, connection.objectCount(), "a handed-out name passes to Java with the result");

        for (String name : new String[] {"kept", "fixture"}) {
            CompletableFuture<Object> again = inBackground(() -> connection.invokeRegistered("f"));
            ScriptedPeer.Incoming next = peer.incoming();
            peer.utf();
            peer.u16();
            peer.respond(next.id(), 'O', b -> b.utf(name));
            assertEquals(name.equals("kept") ? "k" : fixture, await(again));
        }
        assertEquals(1, connection.objectCount(), "names the peer chose and published names stay");
    }

    @Test
    void errorResponsesBecomeExceptionsWithTheirCodes() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> call = inBackground(() -> connection.invoke("lib.so", "missing", 1));
        ScriptedPeer.Incoming request = peer.incoming();
        peer.utf();
        peer.utf();
        peer.bytes(2 + 5);
        peer.respondError(request.id(), 22, "disk on fire", 4, 9);
        NativeCallException failure = awaitFailure(call);
        assertEquals(22, failure.status());
        assertEquals("disk on fire", failure.nativeMessage());
        assertEquals(4, failure.systemCode());
        assertEquals(9, failure.componentCode());
        assertEquals(0, connection.objectCount());
    }

    @Test
    void unknownResultNameFailsTheCall() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> call = inBackground(() -> connection.invokeRegistered("f"));
        ScriptedPeer.Incoming request = peer.incoming();
        peer.utf();
        peer.u16();
        peer.respond(request.id(), 'O', b -> b.utf("ghost"));
        NativeCallException failure = awaitFailure(call);
        assertEquals(1, failure.status());
        assertTrue(connection.isOpen());
    }

    @Test
    void waitingCallsFailAtOnceWhenTheConnectionEnds() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> first = inBackground(() -> connection.invokeRegistered("slow"));
        CompletableFuture<Object> second = inBackground(() -> connection.invoke("lib.so", "slow", "arg"));
        // Both requests are read whole, in whichever order they came, so both calls wait.
        for (int k = 0; k < 2; k++) {
            if (peer.incoming().code() == RequestCodes.INVOKE_BY_SYMBOL) {
                peer.utf();
            }
            peer.utf();
            for (int count = peer.u16(); count > 0; count--) {
                assertEquals('O', peer.u8());
                peer.utf();
            }
        }
        peer.close();
        assertEquals(BridgeStatus.CONNECTION_CLOSED, awaitFailure(first).status());
        assertEquals(BridgeStatus.CONNECTION_CLOSED, awaitFailure(second).status());
        assertEquals(0, connection.objectCount());
        NativeCallException late = assertThrows(NativeCallException.class, () -> connection.invokeRegistered("f"));
        assertEquals(BridgeStatus.CONNECTION_CLOSED, late.status());
    }

    @Test
    void concurrentCallsAnsweredInAnyOrder() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> first = inBackground(() -> connection.invokeRegistered("one"));
        CompletableFuture<Object> second = inBackground(() -> connection.invokeRegistered("two"));
        ScriptedPeer.Incoming a = peer.incoming();
        String aName = peer.utf();
        peer.u16();
        ScriptedPeer.Incoming b = peer.incoming();
        peer.utf();
        peer.u16();
        peer.respond(b.id(), 'I', v -> v.i(2));
        peer.respond(a.id(), 'I', v -> v.i(1));
        assertEquals(aName.equals("one") ? 1 : 2, await(first));
        assertEquals(aName.equals("one") ? 2 : 1, await(second));
    }

    /** Published for the nested test: native code calls it, and it calls native code back. */
    public static final class Nester {
        public int viaNative(int x) throws NativeCallException {
            return (Integer) NativeConnection.current().invokeRegistered("inner", x) + 1;
        }
    }

    @Test
    void nestedCallsBothWays() throws Exception {
        server.publish("nester", new Nester());
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> outer = inBackground(() -> connection.invokeRegistered("outer"));
        ScriptedPeer.Incoming outerRequest = peer.incoming();
        assertEquals("outer", peer.utf());
        peer.u16();
        // The native function "outer" calls Java, whose method calls the native function "inner".
        int javaCall = peer.request(
                RequestCodes.CALL_METHOD,
                b -> b.z(false).utf("viaNative").utf("I").utf("nester").i(1));
        ScriptedPeer.Incoming innerRequest = peer.incoming();
        assertEquals("inner", peer.utf());
        assertEquals(1, peer.u16());
        assertEquals("4900000001", HEX.formatHex(peer.bytes(5)));
        peer.respond(innerRequest.id(), 'I', b -> b.i(10));
        ScriptedPeer.Reply reply = peer.reply(javaCall);
        assertEquals(0, reply.status(), reply.message());
        assertEquals(11, peer.i32());
        peer.respond(outerRequest.id(), 'I', b -> b.i(12));
        assertEquals(12, await(outer));
    }

    @Test
    void exitRequestIsACodeWithoutPayload() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        connection.requestExit();
        ScriptedPeer.Incoming request = peer.incoming();
        assertEquals(RequestCodes.EXIT_PROCESS, request.code());
        peer.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
        assertEquals(-2, peer.i32(), "nothing followed the exit request's code");
        peer.close();
        assertEnds(connection);
        assertNull(NativeConnection.current());
    }
}
