// One native process on the socket: the reading of its packets, its names, and calls from Java into it.
package pelo.nativebridge;

import java.io.IOException;
import java.lang.System.Logger.Level;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.SocketChannel;
import java.time.Duration;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Queue;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Consumer;
import java.util.function.Supplier;
import jdk.net.UnixDomainPrincipal;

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
    /**
     * Where a long run of array elements takes its wire form on its way out, a piece at a time:
     * one per writing thread rather than per connection. Outside the heap, so that the channel
     * writes from it with no copy of its own.
     */
    private static final ThreadLocal<ByteBuffer> RUN_PIECES =
            ThreadLocal.withInitial(() -> ByteBuffer.allocateDirect(NativeConnection.RUN_PIECE));

    private static final int WRITE_SLICE = 256 * 1024;
    /**
     * Answers a reading thread made while more input waited in its buffer, written together once
     * that input is served: a peer that sends many requests back to back then takes their answers
     * in a few writes rather than one system call each. One per reading thread; outside the heap,
     * so that the channel writes from it with no copy of its own.
     */
    private static final ThreadLocal<ByteBuffer> GATHERED_ANSWERS =
            ThreadLocal.withInitial(() -> ByteBuffer.allocateDirect(NativeConnection.GATHERED_BYTES));
    /** At most this many bytes of answers wait for the input behind them: about what one write of the socket takes. */
    private static final int GATHERED_BYTES = 32 * 1024;
    /**
     * Bytes of a long run put into wire form at a time: well below what the socket holds, so the
     * peer takes in one piece while the next is made, and the piece stays in the cache.
     */
    private static final int RUN_PIECE = 64 * 1024;
    /**
     * Packets an I/O thread reads from one connection before it looks at the others again, once
     * what arrived is read; the selector brings it back to the rest.
     */
    private static final int PACKETS_PER_TURN = 256;
    /**
     * What a response in the backlog costs beyond its bytes (its buffer, the array's header, the
     * queue's node), counted against the bound: most answers are a few bytes.
     */
    private static final int BACKLOG_ENTRY_BYTES = 96;
    /** Times the I/O thread reads a packet that has not arrived whole before it leaves it to a reader thread. */
    private static final int ATTEMPTS = 4;

    /** Never blocks: no thread waits in it but in a selector, the I/O thread's or its own. */
    private final SocketChannel channel;

    private final IoLoop loop;
    /** The connection's registration with its loop; set and used by the loop's thread. */
    private SelectionKey key;

    private final UnixDomainPrincipal peer;
    private final PacketReader reader;
    private final ObjectNames names;
    private final RequestContext context;
    private final Services services;
    /** Requests waiting for one of the connection's workers; guarded by itself. */
    private final ArrayDeque<Runnable> pending = new ArrayDeque<>();
    /** The connection's tasks given to the workers and not yet finished; guarded by pending. */
    private int draining;
    /** The threads serving a request of the connection now, workers and nested-call threads; guarded by pending. */
    private final Set<Thread> serving = new HashSet<>();
    /** Of those, the ones that wait for an answer of the connection's native side; guarded by pending. */
    private int waitingThreads;
    /** Nested-call threads serving the connection now; guarded by pending. */
    private int nestedThreads;

    private final Consumer<NativeConnection> onEnd;
    private final String label;
    private final ConnectionMonitor monitor;
    /**
     * Held while packets are written; a permit rather than a lock, since a reading thread leaves
     * it to the I/O thread when the peer stops taking bytes part-way through a packet. Whoever
     * holds it writes the backlog before letting go, so no packet is ever left half written while
     * it is free.
     */
    private final Semaphore writeLock = new Semaphore(1);
    /** Whether the I/O thread holds the write lock, to finish the backlog once the peer reads. */
    private final AtomicBoolean loopWrites = new AtomicBoolean();
    /** Whether a reader thread reads the connection for now, rather than the I/O thread. */
    private volatile boolean readingElsewhere;
    /**
     * Why the connection ends once what it has to write is written: input that could not be
     * followed, answered with an error that must reach the peer before the socket closes. Nothing
     * more is read meanwhile.
     */
    private volatile String endOnceWritten;
    /**
     * The bytes of a packet that had not arrived whole when the I/O thread last tried it, that
     * must have arrived before it gets further, and how often it was tried: a packet tried too
     * often goes to a reader thread, so that a peer sending it a byte at a time costs a few
     * readings of it, not one per byte. Used by the I/O thread only.
     */
    private int awaitedBytes;
    /**
     * The reading thread's gathered answers while it reads packets; null otherwise, so that an
     * answer made anywhere else is never held back. Used by the reading thread only.
     */
    private ByteBuffer gathered;

    private int attempts;
    /** Where send() writes a packet, made once rather than for every packet. */
    private final PacketBuilder.Sink sink = this::writeWaiting;

    private final Supplier<ByteBuffer> pieces = RUN_PIECES::get;
    /** Responses that a reading thread could not write at once, in order; only it adds to it. */
    private final Queue<ByteBuffer> backlog = new ConcurrentLinkedQueue<>();
    /**
     * The bytes in the backlog. Past {@link Limits#backlogBytes} nothing more is read until the peer
     * has taken enough of them, so a peer that sends and never reads holds a bounded part of the heap.
     */
    private final AtomicLong backlogBytes = new AtomicLong();
    /**
     * Whether reading stopped at the backlog's bound with whole packets already read off the
     * socket: those are served once the backlog shrinks, whether or not more bytes arrive.
     */
    private volatile boolean inputLeft;
    /** When the connection last had input to read, for the idle timeout. */
    private volatile long lastRead = System.nanoTime();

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
        this.reader = new PacketReader(new Input());
        this.names = context.names();
        this.context = context;
        this.services = services;
        this.onEnd = onEnd;
        this.label = "native-bridge-" + SERIAL.incrementAndGet();
        this.monitor = services.monitor().connection(label, peer, names);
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
        if (!send(out)) {
            throw closedException();
        }
    }

    /**
     * Closes the connection when nothing arrived for the timeout and nothing of it is served,
     * waited for or left to write; now is {@link System#nanoTime()}.
     */
    void closeIfIdle(long now, Duration timeout) {
        if (closed
                || now - lastRead < timeout.toNanos()
                || !waitingCalls.isEmpty()
                || !backlog.isEmpty()
                || readingElsewhere) {
            return;
        }
        synchronized (pending) {
            if (draining > 0 || !serving.isEmpty() || !pending.isEmpty()) {
                return;
            }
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
                waitsForNative(true);
            }
            try {
                if (closed || !send(out)) {
                    waitingCalls.remove(id);
                    throw closedException();
                }
                return await(code, head, id, answer, timeout != null ? timeout : services.callTimeout());
            } finally {
                if (nested) {
                    waitsForNative(false);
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
        if (closed || !send(out)) {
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

    /** Writes one packet whole, waiting for other writers and for room; false when the connection is gone. */
    private boolean send(PacketBuilder packet) {
        // The socket is an interruptible channel: a write by an interrupted thread would close it
        // under every other thread of the connection. The interrupt waits until the packet is out.
        boolean interrupted = Thread.interrupted();
        writeLock.acquireUninterruptibly();
        try {
            return packet.writeTo(sink, pieces);
        } finally {
            releaseWriteLock();
            ThreadSelector.done();
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** Writes a packet whole, waiting for room; the write lock is held. False when the connection is gone. */
    private boolean writeWaiting(ByteBuffer bytes) {
        try {
            while (bytes.hasRemaining()) {
                if (closed) {
                    return false;
                }
                if (writeSome(bytes) == 0) {
                    ThreadSelector.await(channel, SelectionKey.OP_WRITE);
                }
            }
            return true;
        } catch (IOException e) {
            writeFailed(e);
            return false;
        }
    }

    /**
     * Writes what the socket takes now, never waiting; the write lock is held. Leaves the rest in
     * bytes; once the connection is gone there is no rest.
     */
    private void writeAvailable(ByteBuffer bytes) {
        try {
            while (!closed && bytes.hasRemaining() && writeSome(bytes) > 0) {
                // until the peer takes no more for now
            }
        } catch (IOException e) {
            writeFailed(e);
        }
        if (closed) {
            bytes.position(bytes.limit());
        }
    }

    private void writeFailed(IOException e) {
        LOG.log(Level.DEBUG, "{0}: write failed: {1}", label, LogText.escape(e.toString()));
        end("write failed", ServerMonitor.Ended.WRITE_FAILED);
    }

    /**
     * Gives up the write lock, first writing what a reading thread left in the backlog meanwhile,
     * and again should it have left more just before the lock was free.
     */
    private void releaseWriteLock() {
        do {
            ByteBuffer next;
            while ((next = backlog.peek()) != null) {
                writeWaiting(next);
                backlog.poll();
                written(next);
            }
            writeLock.release();
        } while (!backlog.isEmpty() && writeLock.tryAcquire());
        endIfWritten();
    }

    /**
     * Writes what the socket takes now, offering it at most {@link #WRITE_SLICE} bytes: the channel
     * copies all it is offered into a buffer of its own on every call, so offering a long packet
     * whole to a socket that takes a few hundred kilobytes at a time would copy it over and over.
     */
    private int writeSome(ByteBuffer bytes) throws IOException {
        int written;
        if (bytes.remaining() <= WRITE_SLICE) {
            written = channel.write(bytes);
        } else {
            written = channel.write(bytes.slice(bytes.position(), WRITE_SLICE));
            bytes.position(bytes.position() + written);
        }
        monitor.bytesOut(written);
        return written;
    }

    /** The socket as the packet reader sees it: a thread that may wait for more bytes waits in a selector of its own. */
    private final class Input implements PacketReader.Source {
        @Override
        public int read(ByteBuffer into) throws IOException {
            int count = channel.read(into);
            monitor.bytesIn(count);
            return count;
        }

        @Override
        public void awaitMore() throws IOException {
            if (loop.isLoopThread()) {
                throw PacketReader.Incomplete.INSTANCE;
            }
            // The peer may wait for those answers before it sends the rest.
            writeGathered();
            ThreadSelector.await(channel, SelectionKey.OP_READ);
        }
    }

    /** What the connection asks its loop to wait for now. */
    int interest() {
        return (reading() ? SelectionKey.OP_READ : 0) | (loopWrites.get() ? SelectionKey.OP_WRITE : 0);
    }

    private boolean reading() {
        return !readingElsewhere && endOnceWritten == null && !closed && !backlogFull();
    }

    /**
     * Whether the loop should give the connection a turn of reading without waiting for the socket:
     * it stopped at the backlog's bound with packets read and not yet served, and may read again.
     */
    boolean wantsReadTurn() {
        return inputLeft && reading();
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
        if ((readyOps & SelectionKey.OP_WRITE) != 0 && loopWrites.get()) {
            writeBacklogNoWait();
        }
        if ((readyOps & SelectionKey.OP_READ) != 0 && reading()) {
            readTurn(buffer);
        }
    }

    /**
     * Ends the connection on a failure that escaped its handling on a thread of the server (an
     * {@link OutOfMemoryError}, say): the connection cannot be trusted to be in order, the others
     * can.
     */
    void failedInside(Throwable e) {
        readingFailed(e);
    }

    /**
     * Reads and serves what has arrived, on the loop's thread. A packet that has not arrived whole
     * is left for a later turn, once what it lacked has come; one larger than the buffer, or one
     * that keeps arriving in pieces, is given to a reader thread, which may wait for the rest.
     */
    private void readTurn(ByteBuffer buffer) {
        lastRead = System.nanoTime();
        boolean handOff = false;
        inputLeft = false;
        reader.attach(buffer, true);
        try {
            if (awaitedBytes > 0) {
                if (reader.readArrived() < 0) {
                    throw new java.io.EOFException("end of stream inside a packet");
                }
                if (reader.buffered() < awaitedBytes) {
                    return;
                }
                awaitedBytes = 0;
            }
            if (!readPackets(true)) {
                end("end of stream", ServerMonitor.Ended.END_OF_STREAM);
            }
            attempts = 0;
        } catch (PacketReader.Incomplete e) {
            reader.rewind();
            handOff = reader.tooLarge() || ++attempts >= ATTEMPTS;
            awaitedBytes = handOff ? 0 : reader.needed();
        } catch (IOException | ProtocolViolation | RuntimeException | Error e) {
            readingFailed(e);
        } finally {
            reader.detach();
        }
        if (handOff) {
            attempts = 0;
            readElsewhere();
        }
    }

    /** Leaves the reading to a reader thread until what has arrived is read, the loop waiting for nothing meanwhile. */
    private void readElsewhere() {
        readingElsewhere = true;
        loop.update(this);
        try {
            services.readers().execute(this::readTurnElsewhere);
        } catch (RuntimeException | Error e) {
            readingFailed(new Overloaded("no reader thread could be started: " + e));
        }
    }

    /** A reader thread's turn: reads, waiting for bytes inside a packet, until no more has arrived. */
    private void readTurnElsewhere() {
        lastRead = System.nanoTime();
        inputLeft = false;
        reader.attach(PacketReader.threadBuffer(), false);
        try {
            if (!readPackets(false)) {
                end("end of stream", ServerMonitor.Ended.END_OF_STREAM);
            }
        } catch (IOException | ProtocolViolation | RuntimeException | Error e) {
            readingFailed(e);
        } finally {
            reader.detach();
            ThreadSelector.done();
        }
        readingElsewhere = false;
        loop.update(this);
    }

    /**
     * Reads and serves packets until none has begun to arrive; false at the end of the stream. A
     * bounded turn stops after {@link #PACKETS_PER_TURN} once what it had is read.
     */
    private boolean readPackets(boolean bounded) throws IOException, ProtocolViolation {
        gathered = GATHERED_ANSWERS.get();
        try {
            return readAndServe(bounded);
        } finally {
            // Whatever ends the turn (nothing more arrived, a packet that has not arrived whole, a
            // fault), the answers made in it leave now.
            writeGathered();
            gathered = null;
        }
    }

    private boolean readAndServe(boolean bounded) throws IOException, ProtocolViolation {
        for (int served = 0; !bounded || served < PACKETS_PER_TURN || reader.buffered() > 0; served++) {
            if (backlogFull()) {
                // Read on once the peer takes its answers, as the native side does with ours.
                inputLeft = reader.buffered() > 0;
                return true;
            }
            int type = reader.readPacketType();
            if (type == PacketReader.NONE) {
                return true;
            }
            if (type < 0) {
                return false;
            }
            int id = reader.readInt();
            if (type == PacketBuilder.REQUEST) {
                readRequest(id);
            } else if (type == PacketBuilder.RESPONSE) {
                readResponse(id);
            } else {
                throw new ProtocolViolation(BridgeStatus.INTERNAL_ERROR, "Unknown packet type " + type);
            }
        }
        return true;
    }

    /** Ends the connection on what reading it met; nothing here ends another connection. */
    private void readingFailed(Throwable e) {
        String reason;
        ServerMonitor.Ended why = e instanceof ProtocolViolation
                ? ServerMonitor.Ended.BAD_INPUT
                : e instanceof Overloaded
                        ? ServerMonitor.Ended.OVERLOADED
                        : e instanceof java.io.EOFException
                                ? ServerMonitor.Ended.END_OF_STREAM
                                : ServerMonitor.Ended.OTHERWISE;
        if (e instanceof ProtocolViolation) {
            reason = e.getMessage();
            LOG.log(Level.WARNING, "{0}: ending the connection on bad input: {1}", this, LogText.escape(reason));
            // The error response may wait for the write lock's holder: the end waits for it.
            endOnceWritten = reason;
            loop.update(this);
            endIfWritten();
            return;
        } else if (e instanceof Overloaded) {
            reason = e.getMessage();
            LOG.log(Level.WARNING, "{0}: ending the connection: {1}", this, LogText.escape(reason));
        } else if (e instanceof Error) {
            reason = e.toString();
            LOG.log(Level.WARNING, label + ": ending the connection on a failure inside the server", LogText.escape(e));
        } else {
            reason = e.toString();
            if (!closed) {
                LOG.log(Level.DEBUG, "{0}: ending the connection: {1}", label, LogText.escape(reason));
            }
        }
        end(reason, why);
    }

    /** Ends the connection, when it is to end once written and nothing is left to write. */
    private void endIfWritten() {
        String reason = endOnceWritten;
        if (reason != null && backlog.isEmpty() && writeLock.tryAcquire()) {
            writeLock.release();
            end(reason, ServerMonitor.Ended.BAD_INPUT);
        }
    }

    private void readRequest(int id) throws IOException, ProtocolViolation {
        int code = reader.readUnsignedShort();
        long started = monitor.requestRead();
        Served served;
        try {
            served = NativeRequests.read(code, reader, context);
        } catch (ProtocolViolation e) {
            // Answer what could not be followed, then give up the stream.
            sendFromReader(RESPONSE_BUILDER.get().errorResponse(id, e.status, e.getMessage()));
            throw e;
        }
        RequestServedEvent event = RequestServedEvent.begin(label, code, reader);
        if (NativeRequests.servedOnReader(code)) {
            serveOnReader(id, code, served, started, event);
        } else {
            toWorker(id, () -> serve(id, code, served, null, started, event));
        }
    }

    /** Serves a request on the reading thread; code, started and event are for the figures. */
    private void serveOnReader(int id, int code, Served served, long started, RequestServedEvent event)
            throws Overloaded {
        PacketBuilder out = RESPONSE_BUILDER.get().startResponse(id);
        int status;
        try {
            status = answer(id, served, out);
        } catch (ReaderThread.Unserved e) {
            toWorker(id, () -> serve(id, code, served, e.uninitialised(), started, event));
            return;
        }
        // Counted before the answer leaves, so a peer that has its answer finds it counted.
        monitor.served(code, status, started, event);
        sendFromReader(out);
    }

    /**
     * Serves a request on a worker and writes its response. Uninitialised names the class whose
     * initialiser the request may run, or is null: once served without error, the class is ready.
     */
    private void serve(
            int id, int code, Served served, Class<?> uninitialised, long started, RequestServedEvent event) {
        PacketBuilder out = RESPONSE_BUILDER.get().startResponse(id);
        CURRENT.set(this);
        int status;
        try {
            status = answer(id, served, out);
            if (status == BridgeStatus.OK && uninitialised != null) {
                // Before the answer leaves, so that the peer's next request finds the class ready.
                ReaderThread.initialised(uninitialised);
            }
        } finally {
            CURRENT.remove();
        }
        monitor.served(code, status, started, event);
        send(out);
        out.reset();
    }

    /** Builds the response to a request in out, or the error response that replaces it; its status. */
    private int answer(int id, Served served, PacketBuilder out) {
        try {
            served.serve(out);
            return BridgeStatus.OK;
        } catch (BridgeError e) {
            out.errorResponse(id, e.status, e.detail());
            return e.status;
        } catch (ReaderThread.Unserved | VirtualMachineError e) {
            // Out of memory or stack, the server cannot tell what else failed with it: the
            // connection ends rather than serve on in a state nobody checked.
            throw e;
        } catch (RuntimeException | Error e) {
            LOG.log(Level.WARNING, label + ": request " + id + " failed inside the server", LogText.escape(e));
            out.errorResponse(id, BridgeStatus.INTERNAL_ERROR, e.toString());
            return BridgeStatus.INTERNAL_ERROR;
        }
    }

    /**
     * Gives a request to the connection's workers: at once while fewer than its limit are busy
     * and it holds no more than its share of a busy pool, else it waits its turn. A connection
     * with more requests waiting than its limit allows is ended, as is one for which no thread
     * can be started; neither touches another connection.
     *
     * <p>A request that cannot start at once while one of the connection's own threads waits for
     * its native side may be what that native code waits for (native code calling Java calling
     * native code, and so on), so it is never queued behind them: it runs on a nested-call thread,
     * one per waiting thread at most, or fails at once when the server has none left.
     */
    private void toWorker(int id, Runnable task) throws Overloaded {
        Limits limits = services.limits();
        WorkerPool pool = services.workers() instanceof WorkerPool shared ? shared : null;
        String refusal;
        synchronized (pending) {
            if (closed) {
                return; // ended: what it asked for is dropped
            }
            if (draining < limits.workers() && pool != null) {
                hold(pool);
                boolean startedNow;
                try {
                    startedNow = pool.executeNow(() -> drain(task));
                } catch (RejectedExecutionException e) {
                    release(pool);
                    throw new Overloaded("the server is shutting down");
                } catch (RuntimeException | Error e) {
                    release(pool);
                    throw new Overloaded("no worker thread could be started: " + e);
                }
                if (startedNow) {
                    return;
                }
                release(pool);
            }
            // Every worker is busy: a share of them, or a place in the queue, or a nested-call thread.
            boolean mayHold = draining < limits.workers() && (pool == null || pool.mayAdd(draining));
            if (waitingThreads > nestedThreads) {
                refusal = startNested(task);
                if (refusal == null) {
                    return;
                }
            } else if (!mayHold) {
                if (pending.size() >= limits.queuedRequests()) {
                    throw new Overloaded("more than " + limits.queuedRequests() + " requests wait for the connection's "
                            + limits.workers() + " workers");
                }
                pending.add(task);
                return;
            } else {
                refusal = null;
                hold(pool);
            }
        }
        if (refusal != null) {
            sendFromReader(RESPONSE_BUILDER.get().errorResponse(id, BridgeStatus.SYSTEM_CALL_FAILED, refusal));
            return;
        }
        try {
            services.workers().execute(() -> drain(task));
        } catch (RejectedExecutionException e) {
            drained(pool);
            throw new Overloaded("the server is shutting down");
        } catch (RuntimeException | Error e) {
            drained(pool);
            throw new Overloaded("no worker thread could be started: " + e);
        }
    }

    /** One more of the connection's tasks given to the pool; pending is held. */
    private void hold(WorkerPool pool) {
        if (draining++ == 0 && pool != null) {
            pool.owner(1);
        }
    }

    /** One of the connection's tasks given to the pool has ended; pending is held. */
    private void release(WorkerPool pool) {
        if (--draining == 0 && pool != null) {
            pool.owner(-1);
        }
    }

    private void drained(WorkerPool pool) {
        synchronized (pending) {
            release(pool);
        }
    }

    /**
     * Serves the task, then the connection's waiting requests until there are none; while tasks
     * of other connections wait for a thread, the next request goes behind them instead.
     */
    private void drain(Runnable first) {
        WorkerPool pool = services.workers() instanceof WorkerPool shared ? shared : null;
        Runnable task = first;
        while (task != null) {
            runServing(task);
            Runnable next;
            synchronized (pending) {
                next = closed ? null : pending.poll();
                if (next == null) {
                    release(pool);
                    return;
                }
            }
            if (pool != null && pool.othersWaiting()) {
                Runnable later = next;
                try {
                    pool.execute(() -> drain(later));
                    return;
                } catch (RuntimeException | Error e) {
                    // no turn to wait for: served here
                }
            }
            task = next;
        }
    }

    /**
     * Runs a task of the connection on this thread, which the connection's end interrupts
     * meanwhile. An {@link Error} that escapes it ends the connection.
     */
    private void runServing(Runnable task) {
        Thread self = Thread.currentThread();
        synchronized (pending) {
            if (closed) {
                return;
            }
            serving.add(self);
        }
        try {
            task.run();
        } catch (RuntimeException e) {
            LOG.log(Level.WARNING, label + ": serving a request failed", LogText.escape(e));
        } catch (Error e) {
            failedInside(e);
        } finally {
            synchronized (pending) {
                serving.remove(self);
                // An interrupt meant for this connection's call must not reach the next task.
                Thread.interrupted();
            }
        }
    }

    /**
     * Starts a nested-call thread for the task; pending is held. Null when it started, else why
     * the request is refused.
     */
    private String startNested(Runnable task) {
        NestedCalls nested = services.nested();
        if (!nested.permits().tryAcquire()) {
            return "The Native Bridge server has no thread for another nested call: " + nested.limit()
                    + " nested calls run beyond their connections' workers already";
        }
        nestedThreads++;
        try {
            nested.threads().execute(() -> runNested(task));
            return null;
        } catch (RuntimeException | Error e) {
            nestedThreads--;
            nested.permits().release();
            return "The Native Bridge server has no thread for another nested call: " + e;
        }
    }

    private void runNested(Runnable task) {
        try {
            runServing(task);
        } finally {
            synchronized (pending) {
                nestedThreads--;
            }
            services.nested().permits().release();
            serveStalled();
        }
    }

    /**
     * While more of the connection's threads wait for its native side than nested-call threads
     * serve it, gives its waiting requests to nested-call threads: the native code may wait for
     * one of them. A request for which no thread is left stays in its place.
     */
    private void serveStalled() {
        while (true) {
            synchronized (pending) {
                if (closed || pending.isEmpty() || waitingThreads <= nestedThreads) {
                    return;
                }
                Runnable task = pending.poll();
                if (startNested(task) != null) {
                    pending.addFirst(task);
                    return;
                }
            }
        }
    }

    /** The calling thread, serving a request of this connection, waits for its native side (or stops waiting). */
    private void waitsForNative(boolean waits) {
        synchronized (pending) {
            waitingThreads += waits ? 1 : -1;
        }
        if (waits) {
            serveStalled();
        }
    }

    /** A connection that asks more of the server than its limits allow; it is ended, the server goes on. */
    private static final class Overloaded extends IOException {
        private static final long serialVersionUID = 1L;

        Overloaded(String reason) {
            super(reason);
        }
    }

    /**
     * Writes a response that a reading thread built, never waiting: the peer may be busy writing a
     * long packet to us and read nothing more until that packet has been read. While another thread
     * writes, the response joins the backlog that the lock's holder writes before letting go; when
     * the peer takes no more bytes, the I/O thread finishes the backlog once it does.
     */
    private void sendFromReader(PacketBuilder out) {
        ByteBuffer bytes = out.contents();
        // Held back only while input that is already here waits to be served, which never waits
        // itself: the answer leaves as soon as that input is served.
        if (gathered != null && reader.buffered() > 0 && bytes.remaining() <= gathered.remaining()) {
            gathered.put(bytes);
            return;
        }
        writeGathered();
        sendBytesFromReader(bytes);
    }

    /** Writes the answers gathered so far, before anything after them. */
    private void writeGathered() {
        ByteBuffer answers = gathered;
        if (answers == null || answers.position() == 0) {
            return;
        }
        answers.flip();
        try {
            sendBytesFromReader(answers);
        } finally {
            answers.clear();
        }
    }

    /** Writes whole packets from a reading thread; see {@link #sendFromReader}. */
    private void sendBytesFromReader(ByteBuffer bytes) {
        boolean locked = backlog.isEmpty() && writeLock.tryAcquire();
        if (locked) {
            writeAvailable(bytes);
            if (!bytes.hasRemaining()) {
                writeLock.release();
                return;
            }
            loopWrites.set(true);
        }
        // A copy, so that the thread's buffer is free for the next response.
        ByteBuffer copy = ByteBuffer.allocate(bytes.remaining()).put(bytes).flip();
        backlogBytes.addAndGet(copy.capacity() + BACKLOG_ENTRY_BYTES);
        backlog.add(copy);
        if (backlogFull()) {
            loop.update(this);
        }
        if (locked || takeWriteLockForLoop()) {
            writeBacklogNoWait();
        }
    }

    /** A packet of the backlog has gone; reading goes on once the backlog is back within its bound. */
    private void written(ByteBuffer packet) {
        long size = packet.capacity() + BACKLOG_ENTRY_BYTES;
        long left = backlogBytes.addAndGet(-size);
        long bound = services.limits().backlogBytes();
        if (left <= bound && left + size > bound) {
            loop.update(this);
        }
    }

    /** Whether the answers the peer has not taken pass their bound, so that no more is read for now. */
    private boolean backlogFull() {
        return backlogBytes.get() > services.limits().backlogBytes();
    }

    /** Takes the write lock on the loop's behalf, when it is free. */
    private boolean takeWriteLockForLoop() {
        if (!writeLock.tryAcquire()) {
            return false;
        }
        loopWrites.set(true);
        return true;
    }

    /**
     * Writes the backlog while the peer takes it, holding the write lock for the loop, and lets go
     * once it is empty; while the peer takes no more, the loop waits for room and comes back here.
     */
    private void writeBacklogNoWait() {
        do {
            ByteBuffer next;
            while ((next = backlog.peek()) != null) {
                writeAvailable(next);
                if (next.hasRemaining()) {
                    loop.update(this);
                    return;
                }
                backlog.poll();
                written(next);
            }
            if (!loopWrites.compareAndSet(true, false)) {
                return; // the connection ended and let the lock go
            }
            writeLock.release();
            // A reading thread may have added to the backlog just before the lock was free.
        } while (!backlog.isEmpty() && takeWriteLockForLoop());
        loop.update(this);
        endIfWritten();
    }

    private void readResponse(int id) throws IOException, ProtocolViolation {
        int status = reader.readInt();
        Object outcome;
        if (status == BridgeStatus.OK) {
            NativeValues.Result result;
            try {
                result = NativeValues.readResult(reader);
            } catch (ProtocolViolation e) {
                fail(id, new CallFailure(e.status, e.getMessage(), -1, -1));
                throw e;
            }
            outcome = result.value();
            if (result.type() == JavaType.OBJECT) {
                try {
                    outcome = names.takeResult((String) result.value());
                } catch (BridgeError e) {
                    outcome = new CallFailure(e.status, "No such object name: " + e.detail(), -1, -1);
                }
            }
        } else {
            String message = reader.readUtf();
            int systemCode = reader.readInt();
            int componentCode = reader.readInt();
            outcome = new CallFailure(status, message, systemCode, componentCode);
        }
        CompletableFuture<Object> answer = waitingCalls.remove(id);
        if (answer == null) {
            // The form of every answer is known, so one that nobody awaits is dropped whole.
            LOG.log(Level.DEBUG, "{0}: dropped a response to unknown request id {1}", label, id);
        } else if (outcome instanceof CallFailure failure) {
            answer.completeExceptionally(failure);
        } else {
            answer.complete(outcome);
        }
    }

    private void fail(int id, CallFailure failure) {
        CompletableFuture<Object> answer = waitingCalls.remove(id);
        if (answer != null) {
            answer.completeExceptionally(failure);
        }
    }

    private void end(String reason, ServerMonitor.Ended why) {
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
        if (loopWrites.compareAndSet(true, false)) {
            writeLock.release();
        }
        names.clear();
        backlog.clear();
        backlogBytes.set(0);
        synchronized (pending) {
            pending.clear();
            // The calls it was serving are of no use to anyone now; a call that heeds interrupts
            // gives its thread back at once.
            for (Thread thread : serving) {
                if (thread != Thread.currentThread()) {
                    thread.interrupt();
                }
            }
        }
        for (Integer id : List.copyOf(waitingCalls.keySet())) {
            fail(id, ENDED);
        }
        LOG.log(Level.DEBUG, "{0} ended: {1}", this, LogText.escape(reason));
        ended.complete(null);
    }
}
