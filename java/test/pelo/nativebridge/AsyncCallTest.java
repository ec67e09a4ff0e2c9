// Calls of native functions that return futures: results, failures, deadlines, cancellation, executors, many in flight.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.requests.ReaderThread;
import pelo.nativebridge.wire.RequestCodes;

class AsyncCallTest extends BridgeTestBase {
    /** Reads the rest of a request to run a registered function, with its arguments' letters and values skipped. */
    private static ScriptedPeer.Incoming takeCall(ScriptedPeer peer, String name) throws IOException {
        ScriptedPeer.Incoming request = peer.incoming();
        assertEquals(RequestCodes.INVOKE_REGISTERED, request.code());
        assertEquals(name, peer.utf());
        for (int count = peer.u16(); count > 0; count--) {
            char letter = (char) peer.u8();
            switch (letter) {
                case 'O' -> peer.utf();
                case 'I' -> peer.i32();
                case 'N' -> {}
                default -> throw new AssertionError("argument letter " + letter);
            }
        }
        return request;
    }

    static Object await(CompletableFuture<?> call) throws Exception {
        return call.get(ScriptedPeer.TIMEOUT.toSeconds(), TimeUnit.SECONDS);
    }

    static NativeCallException awaitFailure(CompletableFuture<?> call) {
        ExecutionException e = assertThrows(ExecutionException.class, () -> await(call));
        return assertInstanceOf(NativeCallException.class, e.getCause());
    }

    /** A name the server handed out to the peer, which a late answer can return. */
    private static String created(ScriptedPeer peer, String text) throws IOException {
        peer.ok(RequestCodes.CREATE_STRING_UTF8, b -> b.binary(text.getBytes(StandardCharsets.UTF_8)));
        return peer.utf();
    }

    @Test
    void aFutureCompletesWithTheResultAndTheArgumentsNamesAreReleased() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        String made = created(peer, "made natively");
        CompletableFuture<Object> call = connection.invokeRegisteredAsync("f", "an argument", 7);
        ScriptedPeer.Incoming request = takeCall(peer, "f");
        // The argument's temporary name and the created string, while the call runs.
        assertEquals(2, connection.objectCount());
        assertFalse(call.isDone());
        peer.respond(request.id(), 'O', b -> b.utf(made));
        assertEquals("made natively", await(call));
        assertEquals(0, connection.objectCount());
    }

    @Test
    void aByTheSymbolCallSendsWhatTheWaitingCallSends() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> call = connection.invokeAsync("libfix.so", "fixFunction", (short) -2, null);
        ScriptedPeer.Incoming request = peer.incoming();
        assertEquals(RequestCodes.INVOKE_BY_SYMBOL, request.code());
        assertEquals("libfix.so", peer.utf());
        assertEquals("fixFunction", peer.utf());
        assertEquals(2, peer.u16());
        assertEquals("53FFFE4E", java.util.HexFormat.of().withUpperCase().formatHex(peer.bytes(4)));
        peer.respond(request.id(), 'V', b -> {});
        assertSame(NativeConnection.VOID, await(call));
    }

    @Test
    void anErrorResponseFailsTheFutureWithItsCodes() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> call = connection.invokeRegisteredAsync("f", "argument");
        ScriptedPeer.Incoming request = takeCall(peer, "f");
        peer.respondError(request.id(), 22, "disk on fire", 4, 9);
        NativeCallException failure = awaitFailure(call);
        assertEquals(22, failure.status());
        assertEquals("disk on fire", failure.nativeMessage());
        assertEquals(4, failure.systemCode());
        assertEquals(9, failure.componentCode());
        assertEquals(0, connection.objectCount());
    }

    /** Two ways to stop waiting for an answer that has not come: the deadline, and cancelling. */
    enum GivingUp {
        DEADLINE,
        CANCEL
    }

    @ParameterizedTest
    @org.junit.jupiter.params.provider.EnumSource(GivingUp.class)
    void aCallGivenUpOnDropsItsLateAnswerAndReleasesItsObject(GivingUp way) throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        String late = created(peer, "late");
        Duration wait = way == GivingUp.DEADLINE ? Duration.ofMillis(40) : Duration.ZERO;
        CompletableFuture<Object> call = connection.invokeRegisteredAsync(wait, "slow", "argument");
        CompletableFuture<Object> dependent = call.thenApply(result -> result);
        ScriptedPeer.Incoming request = takeCall(peer, "slow");
        if (way == GivingUp.DEADLINE) {
            NativeCallException e = awaitFailure(call);
            assertEquals(BridgeStatus.TIMED_OUT, e.status());
            assertEquals(
                    "No answer from registered function slow (request id " + request.id()
                            + ") within the call timeout of 40 ms",
                    e.nativeMessage());
        } else {
            assertTrue(call.cancel(true));
            assertThrows(CancellationException.class, () -> await(call));
            ExecutionException e = assertThrows(ExecutionException.class, () -> await(dependent));
            assertInstanceOf(CancellationException.class, e.getCause());
        }
        // The argument's name has gone with the call; the created string is still the peer's.
        assertEquals(1, connection.objectCount());
        peer.respond(request.id(), 'O', b -> b.utf(late));
        // The connection goes on: the next call gets its own answer, and the late name has gone.
        CompletableFuture<Object> next = connection.invokeRegisteredAsync("next");
        ScriptedPeer.Incoming second = takeCall(peer, "next");
        peer.respond(second.id(), 'I', b -> b.i(7));
        assertEquals(7, await(next));
        assertEquals(0, connection.objectCount());
        assertTrue(connection.isOpen());
    }

    @Test
    void theEndOfTheConnectionFailsEveryPendingFutureWith28() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Object> first = connection.invokeRegisteredAsync("one", "argument");
        CompletableFuture<Object> second = connection.invokeAsync(Duration.ofMinutes(1), "lib.so", "two");
        takeCall(peer, "one");
        peer.incoming();
        peer.utf();
        peer.utf();
        peer.u16();
        peer.close();
        for (CompletableFuture<Object> call : List.of(first, second)) {
            NativeCallException e = awaitFailure(call);
            assertEquals(BridgeStatus.CONNECTION_CLOSED, e.status());
            assertEquals("end of stream", e.getCause().getMessage());
        }
        assertEquals(0, connection.objectCount());
        // A call after the end gets a future that fails, and sends nothing.
        CompletableFuture<Object> late = connection.invokeRegisteredAsync("f", "argument");
        assertEquals(BridgeStatus.CONNECTION_CLOSED, awaitFailure(late).status());
        assertEquals(0, connection.objectCount());
    }

    @Test
    void missingExecutorsAreRefusedBeforeAnythingIsSent() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        assertThrows(NullPointerException.class, () -> connection.invokeRegisteredAsync((Executor) null, "f"));
        assertThrows(NullPointerException.class, () -> connection.invokeAsync((Executor) null, "lib.so", "f"));
        CompletableFuture<Object> next = connection.invokeRegisteredAsync("next");
        ScriptedPeer.Incoming request = takeCall(peer, "next");
        peer.respond(request.id(), 'I', b -> b.i(4));
        assertEquals(4, await(next));
    }

    /** An executor whose tasks run on threads of one name, counted. */
    private static final class Named implements Executor {
        final AtomicInteger tasks = new AtomicInteger();
        private final ExecutorService pool = Executors.newCachedThreadPool(task -> {
            Thread thread = new Thread(task, "completions");
            thread.setDaemon(true);
            return thread;
        });

        @Override
        public void execute(Runnable task) {
            tasks.incrementAndGet();
            pool.execute(task);
        }
    }

    /** Where a future's completion, and a stage that depends on it, run for each executor a call may name. */
    record Placement(String name, Executor executor, String thread) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Placement> placements() {
        ExecutorService shutDown = Executors.newSingleThreadExecutor();
        shutDown.shutdown();
        return Stream.of(
                new Placement("its own executor", new Named(), "completions"),
                // Runs tasks on the thread that hands them over, an I/O thread: they move off it.
                new Placement("an executor running tasks at once", Runnable::run, null),
                new Placement("an executor that refuses", shutDown, null),
                new Placement(
                        "an executor that throws",
                        task -> {
                            throw new RejectedExecutionException("full");
                        },
                        null));
    }

    @ParameterizedTest
    @MethodSource("placements")
    void completionsNeverRunOnAThreadThatReadsConnections(Placement placement) throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        AtomicReference<Thread> ranOn = new AtomicReference<>();
        for (boolean fails : new boolean[] {false, true}) {
            CompletableFuture<Object> call = connection.invokeRegisteredAsync(placement.executor, "f");
            CompletableFuture<Object> seen = call.whenComplete((result, failure) -> ranOn.set(Thread.currentThread()));
            ScriptedPeer.Incoming request = takeCall(peer, "f");
            if (fails) {
                peer.respondError(request.id(), 22, "no", -1, -1);
                assertEquals(22, awaitFailure(seen).status());
            } else {
                peer.respond(request.id(), 'I', b -> b.i(1));
                assertEquals(1, await(seen));
            }
            Thread thread = ranOn.get();
            assertFalse(thread instanceof ReaderThread, thread.getName());
            if (placement.thread != null) {
                assertEquals(placement.thread, thread.getName());
            }
        }
    }

    @Test
    void theServersCompletionExecutorServesCallsThatNameNone() throws Exception {
        server.close();
        Named completions = new Named();
        server = NativeBridgeServer.builder()
                .socketPath(directory.resolve("other/NativeBridgeServer"))
                .completionExecutor(completions)
                .build();
        server.setConnectionListener(accepted::add);
        server.start();
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        AtomicReference<String> ranOn = new AtomicReference<>();
        CompletableFuture<Object> call = connection.invokeRegisteredAsync("f");
        // An asynchronous stage without an executor of its own goes to the same one.
        CompletableFuture<Object> stage = call.thenApplyAsync(result -> {
            ranOn.set(Thread.currentThread().getName());
            return result;
        });
        ScriptedPeer.Incoming request = takeCall(peer, "f");
        peer.respond(request.id(), 'I', b -> b.i(3));
        assertEquals(3, await(stage));
        assertEquals("completions", ranOn.get());
        assertEquals(2, completions.tasks.get());
        assertThrows(
                NullPointerException.class, () -> NativeBridgeServer.builder().completionExecutor(null));
    }

    @Test
    void tenThousandCallsInFlightAreAnsweredInAnyOrder() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        int calls = 10_000;
        List<CompletableFuture<Object>> futures = Collections.synchronizedList(new ArrayList<>());
        // The calls are made while the peer reads them, since the socket holds only some of them.
        CompletableFuture<Void> making = CompletableFuture.runAsync(() -> {
            for (int k = 0; k < calls; k++) {
                futures.add(connection.invokeRegisteredAsync(Duration.ofMinutes(5), "twice", k, "argument"));
            }
        });
        List<int[]> requests = new ArrayList<>();
        for (int k = 0; k < calls; k++) {
            ScriptedPeer.Incoming request = peer.incoming();
            assertEquals("twice", peer.utf());
            assertEquals(2, peer.u16());
            assertEquals('I', peer.u8());
            int argument = peer.i32();
            assertEquals('O', peer.u8());
            peer.utf();
            requests.add(new int[] {request.id(), argument});
        }
        await(making);
        assertEquals(calls, connection.objectCount(), "each call's argument is named while it runs");
        assertTrue(futures.stream().noneMatch(CompletableFuture::isDone));
        Collections.shuffle(requests, new Random(20));
        for (int[] request : requests) {
            peer.respond(request[0], 'I', b -> b.i(request[1] * 2));
        }
        CompletableFuture.allOf(futures.toArray(new CompletableFuture<?>[0]))
                .get(ScriptedPeer.TIMEOUT.toSeconds() * 3, TimeUnit.SECONDS);
        for (int k = 0; k < calls; k++) {
            assertEquals(2 * k, futures.get(k).getNow(null));
        }
        assertEquals(0, connection.objectCount());
    }

    /** Bound methods that return futures; none declares the exception, which the future carries. */
    interface Later {
        @NativeName("f")
        CompletableFuture<Integer> integer(int x);

        @NativeName("f")
        CompletableFuture<Void> nothing();

        @NativeName("f")
        CompletableFuture<String> text();

        @NativeName("f")
        CompletableFuture<? extends Number> number();

        @NativeName("f")
        CompletableFuture<List<String>> list();

        @NativeName("f")
        @SuppressWarnings("rawtypes")
        CompletableFuture raw();

        @NativeName("slow")
        @NativeTimeout(millis = 30)
        CompletableFuture<Integer> slow();
    }

    /** A bound call, the answer the peer gives, and what the future holds: a value, or a status it fails with. */
    record Bound(String method, char letter, Consumer<ScriptedPeer.Bytes> value, Object expected, int status) {
        @Override
        public String toString() {
            return method + " given " + letter;
        }
    }

    static Stream<Bound> boundResults() {
        int misuse = BridgeStatus.NATIVE_FUNCTION_MISUSE;
        return Stream.of(
                new Bound("integer", 'I', b -> b.i(9), 9, 0),
                new Bound("integer", 'N', b -> {}, null, 0),
                new Bound("integer", 'J', b -> b.l(9), null, misuse),
                new Bound("integer", 'V', b -> {}, null, misuse),
                new Bound("nothing", 'V', b -> {}, null, 0),
                new Bound("nothing", 'I', b -> b.i(1), null, misuse),
                new Bound("text", 'N', b -> {}, null, 0),
                new Bound("text", 'I', b -> b.i(1), null, misuse),
                new Bound("number", 'D', b -> b.d(0.5), 0.5, 0),
                new Bound("number", 'Z', b -> b.b(1), null, misuse),
                new Bound("list", 'N', b -> {}, null, 0),
                new Bound("list", 'S', b -> b.s(1), null, misuse),
                new Bound("raw", 'C', b -> b.c('x'), 'x', 0),
                new Bound("raw", 'V', b -> {}, null, misuse));
    }

    @ParameterizedTest
    @MethodSource("boundResults")
    void aBoundMethodReturningAFutureChecksItsResultAgainstTheFuturesType(Bound bound) throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        Later later = connection.bind(Later.class);
        CompletableFuture<?> call = switch (bound.method) {
            case "integer" -> later.integer(4);
            case "nothing" -> later.nothing();
            case "text" -> later.text();
            case "number" -> later.number();
            case "list" -> later.list();
            default -> later.raw();
        };
        ScriptedPeer.Incoming request = takeCall(peer, "f");
        peer.respond(request.id(), bound.letter, bound.value);
        if (bound.status == 0) {
            assertEquals(bound.expected, await(call));
        } else {
            NativeCallException e = awaitFailure(call);
            assertEquals(bound.status, e.status());
            assertTrue(e.nativeMessage().startsWith("registered function f returned "), e.nativeMessage());
        }
    }

    @Test
    void aBoundFutureMethodKeepsItsAnnotatedDeadline() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        CompletableFuture<Integer> call = connection.bind(Later.class).slow();
        takeCall(peer, "slow");
        NativeCallException e = awaitFailure(call);
        assertEquals(BridgeStatus.TIMED_OUT, e.status());
        assertNotNull(e.getStackTrace());
        assertNull(e.getCause());
    }
}
