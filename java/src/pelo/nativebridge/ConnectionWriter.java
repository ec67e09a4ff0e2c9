// The write path of one connection: the permit that writers pass between them, and the answers left for its holder.
package pelo.nativebridge;

import java.io.IOException;
import java.lang.System.Logger.Level;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.SocketChannel;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.Semaphore;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Supplier;
import pelo.nativebridge.io.LogText;
import pelo.nativebridge.io.ThreadSelector;
import pelo.nativebridge.monitor.ConnectionMonitor;
import pelo.nativebridge.monitor.ServerMonitor;
import pelo.nativebridge.wire.PacketBuilder;
import pelo.nativebridge.wire.PacketReader;

/**
 * Writes a connection's packets, each whole. The thread that built a packet writes it under the
 * write permit, with one exception: a reading thread never waits for the peer, so while another
 * thread writes, or when the peer takes no more bytes for now, it leaves its response in the
 * backlog, which the permit's holder writes before letting go, or the I/O thread once the peer
 * reads again. While a reading thread has more input waiting in its buffer, its answers are
 * gathered and leave together once that input is served.
 */
final class ConnectionWriter {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    /**
     * Where a long run of array elements takes its wire form on its way out, a piece at a time:
     * one per writing thread rather than per connection. Outside the heap, so that the channel
     * writes from it with no copy of its own.
     */
    private static final ThreadLocal<ByteBuffer> RUN_PIECES =
            ThreadLocal.withInitial(() -> ByteBuffer.allocateDirect(ConnectionWriter.RUN_PIECE));

    private static final int WRITE_SLICE = 256 * 1024;
    /**
     * Answers a reading thread made while more input waited in its buffer, written together once
     * that input is served: a peer that sends many requests back to back then takes their answers
     * in a few writes rather than one system call each. One per reading thread; outside the heap,
     * so that the channel writes from it with no copy of its own.
     */
    private static final ThreadLocal<ByteBuffer> GATHERED_ANSWERS =
            ThreadLocal.withInitial(() -> ByteBuffer.allocateDirect(ConnectionWriter.GATHERED_BYTES));
    /** At most this many bytes of answers wait for the input behind them: about what one write of the socket takes. */
    private static final int GATHERED_BYTES = 32 * 1024;
    /**
     * Bytes of a long run put into wire form at a time: well below what the socket holds, so the
     * peer takes in one piece while the next is made, and the piece stays in the cache.
     */
    private static final int RUN_PIECE = 64 * 1024;
    /**
     * What a response in the backlog costs beyond its bytes (its buffer, the array's header, the
     * queue's node), counted against the bound: most answers are a few bytes.
     */
    private static final int BACKLOG_ENTRY_BYTES = 96;

    private final NativeConnection connection;
    /** Never blocks: no thread waits in it but in a selector, the I/O thread's or its own. */
    private final SocketChannel channel;

    private final ConnectionMonitor monitor;
    private final long backlogBound;
    /**
     * Held while packets are written; a permit rather than a lock, since a reading thread leaves
     * it to the I/O thread when the peer stops taking bytes part-way through a packet. Whoever
     * holds it writes the backlog before letting go, so no packet is ever left half written while
     * it is free.
     */
    private final Semaphore writeLock = new Semaphore(1);
    /** Whether the I/O thread holds the write lock, to finish the backlog once the peer reads. */
    private final AtomicBoolean loopWrites = new AtomicBoolean();
    /**
     * Why the connection ends once what it has to write is written: input that could not be
     * followed, answered with an error that must reach the peer before the socket closes. Nothing
     * more is read meanwhile.
     */
    private volatile String endOnceWritten;
    /**
     * The reading thread's gathered answers while it reads packets; null otherwise, so that an
     * answer made anywhere else is never held back. Used by the reading thread only.
     */
    private ByteBuffer gathered;
    /** The packets that the reading thread reads while it gathers answers. */
    private PacketReader input;
    /** Where send() writes a packet, made once rather than for every packet. */
    private final PacketBuilder.Sink sink = this::writeWaiting;

    private final Supplier<ByteBuffer> pieces = RUN_PIECES::get;
    /** Responses that a reading thread could not write at once, in order; only it adds to it. */
    private final Queue<ByteBuffer> backlog = new ConcurrentLinkedQueue<>();
    /**
     * The bytes in the backlog. Past the connection's backlog bound nothing more is read until the
     * peer has taken enough of them, so a peer that sends and never reads holds a bounded part of
     * the heap.
     */
    private final AtomicLong backlogBytes = new AtomicLong();

    ConnectionWriter(NativeConnection connection, SocketChannel channel, ConnectionMonitor monitor, long backlogBound) {
        this.connection = connection;
        this.channel = channel;
        this.monitor = monitor;
        this.backlogBound = backlogBound;
    }

    /** Writes one packet whole, waiting for other writers and for room; false when the connection is gone. */
    boolean send(PacketBuilder packet) {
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

    /**
     * Writes a response that a reading thread built, never waiting: the peer may be busy writing a
     * long packet to us and read nothing more until that packet has been read. While another thread
     * writes, the response joins the backlog that the lock's holder writes before letting go; when
     * the peer takes no more bytes, the I/O thread finishes the backlog once it does.
     */
    void sendFromReader(PacketBuilder out) {
        ByteBuffer bytes = out.contents();
        // Held back only while input that is already here waits to be served, which never waits
        // itself: the answer leaves as soon as that input is served.
        if (gathered != null && input.buffered() > 0 && bytes.remaining() <= gathered.remaining()) {
            gathered.put(bytes);
            return;
        }
        writeGathered();
        sendBytesFromReader(bytes);
    }

    /**
     * A reading turn begins on the calling thread, which reads packets from input: its answers are
     * gathered while more input waits, until {@link #endGathering}.
     */
    void startGathering(PacketReader input) {
        this.input = input;
        gathered = GATHERED_ANSWERS.get();
    }

    /** The reading turn has ended: the answers gathered in it leave now. */
    void endGathering() {
        writeGathered();
        gathered = null;
        input = null;
    }

    /** Writes the answers gathered so far, before anything after them. */
    void writeGathered() {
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
            connection.updateLoop();
        }
        if (locked || takeWriteLockForLoop()) {
            writeBacklogNoWait();
        }
    }

    /** Whether the answers the peer has not taken pass their bound, so that no more is read for now. */
    boolean backlogFull() {
        return backlogBytes.get() > backlogBound;
    }

    /** Whether answers wait for the peer to take them. */
    boolean backlogLeft() {
        return !backlog.isEmpty();
    }

    /** Whether the I/O thread holds the permit, to be told when the peer takes bytes again. */
    boolean loopWrites() {
        return loopWrites.get();
    }

    /** Whether the connection ends once what it has to write is written, so that nothing more is read. */
    boolean endingOnceWritten() {
        return endOnceWritten != null;
    }

    /** Ends the connection for the reason once what it has to write is written, which may be now. */
    void endOnceWritten(String reason) {
        endOnceWritten = reason;
        connection.updateLoop();
        endIfWritten();
    }

    /** The connection has ended: the I/O thread's permit is let go, and the backlog is dropped. */
    void ended() {
        if (loopWrites.compareAndSet(true, false)) {
            writeLock.release();
        }
        backlog.clear();
        backlogBytes.set(0);
    }

    /**
     * Writes the backlog while the peer takes it, holding the write lock for the loop, and lets go
     * once it is empty; while the peer takes no more, the loop waits for room and comes back here.
     */
    void writeBacklogNoWait() {
        do {
            ByteBuffer next;
            while ((next = backlog.peek()) != null) {
                writeAvailable(next);
                if (next.hasRemaining()) {
                    connection.updateLoop();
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
        connection.updateLoop();
        endIfWritten();
    }

    /** Writes a packet whole, waiting for room; the write lock is held. False when the connection is gone. */
    private boolean writeWaiting(ByteBuffer bytes) {
        try {
            while (bytes.hasRemaining()) {
                if (!connection.isOpen()) {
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
            while (connection.isOpen() && bytes.hasRemaining() && writeSome(bytes) > 0) {
                // until the peer takes no more for now
            }
        } catch (IOException e) {
            writeFailed(e);
        }
        if (!connection.isOpen()) {
            bytes.position(bytes.limit());
        }
    }

    private void writeFailed(IOException e) {
        LOG.log(Level.DEBUG, "{0}: write failed: {1}", connection.label(), LogText.escape(e.toString()));
        connection.end("write failed", ServerMonitor.Ended.WRITE_FAILED);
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

    /** Ends the connection, when it is to end once written and nothing is left to write. */
    private void endIfWritten() {
        String reason = endOnceWritten;
        if (reason != null && backlog.isEmpty() && writeLock.tryAcquire()) {
            writeLock.release();
            connection.end(reason, ServerMonitor.Ended.BAD_INPUT);
        }
    }

    /** A packet of the backlog has gone; reading goes on once the backlog is back within its bound. */
    private void written(ByteBuffer packet) {
        long size = packet.capacity() + BACKLOG_ENTRY_BYTES;
        long left = backlogBytes.addAndGet(-size);
        if (left <= backlogBound && left + size > backlogBound) {
            connection.updateLoop();
        }
    }

    /** Takes the write lock on the loop's behalf, when it is free. */
    private boolean takeWriteLockForLoop() {
        if (!writeLock.tryAcquire()) {
            return false;
        }
        loopWrites.set(true);
        return true;
    }
}
