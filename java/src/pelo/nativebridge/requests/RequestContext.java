// What serving a connection's requests needs: its names, the type and member caches, the EBCDIC code page.
package pelo.nativebridge.requests;

import java.nio.charset.Charset;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.wire.BridgeError;

public record RequestContext(ObjectNames names, TypeNames types, Members members, Charset ebcdic) {
    /** The object of a name that a request acts on: "null" is status 26 with the detail. */
    public Object target(String name, String detail) throws BridgeError {
        Object object = names.resolve(name);
        if (object == null) {
            throw new BridgeError(BridgeStatus.NULL_OBJECT, detail);
        }
        return object;
    }

    /** Turns a Throwable raised by reflective code into status 5: class and message, causes, first frames. */
    public static BridgeError javaException(Throwable thrown) {
        return new BridgeError(BridgeStatus.JAVA_EXCEPTION, ExceptionText.of(thrown));
    }
}
