// The Java side of the bridge: published objects, the listening socket and the connections it accepts.
package pelo.nativebridge;

import java.io.IOException;
import java.io.InputStream;
import java.lang.System.Logger.Level;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Optional;
import java.util.Properties;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Executor;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Consumer;
import java.util.function.Predicate;
import jdk.net.UnixDomainPrincipal;
import pelo.nativebridge.io.LogText;
import pelo.nativebridge.io.Refusals;
import pelo.nativebridge.io.SocketSafety;
import pelo.nativebridge.io.WorkerPool;
import pelo.nativebridge.launch.BundledLauncher;
import pelo.nativebridge.launch.LauncherLocation;
import pelo.nativebridge.monitor.ServerMonitor;
import pelo.nativebridge.requests.Members;
import pelo.nativebridge.requests.MemoryLimit;
import pelo.nativebridge.requests.ObjectNames;
import pelo.nativebridge.requests.ReaderThread;
import pelo.nativebridge.requests.RequestContext;
import pelo.nativebridge.requests.TypeNames;
import pelo.nativebridge.wire.PacketBuilder;

/**
 * Serves native processes over a Unix-domain socket. The application publishes objects under names
 * of its choosing; every connection sees them, and keeps the objects it receives or creates in a
 * table of its own that is dropped when it ends. Native requests are served by reflection:
 * method calls and instantiation on a shared pool of worker threads, bounded in all and per
 * connection ({@link Builder#workers}, {@link Builder#workersPerConnection}), so a request that
 * waits for native code holds up no other connection; the rest on the I/O threads that read the
 * connections' packets, a few for all connections ({@link Builder#ioThreads}).
 *
 * <pre>{@code
 * try (NativeBridgeServer server = NativeBridgeServer.builder().build()) {
 *     server.publish("settings", settings);
 *     server.start();                       // listens on the default path
 *     ...
 * }
 * }</pre>
 *
 * <p>The server logs through {@link System.Logger} under the name {@code pelo.nativebridge}:
 * connections accepted, launched and ended, with the peer's user and why it ended, at
 * {@link Level#DEBUG DEBUG}; connections refused and input that ends a connection at
 * {@link Level#WARNING WARNING}; a failure inside the server while serving a request at
 * {@link Level#WARNING WARNING} with its stack trace.
 */
public final class NativeBridgeServer implements AutoCloseable {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    /** The system property that names the launcher program when the builder gives none. */
    public static final String LAUNCHER_PROPERTY = "pelo.launcher";

    private static final String VERSION = readVersion();
    private static final long DEFAULT_SPIN_NANOS = 200_000;

    private final Path socketPath;
    private final Path launcher;
    private final Charset ebcdic;
    private final Duration launchTimeout;
    private final Duration callTimeout;
    private final Predicate<UnixDomainPrincipal> peerCheck;
    private final TypeNames types;
    private final Members members;
    private final Map<String, Object> published = new ConcurrentHashMap<>();
    private final AtomicLong nameSerial = new AtomicLong();
    private final Set<NativeConnection> connections = ConcurrentHashMap.newKeySet();
    private final WorkerPool workers;
    /** Threads that read a packet arriving in pieces, one per such packet while it lasts. */
    private final WorkerPool readers;
    /** Threads that serve nested calls beyond the connections' own workers. */
    private final WorkerPool nested;

    private final ConnectionLimits limits;
    private final Duration idleTimeout;
    /** Where refused peers are told why, off the acceptor. */
    private final Refusals.Answers refusalAnswers = new Refusals.Answers();
    /** Closes connections idle for longer than the idle timeout; made with the first connection when there is one. */
    private java.util.concurrent.ScheduledExecutorService idleCheck;

    private final NativeConnection.Services services;
    private final ObjectNames.Quotas quotas;
    private final MemoryLimit memory;
    private final WorkerPool.ThreadStarter starter;
    private final ServerMonitor monitor;
    private final int ioThreads;
    /** The I/O threads, made with the first connection; the next connection goes to the loop after the last. */
    private IoLoop[] loops;

    private final AtomicInteger nextLoop = new AtomicInteger();
    private volatile Consumer<NativeConnection> connectionListener = connection -> {};
    private ServerSocketChannel listener;
    private volatile boolean closed;

    private NativeBridgeServer(Builder builder) {
        this.socketPath = builder.socketPath != null ? builder.socketPath : defaultSocketPath();
        this.launcher = builder.launcher;
        this.ebcdic = builder.ebcdic;
        this.launchTimeout = builder.launchTimeout;
        this.callTimeout = builder.callTimeout;
        this.peerCheck = builder.peerCheck;
        this.types = new TypeNames(builder.classLoader, builder.accessPolicy.rules(), published, builder.typeLimit);
        this.members = new Members(builder.accessPolicy.rules());
        this.starter = builder.starter;
        this.workers = new WorkerPool(
                builder.workers,
                starter,
                "native-bridge-worker",
                builder.workerSpin.toNanos(),
                WorkerPool.spinnersFor(builder.processors));
        this.readers = new WorkerPool(Integer.MAX_VALUE, starter, "native-bridge-reader", 0, 0, ReaderThread::new);
        this.monitor = new ServerMonitor(builder.monitoring, socketPath, this::connections, workers);
        this.nested = new WorkerPool(Integer.MAX_VALUE, starter, "native-bridge-nested", 0, 0);
        this.services = new NativeConnection.Services(
                workers,
                readers,
                new NativeConnection.Limits(builder.workersPerConnection, builder.queuedRequests, builder.backlogBytes),
                callTimeout,
                monitor,
                builder.completions,
                new NativeConnection.NestedCalls(nested, builder.nestedCalls));
        this.limits = new ConnectionLimits(builder.maxConnections, builder.maxConnectionsPerUser);
        this.idleTimeout = builder.idleTimeout;
        this.ioThreads = builder.ioThreads;
        this.quotas = new ObjectNames.Quotas(builder.objectQuota, builder.byteQuota, builder.arrayTypeQuota);
        this.memory = new MemoryLimit(builder.memoryLimit > 0 ? builder.memoryLimit : MemoryLimit.defaultLimit());
    }

    /**
     * A builder with every setting at its default.
     *
     * @return a new builder
     */
    public static Builder builder() {
        return new Builder();
    }

    /**
     * The version of this server, the project's version number, such as {@code 1.0.0}; the same
     * as the jar manifest's {@code Implementation-Version}.
     *
     * @return the version text, "unknown" for a server built without its version
     */
    public static String version() {
        return VERSION;
    }

    /**
     * The default socket path: the directory that PELO_LOCATION_DOMAINSOCKET names, else
     * /tmp/console/, followed by "NativeBridgeServer".
     *
     * @return the path native processes connect to by default
     */
    public static Path defaultSocketPath() {
        return SocketSafety.defaultSocketPath(System.getenv());
    }

    /**
     * Where {@link #start()} listens.
     *
     * @return the socket path
     */
    public Path socketPath() {
        return socketPath;
    }

    /**
     * Makes an object reachable by every connection under the name; replaces an earlier one.
     *
     * @param name the name native code uses; not "null", at most 65535 bytes of UTF-8
     * @param object the object, not null
     * @throws IllegalArgumentException when the name cannot be used
     */
    public void publish(String name, Object object) {
        Objects.requireNonNull(object, "object");
        if (name.equals(ObjectNames.NULL_NAME)
                || name.getBytes(StandardCharsets.UTF_8).length > PacketBuilder.MAX_UTF_BYTES) {
            throw new IllegalArgumentException("cannot publish under the name " + name);
        }
        published.put(name, object);
    }

    /**
     * Withdraws a published name.
     *
     * @param name the published name
     * @return its object, or null when it was not published
     */
    public Object unpublish(String name) {
        return published.remove(name);
    }

    /**
     * Sets what is called with each new connection, accepted or launched, before its first
     * request is read. It runs on the thread that accepts connections, so it should hand longer
     * work to a thread of its own.
     *
     * @param listener called with each new connection
     */
    public void setConnectionListener(Consumer<NativeConnection> listener) {
        this.connectionListener = Objects.requireNonNull(listener);
    }

    /**
     * The connections that are open now.
     *
     * @return a copy of the list
     */
    public List<NativeConnection> connections() {
        return List.copyOf(connections);
    }

    /**
     * Listens on the socket path and accepts connections on a thread of its own. The directory is
     * created (mode 0700) or checked first; a socket left by a server that is gone is replaced.
     *
     * @throws IOException when the directory is not private to this user, another server listens
     *     on the path, or the socket cannot be made
     * @throws IllegalStateException when the server was started or closed before
     */
    public synchronized void start() throws IOException {
        if (listener != null || closed) {
            throw new IllegalStateException("server already started or closed");
        }
        // The log's time stamps read the time-zone data on first use: read it now, while the
        // process can still open files, so a record about running out of descriptors can be written.
        java.util.TimeZone.getDefault();
        Path directory = socketPath.toAbsolutePath().getParent();
        Object checked = SocketSafety.prepareDirectory(directory);
        SocketSafety.clearStaleSocket(socketPath);
        ServerSocketChannel bound = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
        try {
            bound.bind(UnixDomainSocketAddress.of(socketPath));
            SocketSafety.confirmBound(socketPath, checked);
        } catch (IOException e) {
            bound.close();
            throw e;
        }
        listener = bound;
        monitor.register();
        Thread acceptor = new Thread(new Acceptor(this, bound, monitor), "native-bridge-acceptor");
        acceptor.setDaemon(true);
        acceptor.start();
    }

    /**
     * Starts a native program through the launcher and returns it once it runs and has connected.
     * The launcher runs as {@code launcher <socketPath> <program> <args...>} on a fresh socket in
     * a private temporary directory, which is removed again once the program is connected. The
     * program shares the server's own standard input, output and error
     * ({@link ProcessBuilder#inheritIO()}).
     *
     * <p>The launcher is the one {@link Builder#launcher(Path)} names, else the one the system
     * property {@value #LAUNCHER_PROPERTY} names, else {@code peloNativeBridgeLauncher} found
     * beside this server's jar, then in {@code ../../libexec/} from the jar's directory (where an
     * installed tree keeps it: {@code share/java/} and {@code libexec/}), then on {@code PATH},
     * else the one this jar carries for its platform (Linux on x86-64), copied out into the
     * user's cache ({@code $XDG_CACHE_HOME/peloNativeBridge/}, else
     * {@code ~/.cache/peloNativeBridge/}) and checked against its SHA-256 before it runs.
     *
     * @param command the program and its arguments
     * @return the running program and its connection
     * @throws LaunchException when the launcher ended, or could not run the program, before the
     *     program connected: with the launcher's exit status and the text it reported
     * @throws IOException when the program did not connect within the launch timeout, the
     *     launcher could not be started, or the carried launcher could not be put in a private
     *     cache directory
     * @throws IllegalStateException when no launcher is found
     */
    public LaunchedProgram launch(String... command) throws IOException {
        return launch(new ProcessBuilder(command).inheritIO());
    }

    /**
     * As {@link #launch(String...)}, with the program's command, directory, environment and
     * standard streams from the builder. Its redirects decide where the program's standard
     * streams go; a stream left at {@link ProcessBuilder.Redirect#PIPE PIPE}, the builder's own
     * default, is a pipe that the caller reads through {@link LaunchedProgram#process()}, or the
     * program blocks once the pipe is full.
     *
     * @param program the program to run and how
     * @return the running program and its connection
     * @throws LaunchException when the launcher ended, or could not run the program, before the
     *     program connected: with the launcher's exit status and the text it reported
     * @throws IOException when the program did not connect within the launch timeout, the
     *     launcher could not be started, or the carried launcher could not be put in a private
     *     cache directory
     * @throws IllegalStateException when no launcher is found
     */
    public LaunchedProgram launch(ProcessBuilder program) throws IOException {
        return Launch.start(this, launcherPath(), program, launchTimeout);
    }

    /** Stops listening, ends every connection and removes the socket. */
    @Override
    public void close() {
        synchronized (this) {
            if (closed) {
                return;
            }
            closed = true;
        }
        if (listener != null) {
            try {
                listener.close();
                Files.deleteIfExists(socketPath);
            } catch (IOException e) {
                LOG.log(Level.DEBUG, "closing the listener: {0}", e);
            }
        }
        connections().forEach(NativeConnection::close);
        synchronized (this) {
            if (loops != null) {
                for (IoLoop loop : loops) {
                    loop.close();
                }
            }
        }
        workers.shutdown();
        readers.shutdown();
        nested.shutdown();
        refusalAnswers.close();
        synchronized (this) {
            if (idleCheck != null) {
                idleCheck.shutdownNow();
            }
        }
        monitor.close();
    }

    /** The most workers that spin at once. */
    int spinnerLimit() {
        return workers.spinnerLimit();
    }

    /**
     * The loop of the next connection, in turn. The loops and their threads are made with the
     * first connection, as many as the setting asks or as the process can have, at least one.
     */
    private synchronized IoLoop nextLoop() throws IOException {
        if (loops == null) {
            List<IoLoop> made = new ArrayList<>();
            try {
                while (made.size() < ioThreads) {
                    IoLoop loop = new IoLoop("native-bridge-io-" + (made.size() + 1));
                    try {
                        loop.start(starter);
                    } catch (RuntimeException | Error e) {
                        loop.close();
                        throw e;
                    }
                    made.add(loop);
                }
            } catch (IOException | RuntimeException | Error e) {
                if (made.isEmpty()) {
                    throw e;
                }
                Acceptor.logQuietly("serving with fewer I/O threads than asked: {0}", e);
            }
            loops = made.toArray(new IoLoop[0]);
        }
        return loops[Math.floorMod(nextLoop.getAndIncrement(), loops.length)];
    }

    /** Whether the server has been closed, after which the acceptor takes no more connections. */
    boolean isClosed() {
        return closed;
    }

    /** Serves a peer that connected of its own, counted against the connection limits; as {@link #serve(SocketChannel)}. */
    void serveAccepted(SocketChannel channel) throws IOException {
        serve(channel, true);
    }

    /** Checks the peer and serves it, a launched program beyond the connection limits; null (and the channel closed) when the peer is refused. */
    NativeConnection serve(SocketChannel channel) throws IOException {
        return serve(channel, false);
    }

    /** As {@link #serve(SocketChannel)}; a peer that connected of its own is counted against the connection limits. */
    private NativeConnection serve(SocketChannel channel, boolean limited) throws IOException {
        NativeConnection connection;
        monitor.register();
        String user = null;
        try {
            UnixDomainPrincipal peer = SocketSafety.peerOf(channel);
            if (peer == null || !peerCheck.test(peer)) {
                monitor.refused();
                LOG.log(
                        Level.WARNING,
                        "refused a connection from {0}: only this user and root are served",
                        peer == null
                                ? "a peer of unknown user"
                                : "user " + peer.user().getName());
                channel.close();
                return null;
            }
            if (limited) {
                String refusal = limits.admit(peer.user().getName());
                if (refusal != null) {
                    monitor.refused();
                    refusalAnswers.refuse(channel, refusal);
                    return null;
                }
                user = peer.user().getName();
            }
            String counted = user;
            RequestContext context =
                    new RequestContext(new ObjectNames(published, nameSerial, quotas, memory), types, members, ebcdic);
            connection = new NativeConnection(channel, nextLoop(), peer, context, services, ended -> {
                connections.remove(ended);
                if (counted != null) {
                    limits.leave(counted);
                }
            });
        } catch (IOException | RuntimeException | Error e) {
            if (user != null) {
                limits.leave(user);
            }
            closeQuietly(channel);
            throw e;
        }
        connections.add(connection);
        monitor.accepted();
        if (closed) {
            connection.close();
            return null;
        }
        LOG.log(Level.DEBUG, "accepted {0}", connection);
        try {
            connectionListener.accept(connection);
            watchIdle();
            connection.start();
        } catch (RuntimeException | Error e) {
            LOG.log(Level.WARNING, "ending {0}: {1}", connection, LogText.escape(e.toString()));
            connection.close();
            return null;
        }
        return connection;
    }

    /** Starts the check for idle connections, once, when there is an idle timeout. */
    private synchronized void watchIdle() {
        if (idleTimeout.isZero() || idleCheck != null || closed) {
            return;
        }
        idleCheck =
                java.util.concurrent.Executors.newSingleThreadScheduledExecutor(daemonThreads("native-bridge-idle"));
        long period = Math.max(1, idleTimeout.toMillis() / 4);
        idleCheck.scheduleWithFixedDelay(
                () -> {
                    long now = System.nanoTime();
                    for (NativeConnection connection : connections) {
                        try {
                            connection.closeIfIdle(now, idleTimeout);
                        } catch (RuntimeException | Error e) {
                            // A failure would cancel the check for good: that connection is left for the next round.
                            Acceptor.logQuietly("checking a connection for idleness failed: {0}", e);
                        }
                    }
                },
                period,
                period,
                java.util.concurrent.TimeUnit.MILLISECONDS);
    }

    private static void closeQuietly(SocketChannel channel) {
        if (channel != null) {
            try {
                channel.close();
            } catch (IOException e) {
                // nothing more to release
            }
        }
    }

    private Path launcherPath() throws IOException {
        if (launcher != null) {
            return launcher;
        }
        String property = System.getProperty(LAUNCHER_PROPERTY);
        if (property != null && !property.isEmpty()) {
            return Path.of(property);
        }
        Optional<Path> found =
                LauncherLocation.find(LauncherLocation.codeSource(NativeBridgeServer.class), System.getenv("PATH"));
        if (found.isEmpty()) {
            found = BundledLauncher.extracted();
        }
        return found.orElseThrow(() -> new IllegalStateException("no launcher: set " + LAUNCHER_PROPERTY
                + " or Builder.launcher, or install " + LauncherLocation.NAME + " beside the server's jar, in "
                + LauncherLocation.INSTALLED_RELATIVE + " from its directory, or on PATH; this jar carries none for "
                + System.getProperty("os.name") + " " + System.getProperty("os.arch")));
    }

    /** The build's version.properties; a build without it still serves, its version unknown. */
    private static String readVersion() {
        try (InputStream in = NativeBridgeServer.class.getResourceAsStream("version.properties")) {
            if (in != null) {
                Properties properties = new Properties();
                properties.load(in);
                return properties.getProperty("version", "unknown");
            }
        } catch (IOException e) {
            LOG.log(Level.WARNING, "reading the server's version: {0}", e);
        }
        return Objects.requireNonNullElse(NativeBridgeServer.class.getPackage().getImplementationVersion(), "unknown");
    }

    static ThreadFactory daemonThreads(String prefix) {
        AtomicInteger count = new AtomicInteger();
        return task -> {
            Thread thread = new Thread(task, prefix + "-" + count.incrementAndGet());
            thread.setDaemon(true);
            return thread;
        };
    }

    /** Settings of a server; every one has a default. Made by {@link NativeBridgeServer#builder()}. */
    public static final class Builder {
        private Path socketPath;
        private Path launcher;
        private Charset ebcdic = Charset.forName("IBM1047");
        private Duration launchTimeout = Duration.ofSeconds(30);
        private Duration callTimeout = Duration.ZERO;
        private ClassLoader classLoader = Objects.requireNonNullElse(
                Thread.currentThread().getContextClassLoader(), NativeBridgeServer.class.getClassLoader());
        private Predicate<UnixDomainPrincipal> peerCheck = SocketSafety.THIS_USER_OR_ROOT;
        private int workers = 512;
        private int workersPerConnection = 64;
        private int queuedRequests = 10_000;
        private long backlogBytes = NativeConnection.Limits.DEFAULT_BACKLOG_BYTES;
        private int nestedCalls = NativeConnection.NestedCalls.DEFAULT_LIMIT;
        private int maxConnections = 65_536;
        private int maxConnectionsPerUser = 65_536;
        private Duration idleTimeout = Duration.ZERO;
        private AccessPolicy accessPolicy = AccessPolicy.open();
        private int objectQuota = ObjectNames.Quotas.DEFAULT.objects();
        private long byteQuota = ObjectNames.Quotas.DEFAULT.bytes();
        private int arrayTypeQuota = ObjectNames.Quotas.DEFAULT.arrayTypes();
        private int typeLimit = TypeNames.DEFAULT_LIMIT;
        /** Zero: half the heap's maximum. */
        private long memoryLimit;

        private WorkerPool.ThreadStarter starter = WorkerPool.ThreadStarter.PLATFORM;
        private int processors = Runtime.getRuntime().availableProcessors();
        private int ioThreads = processors;
        private Duration workerSpin = Duration.ofNanos(DEFAULT_SPIN_NANOS);
        private boolean monitoring = true;
        private Executor completions = AsyncCall.FALLBACK;

        private Builder() {}

        /**
         * Where start() listens; default {@link NativeBridgeServer#defaultSocketPath()}.
         *
         * @param path the socket path, or null for the default
         * @return this builder
         */
        public Builder socketPath(Path path) {
            this.socketPath = path;
            return this;
        }

        /**
         * The launcher program for launch(); default the system property {@value
         * NativeBridgeServer#LAUNCHER_PROPERTY}, then the places {@link
         * NativeBridgeServer#launch(String...)} names.
         *
         * @param path the launcher, or null for the default
         * @return this builder
         */
        public Builder launcher(Path path) {
            this.launcher = path;
            return this;
        }

        /**
         * The code page of the EBCDIC string requests; default IBM1047.
         *
         * @param charset the code page
         * @return this builder
         */
        public Builder ebcdicCharset(Charset charset) {
            this.ebcdic = Objects.requireNonNull(charset);
            return this;
        }

        /**
         * How long launch() waits for the program to run and connect; default 30 seconds.
         *
         * @param timeout the longest wait
         * @return this builder
         */
        public Builder launchTimeout(Duration timeout) {
            this.launchTimeout = Objects.requireNonNull(timeout);
            return this;
        }

        /**
         * How long a call of a native function through a connection of this server waits for its
         * answer when the call gives no timeout of its own; default {@link Duration#ZERO}, no
         * limit. A call that times out fails with status 29; see {@link
         * NativeConnection#invokeRegistered(Duration, String, Object...)}.
         *
         * @param timeout the longest wait, zero for none
         * @return this builder
         * @throws IllegalArgumentException for a negative timeout
         */
        public Builder callTimeout(Duration timeout) {
            this.callTimeout = CallTimeouts.checked(Objects.requireNonNull(timeout));
            return this;
        }

        /**
         * Where the futures of asynchronous native calls complete when the call names no executor
         * ({@link NativeConnection#invokeRegisteredAsync(String, Object...)}, bound methods that
         * return a future); default the executor of CompletableFuture's own asynchronous methods,
         * {@link ForkJoinPool#commonPool()} (a thread per task where that pool runs one task at
         * a time). That pool holds no thread of the server's and refuses nothing, so a future
         * still completes after the server closed, and a completion that waits in {@code get()}
         * or in a native call of its own has the pool add a thread meanwhile. The completions
         * never run on the server's I/O threads.
         *
         * @param executor the executor; one that runs tasks on threads of its own
         * @return this builder
         */
        public Builder completionExecutor(Executor executor) {
            this.completions = Objects.requireNonNull(executor);
            return this;
        }

        /**
         * Where class names of requests are loaded from; default the building thread's context
         * loader.
         *
         * @param loader the class loader
         * @return this builder
         */
        public Builder classLoader(ClassLoader loader) {
            this.classLoader = Objects.requireNonNull(loader);
            return this;
        }

        /**
         * How many worker threads serve method calls and instantiation for all connections
         * together; default 512. Requests beyond it wait their turn.
         *
         * @param count at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder workers(int count) {
            this.workers = atLeastOne(count, "workers");
            return this;
        }

        /**
         * How many of the workers one connection may keep busy at a time; default 64. Its further
         * requests wait their turn. Each nested call (native code calling Java, which calls
         * native code and waits) holds its thread while it waits; calls nested deeper than this
         * run on the threads of {@link #nestedCallThreads}. While every worker is busy, one that
         * finishes goes to the connections that wait for one before it serves more of its own
         * connection, and a connection holding its share of the workers (the workers divided
         * among the connections that hold some) gets no more of them meanwhile. The calls of a
         * connection that ends are interrupted, and its waiting requests dropped.
         *
         * @param count at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder workersPerConnection(int count) {
            this.workersPerConnection = atLeastOne(count, "workers per connection");
            return this;
        }

        /**
         * How many requests of one connection may wait for its workers; default 10,000. A
         * connection with more waiting is ended, with the reason logged at WARNING; other
         * connections go on.
         *
         * @param count at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder queuedRequestsPerConnection(int count) {
            this.queuedRequests = atLeastOne(count, "queued requests per connection");
            return this;
        }

        /**
         * How many bytes of answers one connection may leave unread before the server stops
         * reading its requests; default 4 MiB. Reading goes on once the peer has taken enough of
         * them, as the native side does with a server that does not read; so a peer that sends
         * and never reads holds this much of the heap, not more: each answer counts its bytes and
         * what keeping it costs (some 100 bytes). One answer can pass the bound by its own size
         * (at most 64 KiB for the requests served while reading).
         *
         * @param bytes at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder answerBacklogBytes(long bytes) {
            if (bytes < 1) {
                throw new IllegalArgumentException("answer backlog must be at least 1 byte, not " + bytes);
            }
            this.backlogBytes = bytes;
            return this;
        }

        /**
         * How many threads beyond the workers may serve nested calls at once, in the whole server;
         * default 256. A method call or instantiation that cannot start at once while one of its
         * connection's threads waits for a native function may be what that function waits for
         * (native code calling Java, which calls native code, and so on): it is not queued behind
         * the waiting threads but runs on one of these, at most one per waiting thread. When none
         * is left it fails at once with status 20, "The Native Bridge server has no thread for
         * another nested call: ...". So a chain nests {@link #workersPerConnection} plus this many
         * calls deep at most.
         *
         * @param count at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder nestedCallThreads(int count) {
            this.nestedCalls = atLeastOne(count, "nested call threads");
            return this;
        }

        /**
         * How many connections the server keeps open at once, from all peers together; default
         * 65,536. A peer beyond it gets status 20 for its first request, "The Native Bridge server
         * has no room for another connection: 65536 connections are open, its limit", and is
         * closed. Programs started by {@link NativeBridgeServer#launch(String...)} are not
         * counted.
         *
         * @param count at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder maxConnections(int count) {
            this.maxConnections = atLeastOne(count, "connections");
            return this;
        }

        /**
         * How many connections the server keeps open at once for one peer user (as the socket's
         * credentials give it); default 65,536. A peer beyond it is refused as for {@link
         * #maxConnections}, with "...: user alice has 100 connections open, the limit per user".
         *
         * @param count at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder maxConnectionsPerUser(int count) {
            this.maxConnectionsPerUser = atLeastOne(count, "connections per user");
            return this;
        }

        /**
         * How long a connection may stay idle before the server closes it; default {@link
         * Duration#ZERO}, never. Idle means no packet arrived, and nothing of it was served,
         * waited for or left to write, for the whole time. The peer sees its connection end,
         * as if the server had closed it.
         *
         * @param timeout the longest idle time, zero for none
         * @return this builder
         * @throws IllegalArgumentException for a negative timeout
         */
        public Builder idleTimeout(Duration timeout) {
            if (timeout.isNegative()) {
                throw new IllegalArgumentException("idle timeout must not be negative, not " + timeout);
            }
            this.idleTimeout = timeout;
            return this;
        }

        /**
         * How many objects one connection's table may hold (names it received or created, not the
         * published ones); default 1,000,000. A request that would add one more is refused with
         * status 4 ("quota reached: ..."), and the connection goes on.
         *
         * @param count at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder objectQuota(int count) {
            this.objectQuota = atLeastOne(count, "object quota");
            return this;
        }

        /**
         * How many bytes of arrays and strings one connection's table may hold at a time, and of
         * its requests being read or waiting to be served; default 512 MiB. An array the
         * connection created counts its elements' width (8 bytes for a reference), a string it
         * created the bytes it was made of; a string or array that a method it called returned
         * counts its characters (one byte each while all fit in one, else two) or its elements'
         * width; a request counts the bytes of its string, its method or constructor arguments
         * (twice the bytes of each name, as Java may keep a character in two, and 16 bytes for
         * each argument) or the element names it sets (as arguments), and counts
         * them as it reads them, so the rest of a request that would pass the quota is skipped,
         * never read into memory. Releasing a name gives its bytes back, and a request gives back
         * what it read once it has been served. A request past the quota is refused with status 4
         * ("quota reached: ...") before anything is allocated, and the connection goes on.
         *
         * @param bytes at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder byteQuota(long bytes) {
            if (bytes < 1) {
                throw new IllegalArgumentException("byte quota must be at least 1, not " + bytes);
            }
            this.byteQuota = bytes;
            return this;
        }

        /**
         * How many distinct element types one connection may create arrays of; default 1,000.
         * Each new array type is a class that stays loaded after the connection ends, so this
         * bounds what a connection leaves behind. A request past it is refused with status 4.
         *
         * @param count at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder arrayTypeQuota(int count) {
            this.arrayTypeQuota = atLeastOne(count, "array type quota");
            return this;
        }

        /**
         * How many bytes all connections together may hold, counted as {@link #byteQuota} counts
         * them and with 160 bytes more for each object in a
         * connection's table, which the entry and its name cost whatever the object; default
         * half the JVM's maximum heap ({@code -Xmx}). A request past it is refused with status 4
         * ("memory limit reached: ...") before anything is allocated, and the connection goes on;
         * what a connection held is given back when it ends.
         *
         * @param bytes at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder memoryLimit(long bytes) {
            if (bytes < 1) {
                throw new IllegalArgumentException("memory limit must be at least 1, not " + bytes);
            }
            this.memoryLimit = bytes;
            return this;
        }

        /**
         * How many distinct types requests may have the server load or make, for all connections
         * together and over the server's life; default 10,000. A type is counted by the class it
         * names, however it is written ("int[]" and "[I" are one), the first time any request
         * names it: a class to call or instantiate, a field's or method's target class, a
         * signature's parameter, an array's element type. Each such class stays loaded once made,
         * as does the class loader's record of a name it could not find, so names of no class
         * count as well; primitive types are free. A request that would name one more is refused
         * with status 4 ("type limit reached: ...") before anything is loaded, and the connection
         * goes on; types already counted stay usable. {@link #arrayTypeQuota} bounds what one
         * connection takes of it for arrays.
         *
         * @param count at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder typeLimit(int count) {
            this.typeLimit = atLeastOne(count, "type limit");
            return this;
        }

        /**
         * How many I/O threads read the connections' packets, each serving its share of the
         * connections; default the number of processors. Requests that run no application code are
         * served on them, so more of them serve more such requests at once; idle connections
         * cost none.
         *
         * @param count at least 1
         * @return this builder
         * @throws IllegalArgumentException for a count below 1
         */
        public Builder ioThreads(int count) {
            this.ioThreads = atLeastOne(count, "I/O threads");
            return this;
        }

        /**
         * How long a worker that has finished a request watches for the next before it parks;
         * default 200 microseconds, {@link Duration#ZERO} for never. A request given to a
         * watching worker starts at once, where a parked one takes tens of microseconds to wake.
         * At most one worker per two spare processors watches at a time, two at most, and none
         * on two processors or fewer, where a native peer on the same processors would wait for
         * the watcher to give up its processor.
         *
         * @param spin the longest watch, zero for none
         * @return this builder
         * @throws IllegalArgumentException for a negative duration, or one of a second or more
         */
        public Builder workerSpin(Duration spin) {
            if (spin.isNegative() || spin.compareTo(Duration.ofSeconds(1)) >= 0) {
                throw new IllegalArgumentException("worker spin must be from 0 to below a second, not " + spin);
            }
            this.workerSpin = spin;
            return this;
        }

        /**
         * Whether the server counts what it serves and shows it as MBeans on the platform MBean
         * server ({@link ServerMXBean}, one {@link ConnectionMXBean} per connection); default
         * true. The flight-recorder events do not depend on it: a recording that enables them
         * gets them either way.
         *
         * @param on false for no counting and no MBeans
         * @return this builder
         */
        public Builder monitoring(boolean on) {
            this.monitoring = on;
            return this;
        }

        /** The processors the server plans for; a test gives it one. */
        Builder processors(int count) {
            this.processors = atLeastOne(count, "processors");
            return this;
        }

        private static int atLeastOne(int count, String what) {
            if (count < 1) {
                throw new IllegalArgumentException(what + " must be at least 1, not " + count);
            }
            return count;
        }

        /**
         * What native requests may reach; default {@link AccessPolicy#open()}, everything
         * reflection allows, as a same-user peer could do as much to this process anyway. Give
         * {@link AccessPolicy#restricted} where the native program should reach only what the
         * application publishes and names.
         *
         * @param policy the policy
         * @return this builder
         */
        public Builder accessPolicy(AccessPolicy policy) {
            this.accessPolicy = Objects.requireNonNull(policy);
            return this;
        }

        /** How the server's threads are started; a test puts one here that fails. */
        Builder threadStarter(WorkerPool.ThreadStarter threadStarter) {
            this.starter = Objects.requireNonNull(threadStarter);
            return this;
        }

        /** Which peers are served; this user and root unless a test narrows it. */
        Builder peerCheck(Predicate<UnixDomainPrincipal> check) {
            this.peerCheck = Objects.requireNonNull(check);
            return this;
        }

        /**
         * A server with these settings, not yet started.
         *
         * @return the new server
         */
        public NativeBridgeServer build() {
            return new NativeBridgeServer(this);
        }
    }
}
