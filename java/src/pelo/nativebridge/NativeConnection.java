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
    private static final int WRITE_SLICE = 256 * 1024;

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
    private final Consumer<NativeConnection> onEnd;
    private final String label;
    private final ReentrantLock writeLock = new ReentrantLock();
    private final AtomicInteger nextRequestId = new AtomicInteger();
    private final Map<Integer, CompletableFuture<Object>> waitingCalls = new ConcurrentHashMap<>();
    private final CompletableFuture<Void> ended = new CompletableFuture<>();
    private volatile boolean closed;

    NativeConnection(SocketChannel channel, UnixDomainPrincipal peer, RequestContext context, Executor workers,
            Consumer<NativeConnection> onEnd) throws IOException {
        this.channel = channel;
        this.readable = Selector.open();
        Selector forWrites = null;
        try {
            forWrites = Selector.open();
            channel.configureBlocking(false);
            channel.register(readable, SelectionKey.OP_READ);
            channel.register(forWrites, SelectionKey.OP_WRITE);
        } catch (IOException e) {
            readable.close();
            if (forWrites != null) {
                forWrites.close();
            }
            throw e;
        }
        this.writable = forWrites;
        this.peer = peer;
        this.reader = new PacketReader(new Input());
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

    /** The connection whose request the calling thread is serving, or null on any other thread. */
    public static NativeConnection current() {
        return CURRENT.get();
    }

    /** The peer's credentials as the socket reported them. */
    public UnixDomainPrincipal peer() {
        return peer;
    }

    public boolean isOpen() {
        return !closed;
    }

    /** How many objects the connection's own table holds (published names not counted); 0 once it ended. */
    public int objectCount() {
        return names.size();
    }

    /** Waits until the connection has ended; false when the timeout passed first. */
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
     * Runs the native function found by symbol in a shared object and returns its result.
     *
     * @throws NativeCallException with the native side's status, message and codes when the function
     *     failed, or with status 28 when the connection ended before the answer came
     */
    public Object invoke(String sharedObject, String symbol, Object... args) throws NativeCallException {
        return call(INVOKE_BY_SYMBOL, out -> out.putUtf(sharedObject).putUtf(symbol), args);
    }

    /** Runs a native function that the native program registered under a name; as {@link #invoke}. */
    public Object invokeRegistered(String name, Object... args) throws NativeCallException {
        return call(INVOKE_REGISTERED, out -> out.putUtf(name), args);
    }

    /** Asks the native process to exit (status 0). There is no answer; the connection then ends. */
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

    @Override
    public String toString() {
        return label + (peer != null ? " (" + peer.user().getName() + ")" : "");
    }

    private Object call(int code, Consumer<PacketBuilder> head, Object[] args) throws NativeCallException {
        int id = nextRequestId.getAndIncrement();
        PacketBuilder out = REQUEST_BUILDER.get().startRequest(id, code);
        List<String> temporaries = new ArrayList<>();
        try {
            head.accept(out);
            NativeValues.putArguments(out, args, names, temporaries);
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

    /** Writes one packet whole, waiting for other writers and for room; false when the connection is gone. */
    private boolean send(PacketBuilder packet) {
        writeLock.lock();
        try {
            return writeWaiting(packet.contents());
        } finally {
            writeLock.unlock();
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
                    await(writable);
                }
            }
            return true;
        } catch (IOException e) {
            writeFailed(e);
            return false;
        }
    }

    private void writeFailed(IOException e) {
        LOG.log(Level.DEBUG, "{0}: write failed: {1}", label, e);
        end("write failed");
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
            LOG.log(Level.WARNING, "{0}: ending the connection: {1}", label, reason);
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
        // Closing the selectors wakes the threads that wait in them, and lets the descriptor go.
        for (Closeable resource : new Closeable[] {channel, readable, writable}) {
            try {
                resource.close();
            } catch (IOException e) {
                // already unusable; nothing more to release
            }
        }
        names.clear();
        for (Integer id : List.copyOf(waitingCalls.keySet())) {
            fail(id, closedException());
        }
        LOG.log(Level.DEBUG, "{0} ended: {1}", label, reason);
        onEnd.accept(this);
        ended.complete(null);
    }
}
