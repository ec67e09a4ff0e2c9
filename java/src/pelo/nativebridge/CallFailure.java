// A native call's failure as the thread that met it saw it, turned into the exception on the caller's side.
package pelo.nativebridge;

import java.time.Duration;
import pelo.nativebridge.wire.Callee;

/**
 * The status, text and codes of a failed call, with no stack trace: the thread that meets the
 * failure (the one that read the answer, or the timer) is not the caller, and its frames would
 * say nothing about where the call was made. The caller makes the {@link NativeCallException}
 * from it on its own thread.
 */
final class CallFailure extends Exception {
    private static final long serialVersionUID = 1L;
    final int status;
    final int systemCode;
    final int componentCode;

    CallFailure(int status, String message, int systemCode, int componentCode) {
        super(message, null, false, false);
        this.status = status;
        this.systemCode = systemCode;
        this.componentCode = componentCode;
    }

    /** The failure of a call whose answer did not come within the wait. */
    static CallFailure timedOut(Callee callee, int id, Duration wait) {
        return new CallFailure(
                BridgeStatus.TIMED_OUT,
                "No answer from " + callee + " (request id " + id + ") within the call timeout of " + wait.toMillis()
                        + " ms",
                -1,
                -1);
    }

    /** The caller's exception, made on the calling thread so that it carries that thread's frames. */
    NativeCallException toException() {
        return new NativeCallException(status, getMessage(), systemCode, componentCode);
    }
}
