// One native process on the socket: the public face of a connection, and calls from Java into it.
package pelo.nativebridge;

import java.io.IOException;
import java.lang.System.Logger.Level;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.SocketChannel;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import java.util.function.Supplier;
import jdk.net.UnixDomainPrincipal;
import pelo.nativebridge.io.LogText;
import pelo.nativebridge.monitor.CallMadeEvent;
import pelo.nativebridge.monitor.ConnectionMonitor;
import pelo.nativebridge.monitor.ServerMonitor;
import pelo.nativebridge.requests.ObjectNames;
import pelo.nativebridge.requests.RequestContext;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.Callee;
import pelo.nativebridge.wire.PacketBuilder;
import pelo.nativebridge.wire.RequestCodes;

/**
 * A connected native process. One of the server's I/O threads reads its packets as they arrive,
 * among those of many other connections, and serves there the native requests that run no
 * application code (field, array and string requests, releases); method calls and instantiation
 * are served on worker threads, so a request that calls back into native code cannot starve the
 * connection. Responses to Java's own calls are handed to the waiting caller. A packet that does
 * not arrive whole is read by a reader thread of its own while it lasts, so that the I/O thread
 * never waits for one peer. Every packet is written whole under the connection's write lock by the
 * thread that built it, with one exception: a reading thread never waits for the peer, so while
 * another thread writes, or when the peer takes no more bytes for now, it leaves its response to
 * the lock's holder, or to the I/O thread once the peer reads again.
 *
 * <p>The objects that the peer received or created live in the connection's own table and are
 * dropped when the connection ends.
 */
public final class NativeConnection implements AutoCloseable {
    /** The result of a native function whose result letter is "V". */
    public static final Object VOID = new Object() {
        @Override
        public String toString() {
            return "void";
        }
    };

    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    private static final AtomicInteger SERIAL = new AtomicInteger();
    private static final ThreadLocal<NativeConnection> CURRENT = new ThreadLocal<>();
    private static final ThreadLocal<PacketBuilder> RESPONSE_BUILDER = ThreadLocal.withInitial(PacketBuilder::new);
    private static final ThreadLocal<PacketBuilder> REQUEST_BUILDER = ThreadLocal.withInitial(PacketBuilder::new);

    /** Never blocks: no thread waits in it but in a selector, the I/O thread's or its own. */
    private final SocketChannel channel;

    private final IoLoop loop;
    /** The connection's registration with its loop; set and used by the loop's thread. */
    private SelectionKey key;

    private final UnixDomainPrincipal peer;
    private final ObjectNames names;
    private final Services services;
    private final Consumer<NativeConnection> onEnd;
    private final String label;
    private final ConnectionMonitor monitor;
    private final ConnectionWriter writer;
    private final RequestQueue queue;
    private final ConnectionReader reader;

    private final AtomicInteger nextRequestId = new AtomicInteger();
    private final Map<Integer, CompletableFuture<Object>> waitingCalls = new ConcurrentHashMap<>();
    private final CompletableFuture<Void> ended = new CompletableFuture<>();
    private volatile boolean closed;

    /**
     * How much of the server one connection may hold: workers serving its requests at a time,
     * requests waiting for them before the connection is ended, and bytes of answers the peer has
     * not taken yet before its requests are no longer read.
     */
    record Limits(int workers, int queuedRequests, long backlogBytes) {
        /** The default backlog bound of {@link NativeBridgeServer.Builder#answerBacklogBytes}. */
        static final long DEFAULT_BACKLOG_BYTES = 4L << 20;

        Limits(int workers, int queuedRequests) {
            this(workers, queuedRequests, DEFAULT_BACKLOG_BYTES);
        }
    }

    /**
     * What the connections of a server share: the workers that serve method calls and
     * instantiation, the threads that read a packet that arrives in pieces, the limits of one
     * connection, the call timeout of calls that give none, the monitoring, and where the futures
     * of asynchronous calls that name no executor complete.
     */
    record Services(
            Executor workers,
            Executor readers,
            Limits limits,
            Duration callTimeout,
            ServerMonitor monitor,
            Executor completions,
            NestedCalls nested) {
        /** Services whose nested calls run on the reader threads. */
        Services(
                Executor workers,
                Executor readers,
                Limits limits,
                Duration callTimeout,
                ServerMonitor monitor,
                Executor completions) {
            this(
                    workers,
                    readers,
                    limits,
                    callTimeout,
                    monitor,
                    completions,
                    new NestedCalls(readers, NestedCalls.DEFAULT_LIMIT));
        }

        /** Services with no monitoring, whose futures complete where CompletableFuture's own asynchronous stages run. */
        Services(Executor workers, Executor readers, Limits limits, Duration callTimeout) {
            this(workers, readers, limits, callTimeout, ServerMonitor.OFF, AsyncCall.FALLBACK);
        }
    }

    /**
     * The threads beyond the connections' own workers that serve requests of call chains whose
     * workers all wait, and how many may run at once in the whole server.
     */
    record NestedCalls(Executor threads, Semaphore permits, int limit) {
        /** The default of {@link NativeBridgeServer.Builder#nestedCallThreads}. */
        static final int DEFAULT_LIMIT = 256;

        NestedCalls(Executor threads, int limit) {
            this(threads, new Semaphore(limit), limit);
        }
    }

    /** Serves the channel, read by the loop once {@link #start started}. */
    NativeConnection(
            SocketChannel channel,
            IoLoop loop,
            UnixDomainPrincipal peer,
            RequestContext context,
            Services services,
            Consumer<NativeConnection> onEnd)
            throws IOException {
        channel.configureBlocking(false);
        this.channel = channel;
        this.loop = loop;
        this.peer = peer;
        this.names = context.names();
        this.services = services;
        this.onEnd = onEnd;
        this.label = "native-bridge-" + SERIAL.incrementAndGet();
        this.monitor = services.monitor().connection(label, peer, names);
        this.writer =
                new ConnectionWriter(this, channel, monitor, services.limits().backlogBytes());
        this.queue = new RequestQueue(this, services, writer);
        this.reader =
                new ConnectionReader(this, channel, loop, context, services, monitor, writer, queue, waitingCalls);
        // Soon after, off this thread: the listener may find it registered a moment later.
        monitor.register();
    }

    /** Gives the connection to its loop, which reads it from now on. */
    void start() {
        loop.update(this);
    }

    /**
     * The connection whose request the calling thread is serving: for Java code that native code
     * called and that calls native code again.
     *
     * @return the connection, or null on any thread that is not serving a request
     */
    public static NativeConnection current() {
        return CURRENT.get();
    }

    /**
     * The peer's credentials as the socket reported them.
     *
     * @return the peer's user and group
     */
    public UnixDomainPrincipal peer() {
        return peer;
    }

    /**
     * Whether the connection still serves.
     *
     * @return false once it ended, from either side
     */
    public boolean isOpen() {
        return !closed;
    }

    /**
     * How many objects the connection's own table holds (published names not counted).
     *
     * @return the count, 0 once the connection ended
     */
    public int objectCount() {
        return names.size();
    }

    /**
     * Waits until the connection has ended.
     *
     * @param timeout the longest wait
     * @return true when it ended, false when the timeout passed first
     * @throws InterruptedException when the waiting thread is interrupted
     */
    public boolean awaitEnd(Duration timeout) throws InterruptedException {
        try {
            ended.get(timeout.toNanos(), TimeUnit.NANOSECONDS);
            return true;
        } catch (TimeoutException e) {
            return false;
        } catch (ExecutionException e) {
            throw new IllegalStateException(e);
        }
    }

    /**
     * Runs the native function found by symbol in a shared object and returns its result. The
     * native side opens the shared object by the name as given, then with ".so" added, then as
     * "lib" + name + ".so", the way its dynamic loader searches; the symbol is tried as given,
     * then with a leading underscore.
     *
     * @param sharedObject the shared object's name or path
     * @param symbol the function's symbol
     * @param args the arguments, each of a type that maps to a native type letter
     * @return the result, boxed by its letter; {@link #VOID} for "V", null for "N"
     * @throws NativeCallException with the native side's status, message and codes when the function
     *     failed, with status 28 when the connection ended before the answer came, or with status 29
     *     when the server's call timeout passed first
     */
    public Object invoke(String sharedObject, String symbol, Object... args) throws NativeCallException {
        return call(
                RequestCodes.INVOKE_BY_SYMBOL,
                out -> out.putUtf(sharedObject).putUtf(symbol),
                null,
                args,
                services.callTimeout());
    }

    /**
     * As {@link #invoke(String, String, Object...)}, waiting at most the given time for the answer;
     * see {@link #invokeRegistered(Duration, String, Object...)} for what a timeout leaves behind.
     *
     * @param timeout the longest wait, zero for none
     * @param sharedObject the shared object's name or path
     * @param symbol the function's symbol
     * @param args the arguments
     * @return the result, boxed by its letter
     * @throws NativeCallException as {@link #invoke(String, String, Object...)}; status 29 when the
     *     timeout passed first
     * @throws IllegalArgumentException for a negative timeout
     */
    public Object invoke(Duration timeout, String sharedObject, String symbol, Object... args)
            throws NativeCallException {
        return call(
                RequestCodes.INVOKE_BY_SYMBOL,
                out -> out.putUtf(sharedObject).putUtf(symbol),
                null,
                args,
                CallTimeouts.checked(timeout));
    }

    /**
     * Runs a native function that the native program registered under a name; as {@link #invoke}.
     *
     * @param name the name the function was registered under
     * @param args the arguments
     * @return the result, boxed by its letter
     * @throws NativeCallException as {@link #invoke}
     */
    public Object invokeRegistered(String name, Object... args) throws NativeCallException {
        return call(RequestCodes.INVOKE_REGISTERED, out -> out.putUtf(name), null, args, services.callTimeout());
    }

    /**
     * As {@link #invokeRegistered(String, Object...)}, waiting at most the given time for the
     * answer. A call that times out fails with status 29, and the native function itself keeps
     * running: only the wait ends. Its answer, when it comes, is dropped, and an object it returns
     * leaves the connection's table at once. To give up on a native process that has stopped
     * answering altogether, {@link #close()} the connection: every waiting call then fails with 28.
     *
     * @param timeout the longest wait, zero for none
     * @param name the name the function was registered under
     * @param args the arguments
     * @return the result, boxed by its letter
     * @throws NativeCallException as {@link #invokeRegistered(String, Object...)}; status 29 when the
     *     timeout passed first
     * @throws IllegalArgumentException for a negative timeout
     */
    public Object invokeRegistered(Duration timeout, String name, Object... args) throws NativeCallException {
        return call(RequestCodes.INVOKE_REGISTERED, out -> out.putUtf(name), null, args, CallTimeouts.checked(timeout));
    }

    /**
     * As {@link #invoke(String, String, Object...)}, without waiting: the request is sent on the
     * calling thread (which, like any call, may wait for room in the socket), and the returned
     * future completes with the result, or exceptionally with the {@link NativeCallException}, on
     * the server's completion executor ({@link NativeBridgeServer.Builder#completionExecutor}); so
     * does the failure with status 28 of a call on a connection that has ended.
     *
     * <p>{@link CompletableFuture#cancel(boolean) Cancelling} the future frees its holders at once,
     * as a deadline does, and the native function keeps running: its answer, when it comes, is
     * dropped, and an object it returns leaves the connection's table. Waiting for the answer holds
     * no thread.
     *
     * @param sharedObject the shared object's name or path
     * @param symbol the function's symbol
     * @param args the arguments, each of a type that maps to a native type letter
     * @return the future of the result, boxed by its letter; {@link #VOID} for "V", null for "N"
     */
    public CompletableFuture<Object> invokeAsync(String sharedObject, String symbol, Object... args) {
        return invokeAsync(services.completions(), null, sharedObject, symbol, args);
    }

    /**
     * As {@link #invokeAsync(String, String, Object...)}, failing with status 29 when the answer
     * has not come within the timeout; see {@link #invokeRegistered(Duration, String, Object...)}.
     *
     * @param timeout the longest wait, zero for none
     * @param sharedObject the shared object's name or path
     * @param symbol the function's symbol
     * @param args the arguments
     * @return the future of the result, boxed by its letter
     * @throws IllegalArgumentException for a negative timeout
     */
    public CompletableFuture<Object> invokeAsync(Duration timeout, String sharedObject, String symbol, Object... args) {
        return invokeAsync(
                services.completions(),
                CallTimeouts.checked(Objects.requireNonNull(timeout)),
                sharedObject,
                symbol,
                args);
    }

    /**
     * As {@link #invokeAsync(String, String, Object...)}, the future completing on the given
     * executor, which should run tasks on threads of its own. A completion that it runs at once on
     * the thread that hands it over is moved to {@link ForkJoinPool#commonPool()} when that thread
     * reads connections, and runs on the JDK's timer thread at a deadline; one it refuses completes
     * on that pool as well.
     *
     * @param executor where the future completes
     * @param sharedObject the shared object's name or path
     * @param symbol the function's symbol
     * @param args the arguments
     * @return the future of the result, boxed by its letter
     */
    public CompletableFuture<Object> invokeAsync(
            Executor executor, String sharedObject, String symbol, Object... args) {
        return invokeAsync(executor, null, sharedObject, symbol, args);
    }

    /**
     * As {@link #invokeAsync(Executor, String, String, Object...)} with the deadline of {@link
     * #invokeAsync(Duration, String, String, Object...)}.
     *
     * @param executor where the future completes
     * @param timeout the longest wait, zero for none; null for the server's call timeout
     * @param sharedObject the shared object's name or path
     * @param symbol the function's symbol
     * @param args the arguments
     * @return the future of the result, boxed by its letter
     * @throws IllegalArgumentException for a negative timeout
     */
    public CompletableFuture<Object> invokeAsync(
            Executor executor, Duration timeout, String sharedObject, String symbol, Object... args) {
        return callAsync(
                RequestCodes.INVOKE_BY_SYMBOL,
                out -> out.putUtf(sharedObject).putUtf(symbol),
                null,
                args,
                CallTimeouts.checked(timeout),
                Objects.requireNonNull(executor),
                AsyncCall.AS_IS);
    }

    /**
     * Runs a registered native function as {@link #invokeRegistered(String, Object...)}, without
     * waiting, as {@link #invokeAsync(String, String, Object...)} does: cancelling the future frees
     * its holders at once, and the native function keeps running.
     *
     * @param name the name the function was registered under
     * @param args the arguments
     * @return the future of the result, boxed by its letter
     */
    public CompletableFuture<Object> invokeRegisteredAsync(String name, Object... args) {
        return invokeRegisteredAsync(services.completions(), null, name, args);
    }

    /**
     * As {@link #invokeRegisteredAsync(String, Object...)}, failing with status 29 when the answer
     * has not come within the timeout; the native function keeps running.
     *
     * @param timeout the longest wait, zero for none
     * @param name the name the function was registered under
     * @param args the arguments
     * @return the future of the result, boxed by its letter
     * @throws IllegalArgumentException for a negative timeout
     */
    public CompletableFuture<Object> invokeRegisteredAsync(Duration timeout, String name, Object... args) {
        return invokeRegisteredAsync(
                services.completions(), CallTimeouts.checked(Objects.requireNonNull(timeout)), name, args);
    }

    /**
     * As {@link #invokeRegisteredAsync(String, Object...)}, the future completing on the given
     * executor; see {@link #invokeAsync(Executor, String, String, Object...)}.
     *
     * @param executor where the future completes
     * @param name the name the function was registered under
     * @param args the arguments
     * @return the future of the result, boxed by its letter
     */
    public CompletableFuture<Object> invokeRegisteredAsync(Executor executor, String name, Object... args) {
        return invokeRegisteredAsync(executor, null, name, args);
    }

    /**
     * As {@link #invokeRegisteredAsync(Executor, String, Object...)} with the deadline of {@link
     * #invokeRegisteredAsync(Duration, String, Object...)}.
     *
     * @param executor where the future completes
     * @param timeout the longest wait, zero for none; null for the server's call timeout
     * @param name the name the function was registered under
     * @param args the arguments
     * @return the future of the result, boxed by its letter
     * @throws IllegalArgumentException for a negative timeout
     */
    public CompletableFuture<Object> invokeRegisteredAsync(
            Executor executor, Duration timeout, String name, Object... args) {
        return callAsync(
                RequestCodes.INVOKE_REGISTERED,
                out -> out.putUtf(name),
                null,
                args,
                CallTimeouts.checked(timeout),
                Objects.requireNonNull(executor),
                AsyncCall.AS_IS);
    }

    /**
     * A proxy of the interface whose methods run the native functions registered under their names
     * (or the name of a {@link NativeName}, or the symbol of a {@link NativeSymbol}). Each
     * parameter travels by its declared type: a primitive or its box by its letter, any other
     * value as an object; each result must be of the declared type, else the call fails with
     * status 23. A method declared to return {@code CompletableFuture<R>} runs as {@link
     * #invokeRegisteredAsync(String, Object...)} does, its result checked against R. The interface
     * is checked here, not at the first call.
     *
     * @param <T> the interface
     * @param functions the interface; every abstract method that returns no future declares
     *     {@code throws NativeCallException}
     * @return the proxy, calling on this connection; default methods run as written
     * @throws IllegalArgumentException when a method cannot be bound, naming it and why
     */
    public <T> T bind(Class<T> functions) {
        return BoundInterface.bind(this, functions, null);
    }

    /**
     * As {@link #bind(Class)}, with the methods that name no registered function found by symbol
     * (the method's name, or the symbol of a {@link NativeSymbol}) in the shared object.
     *
     * @param <T> the interface
     * @param functions the interface; every abstract method that returns no future declares
     *     {@code throws NativeCallException}
     * @param sharedObject the shared object, as the native process opens it
     * @return the proxy, calling on this connection
     * @throws IllegalArgumentException when a method cannot be bound, naming it and why
     */
    public <T> T bind(Class<T> functions, String sharedObject) {
        return BoundInterface.bind(this, functions, sharedObject);
    }

    /**
     * Asks the native process to exit (status 0). There is no answer; the connection then ends.
     *
     * @throws NativeCallException with status 28 when the connection has ended already
     */
    public void requestExit() throws NativeCallException {
        PacketBuilder out =
                REQUEST_BUILDER.get().startRequest(nextRequestId.getAndIncrement(), RequestCodes.EXIT_PROCESS);
        if (!writer.send(out)) {
            throw closedException();
        }
    }

    /**
     * Closes the connection when nothing arrived for the timeout and nothing of it is served,
     * waited for or left to write; now is {@link System#nanoTime()}.
     */
    void closeIfIdle(long now, Duration timeout) {
        if (closed
                || now - reader.lastRead() < timeout.toNanos()
                || !waitingCalls.isEmpty()
                || writer.backlogLeft()
                || reader.readingElsewhere()
                || !queue.idle()) {
            return;
        }
        LOG.log(Level.DEBUG, "{0}: closing the connection, idle for {1}", this, timeout);
        end("idle for " + timeout, ServerMonitor.Ended.CLOSED_BY_SERVER);
    }

    /** Ends the connection from the Java side; calls still waiting fail at once. */
    @Override
    public void close() {
        end("closed by the server", ServerMonitor.Ended.CLOSED_BY_SERVER);
    }

    /**
     * The connection's label and the peer's user, such as {@code native-bridge-3 (user root)}.
     *
     * @return the text for logs
     */
    @Override
    public String toString() {
        return label + (peer != null ? " (user " + peer.user().getName() + ")" : "");
    }

    /**
     * Runs a native function; letters, when given, fix the argument letters (see NativeValues).
     * A null timeout is the server's call timeout; zero is none.
     */
    Object call(int code, Consumer<PacketBuilder> head, char[] letters, Object[] args, Duration timeout)
            throws NativeCallException {
        CallMadeEvent event = CallMadeEvent.begin(label, code, head);
        long started = monitor.callStarted();
        int status = BridgeStatus.INTERNAL_ERROR;
        try {
            Object result = exchange(code, head, letters, args, timeout);
            status = BridgeStatus.OK;
            return result;
        } catch (NativeCallException e) {
            status = e.status();
            throw e;
        } finally {
            monitor.callEnded(status, started, event);
        }
    }

    /** The request and answer of one call: as call, uncounted. */
    private Object exchange(int code, Consumer<PacketBuilder> head, char[] letters, Object[] args, Duration timeout)
            throws NativeCallException {
        int id = nextRequestId.getAndIncrement();
        PacketBuilder out = REQUEST_BUILDER.get().startRequest(id, code);
        List<String> temporaries = new ArrayList<>();
        try {
            head.accept(out);
            NativeValues.putArguments(out, args, letters, names, temporaries);
            CompletableFuture<Object> answer = new CompletableFuture<>();
            waitingCalls.put(id, answer);
            // end() sets closed before it fails the waiting calls, so one of the two sees this call.
            boolean nested = CURRENT.get() == this;
            if (nested) {
                // Counted before the request leaves: the native side may call back at once.
                queue.waitsForNative(true);
            }
            try {
                if (closed || !writer.send(out)) {
                    waitingCalls.remove(id);
                    throw closedException();
                }
                return await(code, head, id, answer, timeout != null ? timeout : services.callTimeout());
            } finally {
                if (nested) {
                    queue.waitsForNative(false);
                }
            }
        } catch (BridgeError e) {
            throw closedException();
        } finally {
            temporaries.forEach(names::forget);
        }
    }

    /** As {@link #call}, completing a future on the executor instead of waiting; check makes its result. */
    CompletableFuture<Object> callAsync(
            int code,
            Consumer<PacketBuilder> head,
            char[] letters,
            Object[] args,
            Duration timeout,
            Executor executor,
            AsyncCall.Check check) {
        int id = nextRequestId.getAndIncrement();
        PacketBuilder out = REQUEST_BUILDER.get().startRequest(id, code);
        List<String> temporaries = new ArrayList<>();
        CompletableFuture<Object> answer = new CompletableFuture<>();
        AsyncCall call = new AsyncCall(
                id,
                () -> Callee.of(code, head),
                answer,
                waitingCalls,
                () -> temporaries.forEach(names::forget),
                executor,
                check,
                this::exceptionFor);
        try {
            head.accept(out);
            NativeValues.putArguments(out, args, letters, names, temporaries);
        } catch (BridgeError e) {
            answer.completeExceptionally(ENDED);
            return call.result();
        } catch (RuntimeException | Error e) {
            temporaries.forEach(names::forget);
            throw e;
        }
        waitingCalls.put(id, answer);
        // end() sets closed before it fails the waiting calls, so one of the two sees this call.
        if (closed || !writer.send(out)) {
            waitingCalls.remove(id);
            answer.completeExceptionally(ENDED);
        } else {
            call.startDeadline(timeout != null ? timeout : services.callTimeout());
        }
        return call.result();
    }

    /** Where an asynchronous call without an executor of its own completes. */
    Executor completions() {
        return services.completions();
    }

    /** Waits for the answer to request id, which code and head name should it not come in time. */
    private Object await(
            int code, Consumer<PacketBuilder> head, int id, CompletableFuture<Object> answer, Duration timeout)
            throws NativeCallException {
        try {
            return timeout.isZero() ? answer.get() : answer.get(timeout.toNanos(), TimeUnit.NANOSECONDS);
        } catch (TimeoutException e) {
            // Left to the reader, which drops the answer when it comes; an answer that came just
            // now still counts.
            if (waitingCalls.remove(id, answer)) {
                throw CallFailure.timedOut(Callee.of(code, head), id, timeout).toException();
            }
            return await(code, head, id, answer, Duration.ZERO);
        } catch (ExecutionException e) {
            // Made here rather than rethrown, so that the trace shows this caller, not the reader.
            throw exceptionFor(e.getCause());
        } catch (InterruptedException e) {
            waitingCalls.remove(id);
            Thread.currentThread().interrupt();
            throw new NativeCallException(
                    BridgeStatus.SYSTEM_CALL_FAILED, "interrupted while waiting for the native function", -1, -1, e);
        }
    }

    /** The caller's exception, made on the calling thread, from what the connection met. */
    private NativeCallException exceptionFor(Throwable met) {
        if (met == ENDED) {
            return closedException();
        }
        if (met instanceof CallFailure failure) {
            return failure.toException();
        }
        return new NativeCallException(BridgeStatus.INTERNAL_ERROR, String.valueOf(met), -1, -1, met);
    }

    /**
     * What the end leaves for the calls still waiting: each caller then makes the failure on its
     * own thread, since telling how a launched program ended may wait for the program, which a
     * reading thread must never do.
     */
    private static final CallFailure ENDED =
            new CallFailure(BridgeStatus.CONNECTION_CLOSED, "Native bridge connection was closed", -1, -1);

    private NativeCallException closedException() {
        String reason = endReason;
        return new NativeCallException(
                BridgeStatus.CONNECTION_CLOSED,
                "Native bridge connection was closed" + endDetail.get(),
                -1,
                -1,
                reason == null ? null : new ConnectionEnded(reason));
    }

    /** Why the connection ended, for the calls that fail with it; null while it serves. */
    private volatile String endReason;

    /** What follows "was closed" in the texts of the calls the end fails: how a launched program ended. */
    private volatile Supplier<String> endDetail = () -> "";

    void explainEndWith(Supplier<String> detail) {
        endDetail = detail;
    }

    /** The connection's label, such as {@code native-bridge-3}, for logs. */
    String label() {
        return label;
    }

    /** The builder of responses of the calling thread, which it uses again for every response. */
    static PacketBuilder responseBuilder() {
        return RESPONSE_BUILDER.get();
    }

    /** The calling thread serves a request of the connection from now on, or of none when null. */
    static void serving(NativeConnection connection) {
        if (connection == null) {
            CURRENT.remove();
        } else {
            CURRENT.set(connection);
        }
    }

    /** Asks the loop to look again at what the connection waits for. */
    void updateLoop() {
        loop.update(this);
    }

    /** What the connection asks its loop to wait for now. */
    int interest() {
        return (reader.reading() ? SelectionKey.OP_READ : 0) | (writer.loopWrites() ? SelectionKey.OP_WRITE : 0);
    }

    /**
     * Whether the loop should give the connection a turn of reading without waiting for the socket:
     * it stopped at the backlog's bound with packets read and not yet served, and may read again.
     */
    boolean wantsReadTurn() {
        return reader.inputLeft() && reader.reading();
    }

    SocketChannel channel() {
        return channel;
    }

    SelectionKey key() {
        return key;
    }

    void registered(SelectionKey registration) {
        key = registration;
    }

    /** On the loop's thread: the socket is ready for what the connection asked, in the buffer the loop lends. */
    void ready(int readyOps, ByteBuffer buffer) {
        if ((readyOps & SelectionKey.OP_WRITE) != 0 && writer.loopWrites()) {
            writer.writeBacklogNoWait();
        }
        if ((readyOps & SelectionKey.OP_READ) != 0 && reader.reading()) {
            reader.readTurn(buffer);
        }
    }

    /**
     * Ends the connection on a failure that escaped its handling on a thread of the server (an
     * {@link OutOfMemoryError}, say): the connection cannot be trusted to be in order, the others
     * can.
     */
    void failedInside(Throwable e) {
        reader.failed(e);
    }

    /** Fails the call waiting for the answer to request id, if one still waits. */
    void fail(int id, CallFailure failure) {
        CompletableFuture<Object> answer = waitingCalls.remove(id);
        if (answer != null) {
            answer.completeExceptionally(failure);
        }
    }

    /** Ends the connection for the reason, which the calls still waiting fail with. */
    void end(String reason, ServerMonitor.Ended why) {
        synchronized (this) {
            if (closed) {
                return;
            }
            endReason = reason;
            closed = true;
        }
        monitor.ended(why);
        // Off the server's list before the peer can see the socket close, so that a peer that saw
        // its connection end never finds it still listed among the open ones.
        onEnd.accept(this);
        try {
            // Wakes a thread that waits for this socket in a selector of its own; closing alone
            // would not, since the descriptor stays open while a selector holds it.
            channel.shutdownInput();
            channel.shutdownOutput();
        } catch (IOException e) {
            // the peer has gone already
        }
        try {
            channel.close();
        } catch (IOException e) {
            // already unusable; nothing more to release
        }
        // The loop lets the descriptor go once it drops the registration.
        loop.update(this);
        writer.ended();
        names.clear();
        queue.ended();
        for (Integer id : List.copyOf(waitingCalls.keySet())) {
            fail(id, ENDED);
        }
        LOG.log(Level.DEBUG, "{0} ended: {1}", this, LogText.escape(reason));
        ended.complete(null);
    }
}
