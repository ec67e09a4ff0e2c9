// The one rule of serving a request on the thread that reads its connection: it may give up only before it changed
// anything.
package pelo.nativebridge.requests;

import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketBuilder;

/**
 * A reading thread ({@link ReaderThread}) serves the requests that run no application code
 * itself. Only two things could still run such code while one of them is served: the first
 * look-up of a class or a member, through which the application's class loader may run, and the
 * first use of a static field, which runs its class's initialiser. An initialiser may call native
 * code and wait for the answer, which only such a thread can read. So on these threads a look-up
 * that is not cached yet, and a static field of a class that the server has not yet seen
 * initialised, stop the request with {@link ReaderThread.Unserved}, as does a request that would
 * build or allocate many bytes, since it would hold up every other request of the connection for
 * longer than a hand-off takes. A worker then serves the request again from the start.
 *
 * <p>That is only right while the request has changed nothing: once it has named or released an
 * object, or written a field or an array element, serving it again would do so twice. So every
 * request served on a reading thread goes through {@link #serve}, every such change says so
 * through {@link #changing} first, and every point that would stop the request is one of the
 * checks below. Past a change, a check that would stop the request fails it with {@link
 * ServedTwice} instead: a fault of the server, logged and answered as one, never a request served
 * twice without a word.
 */
public final class ReaderServing {
    private ReaderServing() {}

    /** Whether the server has seen a static field of the class accessed, so its initialiser has run. */
    private static final ClassValue<Initialised> INITIALISED = new ClassValue<>() {
        @Override
        protected Initialised computeValue(Class<?> type) {
            return new Initialised();
        }
    };

    /** Bytes that a request served on the reader may build or allocate. */
    private static final long SMALL = 64 * 1024;
    /** What an object name in a run is taken to cost: its text and its entry in the table. */
    private static final int NAME_BYTES = 32;

    /** A check stopped a request on the reading thread after the request had changed something. */
    public static final class ServedTwice extends IllegalStateException {
        private static final long serialVersionUID = 1L;

        ServedTwice(String change) {
            super("a request served on the reading thread was to be served again on a worker after it " + change
                    + "; it is failed instead");
        }
    }

    /** Serves the request into out; on a reading thread, under the rule above. */
    public static void serve(Served served, PacketBuilder out) throws BridgeError {
        if (!(Thread.currentThread() instanceof ReaderThread reader)) {
            served.serve(out);
            return;
        }
        reader.serving = true;
        reader.change = null;
        try {
            served.serve(out);
        } finally {
            reader.serving = false;
            reader.change = null;
        }
    }

    /**
     * Called just before the request served now changes something, described by what ("named an
     * object", say): from here on it can no longer be served again.
     */
    public static void changing(String what) {
        if (Thread.currentThread() instanceof ReaderThread reader && reader.serving && reader.change == null) {
            reader.change = what;
        }
    }

    /** Called where a look-up misses its cache: on the reader, the request stops. */
    public static void notCached() {
        if (Thread.currentThread() instanceof ReaderThread reader) {
            throw stop(reader, ReaderThread.Unserved.elsewhere());
        }
    }

    /** On the reader, a request that would build or allocate more than {@link #SMALL} bytes stops. */
    public static void requireSmall(long bytes) {
        if (bytes > SMALL && Thread.currentThread() instanceof ReaderThread reader) {
            throw stop(reader, ReaderThread.Unserved.elsewhere());
        }
    }

    /** As {@link #requireSmall}, for the wire form of a run of elements. */
    public static void requireShortRun(JavaType type, int length) {
        requireSmall((long) length * (type == JavaType.OBJECT ? NAME_BYTES : type.wireWidth()));
    }

    /** On the reader, a static field of a class not yet seen initialised stops the request. */
    public static void requireInitialised(Field field) {
        if (Modifier.isStatic(field.getModifiers())
                && Thread.currentThread() instanceof ReaderThread reader
                && !INITIALISED.get(field.getDeclaringClass()).done) {
            throw stop(reader, new ReaderThread.Unserved(field.getDeclaringClass()));
        }
    }

    /** Notes that the class's initialiser has run: a static field of it was accessed without error. */
    public static void initialised(Class<?> type) {
        INITIALISED.get(type).done = true;
    }

    /** What stops the request: the hand-off to a worker while it has changed nothing, else the fault. */
    private static RuntimeException stop(ReaderThread reader, ReaderThread.Unserved unserved) {
        return reader.change == null ? unserved : new ServedTwice(reader.change);
    }

    private static final class Initialised {
        volatile boolean done;
    }
}
