// A native function that Java invoked failed, or could not be run or answered.
package pelo.nativebridge;

/**
 * The error response of a native function call: the status, the native side's message and its
 * system and component return codes (-1 when the native side gave none). A call that was waiting
 * when its connection ended fails with status {@link BridgeStatus#CONNECTION_CLOSED}, its cause
 * saying why the connection ended.
 *
 * <p>The exception is made on the thread that made the call, so its stack trace shows the caller:
 * for a call that waits, the frames of the waiting thread; for an asynchronous call, the frames of
 * the thread that started it, as they were when it started.
 */
public class NativeCallException extends Exception {
    private static final long serialVersionUID = 1L;
    /** The status of the error response. */
    private final int status;
    /** The native function's system return code, or -1. */
    private final int systemCode;
    /** The native function's component return code, or -1. */
    private final int componentCode;
    /** The message as the native side sent it. */
    private final String nativeMessage;

    /**
     * An error response or a call that could not be answered.
     *
     * @param status the status, one of {@link BridgeStatus}
     * @param nativeMessage the native side's message, or the reason the call got no answer
     * @param systemCode the system return code, -1 when there is none
     * @param componentCode the component return code, -1 when there is none
     */
    public NativeCallException(int status, String nativeMessage, int systemCode, int componentCode) {
        this(status, nativeMessage, systemCode, componentCode, null);
    }

    /**
     * As {@link #NativeCallException(int, String, int, int)}, with what led to the failure: for a
     * call that failed because its connection ended, why the connection ended.
     *
     * @param status the status, one of {@link BridgeStatus}
     * @param nativeMessage the native side's message, or the reason the call got no answer
     * @param systemCode the system return code, -1 when there is none
     * @param componentCode the component return code, -1 when there is none
     * @param cause what led to the failure, or null
     */
    public NativeCallException(int status, String nativeMessage, int systemCode, int componentCode, Throwable cause) {
        super(
                "status " + status + ": " + nativeMessage + " (system code " + systemCode + ", component code "
                        + componentCode + ")",
                cause);
        this.status = status;
        this.nativeMessage = nativeMessage;
        this.systemCode = systemCode;
        this.componentCode = componentCode;
    }

    /**
     * The status of the failure, such as {@link BridgeStatus#NATIVE_FUNCTION_ERROR} when the
     * function reported an error of its own.
     *
     * @return the status
     */
    public int status() {
        return status;
    }

    /**
     * The message exactly as the native side sent it.
     *
     * @return the message
     */
    public String nativeMessage() {
        return nativeMessage;
    }

    /**
     * The system return code the native function set with {@code xnbSetReturnCodes}.
     *
     * @return the code, -1 when it set none
     */
    public int systemCode() {
        return systemCode;
    }

    /**
     * The component return code the native function set with {@code xnbSetReturnCodes}.
     *
     * @return the code, -1 when it set none
     */
    public int componentCode() {
        return componentCode;
    }
}
