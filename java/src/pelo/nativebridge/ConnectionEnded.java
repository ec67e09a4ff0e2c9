// Why a connection ended, as the cause of the calls that failed with it.
package pelo.nativebridge;

/**
 * Carries only the reason the connection gave when it ended (the end of the stream, input it
 * could not follow, a failed write, a close by the server); the thread that ended it is seldom
 * the caller's, so no frames are kept.
 */
final class ConnectionEnded extends Exception {
    private static final long serialVersionUID = 1L;

    ConnectionEnded(String reason) {
        super(reason, null, false, false);
    }
}
