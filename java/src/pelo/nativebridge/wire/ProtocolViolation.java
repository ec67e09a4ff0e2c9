// Input from a native peer that the server cannot follow: answered, then the connection ends.
package pelo.nativebridge.wire;

/**
 * The stream from the peer is no longer in step (an unknown request code, a signature whose
 * arguments cannot be measured, an unknown packet type). When the offending packet was a request,
 * its id gets an error response with {@link #status}; after that the connection is closed.
 */
public final class ProtocolViolation extends Exception {
    private static final long serialVersionUID = 1L;
    public final int status;

    public ProtocolViolation(int status, String message) {
        super(message, null, false, false);
        this.status = status;
    }
}
