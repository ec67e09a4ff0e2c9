// The Java side of the bridge: published objects, the listening socket and the connections it accepts.
package pelo.nativebridge;

import java.io.IOException;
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
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Consumer;
import java.util.function.Predicate;
import jdk.net.UnixDomainPrincipal;

/**
 * Serves native processes over a Unix-domain socket. The application publishes objects under names
 * of its choosing; every connection sees them, and keeps the objects it receives or creates in a
 * table of its own that is dropped when it ends. Native requests are served by reflection:
 * method calls and instantiation on a shared pool of worker threads that grows as needed, so a
 * request that waits for native code never holds up another; the rest on the connection's reader.
 *
 * <pre>{@code
 * try (NativeBridgeServer server = NativeBridgeServer.builder().build()) {
 *     server.publish("settings", settings);
 *     server.start();                       // listens on the default path
 *     ...
 * }
 * }</pre>
 */
public final class NativeBridgeServer implements AutoCloseable {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    /** The system property that names the launcher program when the builder gives none. */
    public static final String LAUNCHER_PROPERTY = "pelo.launcher";

    private final Path socketPath;
    private final Path launcher;
    private final Charset ebcdic;
    private final Duration launchTimeout;
    private final Predicate<UnixDomainPrincipal> peerCheck;
    private final TypeNames types;
    private final Members members = new Members();
    private final Map<String, Object> published = new ConcurrentHashMap<>();
    private final AtomicLong nameSerial = new AtomicLong();
    private final Set<NativeConnection> connections = ConcurrentHashMap.newKeySet();
    private final ExecutorService workers = Executors.newCachedThreadPool(daemonThreads("native-bridge-worker"));
    private volatile Consumer<NativeConnection> connectionListener = connection -> {};
    private ServerSocketChannel listener;
    private volatile boolean closed;

    private NativeBridgeServer(Builder builder) {
        this.socketPath = builder.socketPath != null ? builder.socketPath : defaultSocketPath();
        this.launcher = builder.launcher;
        this.ebcdic = builder.ebcdic;
        this.launchTimeout = builder.launchTimeout;
        this.peerCheck = builder.peerCheck;
        this.types = new TypeNames(builder.classLoader);
    }

    public static Builder builder() {
        return new Builder();
    }

    /** The default path: the directory that PELO_LOCATION_DOMAINSOCKET names, else /tmp/console/, then "NativeBridgeServer". */
    public static Path defaultSocketPath() {
        return SocketSafety.defaultSocketPath(System.getenv());
    }

    public Path socketPath() {
        return socketPath;
    }

    /** Makes an object reachable by every connection under the name; replaces an earlier one. */
    public void publish(String name, Object object) {
        Objects.requireNonNull(object, "object");
        if (name.equals(ObjectNames.NULL_NAME) || name.getBytes(StandardCharsets.UTF_8).length > PacketBuilder.MAX_UTF_BYTES) {
            throw new IllegalArgumentException("cannot publish under the name " + name);
        }
        published.put(name, object);
    }

    /** Withdraws a published name; returns its object, or null when it was not published. */
    public Object unpublish(String name) {
        return published.remove(name);
    }

    /** Called with each new connection, accepted or launched, before its first request is read. */
    public void setConnectionListener(Consumer<NativeConnection> listener) {
        this.connectionListener = Objects.requireNonNull(listener);
    }

    /** The connections that are open now. */
    public List<NativeConnection> connections() {
        return List.copyOf(connections);
    }

    /**
     * Listens on the socket path and accepts connections on a thread of its own. The directory is
     * created (mode 0700) or checked first; a socket left by a server that is gone is replaced.
     */
    public synchronized void start() throws IOException {
        if (listener != null || closed) {
            throw new IllegalStateException("server already started or closed");
        }
        Path directory = socketPath.toAbsolutePath().getParent();
        SocketSafety.prepareDirectory(directory);
        SocketSafety.clearStaleSocket(socketPath);
        listener = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
        listener.bind(UnixDomainSocketAddress.of(socketPath));
        Thread acceptor = new Thread(this::acceptConnections, "native-bridge-acceptor");
        acceptor.setDaemon(true);
        acceptor.start();
    }

    /**
     * Starts a native program through the launcher and returns it once it has connected. The
     * launcher runs as {@code launcher <socketPath> <program> <args...>} on a fresh socket in a
     * private temporary directory, which is removed again once the one connection is made.
     *
     * @param command the program and its arguments
     */
    public LaunchedProgram launch(String... command) throws IOException {
        return launch(new ProcessBuilder(command));
    }

    /** As {@link #launch(String...)}, with the program's command, directory, environment and streams from the builder. */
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
        workers.shutdown();
    }

    /** Checks the peer and serves it; null (and the channel closed) when the peer is refused. */
    NativeConnection serve(SocketChannel channel) throws IOException {
        UnixDomainPrincipal peer = SocketSafety.peerOf(channel);
        if (peer == null || !peerCheck.test(peer)) {
            LOG.log(Level.WARNING, "refused a connection from {0}", peer == null ? "an unknown peer" : peer.user().getName());
            channel.close();
            return null;
        }
        RequestContext context = new RequestContext(new ObjectNames(published, nameSerial), types, members, ebcdic);
        NativeConnection connection = new NativeConnection(channel, peer, context, workers, connections::remove);
        connections.add(connection);
        if (closed) {
            connection.close();
            return null;
        }
        connectionListener.accept(connection);
        connection.start();
        return connection;
    }

    private void acceptConnections() {
        while (!closed) {
            try {
                serve(listener.accept());
            } catch (IOException e) {
                if (!closed) {
                    LOG.log(Level.WARNING, "accepting a connection failed: {0}", e);
                }
                if (!listener.isOpen()) {
                    return;
                }
            }
        }
    }

    private Path launcherPath() {
        if (launcher != null) {
            return launcher;
        }
        String property = System.getProperty(LAUNCHER_PROPERTY);
        if (property == null || property.isEmpty()) {
            throw new IllegalStateException("no launcher: set " + LAUNCHER_PROPERTY + " or Builder.launcher");
        }
        return Path.of(property);
    }

    static ThreadFactory daemonThreads(String prefix) {
        AtomicInteger count = new AtomicInteger();
        return task -> {
            Thread thread = new Thread(task, prefix + "-" + count.incrementAndGet());
            thread.setDaemon(true);
            return thread;
        };
    }

    /** Settings of a server; every one has a default. */
    public static final class Builder {
        private Path socketPath;
        private Path launcher;
        private Charset ebcdic = Charset.forName("IBM1047");
        private Duration launchTimeout = Duration.ofSeconds(30);
        private ClassLoader classLoader = Objects.requireNonNullElse(
            Thread.currentThread().getContextClassLoader(), NativeBridgeServer.class.getClassLoader());
        private Predicate<UnixDomainPrincipal> peerCheck = SocketSafety.THIS_USER_OR_ROOT;

        private Builder() {}

        /** Where start() listens; default {@link NativeBridgeServer#defaultSocketPath()}. */
        public Builder socketPath(Path path) {
            this.socketPath = path;
            return this;
        }

        /** The launcher program for launch(); default the system property pelo.launcher. */
        public Builder launcher(Path path) {
            this.launcher = path;
            return this;
        }

        /** The code page of the EBCDIC string requests; default IBM1047. */
        public Builder ebcdicCharset(Charset charset) {
            this.ebcdic = Objects.requireNonNull(charset);
            return this;
        }

        /** How long launch() waits for the program to connect; default 30 seconds. */
        public Builder launchTimeout(Duration timeout) {
            this.launchTimeout = Objects.requireNonNull(timeout);
            return this;
        }

        /** Where class names of requests are loaded from; default the building thread's context loader. */
        public Builder classLoader(ClassLoader loader) {
            this.classLoader = Objects.requireNonNull(loader);
            return this;
        }

        /** Which peers are served; this user and root unless a test narrows it. */
        Builder peerCheck(Predicate<UnixDomainPrincipal> check) {
            this.peerCheck = Objects.requireNonNull(check);
            return this;
        }

        public NativeBridgeServer build() {
            return new NativeBridgeServer(this);
        }
    }
}
