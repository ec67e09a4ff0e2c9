// The threads that read connections' packets, and the points where a request they serve would run code outside the
// server.
package pelo.nativebridge.requests;

import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import pelo.nativebridge.wire.JavaType;

/**
 * The threads that read connections' packets (the I/O threads, and the reader threads that take
 * over a packet arriving in pieces) serve the requests that run no application code themselves.
 * Only two things could still run such code while one of them is served: the first look-up of a
 * class or a member, through which the application's class loader may run, and the first use of a
 * static field, which runs its class's initialiser. An initialiser may call native code and wait
 * for the answer, which only such a thread can read. So on these threads a look-up that is not
 * cached yet, and a static field of a class that the server has not yet seen initialised, throw
 * {@link Unserved}, as does a request that would build or allocate many bytes, since it would hold
 * up every other request of the connection for longer than a hand-off takes. Every such point
 * comes before the request has changed anything, and the request is served again from the start
 * on a worker.
 */
public final class ReaderThread extends Thread {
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

    private static final Unserved ELSEWHERE = new Unserved(null);

    public ReaderThread(Runnable loop, String name) {
        super(loop, name);
        setDaemon(true);
    }

    /** A request that the reader may not serve after all; a worker serves it instead. */
    public static final class Unserved extends RuntimeException {
        private final Class<?> uninitialised;

        private Unserved(Class<?> uninitialised) {
            super(null, null, false, false);
            this.uninitialised = uninitialised;
        }

        /**
         * The class whose initialiser the request may run, or null; once a worker has served the
         * request successfully the class has been initialised.
         */
        public Class<?> uninitialised() {
            return uninitialised;
        }
    }

    /** Called where a look-up misses its cache: on the reader, the request stops. */
    public static void notCached() {
        if (Thread.currentThread() instanceof ReaderThread) {
            throw ELSEWHERE;
        }
    }

    /** On the reader, a request that would build or allocate more than {@link #SMALL} bytes stops. */
    public static void requireSmall(long bytes) {
        if (bytes > SMALL && Thread.currentThread() instanceof ReaderThread) {
            throw ELSEWHERE;
        }
    }

    /** As {@link #requireSmall}, for the wire form of a run of elements. */
    public static void requireShortRun(JavaType type, int length) {
        requireSmall((long) length * (type == JavaType.OBJECT ? NAME_BYTES : type.wireWidth()));
    }

    /** On the reader, a static field of a class not yet seen initialised stops the request. */
    public static void requireInitialised(Field field) {
        if (Modifier.isStatic(field.getModifiers())
                && Thread.currentThread() instanceof ReaderThread
                && !INITIALISED.get(field.getDeclaringClass()).done) {
            throw new Unserved(field.getDeclaringClass());
        }
    }

    /** Notes that the class's initialiser has run: a static field of it was accessed without error. */
    public static void initialised(Class<?> type) {
        INITIALISED.get(type).done = true;
    }

    private static final class Initialised {
        volatile boolean done;
    }
}
