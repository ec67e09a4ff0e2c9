// A started server in a private directory with a published fixture, and peers that are closed after each test.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Assertions;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.io.TempDir;

abstract class BridgeTestBase {
    @TempDir
    Path directory;

    NativeBridgeServer server;
    Fixture fixture;
    final BlockingQueue<NativeConnection> accepted = new LinkedBlockingQueue<>();
    private final List<ScriptedPeer> peers = new ArrayList<>();

    @BeforeEach
    void startServer() throws IOException {
        server = NativeBridgeServer.builder()
                .socketPath(directory.resolve("sockets/NativeBridgeServer"))
                .build();
        server.setConnectionListener(accepted::add);
        fixture = new Fixture();
        server.publish("fixture", fixture);
        server.start();
    }

    @AfterEach
    void stopServer() throws IOException {
        for (ScriptedPeer peer : peers) {
            peer.close();
        }
        server.close();
    }

    /** A new native peer, closed after the test. */
    ScriptedPeer peer() throws IOException {
        ScriptedPeer peer = ScriptedPeer.connect(server.socketPath());
        peers.add(peer);
        return peer;
    }

    /** The server side of the next connection that was accepted. */
    NativeConnection serverSide() throws InterruptedException {
        NativeConnection connection = accepted.poll(ScriptedPeer.TIMEOUT.toSeconds(), TimeUnit.SECONDS);
        assertNotNull(connection, "no connection accepted");
        return connection;
    }

    /**
     * A program for the fake launcher whose standard output is dropped: Surefire's own channel to
     * this JVM is its standard output, which a launched program must not write to.
     */
    static ProcessBuilder quiet(String... command) {
        return new ProcessBuilder(command).redirectOutput(ProcessBuilder.Redirect.DISCARD);
    }

    /** An executable shell script in the test's directory. */
    Path script(String body) throws IOException {
        Path script = directory.resolve("launcher-" + body.hashCode() + ".sh");
        Files.writeString(script, "#!/bin/sh\n" + body + "\n");
        Files.setPosixFilePermissions(script, PosixFilePermissions.fromString("rwx------"));
        return script;
    }

    /** A launcher that runs FakeLauncher in a JVM of its own with this test's classes. */
    Path fakeLauncher() throws Exception {
        String classPath = Path.of(FakeLauncher.class
                        .getProtectionDomain()
                        .getCodeSource()
                        .getLocation()
                        .toURI()) + ":"
                + Path.of(Assertions.class
                        .getProtectionDomain()
                        .getCodeSource()
                        .getLocation()
                        .toURI());
        Path java = Path.of(System.getProperty("java.home"), "bin", "java");
        return script("exec '" + java + "' -cp '" + classPath + "' pelo.nativebridge.FakeLauncher \"$@\"");
    }

    static void assertEnds(NativeConnection connection) throws InterruptedException {
        assertTrue(connection.awaitEnd(ScriptedPeer.TIMEOUT), "connection did not end");
    }
}
