// The threads that read connections' packets, and what they keep of the request they serve.
package pelo.nativebridge.requests;

/**
 * The threads that read connections' packets: the I/O threads, and the reader threads that take
 * over a packet arriving in pieces. They serve the requests that run no application code
 * themselves, under the rule that {@link ReaderServing} keeps.
 */
public final class ReaderThread extends Thread {
    private static final Unserved ELSEWHERE = new Unserved(null);

    /** Whether the thread serves a request now, through {@link ReaderServing#serve}. */
    boolean serving;
    /** The first change the request served now has made, or null while it has made none. */
    String change;

    public ReaderThread(Runnable loop, String name) {
        super(loop, name);
        setDaemon(true);
    }

    /** A request that the reader may not serve after all; a worker serves it instead. */
    public static final class Unserved extends RuntimeException {
        private final Class<?> uninitialised;

        Unserved(Class<?> uninitialised) {
            super(null, null, false, false);
            this.uninitialised = uninitialised;
        }

        /** For a request that would run no initialiser: made once, since it carries nothing of its own. */
        static Unserved elsewhere() {
            return ELSEWHERE;
        }

        /**
         * The class whose initialiser the request may run, or null; once a worker has served the
         * request successfully the class has been initialised.
         */
        public Class<?> uninitialised() {
            return uninitialised;
        }
    }
}
