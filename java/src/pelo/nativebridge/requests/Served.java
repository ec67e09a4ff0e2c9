// A native request read off the wire, waiting for the reader or a worker thread to serve it.
package pelo.nativebridge.requests;

import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.PacketBuilder;

/**
 * The work of one request. The reader thread has read the request whole; the reader or a worker
 * calls serve with a builder already holding the header of a successful response, to which serve
 * appends the payload, or throws to have the response replaced by an error.
 */
@FunctionalInterface
public interface Served {
    public void serve(PacketBuilder out) throws BridgeError;
}
