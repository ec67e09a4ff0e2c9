// A selector of the calling thread's own, for the rare waits of a worker or reader thread on one socket.
package pelo.nativebridge.io;

import java.io.IOException;
import java.nio.channels.ClosedSelectorException;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;

/**
 * A socket that never blocks can still be waited for, in a selector. A connection keeps none of
 * its own, so that it costs only its socket's descriptor: the few threads that ever wait for one
 * socket (a worker whose peer takes no more bytes for now, a reader inside a packet that arrives
 * in pieces) each keep one, opened on first use and closed when the thread's work ends. The socket
 * stays registered from one wait to the next while the thread works on it, since a long run
 * waits hundreds of times, and is let go with {@link #done} when that work ends: its descriptor
 * stays open while any selector holds it.
 */
public final class ThreadSelector {
    private static final ThreadLocal<ThreadSelector> SELECTORS = new ThreadLocal<>();

    private final Selector selector;
    private SelectionKey key;

    private ThreadSelector(Selector selector) {
        this.selector = selector;
    }

    /** Waits until the socket is ready for op, or has been shut down; throws once it is closed. */
    public static void await(SocketChannel channel, int op) throws IOException {
        ThreadSelector own = SELECTORS.get();
        if (own == null) {
            own = new ThreadSelector(Selector.open());
            SELECTORS.set(own);
        }
        own.waitFor(channel, op);
    }

    private void waitFor(SocketChannel channel, int op) throws IOException {
        if (key != null && (key.channel() != channel || !key.isValid())) {
            letGo();
        }
        try {
            if (key == null) {
                key = channel.register(selector, op);
            } else if (key.interestOps() != op) {
                key.interestOps(op);
            }
            selector.select();
            selector.selectedKeys().clear();
        } catch (ClosedSelectorException e) {
            throw new IOException(e);
        }
    }

    /** Lets go of the socket the calling thread waited for, if any: its work on it has ended. */
    public static void done() {
        ThreadSelector own = SELECTORS.get();
        if (own != null && own.key != null) {
            try {
                own.letGo();
            } catch (IOException e) {
                // the selector is unusable: release() closes it
            }
        }
    }

    private void letGo() throws IOException {
        key.cancel();
        key = null;
        selector.selectNow();
    }

    /** Closes the calling thread's selector, if it has one; for a thread whose work ends. */
    public static void release() {
        ThreadSelector own = SELECTORS.get();
        if (own != null) {
            SELECTORS.remove();
            try {
                own.selector.close();
            } catch (IOException e) {
                // nothing more to release
            }
        }
    }
}
