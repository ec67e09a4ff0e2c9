// One native process on the socket: its reader thread, its names, and calls from Java into it.
package pelo.nativebridge;

import java.io.Closeable;
import java.io.IOException;
import java.lang.System.Logger.Level;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedSelectorException;
import java.nio.channels.ReadableByteChannel;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.time.Duration;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Queue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import java.util.function.Supplier;
import jdk.net.UnixDomainPrincipal;

/**
 * A connected native process. One reader thread reads every packet. Native requests that run no
 * application code (field, array and string requests, releases) are served on the reader itself;
 * method calls and instantiation are served on worker threads, so a request that calls back into
 * native code cannot starve the connection. Responses to Java's own calls are handed to the
 * waiting caller. Every packet is written whole under the connection's write lock by the thread
 * that built it, with one exception: the reader never waits for the peer, so while another thread
 * writes, or when the peer takes no more bytes for now, it leaves its response to the lock's holder
 * or to a worker.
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
    private static final int WRITE_SLICE = 256 * 1024;
    /**
     * Bytes of a long run put into wire form at a time: well below what the socket holds, so the
     * peer takes in one piece while the next is made, and the piece stays in the cache.
     */
    private static final int RUN_PIECE = 64 * 1024;

    /**
     * Never blocks, so that a write can tell when the peer takes no more bytes; the reader waits
     * for input on {@link #readable}, the thread holding the write lock for room on {@link #writable}.
     */
    private final SocketChannel channel;
    private final Selector readable;
    private final Selector writable;
    private final UnixDomainPrincipal peer;
    private final PacketReader reader;
    private final ObjectNames names;
    private final RequestContext context;
    private final Executor workers;
    private final Limits limits;
    private final WorkerPool.ThreadStarter starter;
    /** Requests waiting for one of the connection's workers; guarded by itself. */
    private final ArrayDeque<Runnable> pending = new ArrayDeque<>();
    /** The connection's tasks given to the workers and not yet finished; guarded by pending. */
    private int draining;
    private final Duration callTimeout;
    private final Consumer<NativeConnection> onEnd;
    private final String label;
    /** Only the reader builds its responses here. */
    private final PacketBuilder readerOut = new PacketBuilder();
    /**
     * Held while packets are written; a permit rather than a lock, since the reader hands it to a
     * worker when the peer stops taking bytes part-way through a packet. Whoever holds it writes
     * the backlog before letting go, so no packet is ever left half written while it is free.
     */
    private final Semaphore writeLock = new Semaphore(1);
    /**
     * Where a long run of array elements takes its wire form on its way out, a piece at a time;
     * made for the first such run, used only under the write lock. Outside the heap, so that
     * the channel writes from it with no copy of its own.
     */
    private ByteBuffer runPiece;
    /** Where send() writes a packet, made once rather than for every packet. */
    private final PacketBuilder.Sink sink = this::writeWaiting;
    private final Supplier<ByteBuffer> pieces = this::runPiece;
    /** Responses that the reader could not write at once, in order; only the reader adds to it. */
    private final Queue<ByteBuffer> backlog = new ConcurrentLinkedQueue<>();
    private final AtomicInteger nextRequestId = new AtomicInteger();
    private final Map<Integer, CompletableFuture<Object>> waitingCalls = new ConcurrentHashMap<>();
    private final CompletableFuture<Void> ended = new CompletableFuture<>();
    private volatile boolean closed;

    /**
     * How much of the server one connection may hold: workers serving its requests at a time, and
     * requests waiting for them before the connection is ended.
     */
    record Limits(int workers, int queuedRequests) {}

    /**
     * The two selectors a connection waits in, each of which holds descriptors of its own. The
     * acceptor opens them before it takes a peer: a process out of descriptors then leaves the peer
     * waiting in the listen queue, rather than taking it only to drop it.
     */
    static final class Selectors implements Closeable {
        private final Selector readable;
        private final Selector writable;

        private Selectors(Selector readable, Selector writable) {
            this.readable = readable;
            this.writable = writable;
        }

        /** Both selectors, or neither and the failure. */
        static Selectors open() throws IOException {
            Selector readable = Selector.open();
            try {
                return new Selectors(readable, Selector.open());
            } catch (IOException | RuntimeException | Error e) {
                readable.close();
                throw e;
            }
        }

        @Override
        public void close() {
            for (Selector selector : new Selector[] {readable, writable}) {
                try {
                    selector.close();
                } catch (IOException e) {
                    // already unusable; nothing more to release
                }
            }
        }
    }

    /** Serves the channel, waiting in the selectors; both are closed when this fails. */
    NativeConnection(SocketChannel channel, Selectors selectors, UnixDomainPrincipal peer, RequestContext context,
            Executor workers, Limits limits, WorkerPool.ThreadStarter starter, Duration callTimeout,
            Consumer<NativeConnection> onEnd) throws IOException {
        this.channel = channel;
        this.readable = selectors.readable;
        this.writable = selectors.writable;
        try {
            channel.configureBlocking(false);
            channel.register(readable, SelectionKey.OP_READ);
            channel.register(writable, SelectionKey.OP_WRITE);
        } catch (IOException | RuntimeException e) {
            selectors.close();
            throw e;
        }
        this.peer = peer;
        this.reader = new PacketReader(new Input());
        this.names = context.names();
        this.context = context;
        this.workers = workers;
        this.limits = limits;
        this.starter = starter;
        this.callTimeout = callTimeout;
        this.onEnd = onEnd;
        this.label = "native-bridge-" + SERIAL.incrementAndGet();
    }

    /** Starts the reader; when no thread can be started, the connection ends and the failure is thrown. */
    void start() {
        try {
            starter.start(new ReaderThread(this::readPackets, label + "-reader"));
        } catch (RuntimeException | Error e) {
            end("its reader could not be started: " + e);
            throw e;
        }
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
        return call(RequestCodes.INVOKE_BY_SYMBOL, out -> out.putUtf(sharedObject).putUtf(symbol), null, args, callTimeout);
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
     */
    public Object invoke(Duration timeout, String sharedObject, String symbol, Object... args)
            throws NativeCallException {
        return call(RequestCodes.INVOKE_BY_SYMBOL, out -> out.putUtf(sharedObject).putUtf(symbol), null, args, timeout);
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
        return call(RequestCodes.INVOKE_REGISTERED, out -> out.putUtf(name), null, args, callTimeout);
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
     */
    public Object invokeRegistered(Duration timeout, String name, Object... args) throws NativeCallException {
        return call(RequestCodes.INVOKE_REGISTERED, out -> out.putUtf(name), null, args, timeout);
    }

    /**
     * A proxy of the interface whose methods run the native functions registered under their names
     * (or the name of a {@link NativeName}, or the symbol of a {@link NativeSymbol}). Each
     * parameter travels by its declared type: a primitive or its box by its letter, any other
     * value as an object; each result must be of the declared type, else the call fails with
     * status 23. The interface is checked here, not at the first call.
     *
     * @param <T> the interface
     * @param functions the interface; every abstract method declares {@code throws NativeCallException}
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
     * @param functions the interface; every abstract method declares {@code throws NativeCallException}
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
        PacketBuilder out = REQUEST_BUILDER.get().startRequest(nextRequestId.getAndIncrement(), RequestCodes.EXIT_PROCESS);
        if (!send(out)) {
            throw closedException();
        }
    }

    /** Ends the connection from the Java side; calls still waiting fail at once. */
    @Override
    public void close() {
        end("closed by the server");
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
        int id = nextRequestId.getAndIncrement();
        PacketBuilder out = REQUEST_BUILDER.get().startRequest(id, code);
        List<String> temporaries = new ArrayList<>();
        try {
            head.accept(out);
            NativeValues.putArguments(out, args, letters, names, temporaries);
            CompletableFuture<Object> answer = new CompletableFuture<>();
            waitingCalls.put(id, answer);
            // end() sets closed before it fails the waiting calls, so one of the two sees this call.
            if (closed || !send(out)) {
                waitingCalls.remove(id);
                throw closedException();
            }
            return await(id, answer, timeout != null ? timeout : callTimeout);
        } catch (BridgeError e) {
            throw closedException();
        } finally {
            temporaries.forEach(names::forget);
        }
    }

    private Object await(int id, CompletableFuture<Object> answer, Duration timeout) throws NativeCallException {
        try {
            return timeout.isZero() ? answer.get() : answer.get(timeout.toNanos(), TimeUnit.NANOSECONDS);
        } catch (TimeoutException e) {
            // Left to the reader, which drops the answer when it comes; an answer that came just
            // now still counts.
            if (waitingCalls.remove(id, answer)) {
                throw new NativeCallException(BridgeStatus.TIMED_OUT, "No answer to request id " + id
                    + " within the call timeout of " + timeout.toMillis() + " ms", -1, -1);
            }
            return await(id, answer, Duration.ZERO);
        } catch (ExecutionException e) {
            if (e.getCause() instanceof NativeCallException failure) {
                throw failure;
            }
            throw new IllegalStateException(e.getCause());
        } catch (InterruptedException e) {
            waitingCalls.remove(id);
            Thread.currentThread().interrupt();
            throw new NativeCallException(BridgeStatus.SYSTEM_CALL_FAILED,
                "interrupted while waiting for the native function", -1, -1);
        }
    }

    private static NativeCallException closedException() {
        return new NativeCallException(BridgeStatus.CONNECTION_CLOSED, "Native bridge connection was closed", -1, -1);
    }

    /** Writes one packet whole, waiting for other writers and for room; false when the connection is gone. */
    private boolean send(PacketBuilder packet) {
        writeLock.acquireUninterruptibly();
        try {
            return packet.writeTo(sink, pieces);
        } finally {
            releaseWriteLock();
        }
    }

    /** The buffer of {@link #runPiece}; the write lock is held. */
    private ByteBuffer runPiece() {
        if (runPiece == null) {
            runPiece = ByteBuffer.allocateDirect(RUN_PIECE);
        }
        return runPiece;
    }

    /** Writes a packet whole, waiting for room; the write lock is held. False when the connection is gone. */
    private boolean writeWaiting(ByteBuffer bytes) {
        try {
            while (bytes.hasRemaining()) {
                if (closed) {
                    return false;
                }
                if (writeSome(bytes) == 0) {
                    await(writable);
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
        end("write failed");
    }

    /**
     * Gives up the write lock, first writing what the reader left in the backlog meanwhile, and
     * again should the reader have left more just before the lock was free.
     */
    private void releaseWriteLock() {
        do {
            ByteBuffer next;
            while ((next = backlog.peek()) != null) {
                writeWaiting(next);
                backlog.poll();
            }
            writeLock.release();
        } while (!backlog.isEmpty() && writeLock.tryAcquire());
    }

    /**
     * Writes what the socket takes now, offering it at most {@link #WRITE_SLICE} bytes: the channel
     * copies all it is offered into a buffer of its own on every call, so offering a long packet
     * whole to a socket that takes a few hundred kilobytes at a time would copy it over and over.
     */
    private int writeSome(ByteBuffer bytes) throws IOException {
        if (bytes.remaining() <= WRITE_SLICE) {
            return channel.write(bytes);
        }
        int written = channel.write(bytes.slice(bytes.position(), WRITE_SLICE));
        bytes.position(bytes.position() + written);
        return written;
    }

    /** Waits until the selector's one channel is ready; a connection that ended meanwhile is a closed channel. */
    private static void await(Selector selector) throws IOException {
        try {
            selector.select();
            selector.selectedKeys().clear();
        } catch (ClosedSelectorException e) {
            throw new AsynchronousCloseException();
        }
    }

    /** The channel as the packet reader sees it: a read waits for input when none has arrived. */
    private final class Input implements ReadableByteChannel {
        @Override
        public int read(ByteBuffer into) throws IOException {
            int n;
            while ((n = channel.read(into)) == 0 && into.hasRemaining()) {
                await(readable);
            }
            return n;
        }

        @Override
        public boolean isOpen() {
            return channel.isOpen();
        }

        @Override
        public void close() throws IOException {
            channel.close();
        }
    }

    private void readPackets() {
        String reason = "end of stream";
        try {
            while (true) {
                int type = reader.readPacketType();
                if (type < 0) {
                    break;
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
        } catch (ProtocolViolation e) {
            reason = e.getMessage();
            LOG.log(Level.WARNING, "{0}: ending the connection on bad input: {1}", this, LogText.escape(reason));
        } catch (Overloaded e) {
            reason = e.getMessage();
            LOG.log(Level.WARNING, "{0}: ending the connection: {1}", this, LogText.escape(reason));
        } catch (IOException | RuntimeException e) {
            reason = e.toString();
            if (!closed) {
                LOG.log(Level.DEBUG, "{0}: ending the connection: {1}", label, LogText.escape(reason));
            }
        } finally {
            end(reason);
        }
    }

    private void readRequest(int id) throws IOException, ProtocolViolation {
        int code = reader.readUnsignedShort();
        Served served;
        try {
            served = NativeRequests.read(code, reader, context);
        } catch (ProtocolViolation e) {
            // Answer what could not be followed, then give up the stream.
            send(readerOut.errorResponse(id, e.status, e.getMessage()));
            throw e;
        }
        if (NativeRequests.servedOnReader(code)) {
            serveOnReader(id, served);
        } else {
            toWorker(() -> serve(id, served, null));
        }
    }

    private void serveOnReader(int id, Served served) throws ProtocolViolation, Overloaded {
        PacketBuilder out = readerOut.startResponse(id);
        try {
            answer(id, served, out);
        } catch (ReaderThread.Unserved e) {
            toWorker(() -> serve(id, served, e.uninitialised()));
            return;
        }
        sendFromReader(out);
    }

    /**
     * Serves a request on a worker and writes its response. Uninitialised names the class whose
     * initialiser the request may run, or is null: once served without error, the class is ready.
     */
    private void serve(int id, Served served, Class<?> uninitialised) {
        PacketBuilder out = RESPONSE_BUILDER.get().startResponse(id);
        CURRENT.set(this);
        try {
            if (answer(id, served, out) && uninitialised != null) {
                // Before the answer leaves, so that the peer's next request finds the class ready.
                ReaderThread.initialised(uninitialised);
            }
        } finally {
            CURRENT.remove();
        }
        send(out);
        out.reset();
    }

    /** Builds the response to a request in out, or the error response that replaces it; true for success. */
    private boolean answer(int id, Served served, PacketBuilder out) {
        try {
            served.serve(out);
            return true;
        } catch (BridgeError e) {
            out.errorResponse(id, e.status, e.detail());
        } catch (ReaderThread.Unserved e) {
            throw e;
        } catch (RuntimeException | Error e) {
            LOG.log(Level.WARNING, label + ": request " + id + " failed inside the server", LogText.escape(e));
            out.errorResponse(id, BridgeStatus.INTERNAL_ERROR, e.toString());
        }
        return false;
    }

    /**
     * Gives a request to the connection's workers: at once while fewer than its limit are busy,
     * else it waits its turn. A connection with more requests waiting than its limit allows is
     * ended, as is one for which no thread can be started; neither touches another connection.
     */
    private void toWorker(Runnable task) throws ProtocolViolation, Overloaded {
        synchronized (pending) {
            if (draining >= limits.workers()) {
                if (pending.size() >= limits.queuedRequests()) {
                    throw new Overloaded("more than " + limits.queuedRequests()
                        + " requests wait for the connection's " + limits.workers() + " workers");
                }
                pending.add(task);
                return;
            }
            draining++;
        }
        try {
            workers.execute(() -> drain(task));
        } catch (RejectedExecutionException e) {
            drained();
            throw new ProtocolViolation(BridgeStatus.INTERNAL_ERROR, "the server is shutting down");
        } catch (RuntimeException | Error e) {
            drained();
            throw new Overloaded("no worker thread could be started: " + e);
        }
    }

    /** Serves the task, then the connection's waiting requests until there are none. */
    private void drain(Runnable first) {
        Runnable task = first;
        while (task != null) {
            try {
                task.run();
            } catch (RuntimeException | Error e) {
                LOG.log(Level.WARNING, label + ": serving a request failed", LogText.escape(e));
            }
            synchronized (pending) {
                task = closed ? null : pending.poll();
                if (task == null) {
                    draining--;
                }
            }
        }
    }

    /** A connection that asks more of the server than its limits allow; it is ended, the server goes on. */
    private static final class Overloaded extends IOException {
        private static final long serialVersionUID = 1L;

        Overloaded(String reason) {
            super(reason);
        }
    }

    private void drained() {
        synchronized (pending) {
            draining--;
        }
    }

    /**
     * Leaves the rest of the backlog, and the write lock, to a thread of its own, started at once:
     * workers may be waiting for this very lock, so the hand-off cannot wait for one of them. The
     * reader holds the lock while it hands it off, so a connection has at most one such thread.
     */
    private void handOffWriteLock() throws Overloaded {
        Thread writer = new Thread(this::releaseWriteLock, label + "-writer");
        writer.setDaemon(true);
        try {
            starter.start(writer);
        } catch (RuntimeException | Error e) {
            writeLock.release();
            throw new Overloaded("no writer thread could be started: " + e);
        }
    }

    /**
     * Writes a response that the reader built, never waiting: the peer may be busy writing a long
     * packet to us and read nothing more until that packet has been read. While another thread
     * writes, the response joins the backlog that the lock's holder writes before letting go; when
     * the peer takes no more bytes, a worker finishes the backlog and the reader goes on reading.
     */
    private void sendFromReader(PacketBuilder out) throws ProtocolViolation, Overloaded {
        ByteBuffer bytes = out.contents();
        boolean locked = backlog.isEmpty() && writeLock.tryAcquire();
        if (locked) {
            writeAvailable(bytes);
            if (!bytes.hasRemaining()) {
                writeLock.release();
                return;
            }
        }
        // A copy, so that the reader's builder is free for the next response.
        backlog.add(ByteBuffer.allocate(bytes.remaining()).put(bytes).flip());
        if (locked || writeLock.tryAcquire()) {
            writeBacklogFromReader();
        }
    }

    /** The reader holds the write lock: writes the backlog while the peer takes it, then lets go. */
    private void writeBacklogFromReader() throws Overloaded {
        ByteBuffer next;
        while ((next = backlog.peek()) != null) {
            writeAvailable(next);
            if (next.hasRemaining()) {
                handOffWriteLock();
                return;
            }
            backlog.poll();
        }
        // Only the reader adds to the backlog, so it is still empty once the lock is free.
        writeLock.release();
    }

    private void readResponse(int id) throws IOException, ProtocolViolation {
        int status = reader.readInt();
        Object outcome;
        if (status == BridgeStatus.OK) {
            NativeValues.Result result;
            try {
                result = NativeValues.readResult(reader);
            } catch (ProtocolViolation e) {
                fail(id, new NativeCallException(e.status, e.getMessage(), -1, -1));
                throw e;
            }
            outcome = result.value();
            if (result.type() == JavaType.OBJECT) {
                try {
                    outcome = names.takeResult((String) result.value());
                } catch (BridgeError e) {
                    outcome = new NativeCallException(e.status, "No such object name: " + e.detail(), -1, -1);
                }
            }
        } else {
            String message = reader.readUtf();
            int systemCode = reader.readInt();
            int componentCode = reader.readInt();
            outcome = new NativeCallException(status, message, systemCode, componentCode);
        }
        CompletableFuture<Object> answer = waitingCalls.remove(id);
        if (answer == null) {
            // The form of every answer is known, so one that nobody awaits is dropped whole.
            LOG.log(Level.DEBUG, "{0}: dropped a response to unknown request id {1}", label, id);
        } else if (outcome instanceof NativeCallException failure) {
            answer.completeExceptionally(failure);
        } else {
            answer.complete(outcome);
        }
    }

    private void fail(int id, NativeCallException failure) {
        CompletableFuture<Object> answer = waitingCalls.remove(id);
        if (answer != null) {
            answer.completeExceptionally(failure);
        }
    }

    private void end(String reason) {
        synchronized (this) {
            if (closed) {
                return;
            }
            closed = true;
        }
        // Off the server's list before the peer can see the socket close, so that a peer that saw
        // its connection end never finds it still listed among the open ones.
        onEnd.accept(this);
        // Closing the selectors wakes the threads that wait in them, and lets the descriptor go.
        for (Closeable resource : new Closeable[] {channel, readable, writable}) {
            try {
                resource.close();
            } catch (IOException e) {
                // already unusable; nothing more to release
            }
        }
        names.clear();
        backlog.clear();
        synchronized (pending) {
            pending.clear();
        }
        for (Integer id : List.copyOf(waitingCalls.keySet())) {
            fail(id, closedException());
        }
        LOG.log(Level.DEBUG, "{0} ended: {1}", this, LogText.escape(reason));
        ended.complete(null);
    }
}
