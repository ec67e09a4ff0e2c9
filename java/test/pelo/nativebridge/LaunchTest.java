// Starting a program through the launcher: its arguments, private socket, calls, crash and exit status.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Assertions;
import org.junit.jupiter.api.Test;

class LaunchTest extends BridgeTestBase {
    private Path script(String body) throws IOException {
        Path script = directory.resolve("launcher-" + body.hashCode() + ".sh");
        Files.writeString(script, "#!/bin/sh\n" + body + "\n");
        Files.setPosixFilePermissions(script, PosixFilePermissions.fromString("rwx------"));
        return script;
    }

    /** A launcher that runs FakeLauncher in a JVM of its own with this test's classes. */
    private Path fakeLauncher() throws Exception {
        String classPath = Path.of(FakeLauncher.class.getProtectionDomain().getCodeSource().getLocation().toURI())
            + ":" + Path.of(Assertions.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        Path java = Path.of(System.getProperty("java.home"), "bin", "java");
        return script("exec '" + java + "' -cp '" + classPath + "' pelo.nativebridge.FakeLauncher \"$@\"");
    }

    @Test
    void launchedProgramGetsItsArgumentsAndAPrivateSocket() throws Exception {
        String previous = System.getProperty(NativeBridgeServer.LAUNCHER_PROPERTY);
        System.setProperty(NativeBridgeServer.LAUNCHER_PROPERTY, fakeLauncher().toString());
        try (LaunchedProgram program = server.launch("fixture-program", "a b", "c")) {
            BufferedReader out = new BufferedReader(
                new InputStreamReader(program.process().getInputStream(), StandardCharsets.UTF_8));
            String[] directoryLine = out.readLine().split(" ");
            assertEquals("rwx------", directoryLine[1]);
            assertTrue(Files.notExists(Path.of(directoryLine[2])), "the private directory is removed once connected");
            assertEquals("fixture-program|a b|c", out.readLine());

            assertEquals(42, program.connection().invokeRegistered("echo", 41));
            assertEquals(program.connection(), serverSide());
            assertEquals(0, program.exit(ScriptedPeer.TIMEOUT));
            assertEnds(program.connection());
        } finally {
            if (previous == null) {
                System.clearProperty(NativeBridgeServer.LAUNCHER_PROPERTY);
            } else {
                System.setProperty(NativeBridgeServer.LAUNCHER_PROPERTY, previous);
            }
        }
    }

    @Test
    void crashEndsTheWaitingCallAndOnlyThatConnection() throws Exception {
        try (NativeBridgeServer launching = NativeBridgeServer.builder().socketPath(directory.resolve("l"))
                .launcher(fakeLauncher()).build()) {
            launching.publish("fixture", fixture);
            launching.start();
            ScriptedPeer bystander = ScriptedPeer.connect(launching.socketPath());
            LaunchedProgram program = launching.launch("fixture-program");
            NativeCallException failure = assertThrows(NativeCallException.class,
                () -> program.connection().invokeRegistered("crash", 0));
            assertEquals(BridgeStatus.CONNECTION_CLOSED, failure.status());
            assertTrue(program.process().waitFor(ScriptedPeer.TIMEOUT.toSeconds(), TimeUnit.SECONDS));
            assertEquals(7, program.process().exitValue());
            bystander.ok(JavaType.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
            assertEquals(-2, bystander.i32(), "the server goes on serving its other connections");
            bystander.close();
        }
    }

    @Test
    void launcherThatNeverConnectsIsReported() throws Exception {
        try (NativeBridgeServer launching = NativeBridgeServer.builder().socketPath(directory.resolve("l"))
                .launcher(script("exit 3")).build()) {
            IOException failure = assertThrows(IOException.class, () -> launching.launch("anything"));
            assertTrue(failure.getMessage().contains("exit status 3"), failure.getMessage());
        }
    }
}
