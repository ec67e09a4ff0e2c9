// A failed native request: the status and the detail text that go back in the error response.
package pelo.nativebridge.wire;

/** Thrown inside the server while serving a request; becomes one error response. */
public final class BridgeError extends Exception {
    private static final long serialVersionUID = 1L;
    public final int status;

    public BridgeError(int status, String detail) {
        super(detail, null, false, false);
        this.status = status;
    }

    public String detail() {
        return getMessage();
    }
}
