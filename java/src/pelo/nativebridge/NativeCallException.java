// A native function that Java invoked failed, or could not be run or answered.
package pelo.nativebridge;

/**
 * The error response of a native function call: the status, the native side's message and its
 * system and component return codes (-1 when the native side gave none). A call that was waiting
 * when its connection ended fails with status {@link BridgeStatus#CONNECTION_CLOSED}.
 */
public class NativeCallException extends Exception {
    private static final long serialVersionUID = 1L;
    private final int status;
    private final int systemCode;
    private final int componentCode;
    private final String nativeMessage;

    public NativeCallException(int status, String nativeMessage, int systemCode, int componentCode) {
        super("status " + status + ": " + nativeMessage + " (system code " + systemCode
            + ", component code " + componentCode + ")");
        this.status = status;
        this.nativeMessage = nativeMessage;
        this.systemCode = systemCode;
        this.componentCode = componentCode;
    }

    public int status() {
        return status;
    }

    /** The message exactly as the native side sent it. */
    public String nativeMessage() {
        return nativeMessage;
    }

    public int systemCode() {
        return systemCode;
    }

    public int componentCode() {
        return componentCode;
    }
}
