// The longest wait for a native call, checked where a caller gives it.
package pelo.nativebridge;

import java.time.Duration;

/**
 * A negative wait is a mistake of the caller's, not a call that timed out: it is refused before
 * anything is sent, rather than failing as the call's own status would.
 */
final class CallTimeouts {
    private CallTimeouts() {}

    /** The timeout itself; null passes, standing for the server's call timeout. */
    static Duration checked(Duration timeout) {
        if (timeout != null && timeout.isNegative()) {
            throw new IllegalArgumentException("negative call timeout " + timeout);
        }
        return timeout;
    }
}
