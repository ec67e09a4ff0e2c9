// The bytes that all connections' tables and the requests being read may hold together.
package pelo.nativebridge.requests;

import java.util.concurrent.atomic.AtomicLong;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.wire.BridgeError;

/**
 * The server-wide bound beside each connection's quotas: the bytes of the arrays and strings that
 * every connection's table holds, of what each entry of those tables costs beyond its object, and
 * of the requests being read and waiting to be served. Connections take from it before they
 * allocate and give back what they held when they end.
 */
public final class MemoryLimit {
    /** No bound: for tables made outside a server. */
    public static final MemoryLimit NONE = new MemoryLimit(Long.MAX_VALUE);

    private final long limit;
    private final AtomicLong held = new AtomicLong();

    public MemoryLimit(long limit) {
        this.limit = limit;
    }

    /** The default: half the most heap this JVM may have. */
    public static long defaultLimit() {
        return Runtime.getRuntime().maxMemory() / 2;
    }

    public long limit() {
        return limit;
    }

    public long held() {
        return held.get();
    }

    /** Takes the bytes; false, and nothing taken, when they would pass the limit. */
    public boolean take(long bytes) {
        while (true) {
            long now = held.get();
            if (bytes > limit - now) {
                return false;
            }
            if (held.compareAndSet(now, now + bytes)) {
                return true;
            }
        }
    }

    public void give(long bytes) {
        held.addAndGet(-bytes);
    }

    public BridgeError reached(long bytes) {
        return new BridgeError(
                BridgeStatus.ILLEGAL_ACCESS,
                "memory limit reached: " + bytes + " more bytes would pass" + " the server's " + limit
                        + " for all connections; release some first");
    }
}
