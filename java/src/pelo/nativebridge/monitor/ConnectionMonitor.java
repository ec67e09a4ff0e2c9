// A connection's figures, counted where its requests and calls are served, and its MBean.
package pelo.nativebridge.monitor;

import java.lang.System.Logger.Level;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.util.SortedMap;
import java.util.TreeMap;
import javax.management.Attribute;
import javax.management.AttributeList;
import javax.management.AttributeNotFoundException;
import javax.management.DynamicMBean;
import javax.management.InvalidAttributeValueException;
import javax.management.JMException;
import javax.management.MBeanException;
import javax.management.MBeanInfo;
import javax.management.ObjectName;
import javax.management.ReflectionException;
import javax.management.StandardMBean;
import jdk.net.UnixDomainPrincipal;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.ConnectionMXBean;
import pelo.nativebridge.io.LogText;
import pelo.nativebridge.requests.ObjectNames;

/**
 * Counts a connection's requests, calls and bytes, and shows them as a {@link ConnectionMXBean}
 * while the connection lives. Counting allocates nothing but the parts made with their first use
 * (the histograms, the failures by status): atomic counters, and the clock read once at each end
 * of a request or call. A server may hold tens of thousands of connections, most of them idle,
 * so a connection's figures are kept small: one array of counters, and nothing yet of what it has
 * not met. With monitoring off every connection shares {@link #OFF}, which counts nothing and
 * reads no clock; the flight-recorder events are made, or not, either way.
 *
 * <p>Registered as a {@link DynamicMBean} that shows what an MXBean of {@link ConnectionMXBean}
 * would, its attributes read through such an MXBean made for the reading: an MXBean registered as
 * such costs the platform's MBean server a wrapper and a weak reference of its own for each
 * connection, held all the connection's life for the few moments a tool reads it.
 */
public final class ConnectionMonitor implements ConnectionMXBean, DynamicMBean {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    /** Statuses counted apart; any above shares the last slot. */
    private static final int STATUSES = 32;
    /** Where each count sits in counts: the request families first, by ordinal. */
    private static final int CALLS_IN_FLIGHT = RequestFamily.values().length;

    private static final int CALLS_COMPLETED = CALLS_IN_FLIGHT + 1;
    private static final int CALLS_TIMED_OUT = CALLS_IN_FLIGHT + 2;
    private static final int CALLS_FAILED = CALLS_IN_FLIGHT + 3;
    private static final int BYTES_IN = CALLS_IN_FLIGHT + 4;
    private static final int BYTES_OUT = CALLS_IN_FLIGHT + 5;
    private static final int COUNTS = CALLS_IN_FLIGHT + 6;
    private static final VarHandle COUNT = MethodHandles.arrayElementVarHandle(long[].class);
    private static final VarHandle FAILURES;
    private static final VarHandle REQUEST_TIMES;
    private static final VarHandle CALL_TIMES;

    static {
        try {
            MethodHandles.Lookup lookup = MethodHandles.lookup();
            FAILURES = lookup.findVarHandle(ConnectionMonitor.class, "failures", long[].class);
            REQUEST_TIMES = lookup.findVarHandle(ConnectionMonitor.class, "requestTimes", LatencyHistogram.class);
            CALL_TIMES = lookup.findVarHandle(ConnectionMonitor.class, "callTimes", LatencyHistogram.class);
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    /** The figures of every connection of a server with monitoring off: nothing is counted, nothing registered. */
    public static final ConnectionMonitor OFF = new ConnectionMonitor(null, "", null, null);

    /**
     * What every connection's MBean shows of itself: the same for all, and never changed. Made
     * with the first registration, so that a server with monitoring off never introspects it.
     */
    private static final class Shown {
        static final MBeanInfo INFO = OFF.view().getMBeanInfo();
    }

    /** Null with monitoring off. */
    private final ServerMonitor server;

    private final boolean counting;
    private final String label;
    private final UnixDomainPrincipal peer;
    private final ObjectNames names;
    /**
     * Requests by family, calls and bytes, each changed by atomic increments; null with monitoring
     * off. Atomic fields of one small array rather than adders, which take several times the room.
     */
    private final long[] counts;
    /** Failed requests by status, made with the first failure; most connections have none. */
    private volatile long[] failures;
    /** Made with the first request served; a connection may make none. */
    private volatile LatencyHistogram requestTimes;
    /** Made with the first call into native code: most connections make none. */
    private volatile LatencyHistogram callTimes;
    /** The name registered, null while none is; guarded by this. */
    private ObjectName name;

    private boolean ended;

    public ConnectionMonitor(ServerMonitor server, String label, UnixDomainPrincipal peer, ObjectNames names) {
        this.server = server;
        this.counting = server != null;
        this.label = label;
        this.peer = peer;
        this.names = names;
        this.counts = counting ? new long[COUNTS] : null;
    }

    /**
     * Registers the MBean soon, on the thread that registers and removes them, so that neither
     * the acceptor nor an I/O thread spends the platform MBean server's time on it; a removal comes
     * after its registration there.
     */
    public void register() {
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
            LOG.log(
                    Level.DEBUG,
                    "{0}: registering the connection''s MBean failed: {1}",
                    label,
                    LogText.escape(e.toString()));
        }
    }

    /** Counts the end with the server and removes the MBean; once only, as the connection ends once. */
    public void ended(ServerMonitor.Ended why) {
        if (!counting) {
            return; // OFF, shared by every connection: nothing to remove, nothing to count
        }
        synchronized (this) {
            ended = true;
            if (name != null) {
                ServerMonitor.unregisterSoon(name);
                name = null;
            }
        }
        server.ended(why);
    }

    /**
     * The histogram in the field, made now if there is none. Not under the monitor's lock, which a
     * registration holds for a while: two threads may make one each, and one of them is kept.
     */
    private LatencyHistogram histogram(VarHandle field) {
        LatencyHistogram made = (LatencyHistogram) field.getVolatile(this);
        if (made == null) {
            LatencyHistogram fresh = new LatencyHistogram();
            made = (LatencyHistogram) field.compareAndExchange(this, null, fresh);
            if (made == null) {
                made = fresh;
            }
        }
        return made;
    }

    private void count(int index, long amount) {
        COUNT.getAndAdd(counts, index, amount);
    }

    private long count(int index) {
        return counts == null ? 0 : (long) COUNT.getVolatile(counts, index);
    }

    private void failed(int status) {
        long[] byStatus = (long[]) FAILURES.getVolatile(this);
        if (byStatus == null) {
            long[] fresh = new long[STATUSES];
            byStatus = (long[]) FAILURES.compareAndExchange(this, null, fresh);
            if (byStatus == null) {
                byStatus = fresh;
            }
        }
        COUNT.getAndAdd(byStatus, Math.min(Math.max(status, 0), STATUSES - 1), 1L);
    }

    /** When a request was read, for its time; 0 when nothing counts it. */
    public long requestRead() {
        return counting ? System.nanoTime() : 0;
    }

    /** A request answered with the status, read at started, with its event or null. */
    public void served(int code, int status, long started, RequestServedEvent event) {
        if (counting) {
            histogram(REQUEST_TIMES).record(System.nanoTime() - started);
            RequestFamily family = RequestFamily.of(code);
            if (family != null) {
                count(family.ordinal(), 1);
            }
            if (status != BridgeStatus.OK) {
                failed(status);
            }
        }
        if (event != null) {
            event.finish(status);
        }
    }

    /** A call about to be made, for its time; 0 when nothing counts it. */
    public long callStarted() {
        if (!counting) {
            return 0;
        }
        count(CALLS_IN_FLIGHT, 1);
        return System.nanoTime();
    }

    /** A call started at started that ended with the status, with its event or null. */
    public void callEnded(int status, long started, CallMadeEvent event) {
        if (counting) {
            histogram(CALL_TIMES).record(System.nanoTime() - started);
            count(CALLS_IN_FLIGHT, -1);
            count(
                    status == BridgeStatus.OK
                            ? CALLS_COMPLETED
                            : status == BridgeStatus.TIMED_OUT ? CALLS_TIMED_OUT : CALLS_FAILED,
                    1);
        }
        if (event != null) {
            event.finish(status);
        }
    }

    public void bytesIn(int count) {
        if (counting && count > 0) {
            count(BYTES_IN, count);
        }
    }

    public void bytesOut(int count) {
        if (counting && count > 0) {
            count(BYTES_OUT, count);
        }
    }

    /** The figures as an MXBean of their interface shows them: types mapped to open ones, nothing settable. */
    private StandardMBean view() {
        return new StandardMBean(this, ConnectionMXBean.class, true);
    }

    @Override
    public MBeanInfo getMBeanInfo() {
        return Shown.INFO;
    }

    @Override
    public Object getAttribute(String attribute)
            throws AttributeNotFoundException, MBeanException, ReflectionException {
        return view().getAttribute(attribute);
    }

    @Override
    public AttributeList getAttributes(String[] attributes) {
        return view().getAttributes(attributes);
    }

    @Override
    public void setAttribute(Attribute attribute)
            throws AttributeNotFoundException, InvalidAttributeValueException, MBeanException, ReflectionException {
        view().setAttribute(attribute);
    }

    @Override
    public AttributeList setAttributes(AttributeList attributes) {
        return view().setAttributes(attributes);
    }

    @Override
    public Object invoke(String operation, Object[] parameters, String[] signature)
            throws MBeanException, ReflectionException {
        return view().invoke(operation, parameters, signature);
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
        return count(RequestFamily.FIELD.ordinal());
    }

    @Override
    public long getMethodRequests() {
        return count(RequestFamily.METHOD.ordinal());
    }

    @Override
    public long getArrayRequests() {
        return count(RequestFamily.ARRAY.ordinal());
    }

    @Override
    public long getStringRequests() {
        return count(RequestFamily.STRING.ordinal());
    }

    @Override
    public long getCreationRequests() {
        return count(RequestFamily.CREATION.ordinal());
    }

    @Override
    public long getReleaseRequests() {
        return count(RequestFamily.RELEASE.ordinal());
    }

    @Override
    public long getFailedRequests() {
        long[] byStatus = failures;
        long failed = 0;
        for (int i = 0; byStatus != null && i < STATUSES; i++) {
            failed += (long) COUNT.getVolatile(byStatus, i);
        }
        return failed;
    }

    @Override
    public SortedMap<Integer, Long> getFailuresByStatus() {
        long[] counted = failures;
        SortedMap<Integer, Long> byStatus = new TreeMap<>();
        for (int i = 0; counted != null && i < STATUSES; i++) {
            long count = (long) COUNT.getVolatile(counted, i);
            if (count > 0) {
                byStatus.put(i, count);
            }
        }
        return byStatus;
    }

    @Override
    public long getCallsInFlight() {
        return count(CALLS_IN_FLIGHT);
    }

    @Override
    public long getCallsCompleted() {
        return count(CALLS_COMPLETED);
    }

    @Override
    public long getCallsTimedOut() {
        return count(CALLS_TIMED_OUT);
    }

    @Override
    public long getCallsFailed() {
        return count(CALLS_FAILED);
    }

    @Override
    public long getBytesIn() {
        return count(BYTES_IN);
    }

    @Override
    public long getBytesOut() {
        return count(BYTES_OUT);
    }

    @Override
    public long getRequestNanosP50() {
        LatencyHistogram times = requestTimes;
        return times != null ? times.percentile(0.50) : 0;
    }

    @Override
    public long getRequestNanosP99() {
        LatencyHistogram times = requestTimes;
        return times != null ? times.percentile(0.99) : 0;
    }

    @Override
    public long getRequestNanosMax() {
        LatencyHistogram times = requestTimes;
        return times != null ? times.max() : 0;
    }

    @Override
    public long getCallNanosP50() {
        LatencyHistogram times = callTimes;
        return times != null ? times.percentile(0.50) : 0;
    }

    @Override
    public long getCallNanosP99() {
        LatencyHistogram times = callTimes;
        return times != null ? times.percentile(0.99) : 0;
    }

    @Override
    public long getCallNanosMax() {
        LatencyHistogram times = callTimes;
        return times != null ? times.max() : 0;
    }
}
