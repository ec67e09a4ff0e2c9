// One of the server's I/O threads: a selector that many connections share, and the thread that waits in it.
package pelo.nativebridge;

import java.io.IOException;
import java.lang.System.Logger.Level;
import java.nio.ByteBuffer;
import java.nio.channels.CancelledKeyException;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.util.Iterator;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicBoolean;
import pelo.nativebridge.io.LogText;
import pelo.nativebridge.io.WorkerPool;
import pelo.nativebridge.requests.ReaderThread;
import pelo.nativebridge.wire.PacketReader;

/**
 * Waits for the connections given to it and reads each one's packets as they arrive, on one
 * thread; the connections' sockets are its only descriptors apart from the selector's own, so a
 * connection that is idle costs no thread. What changes a connection's registration from another
 * thread (a new connection, a reader handing reading back, a write left for the loop to finish) is
 * queued and the selector woken, since a selector applies a change only between two waits.
 */
final class IoLoop implements AutoCloseable {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");

    private final Selector selector;
    private final Thread thread;
    private final Queue<NativeConnection> changed = new ConcurrentLinkedQueue<>();
    /** Set while a wake-up is on its way, so that a burst of changes wakes the selector once. */
    private final AtomicBoolean woken = new AtomicBoolean();

    private volatile boolean closed;

    /** A loop with its selector open, its thread not yet started. */
    IoLoop(String name) throws IOException {
        selector = Selector.open();
        thread = new ReaderThread(this::run, name);
    }

    /** Starts the thread; it ends when the loop is closed. */
    void start(WorkerPool.ThreadStarter starter) {
        starter.start(thread);
    }

    /** Whether the calling thread is this loop's own. */
    boolean isLoopThread() {
        return Thread.currentThread() == thread;
    }

    /**
     * Has the loop bring the connection's registration up to date with what it asks for now
     * ({@link NativeConnection#interest()}): registers it the first time, drops it once the
     * connection has ended. On the loop's own thread the change is made at once.
     */
    void update(NativeConnection connection) {
        // A turn of reading that no readiness will bring waits for the loop's next round, since
        // the loop's thread may be inside one of the connection's turns now.
        if (isLoopThread() && !connection.wantsReadTurn()) {
            apply(connection);
            return;
        }
        changed.add(connection);
        if (woken.compareAndSet(false, true)) {
            selector.wakeup();
        }
        if (closed) {
            // Too late for the loop to see it; what it would serve ends instead.
            endAll();
        }
    }

    /** Stops the thread, and with it the reading of every connection still registered. */
    @Override
    public void close() {
        closed = true;
        selector.wakeup();
        if (thread.getState() == Thread.State.NEW) {
            // Never started: nothing else will let the selector go.
            try {
                selector.close();
            } catch (IOException e) {
                // nothing more to release
            }
        }
    }

    private void run() {
        ByteBuffer buffer = PacketReader.threadBuffer();
        try {
            while (!closed) {
                selector.select();
                woken.set(false);
                NativeConnection next;
                while ((next = changed.poll()) != null) {
                    apply(next);
                    if (next.wantsReadTurn()) {
                        serve(next, SelectionKey.OP_READ, buffer);
                    }
                }
                Iterator<SelectionKey> ready = selector.selectedKeys().iterator();
                while (ready.hasNext()) {
                    SelectionKey key = ready.next();
                    ready.remove();
                    serveReady(key, buffer);
                }
            }
        } catch (IOException | RuntimeException | Error e) {
            if (!closed) {
                LOG.log(Level.ERROR, "an I/O thread of the server failed; its connections end", LogText.escape(e));
            }
        } finally {
            endAll();
            try {
                selector.close();
            } catch (IOException e) {
                // closing; nothing more to release
            }
        }
    }

    /** One ready connection: whatever fails in it ends it, and the loop goes on with the others. */
    private static void serveReady(SelectionKey key, ByteBuffer buffer) {
        NativeConnection connection = (NativeConnection) key.attachment();
        int ready;
        try {
            ready = key.readyOps();
        } catch (CancelledKeyException e) {
            return; // ended since the wait; its end cancelled the key
        }
        serve(connection, ready, buffer);
    }

    /** Whatever escapes a connection's turn ends that connection only; the loop goes on with the others. */
    private static void serve(NativeConnection connection, int ready, ByteBuffer buffer) {
        try {
            connection.ready(ready, buffer);
        } catch (RuntimeException | Error e) {
            connection.failedInside(e);
        }
    }

    private void apply(NativeConnection connection) {
        SelectionKey key = connection.key();
        try {
            if (!connection.isOpen()) {
                if (key != null) {
                    key.cancel();
                }
                return;
            }
            if (key == null) {
                connection.registered(connection.channel().register(selector, connection.interest(), connection));
            } else {
                key.interestOps(connection.interest());
            }
        } catch (ClosedChannelException | CancelledKeyException e) {
            // ended meanwhile; its end has released it
        }
    }

    /** The loop is gone: the connections it served can no longer read, so they end. */
    private void endAll() {
        try {
            for (SelectionKey key : java.util.List.copyOf(selector.keys())) {
                ((NativeConnection) key.attachment()).close();
            }
        } catch (RuntimeException e) {
            // the selector is closed already: its connections were ended then
        }
        NativeConnection next;
        while ((next = changed.poll()) != null) {
            next.close();
        }
    }
}
