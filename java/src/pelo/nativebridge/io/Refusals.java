// The acceptor's answer to a peer it has no room for: taken with a descriptor kept in reserve, told why, let go.
package pelo.nativebridge.io;

import java.io.IOException;
import java.lang.System.Logger.Level;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.wire.PacketBuilder;

/**
 * A server out of descriptors cannot accept a peer, and the peer, whose connect() succeeded once
 * it was queued, would wait in the listen queue for an answer that never comes. So the acceptor
 * keeps one descriptor open in reserve: when accepting fails, it lets that one go, takes the peer
 * with it, answers the peer's first request with status 20 and the reason, closes it and takes the
 * reserve again. A peer that sends nothing for a moment is closed without an answer, which it
 * sees as the end of the connection. The first refusal of a run is logged, and the end of the run
 * with how many were refused.
 */
public final class Refusals implements AutoCloseable {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    /** How long a refused peer has to send its first request. */
    private static final long FIRST_REQUEST_NANOS = TimeUnit.MILLISECONDS.toNanos(100);

    private static final long POLL_NANOS = TimeUnit.MICROSECONDS.toNanos(200);
    private static final Path RESERVE = Path.of("/dev/null");

    private FileChannel reserve = openReserve();
    private long refused;

    /**
     * Takes the peer waiting in the listen queue with the reserve descriptor and refuses it, after
     * accepting failed. A process out of descriptors fails to accept even with no peer waiting,
     * so the reserve is used only for a peer that is there already: one that comes later may find
     * descriptors again.
     *
     * @return false when there was no reserve, no peer waiting, or it could not be taken even so
     */
    public boolean refuseNext(ServerSocketChannel listener, Throwable failure) {
        if (reserve == null) {
            reserve = openReserve();
            return false;
        }
        closeQuietly(reserve);
        reserve = null;
        try (SocketChannel peer = acceptWaiting(listener)) {
            if (peer == null) {
                return false;
            }
            if (refused++ == 0) {
                log("refusing connections: the server has no room for more: {0}", LogText.escape(failure.toString()));
            }
            answer(peer, "The Native Bridge server has no room for another connection: " + failure.getMessage());
        } catch (IOException | RuntimeException e) {
            return false;
        } finally {
            reserve = openReserve();
        }
        return true;
    }

    /** The peer waiting in the listen queue, or null when there is none. */
    private static SocketChannel acceptWaiting(ServerSocketChannel listener) throws IOException {
        listener.configureBlocking(false);
        try {
            return listener.accept();
        } finally {
            listener.configureBlocking(true);
        }
    }

    /** A peer was accepted the usual way: a run of refusals, if any, has ended. */
    public void accepted() {
        if (refused > 0) {
            log("accepting connections again after refusing {0}", refused);
            refused = 0;
        }
    }

    @Override
    public void close() {
        if (reserve != null) {
            closeQuietly(reserve);
            reserve = null;
        }
    }

    /**
     * Tells refused peers why, on a thread of its own: the answer waits a moment for the peer's
     * first request, which the acceptor must not do while others queue to be accepted. Peers
     * beyond the few that may wait for their answer are closed without one.
     */
    public static final class Answers implements AutoCloseable {
        private static final int WAITING = 64;
        private final java.util.concurrent.BlockingQueue<Refused> queue =
                new java.util.concurrent.ArrayBlockingQueue<>(WAITING);
        private Thread thread;
        private boolean closed;

        private record Refused(SocketChannel peer, String reason) {}

        /** Answers the peer's first request with status 20 and the reason, then closes it. */
        public void refuse(SocketChannel peer, String reason) {
            synchronized (this) {
                if (!closed && queue.offer(new Refused(peer, reason))) {
                    if (thread == null) {
                        thread = new Thread(this::answerAll, "native-bridge-refusals");
                        thread.setDaemon(true);
                        try {
                            thread.start();
                        } catch (RuntimeException | Error e) {
                            thread = null;
                            queue.remove();
                            closeQuietly(peer);
                        }
                    }
                    return;
                }
            }
            closeQuietly(peer);
        }

        private void answerAll() {
            try {
                while (true) {
                    Refused next = queue.take();
                    try (SocketChannel peer = next.peer()) {
                        answer(peer, next.reason());
                    } catch (IOException | RuntimeException | Error e) {
                        // the peer went first, or this one peer could not be told
                    }
                }
            } catch (InterruptedException e) {
                // closed
            }
        }

        @Override
        public void close() {
            synchronized (this) {
                closed = true;
                if (thread != null) {
                    thread.interrupt();
                }
            }
            Refused left;
            while ((left = queue.poll()) != null) {
                closeQuietly(left.peer());
            }
        }

        private static void closeQuietly(SocketChannel peer) {
            try {
                peer.close();
            } catch (IOException e) {
                // nothing more to release
            }
        }
    }

    /** Answers the peer's first request, if it sends one in time, with status 20 and the reason. */
    private static void answer(SocketChannel peer, String reason) throws IOException {
        peer.configureBlocking(false);
        ByteBuffer header = ByteBuffer.allocate(5);
        long deadline = System.nanoTime() + FIRST_REQUEST_NANOS;
        while (header.hasRemaining() && System.nanoTime() - deadline < 0) {
            if (peer.read(header) < 0) {
                return;
            }
            if (header.hasRemaining()) {
                LockSupport.parkNanos(POLL_NANOS);
            }
        }
        if (header.hasRemaining() || header.get(0) != PacketBuilder.REQUEST) {
            return;
        }
        ByteBuffer response = new PacketBuilder()
                .errorResponse(header.getInt(1), BridgeStatus.SYSTEM_CALL_FAILED, reason)
                .contents();
        while (response.hasRemaining() && peer.write(response) > 0) {
            // a short packet: the socket takes it whole
        }
        // Read what else came, so that closing leaves nothing unread: the peer would then see its
        // connection reset, and might lose the answer.
        ByteBuffer rest = ByteBuffer.allocate(4096);
        while (peer.read(rest.clear()) > 0) {
            // dropped
        }
    }

    private static FileChannel openReserve() {
        try {
            return FileChannel.open(RESERVE);
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    private static void closeQuietly(FileChannel channel) {
        try {
            channel.close();
        } catch (IOException e) {
            // nothing more to release
        }
    }

    /** Logs at WARNING; when even the log cannot be written, the acceptor goes on without it. */
    private static void log(String pattern, Object detail) {
        try {
            LOG.log(Level.WARNING, pattern, detail);
        } catch (RuntimeException | Error unwritable) {
            // nothing to report it with
        }
    }
}
