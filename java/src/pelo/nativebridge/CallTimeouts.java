// The longest wait for a native call, checked where a caller gives it.
package pelo.nativebridge;

import java.time.Duration;

/**
 * A negative wait is a mistake of the caller's, not a call that timed out: it is refused before
 * anything is sent, rather than failing as the call's own status would. A wait too long to count
 * in nanoseconds (some 292 years) means no limit, as a request timeout too large to count does on
 * the native side; it is made {@link Duration#ZERO} here, before the request leaves, so that no
 * arithmetic on it can fail once the call is under way.
 */
final class CallTimeouts {
    private CallTimeouts() {}

    /** The timeout to wait for, zero for none; null passes, standing for the server's call timeout. */
    static Duration checked(Duration timeout) {
        if (timeout == null) {
            return null;
        }
        if (timeout.isNegative()) {
            throw new IllegalArgumentException("negative call timeout " + timeout);
        }
        try {
            timeout.toNanos();
        } catch (ArithmeticException tooLong) {
            return Duration.ZERO;
        }
        return timeout;
    }
}
