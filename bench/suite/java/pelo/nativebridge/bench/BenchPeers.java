// The Java ends of the benchmarks: the real server, a minimal echo peer, and a driver of calls into native code.
package pelo.nativebridge.bench;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Path;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.atomic.LongAdder;
import pelo.nativebridge.NativeBridgeServer;
import pelo.nativebridge.NativeConnection;

/**
 * Run as {@code BenchPeers <directory>}: serves the real server on {@code directory/server} (with
 * a {@link BenchOrder} published as "order" and a {@link BenchProbe} as "probe") and the echo peer on {@code directory/echo}, prints
 * "ready", and serves until its standard input ends.
 *
 * <p>The echo peer is what a Java program costs at the least for the same bytes: a client first
 * sends the length of its requests, the length of the answer and the answer itself; from then on
 * the peer reads each request whole into a Java buffer and writes the answer with the request's id.
 */
public final class BenchPeers {
    private BenchPeers() {}

    public static void main(String[] args) throws IOException {
        if (args.length != 1) {
            System.err.println("usage: BenchPeers <directory>");
            System.exit(2);
        }
        Path directory = Path.of(args[0]);
        NativeBridgeServer.Builder builder = NativeBridgeServer.builder().socketPath(directory.resolve("server"));
        // For comparing settings: -Dpelo.bench.workerSpinMicros=N, through JAVA_TOOL_OPTIONS.
        Long spin = Long.getLong("pelo.bench.workerSpinMicros");
        if (spin != null) {
            builder.workerSpin(java.time.Duration.ofNanos(spin * 1000));
        }
        // -Dpelo.bench.monitoring=false: the server without its MBeans and counts.
        builder.monitoring(!"false".equals(System.getProperty("pelo.bench.monitoring")));
        // -Dpelo.bench.jfrThresholdMicros=N: a flight recording runs all along, with the
        // bridge's events enabled at that threshold (0: every request and call is an event).
        Long jfr = Long.getLong("pelo.bench.jfrThresholdMicros");
        if (jfr != null) {
            startRecording(java.time.Duration.ofNanos(jfr * 1000));
        }
        NativeBridgeServer server = builder.build();
        server.publish("order", new BenchOrder());
        server.publish("probe", new BenchProbe(server));
        server.start();
        ServerSocketChannel echo = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
        echo.bind(UnixDomainSocketAddress.of(directory.resolve("echo")));
        Thread acceptor = new Thread(() -> acceptEchoClients(echo), "echo-acceptor");
        acceptor.setDaemon(true);
        acceptor.start();
        System.out.println("ready");
        System.out.flush();
        while (System.in.read() >= 0) {
            // serve until the driver closes our standard input
        }
        server.close();
        echo.close();
        System.exit(0);
    }

    /** A recording in memory with the JDK's default settings and the bridge's events; kept until the process ends. */
    private static void startRecording(java.time.Duration threshold) throws IOException {
        jdk.jfr.Recording recording;
        try {
            recording = new jdk.jfr.Recording(jdk.jfr.Configuration.getConfiguration("default"));
        } catch (java.text.ParseException e) {
            throw new IOException(e);
        }
        recording.setToDisk(false);
        recording.setMaxSize(64L << 20);
        recording.enable("pelo.nativebridge.RequestServed").withThreshold(threshold);
        recording.enable("pelo.nativebridge.CallMade").withThreshold(threshold);
        recording.start();
    }

    private static void acceptEchoClients(ServerSocketChannel listener) {
        try {
            for (;;) {
                SocketChannel client = listener.accept();
                Thread peer = new Thread(() -> echo(client), "echo-peer");
                peer.setDaemon(true);
                peer.start();
            }
        } catch (IOException e) {
            // the listener was closed
        }
    }

    private static void echo(SocketChannel client) {
        try (client) {
            ByteBuffer sizes = ByteBuffer.allocate(8);
            if (!readFully(client, sizes)) {
                return;
            }
            ByteBuffer request = ByteBuffer.allocate(sizes.getInt(0));
            ByteBuffer answer = ByteBuffer.allocate(sizes.getInt(4));
            if (!readFully(client, answer)) {
                return;
            }
            while (readFully(client, request)) {
                answer.clear();
                answer.putInt(1, request.getInt(1));
                while (answer.hasRemaining()) {
                    client.write(answer);
                }
            }
        } catch (IOException e) {
            // the client went away
        }
    }

    private static boolean readFully(SocketChannel channel, ByteBuffer buffer) throws IOException {
        buffer.clear();
        while (buffer.hasRemaining()) {
            if (channel.read(buffer) < 0) {
                return false;
            }
        }
        return true;
    }

    /**
     * Called by native code: keeps {@code inFlight} calls of its registered function "add" going on
     * the calling connection for a quarter of {@code millis} unmeasured, then for {@code millis},
     * and returns the calls answered per second in that time.
     */
    public static long driveInvocations(int inFlight, int millis) throws InterruptedException {
        NativeConnection connection = NativeConnection.current();
        if (connection == null) {
            throw new IllegalStateException("driveInvocations must be called by a native process");
        }
        LongAdder answered = new LongAdder();
        AtomicBoolean stop = new AtomicBoolean();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread[] callers = new Thread[inFlight];
        for (int i = 0; i < inFlight; i++) {
            int base = i;
            callers[i] = new Thread(() -> {
                try {
                    for (int n = 0; !stop.get(); n++) {
                        Object sum = connection.invokeRegistered("add", base, n);
                        if (!Integer.valueOf(base + n).equals(sum)) {
                            throw new IllegalStateException("add(" + base + ", " + n + ") gave " + sum);
                        }
                        answered.increment();
                    }
                } catch (Throwable t) {
                    failure.compareAndSet(null, t);
                }
            }, "invoker-" + i);
            callers[i].start();
        }
        Thread.sleep(Math.max(1, millis / 4));
        long before = answered.sum();
        long start = System.nanoTime();
        Thread.sleep(millis);
        long after = answered.sum();
        long elapsed = System.nanoTime() - start;
        stop.set(true);
        for (Thread caller : callers) {
            caller.join();
        }
        if (failure.get() != null) {
            throw new IllegalStateException("a call into native code failed: " + failure.get());
        }
        return Math.round((after - before) * 1e9 / elapsed);
    }
}
