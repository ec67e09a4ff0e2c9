// A failed native request: the status and the detail text that go back in the error response.
package pelo.nativebridge;

/** Thrown inside the server while serving a request; becomes one error response. */
final class BridgeError extends Exception {
    private static final long serialVersionUID = 1L;
    final int status;

    BridgeError(int status, String detail) {
        super(detail, null, false, false);
        this.status = status;
    }

    String detail() {
        return getMessage();
    }
}
