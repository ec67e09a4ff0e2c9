// Starting a native program through the launcher on a private socket of its own.
package pelo.nativebridge;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.lang.System.Logger.Level;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import pelo.nativebridge.io.SocketSafety;

/**
 * The launcher makes two connections to the socket path it is given. The first is its report: it
 * is close-on-exec, so it ends without a byte once the program runs, while a launcher that fails
 * writes its one-line reason there before it exits. The second is the program's connection, which
 * the launcher puts on descriptor 3 before it runs the program. So launch() knows the program
 * runs before it returns, and a program that cannot run fails the launch with the launcher's
 * reason and exit status instead of every later call.
 *
 * <p>The socket lives in a fresh 0700 directory, and only connections that arrive while the
 * launched process is alive are accepted; both are removed once the program runs.
 */
final class Launch {
    private Launch() {}

    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    private static final long POLL_MILLIS = 50;
    private static final int MAX_REPORT_BYTES = 64 * 1024;

    static LaunchedProgram start(NativeBridgeServer server, Path launcher, ProcessBuilder program, Duration timeout)
            throws IOException {
        if (program.command().isEmpty()) {
            throw new IllegalArgumentException("no program to launch");
        }
        List<String> programCommand = List.copyOf(program.command());
        Path directory =
                Files.createTempDirectory("pelo-launch-", PosixFilePermissions.asFileAttribute(SocketSafety.PRIVATE));
        Path socket = directory.resolve("bridge");
        Process process = null;
        try (ServerSocketChannel listener = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
                Selector selector = Selector.open()) {
            listener.bind(UnixDomainSocketAddress.of(socket));
            listener.configureBlocking(false);
            SelectionKey accepting = listener.register(selector, SelectionKey.OP_ACCEPT);
            List<String> command = new ArrayList<>();
            command.add(launcher.toString());
            command.add(socket.toString());
            command.addAll(programCommand);
            long deadline = System.nanoTime() + timeout.toNanos();
            process = program.command(command).start();
            Waiting waiting = new Waiting(launcher, process, selector, deadline, timeout);
            try (SocketChannel report = waiting.accept(listener)) {
                if (report == null) {
                    throw waiting.failure("");
                }
                SocketChannel channel = waiting.accept(listener);
                accepting.cancel();
                String reason = waiting.readToEnd(report);
                if (channel == null || !reason.isEmpty()) {
                    if (channel != null) {
                        channel.close();
                    }
                    throw waiting.failure(reason);
                }
                try {
                    waiting.checkDeadline();
                } catch (IOException late) {
                    channel.close();
                    throw late;
                }
                NativeConnection connection = server.serve(channel);
                if (connection == null) {
                    throw new IOException("the launched program's connection was refused");
                }
                LOG.log(
                        Level.DEBUG,
                        "launched {0} through {1} as process {2}: {3}",
                        programCommand,
                        launcher,
                        String.valueOf(process.pid()),
                        connection);
                Process launchedProcess = process;
                connection.explainEndWith(() -> LaunchedProgram.howItEnded(launchedProcess));
                LaunchedProgram launched = new LaunchedProgram(connection, launchedProcess);
                process = null;
                return launched;
            }
        } catch (IOException e) {
            LOG.log(Level.DEBUG, "launching {0} failed: {1}", programCommand, e.getMessage());
            throw e;
        } finally {
            if (process != null) {
                process.destroyForcibly();
            }
            Files.deleteIfExists(socket);
            Files.deleteIfExists(directory);
        }
    }

    /** One launch's wait for the launcher: its connections, its report and, on failure, its exit. */
    private record Waiting(Path launcher, Process process, Selector selector, long deadline, Duration timeout) {
        /** The next connection, or null once the launcher has ended without making it. */
        SocketChannel accept(ServerSocketChannel listener) throws IOException {
            while (true) {
                selector.select(POLL_MILLIS);
                selector.selectedKeys().clear();
                SocketChannel channel = listener.accept();
                if (channel != null) {
                    return channel; // accepted channels are blocking whatever the listener is
                }
                if (!process.isAlive()) {
                    return null;
                }
                checkDeadline();
            }
        }

        /** What the report connection carried until it ended: empty when the program runs. */
        String readToEnd(SocketChannel report) throws IOException {
            report.configureBlocking(false);
            SelectionKey key = report.register(selector, SelectionKey.OP_READ);
            ByteArrayOutputStream text = new ByteArrayOutputStream();
            ByteBuffer buffer = ByteBuffer.allocate(4096);
            while (true) {
                buffer.clear();
                int count = report.read(buffer);
                if (count < 0) {
                    break;
                }
                if (count > 0) {
                    text.write(buffer.array(), 0, Math.min(count, MAX_REPORT_BYTES - text.size()));
                    continue;
                }
                checkDeadline();
                selector.select(POLL_MILLIS);
                selector.selectedKeys().clear();
            }
            key.cancel();
            return text.toString(StandardCharsets.UTF_8).strip();
        }

        /** The launcher failed: waits for its exit status, then describes both. */
        LaunchException failure(String reason) throws IOException {
            try {
                long left = Math.max(deadline - System.nanoTime(), TimeUnit.SECONDS.toNanos(1));
                if (!process.waitFor(left, TimeUnit.NANOSECONDS)) {
                    throw new IOException("the launcher " + launcher + " reported \"" + reason
                            + "\" but did not exit within " + timeout);
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new IOException("interrupted while waiting for the launcher " + launcher, e);
            }
            return new LaunchException(launcher, process.exitValue(), reason);
        }

        private void checkDeadline() throws IOException {
            if (System.nanoTime() - deadline > 0) {
                throw new IOException("the launched program did not connect within " + timeout);
            }
        }
    }
}
