// A connection's figures, counted where its requests and calls are served, and its MBean.
package pelo.nativebridge;

import java.lang.System.Logger.Level;
import java.util.SortedMap;
import java.util.TreeMap;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.concurrent.atomic.LongAdder;
import javax.management.JMException;
import javax.management.ObjectName;
import jdk.net.UnixDomainPrincipal;

/**
 * Counts a connection's requests, calls and bytes, and shows them as a {@link ConnectionMXBean}
 * while the connection lives. Counting allocates nothing: adders and atomic counters, and the
 * clock read once at each end of a request or call. With monitoring off it counts nothing and
 * reads no clock; the flight-recorder events are made, or not, either way.
 */
final class ConnectionMonitor implements ConnectionMXBean {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    /** Statuses counted apart; any above shares the last slot. */
    private static final int STATUSES = 32;

    /** Null with monitoring off. */
    private final ServerMonitor server;
    private final boolean counting;
    private final String label;
    private final UnixDomainPrincipal peer;
    private final ObjectNames names;
    private final LongAdder[] families = new LongAdder[RequestFamily.values().length];
    private final AtomicLongArray failures = new AtomicLongArray(STATUSES);
    private final LongAdder callsInFlight = new LongAdder();
    private final LongAdder callsCompleted = new LongAdder();
    private final LongAdder callsTimedOut = new LongAdder();
    private final LongAdder callsFailed = new LongAdder();
    private final LongAdder bytesIn = new LongAdder();
    private final LongAdder bytesOut = new LongAdder();
    private final LatencyHistogram requestTimes;
    /**
     * Made with the first call into native code: most connections make none, and a histogram
     * takes more than the rest of what a connection counts together.
     */
    private volatile LatencyHistogram callTimes;
    /** The name registered, null while none is; guarded by this. */
    private ObjectName name;
    private boolean ended;

    ConnectionMonitor(ServerMonitor server, String label, UnixDomainPrincipal peer, ObjectNames names) {
        this.server = server;
        this.counting = server != null;
        this.label = label;
        this.peer = peer;
        this.names = names;
        for (int i = 0; i < families.length; i++) {
            families[i] = new LongAdder();
        }
        this.requestTimes = counting ? new LatencyHistogram() : null;
    }

    /**
     * Registers the MBean soon, on the thread that registers and removes them, so that neither
     * the acceptor nor an I/O thread spends the platform MBean server's time on it; a removal comes
     * after its registration there.
     */
    void register() {
        if (counting) {
            ServerMonitor.soon(this::registerNow);
        }
    }

    /** Registers the MBean, unless the connection ended already or its server has none. */
    private synchronized void registerNow() {
        if (!counting || ended || name != null) {
            return;
        }
        try {
            ObjectName candidate = server.connectionName(label);
            if (candidate != null) {
                ServerMonitor.platform().registerMBean(this, candidate);
                name = candidate;
            }
        } catch (JMException | RuntimeException e) {
            LOG.log(Level.DEBUG, "{0}: registering the connection''s MBean failed: {1}", label,
                LogText.escape(e.toString()));
        }
    }

    /** Counts the end with the server and removes the MBean; once only, as the connection ends once. */
    void ended(ServerMonitor.Ended why) {
        synchronized (this) {
            ended = true;
            if (name != null) {
                ServerMonitor.unregisterSoon(name);
                name = null;
            }
        }
        if (counting) {
            server.ended(why);
        }
    }

    /** The histogram of calls' times, made the first time. */
    private LatencyHistogram callTimes() {
        LatencyHistogram made = callTimes;
        if (made == null) {
            synchronized (this) {
                made = callTimes;
                if (made == null) {
                    made = new LatencyHistogram();
                    callTimes = made;
                }
            }
        }
        return made;
    }

    /** When a request was read, for its time; 0 when nothing counts it. */
    long requestRead() {
        return counting ? System.nanoTime() : 0;
    }

    /** A request answered with the status, read at started, with its event or null. */
    void served(int code, int status, long started, RequestServedEvent event) {
        if (counting) {
            requestTimes.record(System.nanoTime() - started);
            RequestFamily family = RequestFamily.of(code);
            if (family != null) {
                families[family.ordinal()].increment();
            }
            if (status != BridgeStatus.OK) {
                failures.incrementAndGet(Math.min(Math.max(status, 0), STATUSES - 1));
            }
        }
        if (event != null) {
            event.finish(status);
        }
    }

    /** A call about to be made, for its time; 0 when nothing counts it. */
    long callStarted() {
        if (!counting) {
            return 0;
        }
        callsInFlight.increment();
        return System.nanoTime();
    }

    /** A call started at started that ended with the status, with its event or null. */
    void callEnded(int status, long started, CallMadeEvent event) {
        if (counting) {
            callTimes().record(System.nanoTime() - started);
            callsInFlight.decrement();
            (status == BridgeStatus.OK ? callsCompleted : status == BridgeStatus.TIMED_OUT ? callsTimedOut
                : callsFailed).increment();
        }
        if (event != null) {
            event.finish(status);
        }
    }

    void bytesIn(int count) {
        if (counting && count > 0) {
            bytesIn.add(count);
        }
    }

    void bytesOut(int count) {
        if (counting && count > 0) {
            bytesOut.add(count);
        }
    }

    @Override
    public String getLabel() {
        return label;
    }

    @Override
    public long getPeerPid() {
        return -1;
    }

    @Override
    public String getPeerUser() {
        return peer == null ? "" : peer.user().getName();
    }

    @Override
    public String getPeerGroup() {
        return peer == null ? "" : peer.group().getName();
    }

    @Override
    public int getObjects() {
        return names.size();
    }

    @Override
    public long getFieldRequests() {
        return families[RequestFamily.FIELD.ordinal()].sum();
    }

    @Override
    public long getMethodRequests() {
        return families[RequestFamily.METHOD.ordinal()].sum();
    }

    @Override
    public long getArrayRequests() {
        return families[RequestFamily.ARRAY.ordinal()].sum();
    }

    @Override
    public long getStringRequests() {
        return families[RequestFamily.STRING.ordinal()].sum();
    }

    @Override
    public long getCreationRequests() {
        return families[RequestFamily.CREATION.ordinal()].sum();
    }

    @Override
    public long getReleaseRequests() {
        return families[RequestFamily.RELEASE.ordinal()].sum();
    }

    @Override
    public long getFailedRequests() {
        long failed = 0;
        for (int i = 0; i < STATUSES; i++) {
            failed += failures.get(i);
        }
        return failed;
    }

    @Override
    public SortedMap<Integer, Long> getFailuresByStatus() {
        SortedMap<Integer, Long> byStatus = new TreeMap<>();
        for (int i = 0; i < STATUSES; i++) {
            long count = failures.get(i);
            if (count > 0) {
                byStatus.put(i, count);
            }
        }
        return byStatus;
    }

    @Override
    public long getCallsInFlight() {
        return callsInFlight.sum();
    }

    @Override
    public long getCallsCompleted() {
        return callsCompleted.sum();
    }

    @Override
    public long getCallsTimedOut() {
        return callsTimedOut.sum();
    }

    @Override
    public long getCallsFailed() {
        return callsFailed.sum();
    }

    @Override
    public long getBytesIn() {
        return bytesIn.sum();
    }

    @Override
    public long getBytesOut() {
        return bytesOut.sum();
    }

    @Override
    public long getRequestNanosP50() {
        return counting ? requestTimes.percentile(0.50) : 0;
    }

    @Override
    public long getRequestNanosP99() {
        return counting ? requestTimes.percentile(0.99) : 0;
    }

    @Override
    public long getRequestNanosMax() {
        return counting ? requestTimes.max() : 0;
    }

    @Override
    public long getCallNanosP50() {
        return callTimes != null ? callTimes.percentile(0.50) : 0;
    }

    @Override
    public long getCallNanosP99() {
        return callTimes != null ? callTimes.percentile(0.99) : 0;
    }

    @Override
    public long getCallNanosMax() {
        return callTimes != null ? callTimes.max() : 0;
    }
}
