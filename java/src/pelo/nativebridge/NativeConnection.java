// One native process on the socket: its reader thread, its names, and calls from Java into it.
package pelo.nativebridge;

import java.io.IOException;
import java.lang.System.Logger.Level;
import java.nio.channels.SocketChannel;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.Consumer;
import jdk.net.UnixDomainPrincipal;

/**
 * A connected native process. One reader thread reads every packet: native requests are read
 * whole and served on worker threads, never on the reader, so a request that calls back into
 * native code cannot starve the connection; responses to Java's own calls are handed to the
 * waiting caller. Every packet is written whole under the connection's write lock.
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

    static final int INVOKE_BY_SYMBOL = 1;
    static final int INVOKE_REGISTERED = 2;
    static final int EXIT = 3;

    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    private static final AtomicInteger SERIAL = new AtomicInteger();
    private static final ThreadLocal<NativeConnection> CURRENT = new ThreadLocal<>();
    private static final ThreadLocal<PacketBuilder> RESPONSE_BUILDER = ThreadLocal.withInitial(PacketBuilder::new);
    private static final ThreadLocal<PacketBuilder> REQUEST_BUILDER = ThreadLocal.withInitial(PacketBuilder::new);

    private final SocketChannel channel;
    private final UnixDomainPrincipal peer;
    private final PacketReader reader;
    private final ObjectNames names;
    private final RequestContext context;
    private final Executor workers;
    private final Consumer<NativeConnection> onEnd;
    private final String label;
    private final ReentrantLock writeLock = new ReentrantLock();
    private final AtomicInteger nextRequestId = new AtomicInteger();
    private final Map<Integer, CompletableFuture<Object>> waitingCalls = new ConcurrentHashMap<>();
    private final CompletableFuture<Void> ended = new CompletableFuture<>();
    private volatile boolean closed;

    NativeConnection(SocketChannel channel, UnixDomainPrincipal peer, RequestContext context, Executor workers,
            Consumer<NativeConnection> onEnd) {
        this.channel = channel;
        this.peer = peer;
        this.reader = new PacketReader(channel);
        this.names = context.names();
        this.context = context;
        this.workers = workers;
        this.onEnd = onEnd;
        this.label = "native-bridge-" + SERIAL.incrementAndGet();
    }

    void start() {
        Thread thread = new Thread(this::readPackets, label + "-reader");
        thread.setDaemon(true);
        thread.start();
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
     *     failed, or with status 28 when the connection ended before the answer came
     */
    public Object invoke(String sharedObject, String symbol, Object... args) throws NativeCallException {
        return call(INVOKE_BY_SYMBOL, out -> out.putUtf(sharedObject).putUtf(symbol), null, args);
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
        return call(INVOKE_REGISTERED, out -> out.putUtf(name), null, args);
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
        PacketBuilder out = REQUEST_BUILDER.get().startRequest(nextRequestId.getAndIncrement(), EXIT);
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

    /** Runs a native function; letters, when given, fix the argument letters (see NativeValues). */
    Object call(int code, Consumer<PacketBuilder> head, char[] letters, Object[] args) throws NativeCallException {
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
            return await(id, answer);
        } catch (BridgeError e) {
            throw closedException();
        } finally {
            temporaries.forEach(names::forget);
        }
    }

    private Object await(int id, CompletableFuture<Object> answer) throws NativeCallException {
        try {
            return answer.get();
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

    /** Writes one packet whole; false when the connection is gone. */
    private boolean send(PacketBuilder packet) {
        writeLock.lock();
        try {
            if (closed) {
                return false;
            }
            packet.writeTo(channel);
            return true;
        } catch (IOException e) {
            LOG.log(Level.DEBUG, "{0}: write failed: {1}", label, e);
            end("write failed");
            return false;
        } finally {
            writeLock.unlock();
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
            LOG.log(Level.WARNING, "{0}: ending the connection on bad input: {1}", this, reason);
        } catch (IOException | RuntimeException e) {
            reason = e.toString();
            if (!closed) {
                LOG.log(Level.DEBUG, "{0}: ending the connection: {1}", label, reason);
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
            send(RESPONSE_BUILDER.get().errorResponse(id, e.status, e.getMessage()));
            throw e;
        }
        try {
            workers.execute(() -> serve(id, served));
        } catch (RejectedExecutionException e) {
            throw new ProtocolViolation(BridgeStatus.INTERNAL_ERROR, "the server is shutting down");
        }
    }

    private void serve(int id, Served served) {
        PacketBuilder out = RESPONSE_BUILDER.get().startResponse(id);
        CURRENT.set(this);
        try {
            served.serve(out);
        } catch (BridgeError e) {
            out.errorResponse(id, e.status, e.detail());
        } catch (RuntimeException | Error e) {
            LOG.log(Level.WARNING, label + ": request " + id + " failed inside the server", e);
            out.errorResponse(id, BridgeStatus.INTERNAL_ERROR, e.toString());
        } finally {
            CURRENT.remove();
        }
        send(out);
        out.reset();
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
            if (result.letter() == 'O') {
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
        try {
            channel.close();
        } catch (IOException e) {
            // already unusable; nothing more to release
        }
        names.clear();
        for (Integer id : List.copyOf(waitingCalls.keySet())) {
            fail(id, closedException());
        }
        LOG.log(Level.DEBUG, "{0} ended: {1}", this, reason);
        onEnd.accept(this);
        ended.complete(null);
    }
}
