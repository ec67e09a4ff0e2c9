// A selector of the calling thread's own, for the rare waits of a worker or reader thread on one socket.
package pelo.nativebridge;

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
 * is registered for the wait only, so that a socket closed meanwhile is let go at once: its
 * descriptor stays open while any selector holds it.
 */
final class ThreadSelector {
    private static final ThreadLocal<Selector> SELECTORS = new ThreadLocal<>();

    private ThreadSelector() {}

    /** Waits until the socket is ready for op, or has been shut down; throws once it is closed. */
    static void await(SocketChannel channel, int op) throws IOException {
        Selector selector = SELECTORS.get();
        if (selector == null) {
            selector = Selector.open();
            SELECTORS.set(selector);
        }
        SelectionKey key = channel.register(selector, op);
        try {
            selector.select();
        } catch (ClosedSelectorException e) {
            throw new IOException(e);
        } finally {
            key.cancel();
            selector.selectNow();
            selector.selectedKeys().clear();
        }
    }

    /** Closes the calling thread's selector, if it has one; for a thread whose work ends. */
    static void release() {
        Selector selector = SELECTORS.get();
        if (selector != null) {
            SELECTORS.remove();
            try {
                selector.close();
            } catch (IOException e) {
                // nothing more to release
            }
        }
    }
}
