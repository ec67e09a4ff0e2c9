// A server's figures and their registration with the platform MBean server.
package pelo.nativebridge.monitor;

import java.lang.System.Logger.Level;
import java.lang.management.ManagementFactory;
import java.nio.file.Path;
import java.util.Collection;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.concurrent.atomic.LongAdder;
import java.util.function.Supplier;
import javax.management.InstanceAlreadyExistsException;
import javax.management.JMException;
import javax.management.MBeanServer;
import javax.management.ObjectName;
import jdk.net.UnixDomainPrincipal;
import pelo.nativebridge.NativeConnection;
import pelo.nativebridge.ServerMXBean;
import pelo.nativebridge.io.LogText;
import pelo.nativebridge.io.WorkerPool;
import pelo.nativebridge.requests.ObjectNames;

/**
 * Counts what happens to a server's connections and shows it, with the figures of its workers and
 * tables, as a {@link ServerMXBean}. The MBean is registered when the server starts or serves its
 * first connection, and removed when it closes; a server built with monitoring off counts nothing
 * and registers nothing. A registration that fails is logged and the server serves on without it.
 */
public final class ServerMonitor implements ServerMXBean {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    public static final String DOMAIN = "pelo.nativebridge";
    /** The monitor of connections made without a server, in tests: counts nothing. */
    public static final ServerMonitor OFF = new ServerMonitor(false, Path.of(""), java.util.List::of, null);

    /** Why a connection ended, as the server's figures count it. */
    public enum Ended {
        END_OF_STREAM,
        BAD_INPUT,
        OVERLOADED,
        CLOSED_BY_SERVER,
        WRITE_FAILED,
        OTHERWISE;

        private static final Ended[] VALUES = values();
    }

    private final boolean on;
    private final Path socketPath;
    private final Supplier<Collection<NativeConnection>> connections;
    private final WorkerPool workers;
    private final LongAdder accepted = new LongAdder();
    private final LongAdder refused = new LongAdder();
    private final AtomicLongArray ended = new AtomicLongArray(Ended.VALUES.length);
    /** The name registered, null while none is; guarded by this. */
    private ObjectName name;
    /** The value of the name's key that the connections' names repeat; guarded by this. */
    private String serverKey;

    private boolean closed;

    public ServerMonitor(
            boolean on, Path socketPath, Supplier<Collection<NativeConnection>> connections, WorkerPool workers) {
        this.on = on;
        this.socketPath = socketPath;
        this.connections = connections;
        this.workers = workers;
    }

    public static MBeanServer platform() {
        return ManagementFactory.getPlatformMBeanServer();
    }

    /**
     * Registers the server's MBean unless it is registered, the server closed or monitoring is off.
     * A second server on the same path, which may launch programs without listening, gets the
     * path with a number after it.
     */
    public synchronized void register() {
        if (!on || name != null || closed) {
            return;
        }
        for (int serial = 1; serial < 100; serial++) {
            String key = ObjectName.quote(serial == 1 ? socketPath.toString() : socketPath + " (" + serial + ")");
            try {
                ObjectName candidate = new ObjectName(DOMAIN + ":type=Server,name=" + key);
                platform().registerMBean(this, candidate);
                name = candidate;
                serverKey = key;
                return;
            } catch (InstanceAlreadyExistsException taken) {
                // another server on the same path: try the next number
            } catch (JMException | RuntimeException e) {
                LOG.log(Level.DEBUG, "registering the server''s MBean failed: {0}", LogText.escape(e.toString()));
                return;
            }
        }
    }

    /** Removes the server's MBean for good; the connections have removed theirs. */
    public synchronized void close() {
        closed = true;
        if (name != null) {
            unregister(name);
            name = null;
        }
    }

    /** The figures of a new connection of this server. */
    public ConnectionMonitor connection(String label, UnixDomainPrincipal peer, ObjectNames names) {
        return on ? new ConnectionMonitor(this, label, peer, names) : ConnectionMonitor.OFF;
    }

    /** The name a connection's MBean registers under; null while the server has none. */
    public synchronized ObjectName connectionName(String label) throws JMException {
        if (name == null) {
            return null;
        }
        return new ObjectName(DOMAIN + ":type=Connection,server=" + serverKey + ",name=" + label);
    }

    /**
     * Where the MBeans of connections are registered and removed: the platform's MBean server takes
     * tens of microseconds for each, which the acceptor and the I/O threads, serving many others,
     * should not spend. One thread, so each change comes in order, made while there is work and
     * gone a while after.
     */
    private static final ThreadPoolExecutor MBEAN_CHANGES =
            new ThreadPoolExecutor(0, 1, 5, TimeUnit.SECONDS, new LinkedBlockingQueue<>(), task -> {
                Thread thread = new Thread(task, "native-bridge-monitor");
                thread.setDaemon(true);
                return thread;
            });

    /** Removes an ended connection's MBean soon, on the thread that registers and removes them. */
    public static void unregisterSoon(ObjectName registered) {
        soon(() -> unregister(registered));
    }

    /** Runs a registration or removal of a connection's MBean on their thread, in order. */
    public static void soon(Runnable change) {
        try {
            MBEAN_CHANGES.execute(change);
        } catch (RuntimeException e) {
            change.run();
        }
    }

    public static void unregister(ObjectName registered) {
        try {
            platform().unregisterMBean(registered);
        } catch (JMException | RuntimeException e) {
            LOG.log(Level.DEBUG, "removing MBean {0} failed: {1}", registered, LogText.escape(e.toString()));
        }
    }

    public void accepted() {
        if (on) {
            accepted.increment();
        }
    }

    public void refused() {
        if (on) {
            refused.increment();
        }
    }

    public void ended(Ended why) {
        ended.incrementAndGet(why.ordinal());
    }

    @Override
    public String getSocketPath() {
        return socketPath.toString();
    }

    @Override
    public int getConnectionsOpen() {
        return connections.get().size();
    }

    @Override
    public long getConnectionsAccepted() {
        return accepted.sum();
    }

    @Override
    public long getConnectionsRefused() {
        return refused.sum();
    }

    @Override
    public long getConnectionsEndedAtEndOfStream() {
        return ended.get(Ended.END_OF_STREAM.ordinal());
    }

    @Override
    public long getConnectionsEndedOnBadInput() {
        return ended.get(Ended.BAD_INPUT.ordinal());
    }

    @Override
    public long getConnectionsEndedOverloaded() {
        return ended.get(Ended.OVERLOADED.ordinal());
    }

    @Override
    public long getConnectionsClosedByServer() {
        return ended.get(Ended.CLOSED_BY_SERVER.ordinal());
    }

    @Override
    public long getConnectionsEndedOnWriteFailure() {
        return ended.get(Ended.WRITE_FAILED.ordinal());
    }

    @Override
    public long getConnectionsEndedOtherwise() {
        return ended.get(Ended.OTHERWISE.ordinal());
    }

    @Override
    public int getWorkersBusy() {
        return workers == null ? 0 : workers.load().busy();
    }

    @Override
    public int getWorkersIdle() {
        return workers == null ? 0 : workers.load().idle();
    }

    @Override
    public int getWorkersQueued() {
        return workers == null ? 0 : workers.load().queued();
    }

    @Override
    public long getObjects() {
        long objects = 0;
        for (NativeConnection connection : connections.get()) {
            objects += connection.objectCount();
        }
        return objects;
    }
}
