// The reading of one connection's packets: on the I/O thread while they arrive whole, else on a reader thread.
package pelo.nativebridge;

import java.io.EOFException;
import java.io.IOException;
import java.lang.System.Logger.Level;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.SocketChannel;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import pelo.nativebridge.io.LogText;
import pelo.nativebridge.io.ThreadSelector;
import pelo.nativebridge.monitor.ConnectionMonitor;
import pelo.nativebridge.monitor.RequestServedEvent;
import pelo.nativebridge.monitor.ServerMonitor;
import pelo.nativebridge.requests.NativeRequests;
import pelo.nativebridge.requests.ReaderServing;
import pelo.nativebridge.requests.ReaderThread;
import pelo.nativebridge.requests.RequestContext;
import pelo.nativebridge.requests.Served;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketBuilder;
import pelo.nativebridge.wire.PacketReader;
import pelo.nativebridge.wire.ProtocolViolation;

/**
 * Reads a connection's packets and serves its requests: those that run no application code on
 * the reading thread, the others on workers; responses to Java's own calls go to the waiting
 * caller. A packet that does not arrive whole is read by a reader thread of its own while it
 * lasts, so that the I/O thread never waits for one peer.
 */
final class ConnectionReader {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    /**
     * Packets an I/O thread reads from one connection before it looks at the others again, once
     * what arrived is read; the selector brings it back to the rest.
     */
    private static final int PACKETS_PER_TURN = 256;
    /** Times the I/O thread reads a packet that has not arrived whole before it leaves it to a reader thread. */
    private static final int ATTEMPTS = 4;

    private final NativeConnection connection;
    private final SocketChannel channel;
    private final IoLoop loop;
    private final PacketReader reader;
    private final RequestContext context;
    private final NativeConnection.Services services;
    private final ConnectionMonitor monitor;
    private final ConnectionWriter writer;
    private final RequestQueue queue;
    private final Map<Integer, CompletableFuture<Object>> waitingCalls;
    /** Whether a reader thread reads the connection for now, rather than the I/O thread. */
    private volatile boolean readingElsewhere;
    /**
     * The bytes of a packet that had not arrived whole when the I/O thread last tried it, that
     * must have arrived before it gets further, and how often it was tried: a packet tried too
     * often goes to a reader thread, so that a peer sending it a byte at a time costs a few
     * readings of it, not one per byte. Used by the I/O thread only.
     */
    private int awaitedBytes;

    private int attempts;
    /**
     * Whether reading stopped at the backlog's bound with whole packets already read off the
     * socket: those are served once the backlog shrinks, whether or not more bytes arrive.
     */
    private volatile boolean inputLeft;
    /** When the connection last had input to read, for the idle timeout. */
    private volatile long lastRead = System.nanoTime();

    ConnectionReader(
            NativeConnection connection,
            SocketChannel channel,
            IoLoop loop,
            RequestContext context,
            NativeConnection.Services services,
            ConnectionMonitor monitor,
            ConnectionWriter writer,
            RequestQueue queue,
            Map<Integer, CompletableFuture<Object>> waitingCalls) {
        this.connection = connection;
        this.channel = channel;
        this.loop = loop;
        this.reader = new PacketReader(new Input());
        this.context = context;
        this.services = services;
        this.monitor = monitor;
        this.writer = writer;
        this.queue = queue;
        this.waitingCalls = waitingCalls;
    }

    /** Whether input may be read now: no reader thread has it, and neither the end nor the backlog holds it back. */
    boolean reading() {
        return !readingElsewhere && !writer.endingOnceWritten() && connection.isOpen() && !writer.backlogFull();
    }

    /** Whether a reader thread reads the connection now. */
    boolean readingElsewhere() {
        return readingElsewhere;
    }

    /** Whether packets read off the socket wait to be served once the backlog shrinks. */
    boolean inputLeft() {
        return inputLeft;
    }

    /** When input last came, as {@link System#nanoTime()}. */
    long lastRead() {
        return lastRead;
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
            writer.writeGathered();
            ThreadSelector.await(channel, SelectionKey.OP_READ);
        }
    }

    /**
     * Reads and serves what has arrived, on the loop's thread. A packet that has not arrived whole
     * is left for a later turn, once what it lacked has come; one larger than the buffer, or one
     * that keeps arriving in pieces, is given to a reader thread, which may wait for the rest.
     */
    void readTurn(ByteBuffer buffer) {
        lastRead = System.nanoTime();
        boolean handOff = false;
        inputLeft = false;
        reader.attach(buffer, true);
        try {
            if (awaitedBytes > 0) {
                if (reader.readArrived() < 0) {
                    throw new EOFException("end of stream inside a packet");
                }
                if (reader.buffered() < awaitedBytes) {
                    return;
                }
                awaitedBytes = 0;
            }
            if (!readPackets(true)) {
                connection.end("end of stream", ServerMonitor.Ended.END_OF_STREAM);
            }
            attempts = 0;
        } catch (PacketReader.Incomplete e) {
            reader.rewind();
            handOff = reader.tooLarge() || ++attempts >= ATTEMPTS;
            awaitedBytes = handOff ? 0 : reader.needed();
        } catch (IOException | ProtocolViolation | RuntimeException | Error e) {
            failed(e);
        } finally {
            reader.detach();
        }
        if (handOff) {
            attempts = 0;
            readElsewhere();
        }
    }

    /** Ends the connection on what reading it met; nothing here ends another connection. */
    void failed(Throwable e) {
        String reason;
        ServerMonitor.Ended why = e instanceof ProtocolViolation
                ? ServerMonitor.Ended.BAD_INPUT
                : e instanceof RequestQueue.Overloaded
                        ? ServerMonitor.Ended.OVERLOADED
                        : e instanceof EOFException ? ServerMonitor.Ended.END_OF_STREAM : ServerMonitor.Ended.OTHERWISE;
        if (e instanceof ProtocolViolation) {
            reason = e.getMessage();
            LOG.log(Level.WARNING, "{0}: ending the connection on bad input: {1}", connection, LogText.escape(reason));
            // The error response may wait for the write lock's holder: the end waits for it.
            writer.endOnceWritten(reason);
            return;
        } else if (e instanceof RequestQueue.Overloaded) {
            reason = e.getMessage();
            LOG.log(Level.WARNING, "{0}: ending the connection: {1}", connection, LogText.escape(reason));
        } else if (e instanceof Error) {
            reason = e.toString();
            LOG.log(
                    Level.WARNING,
                    connection.label() + ": ending the connection on a failure inside the server",
                    LogText.escape(e));
        } else {
            reason = e.toString();
            if (connection.isOpen()) {
                LOG.log(Level.DEBUG, "{0}: ending the connection: {1}", connection.label(), LogText.escape(reason));
            }
        }
        connection.end(reason, why);
    }

    /** Leaves the reading to a reader thread until what has arrived is read, the loop waiting for nothing meanwhile. */
    private void readElsewhere() {
        readingElsewhere = true;
        connection.updateLoop();
        try {
            services.readers().execute(this::readTurnElsewhere);
        } catch (RuntimeException | Error e) {
            failed(new RequestQueue.Overloaded("no reader thread could be started: " + e));
        }
    }

    /** A reader thread's turn: reads, waiting for bytes inside a packet, until no more has arrived. */
    private void readTurnElsewhere() {
        lastRead = System.nanoTime();
        inputLeft = false;
        reader.attach(PacketReader.threadBuffer(), false);
        try {
            if (!readPackets(false)) {
                connection.end("end of stream", ServerMonitor.Ended.END_OF_STREAM);
            }
        } catch (IOException | ProtocolViolation | RuntimeException | Error e) {
            failed(e);
        } finally {
            reader.detach();
            ThreadSelector.done();
        }
        readingElsewhere = false;
        connection.updateLoop();
    }

    /**
     * Reads and serves packets until none has begun to arrive; false at the end of the stream. A
     * bounded turn stops after {@link #PACKETS_PER_TURN} once what it had is read.
     */
    private boolean readPackets(boolean bounded) throws IOException, ProtocolViolation {
        writer.startGathering(reader);
        try {
            return readAndServe(bounded);
        } finally {
            // Whatever ends the turn (nothing more arrived, a packet that has not arrived whole, a
            // fault), the answers made in it leave now.
            writer.endGathering();
        }
    }

    private boolean readAndServe(boolean bounded) throws IOException, ProtocolViolation {
        for (int served = 0; !bounded || served < PACKETS_PER_TURN || reader.buffered() > 0; served++) {
            if (writer.backlogFull()) {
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

    private void readRequest(int id) throws IOException, ProtocolViolation {
        int code = reader.readUnsignedShort();
        long started = monitor.requestRead();
        Served served;
        try {
            served = NativeRequests.read(code, reader, context);
        } catch (ProtocolViolation e) {
            // Answer what could not be followed, then give up the stream.
            writer.sendFromReader(NativeConnection.responseBuilder().errorResponse(id, e.status, e.getMessage()));
            throw e;
        }
        RequestServedEvent event = RequestServedEvent.begin(connection.label(), code, reader);
        if (NativeRequests.servedOnReader(code)) {
            serveOnReader(id, code, served, started, event);
        } else {
            queue.toWorker(id, () -> serve(id, code, served, null, started, event));
        }
    }

    /** Serves a request on the reading thread; code, started and event are for the figures. */
    private void serveOnReader(int id, int code, Served served, long started, RequestServedEvent event)
            throws RequestQueue.Overloaded {
        PacketBuilder out = NativeConnection.responseBuilder().startResponse(id);
        int status;
        try {
            status = answer(id, served, out);
        } catch (ReaderThread.Unserved e) {
            queue.toWorker(id, () -> serve(id, code, served, e.uninitialised(), started, event));
            return;
        }
        // Counted before the answer leaves, so a peer that has its answer finds it counted.
        monitor.served(code, status, started, event);
        writer.sendFromReader(out);
    }

    /**
     * Serves a request on a worker and writes its response. Uninitialised names the class whose
     * initialiser the request may run, or is null: once served without error, the class is ready.
     */
    private void serve(
            int id, int code, Served served, Class<?> uninitialised, long started, RequestServedEvent event) {
        PacketBuilder out = NativeConnection.responseBuilder().startResponse(id);
        NativeConnection.serving(connection);
        int status;
        try {
            status = answer(id, served, out);
            if (status == BridgeStatus.OK && uninitialised != null) {
                // Before the answer leaves, so that the peer's next request finds the class ready.
                ReaderServing.initialised(uninitialised);
            }
        } finally {
            NativeConnection.serving(null);
        }
        monitor.served(code, status, started, event);
        writer.send(out);
        out.reset();
    }

    /** Builds the response to a request in out, or the error response that replaces it; its status. */
    private int answer(int id, Served served, PacketBuilder out) {
        try {
            ReaderServing.serve(served, out);
            return BridgeStatus.OK;
        } catch (BridgeError e) {
            out.errorResponse(id, e.status, e.detail());
            return e.status;
        } catch (ReaderThread.Unserved | VirtualMachineError e) {
            // Out of memory or stack, the server cannot tell what else failed with it: the
            // connection ends rather than serve on in a state nobody checked.
            throw e;
        } catch (RuntimeException | Error e) {
            LOG.log(
                    Level.WARNING,
                    connection.label() + ": request " + id + " failed inside the server",
                    LogText.escape(e));
            out.errorResponse(id, BridgeStatus.INTERNAL_ERROR, e.toString());
            return BridgeStatus.INTERNAL_ERROR;
        }
    }

    private void readResponse(int id) throws IOException, ProtocolViolation {
        int status = reader.readInt();
        Object outcome;
        if (status == BridgeStatus.OK) {
            NativeValues.Result result;
            try {
                result = NativeValues.readResult(reader);
            } catch (ProtocolViolation e) {
                connection.fail(id, new CallFailure(e.status, e.getMessage(), -1, -1));
                throw e;
            }
            outcome = result.value();
            if (result.type() == JavaType.OBJECT) {
                try {
                    outcome = context.names().takeResult((String) result.value());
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
            LOG.log(Level.DEBUG, "{0}: dropped a response to unknown request id {1}", connection.label(), id);
        } else if (outcome instanceof CallFailure failure) {
            answer.completeExceptionally(failure);
        } else {
            answer.complete(outcome);
        }
    }
}
