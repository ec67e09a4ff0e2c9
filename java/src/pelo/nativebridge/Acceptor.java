// The acceptor: takes the peers that connect to the server's socket, and keeps taking them when the process runs short.
package pelo.nativebridge;

import java.io.IOException;
import java.lang.System.Logger.Level;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import pelo.nativebridge.io.LogText;
import pelo.nativebridge.io.Refusals;
import pelo.nativebridge.monitor.ServerMonitor;

/**
 * The server's acceptor thread: each peer that connects is handed to the server to be checked and
 * served. A failed accept (out of descriptors, most likely) neither stops it nor leaves the peer
 * unanswered in the listen queue.
 */
final class Acceptor implements Runnable {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");

    private final NativeBridgeServer server;
    private final ServerSocketChannel listener;
    private final ServerMonitor monitor;

    Acceptor(NativeBridgeServer server, ServerSocketChannel listener, ServerMonitor monitor) {
        this.server = server;
        this.listener = listener;
        this.monitor = monitor;
    }

    /** Accepts connections until the server closes. */
    @Override
    public void run() {
        AcceptPause pause = new AcceptPause();
        Refusals refusals = new Refusals();
        while (!server.isClosed()) {
            SocketChannel channel;
            try {
                channel = listener.accept();
            } catch (IOException | RuntimeException | Error e) {
                if (server.isClosed() || !listener.isOpen()) {
                    break;
                }
                // Out of descriptors, most likely: the one kept in reserve takes the peer, only to
                // tell it so, rather than leave it waiting in the listen queue with no answer.
                if (refusals.refuseNext(listener, e)) {
                    monitor.refused();
                } else {
                    pause.failed(e);
                }
                continue;
            }
            pause.succeeded();
            refusals.accepted();
            try {
                server.serveAccepted(channel);
            } catch (IOException | RuntimeException | Error e) {
                // Whatever one connection's failure was, the next one is still accepted.
                if (!server.isClosed()) {
                    logQuietly("serving a new connection failed: {0}", e);
                }
            }
        }
        refusals.close();
    }

    /**
     * The acceptor's wait after it could not take a connection (out of descriptors, say): short at
     * first and longer while the failures go on, up to a tenth of a second, so that its retries keep
     * neither the processor nor the log busy. The first failure of a run is logged, and the end of
     * the run with the number of attempts that failed, not each attempt.
     */
    private static final class AcceptPause {
        private static final long FIRST_MILLIS = 10;
        private static final long LONGEST_MILLIS = 100;
        private long failures;
        private long millis;

        void failed(Throwable failure) {
            if (failures++ == 0) {
                logQuietly("accepting connections failed; retrying until it succeeds: {0}", failure);
                millis = FIRST_MILLIS;
            } else {
                millis = Math.min(2 * millis, LONGEST_MILLIS);
            }
            try {
                Thread.sleep(millis);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }

        void succeeded() {
            if (failures > 0) {
                logQuietly("accepting connections again after {0} failed attempts", failures);
                failures = 0;
            }
        }
    }

    /**
     * Logs a record of the acceptor at WARNING, a failure by its escaped text; when even the log
     * cannot be written (formatting a record may need a file the exhausted process cannot open),
     * the acceptor goes on without it.
     */
    static void logQuietly(String pattern, Object detail) {
        try {
            LOG.log(Level.WARNING, pattern, detail instanceof Throwable t ? LogText.escape(t.toString()) : detail);
        } catch (RuntimeException | Error unwritable) {
            // nothing to report it with
        }
    }
}
