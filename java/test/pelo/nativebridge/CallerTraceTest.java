// A failed call's exception is made where the caller is: its frames show the caller, not the thread that read the
// answer.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class CallerTraceTest extends BridgeTestBase {
    private static final String TEST_METHOD = "everyFailureShowsTheCallersFrames";
    /** Frames of the threads that read answers or end connections, which a caller's trace must not show. */
    private static final Set<String> READER_FRAMES = Set.of("readResponse", "readPackets", "readTurn", "end", "fail");

    /** What the native side does with the call once it has read it: the test's other half, on a thread of its own. */
    interface Play {
        void play(ScriptedPeer peer, int id, Thread caller) throws Exception;
    }

    /**
     * One way for a call to fail. A null play ends the connection before the call; bound calls go
     * through {@link Functions}; cause is the class of the cause the failure must carry, or null.
     */
    record Failure(String kind, int status, Duration timeout, boolean bound, Class<?> cause, Play play) {
        @Override
        public String toString() {
            return kind;
        }
    }

    interface Functions {
        @NativeName("f")
        String text() throws NativeCallException;

        @NativeName("f")
        CompletableFuture<String> textLater();
    }

    static final List<Failure> FAILURES = List.of(
            new Failure(
                    "status text from native code",
                    22,
                    Duration.ZERO,
                    false,
                    null,
                    (peer, id, caller) -> peer.respondError(id, 22, "disk on fire", 4, 9)),
            new Failure(
                    "timeout", BridgeStatus.TIMED_OUT, Duration.ofMillis(30), false, null, (peer, id, caller) -> {}),
            new Failure(
                    "end while waiting",
                    BridgeStatus.CONNECTION_CLOSED,
                    Duration.ZERO,
                    false,
                    ConnectionEnded.class,
                    (peer, id, caller) -> peer.close()),
            new Failure(
                    "call after the end",
                    BridgeStatus.CONNECTION_CLOSED,
                    Duration.ZERO,
                    false,
                    ConnectionEnded.class,
                    null),
            new Failure(
                    "unknown result letter",
                    BridgeStatus.INTERNAL_ERROR,
                    Duration.ZERO,
                    false,
                    null,
                    (peer, id, caller) -> peer.respond(id, 'X', b -> {})),
            new Failure(
                    "unknown result name",
                    BridgeStatus.NO_SUCH_OBJECT,
                    Duration.ZERO,
                    false,
                    null,
                    (peer, id, caller) -> peer.respond(id, 'O', b -> b.utf("ghost"))),
            new Failure(
                    "result of another type",
                    BridgeStatus.NATIVE_FUNCTION_MISUSE,
                    Duration.ZERO,
                    true,
                    null,
                    (peer, id, caller) -> peer.respond(id, 'I', b -> b.i(1))),
            new Failure(
                    "interrupted",
                    BridgeStatus.SYSTEM_CALL_FAILED,
                    Duration.ZERO,
                    false,
                    InterruptedException.class,
                    (peer, id, caller) -> caller.interrupt()));

    static Stream<Arguments> failuresByWayOfCalling() {
        return FAILURES.stream()
                .flatMap(f -> Stream.of(Arguments.of(f, false), Arguments.of(f, true)))
                // A future has no waiting thread to interrupt.
                .filter(a -> !(((Failure) a.get()[0]).kind.equals("interrupted") && (Boolean) a.get()[1]));
    }

    @ParameterizedTest(name = "{0}, asynchronous {1}")
    @MethodSource("failuresByWayOfCalling")
    void everyFailureShowsTheCallersFrames(Failure failure, boolean async) throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Void> nativeSide;
        if (failure.play == null) {
            peer.close();
            assertEnds(connection);
            nativeSide = CompletableFuture.completedFuture(null);
        } else {
            Thread caller = Thread.currentThread();
            nativeSide = CompletableFuture.runAsync(() -> {
                try {
                    ScriptedPeer.Incoming request = peer.incoming();
                    assertEquals("f", peer.utf());
                    assertEquals(0, peer.u16());
                    failure.play.play(peer, request.id(), caller);
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            });
        }
        Functions functions = connection.bind(Functions.class);
        NativeCallException e;
        if (async) {
            CompletableFuture<?> call =
                    failure.bound ? functions.textLater() : connection.invokeRegisteredAsync(failure.timeout, "f");
            ExecutionException thrown = assertThrows(
                    ExecutionException.class, () -> call.get(ScriptedPeer.TIMEOUT.toSeconds(), TimeUnit.SECONDS));
            e = assertInstanceOf(NativeCallException.class, thrown.getCause());
        } else {
            e = assertThrows(NativeCallException.class, () -> {
                Object unused = failure.bound ? functions.text() : connection.invokeRegistered(failure.timeout, "f");
            });
            // Cleared before the next case runs on this thread.
            Thread.interrupted();
        }
        nativeSide.get(ScriptedPeer.TIMEOUT.toSeconds(), TimeUnit.SECONDS);
        assertEquals(failure.status, e.status(), e.getMessage());
        List<StackTraceElement> frames = Arrays.asList(e.getStackTrace());
        assertTrue(
                frames.stream()
                        .anyMatch(f -> f.getClassName().equals(CallerTraceTest.class.getName())
                                && f.getMethodName().equals(TEST_METHOD)),
                () -> "no caller frame in " + frames);
        assertFalse(
                frames.stream()
                        .anyMatch(f -> f.getClassName().equals(NativeConnection.class.getName())
                                && READER_FRAMES.contains(f.getMethodName())),
                () -> "a reader's frame in " + frames);
        if (failure.cause == null) {
            assertNull(e.getCause());
        } else {
            assertInstanceOf(failure.cause, e.getCause());
        }
        if (failure.cause == ConnectionEnded.class) {
            assertEquals("end of stream", e.getCause().getMessage());
        }
    }
}
