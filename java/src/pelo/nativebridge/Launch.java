// Starting a native program through the launcher on a private socket of its own.
package pelo.nativebridge;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;

/**
 * The launcher connects to the socket path it is given, puts the connection on descriptor 3 and
 * runs the program. The socket lives in a fresh 0700 directory, and only the one connection that
 * arrives while the launched process is alive is accepted; both are removed once it is made.
 */
final class Launch {
    private Launch() {}

    private static final long POLL_MILLIS = 50;

    static LaunchedProgram start(NativeBridgeServer server, Path launcher, ProcessBuilder program, Duration timeout)
            throws IOException {
        if (program.command().isEmpty()) {
            throw new IllegalArgumentException("no program to launch");
        }
        Path directory = Files.createTempDirectory("pelo-launch-",
            PosixFilePermissions.asFileAttribute(SocketSafety.PRIVATE));
        Path socket = directory.resolve("bridge");
        Process process = null;
        try (ServerSocketChannel listener = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
                Selector selector = Selector.open()) {
            listener.bind(UnixDomainSocketAddress.of(socket));
            listener.configureBlocking(false);
            listener.register(selector, SelectionKey.OP_ACCEPT);
            List<String> command = new ArrayList<>();
            command.add(launcher.toString());
            command.add(socket.toString());
            command.addAll(program.command());
            process = program.command(command).start();
            SocketChannel channel = awaitConnection(listener, selector, process, timeout);
            NativeConnection connection = server.serve(channel);
            if (connection == null) {
                throw new IOException("the launched program's connection was refused");
            }
            LaunchedProgram launched = new LaunchedProgram(connection, process);
            process = null;
            return launched;
        } finally {
            if (process != null) {
                process.destroyForcibly();
            }
            Files.deleteIfExists(socket);
            Files.deleteIfExists(directory);
        }
    }

    private static SocketChannel awaitConnection(ServerSocketChannel listener, Selector selector, Process process,
            Duration timeout) throws IOException {
        long deadline = System.nanoTime() + timeout.toNanos();
        while (true) {
            selector.select(POLL_MILLIS);
            SocketChannel channel = listener.accept();
            if (channel != null) {
                return channel; // accepted channels are blocking whatever the listener is
            }
            if (!process.isAlive()) {
                throw new IOException("the launcher ended with exit status " + process.exitValue()
                    + " before the program connected");
            }
            if (System.nanoTime() - deadline > 0) {
                throw new IOException("the launched program did not connect within " + timeout);
            }
        }
    }
}
