// Java calls of native functions with a timeout: 29 at the deadline, late answers dropped, names released.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.concurrent.CompletableFuture;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.wire.RequestCodes;

class CallTimeoutTest extends BridgeTestBase {
    /** Reads the rest of a request to run a registered function with no arguments. */
    private static ScriptedPeer.Incoming takeCall(ScriptedPeer peer, String name) throws IOException {
        ScriptedPeer.Incoming request = peer.incoming();
        assertEquals(RequestCodes.INVOKE_REGISTERED, request.code());
        assertEquals(name, peer.utf());
        assertEquals(0, peer.u16());
        return request;
    }

    @Test
    void aLateAnswerGives29AndItsObjectLeavesTheTable() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        // A name the server handed out, which the late answer returns.
        peer.ok(RequestCodes.CREATE_STRING_UTF8, b -> b.binary("late".getBytes(StandardCharsets.UTF_8)));
        String created = peer.utf();
        assertEquals(1, connection.objectCount());

        CompletableFuture<Object> call =
                InvocationTest.inBackground(() -> connection.invokeRegistered(Duration.ofMillis(50), "slow"));
        ScriptedPeer.Incoming request = takeCall(peer, "slow");
        NativeCallException e = InvocationTest.awaitFailure(call);
        assertEquals(BridgeStatus.TIMED_OUT, e.status());
        assertEquals(
                "No answer from registered function slow (request id " + request.id()
                        + ") within the call timeout of 50 ms",
                e.nativeMessage());

        peer.respond(request.id(), 'O', b -> b.utf(created));
        // The connection goes on: the next call gets its own answer, and the late name has gone.
        CompletableFuture<Object> next = InvocationTest.inBackground(() -> connection.invokeRegistered("next"));
        ScriptedPeer.Incoming second = takeCall(peer, "next");
        peer.respond(second.id(), 'I', b -> b.i(7));
        assertEquals(7, InvocationTest.await(next));
        assertEquals(0, connection.objectCount());
    }

    @Test
    void theServersDefaultAppliesWhereACallGivesNone() throws Exception {
        server.close();
        server = NativeBridgeServer.builder()
                .socketPath(directory.resolve("other/NativeBridgeServer"))
                .callTimeout(Duration.ofMillis(40))
                .build();
        server.setConnectionListener(accepted::add);
        server.start();
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> call = InvocationTest.inBackground(() -> connection.invokeRegistered("slow"));
        takeCall(peer, "slow");
        assertEquals(BridgeStatus.TIMED_OUT, InvocationTest.awaitFailure(call).status());
        // A call's own timeout wins: zero waits as long as it takes.
        CompletableFuture<Object> patient =
                InvocationTest.inBackground(() -> connection.invokeRegistered(Duration.ZERO, "patient"));
        ScriptedPeer.Incoming request = takeCall(peer, "patient");
        Thread.sleep(100);
        peer.respond(request.id(), 'I', b -> b.i(3));
        assertEquals(3, InvocationTest.await(patient));
        assertThrows(
                IllegalArgumentException.class,
                () -> NativeBridgeServer.builder().callTimeout(Duration.ofMillis(-1)));
    }

    /** A call given a negative wait, by each method that takes one. */
    interface NegativeCall {
        Object call(NativeConnection connection, Duration timeout) throws NativeCallException;
    }

    static Stream<Arguments> negativeWaits() {
        return Stream.of(
                Arguments.of("invokeRegistered", (NegativeCall) (c, t) -> c.invokeRegistered(t, "f", 1)),
                Arguments.of("invoke", (NegativeCall) (c, t) -> c.invoke(t, "libx.so", "f", 1)),
                Arguments.of("invokeRegisteredAsync", (NegativeCall) (c, t) -> c.invokeRegisteredAsync(t, "f", 1)),
                Arguments.of("invokeAsync", (NegativeCall) (c, t) -> c.invokeAsync(t, "libx.so", "f", 1)),
                Arguments.of("invokeAsync with an executor", (NegativeCall)
                        (c, t) -> c.invokeAsync(Runnable::run, t, "libx.so", "f", 1)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("negativeWaits")
    void aNegativeWaitIsRefusedBeforeAnythingIsSent(String what, NegativeCall call) throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        for (Duration negative : new Duration[] {Duration.ofMillis(-1), Duration.ofNanos(-1), Duration.ofDays(-9)}) {
            IllegalArgumentException refused =
                    assertThrows(IllegalArgumentException.class, () -> call.call(connection, negative));
            assertEquals("negative call timeout " + negative, refused.getMessage());
        }
        // Nothing went out: the next request the peer sees is the next call's.
        CompletableFuture<Object> next = InvocationTest.inBackground(() -> connection.invokeRegistered("next"));
        ScriptedPeer.Incoming request = takeCall(peer, "next");
        peer.respond(request.id(), 'I', b -> b.i(4));
        assertEquals(4, InvocationTest.await(next));
    }

    /** Functions with deadlines of their own. */
    interface Slow {
        @NativeTimeout(millis = 30)
        int slow() throws NativeCallException;
    }

    @Test
    void aBoundMethodWaitsAtMostItsAnnotatedTimeout() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        Slow slow = connection.bind(Slow.class);
        CompletableFuture<Object> call = InvocationTest.inBackground(slow::slow);
        takeCall(peer, "slow");
        assertEquals(BridgeStatus.TIMED_OUT, InvocationTest.awaitFailure(call).status());
    }

    /** A wait too long to count, given by each way a wait is given. */
    interface Unbounded {
        @NativeTimeout(millis = Long.MAX_VALUE)
        int unbounded() throws NativeCallException;
    }

    /** A call that waits for its answer. */
    interface Waiting {
        Object call(NativeConnection connection) throws Exception;
    }

    interface NegativeAnnotated {
        @NativeTimeout(millis = -1)
        int negative() throws NativeCallException;
    }

    static Stream<Arguments> waitsTooLongToCount() {
        Duration longest = Duration.ofSeconds(Long.MAX_VALUE, 999_999_999);
        return Stream.of(
                Arguments.of("invokeRegistered", (Waiting) c -> c.invokeRegistered(longest, "f")),
                Arguments.of("invokeRegistered, just past what nanoseconds count", (Waiting)
                        c -> c.invokeRegistered(Duration.ofNanos(Long.MAX_VALUE).plusNanos(1), "f")),
                Arguments.of("invoke", (Waiting) c -> c.invoke(longest, "libx.so", "f")),
                Arguments.of("invokeRegisteredAsync", (Waiting)
                        c -> InvocationTest.await(c.invokeRegisteredAsync(longest, "f"))),
                Arguments.of(
                        "@NativeTimeout", (Waiting) c -> c.bind(Unbounded.class).unbounded()));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("waitsTooLongToCount")
    void aWaitTooLongToCountMeansNoLimit(String what, Waiting call) throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> waiting = new CompletableFuture<>();
        Thread caller = new Thread(() -> {
            try {
                waiting.complete(call.call(connection));
            } catch (Throwable t) {
                waiting.completeExceptionally(t);
            }
        });
        caller.setDaemon(true);
        caller.start();
        ScriptedPeer.Incoming request = peer.incoming();
        if (request.code() == RequestCodes.INVOKE_BY_SYMBOL) {
            assertEquals("libx.so", peer.utf());
        }
        assertEquals(what.equals("@NativeTimeout") ? "unbounded" : "f", peer.utf());
        assertEquals(0, peer.u16());
        peer.respond(request.id(), 'I', b -> b.i(6));
        assertEquals(6, InvocationTest.await(waiting));
    }

    @Test
    void theServersCallTimeoutTooLongToCountMeansNoLimit() throws Exception {
        server.close();
        server = NativeBridgeServer.builder()
                .socketPath(directory.resolve("other/NativeBridgeServer"))
                .callTimeout(Duration.ofSeconds(Long.MAX_VALUE))
                .build();
        server.setConnectionListener(accepted::add);
        server.start();
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> call = InvocationTest.inBackground(() -> connection.invokeRegistered("f"));
        ScriptedPeer.Incoming request = takeCall(peer, "f");
        peer.respond(request.id(), 'I', b -> b.i(8));
        assertEquals(8, InvocationTest.await(call));
    }

    @Test
    void bindRefusesANegativeAnnotatedTimeoutAndSendsNothing() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        IllegalArgumentException refused =
                assertThrows(IllegalArgumentException.class, () -> connection.bind(NegativeAnnotated.class));
        assertTrue(refused.getMessage().contains("has a negative @NativeTimeout"), refused::getMessage);
        CompletableFuture<Object> next = InvocationTest.inBackground(() -> connection.invokeRegistered("next"));
        ScriptedPeer.Incoming request = takeCall(peer, "next");
        peer.respond(request.id(), 'I', b -> b.i(4));
        assertEquals(4, InvocationTest.await(next));
    }

    @Test
    void closingAfterATimeoutEndsEveryOtherWaitWith28() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> waiting = InvocationTest.inBackground(() -> connection.invokeRegistered("waiting"));
        takeCall(peer, "waiting");
        CompletableFuture<Object> stuck =
                InvocationTest.inBackground(() -> connection.invokeRegistered(Duration.ofMillis(30), "stuck"));
        takeCall(peer, "stuck");
        assertEquals(BridgeStatus.TIMED_OUT, InvocationTest.awaitFailure(stuck).status());
        // The caller decides the native process is gone.
        connection.close();
        assertEquals(
                BridgeStatus.CONNECTION_CLOSED,
                InvocationTest.awaitFailure(waiting).status());
        assertTrue(connection.awaitEnd(ScriptedPeer.TIMEOUT));
        assertEquals(0, connection.objectCount());
    }
}
