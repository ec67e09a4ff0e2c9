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
import java.time.Duration;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import pelo.nativebridge.wire.RequestCodes;

class LaunchTest extends BridgeTestBase {
    @Test
    void launchedProgramGetsItsArgumentsAndAPrivateSocket() throws Exception {
        String previous = System.getProperty(NativeBridgeServer.LAUNCHER_PROPERTY);
        System.setProperty(NativeBridgeServer.LAUNCHER_PROPERTY, fakeLauncher().toString());
        // The output is read through pipes the caller asked for.
        try (LaunchedProgram program = server.launch(new ProcessBuilder("fixture-program", "a b", "c"))) {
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
        try (NativeBridgeServer launching = NativeBridgeServer.builder()
                .socketPath(directory.resolve("l"))
                .launcher(fakeLauncher())
                .build()) {
            launching.publish("fixture", fixture);
            launching.start();
            ScriptedPeer bystander = ScriptedPeer.connect(launching.socketPath());
            LaunchedProgram program = launching.launch(quiet("fixture-program"));
            NativeCallException failure = assertThrows(
                    NativeCallException.class, () -> program.connection().invokeRegistered("crash", 0));
            assertEquals(BridgeStatus.CONNECTION_CLOSED, failure.status());
            assertEquals(
                    "Native bridge connection was closed; the launched program (process "
                            + program.process().pid() + ") ended with exit status 7",
                    failure.nativeMessage());
            assertTrue(program.process().waitFor(ScriptedPeer.TIMEOUT.toSeconds(), TimeUnit.SECONDS));
            assertEquals(7, program.process().exitValue());
            bystander.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
            assertEquals(-2, bystander.i32(), "the server goes on serving its other connections");
            bystander.close();
        }
    }

    @Test
    void aProgramThatEndsOnceLaunchedFailsTheNextCallWithItsExitStatus() throws Exception {
        try (NativeBridgeServer launching = NativeBridgeServer.builder()
                .socketPath(directory.resolve("l"))
                .launcher(fakeLauncher())
                .build()) {
            launching.start();
            LaunchedProgram program = launching.launch(quiet(FakeLauncher.EARLY_EXIT_PROGRAM));
            assertTrue(program.connection().awaitEnd(ScriptedPeer.TIMEOUT));
            NativeCallException failure = assertThrows(
                    NativeCallException.class, () -> program.connection().invokeRegistered("echo", 1));
            assertEquals(BridgeStatus.CONNECTION_CLOSED, failure.status());
            assertEquals(
                    "Native bridge connection was closed; the launched program (process "
                            + program.process().pid() + ") ended with exit status " + FakeLauncher.EARLY_EXIT_STATUS,
                    failure.nativeMessage());
            NativeCallException exit = assertThrows(
                    NativeCallException.class, () -> program.connection().requestExit());
            assertEquals(failure.nativeMessage(), exit.nativeMessage());
        }
    }

    @Test
    void aProgramThatConnectsAfterTheLaunchTimeoutFailsTheLaunch() throws Exception {
        // No launch takes less than a nanosecond, so the program always connects too late.
        try (NativeBridgeServer launching = NativeBridgeServer.builder()
                .socketPath(directory.resolve("l"))
                .launcher(fakeLauncher())
                .launchTimeout(Duration.ofNanos(1))
                .build()) {
            launching.start();
            IOException late = assertThrows(IOException.class, () -> launching.launch(quiet("fixture-program")));
            assertEquals("the launched program did not connect within PT0.000000001S", late.getMessage());
            assertTrue(launching.connections().isEmpty(), "the late connection is not served");
        }
    }

    @Test
    void launcherThatFailsIsReportedWithItsStatusAndText() throws Exception {
        Path silent = script("exit 3");
        record Case(Path launcher, String program, int status, String text) {}
        Case[] cases = {
            new Case(silent, "anything", 3, ""),
            new Case(
                    fakeLauncher(),
                    FakeLauncher.MISSING_PROGRAM,
                    127,
                    "peloNativeBridgeLauncher: cannot run \"" + FakeLauncher.MISSING_PROGRAM
                            + "\": No such file or directory"),
        };
        for (Case c : cases) {
            try (NativeBridgeServer launching = NativeBridgeServer.builder()
                    .socketPath(directory.resolve("l"))
                    .launcher(c.launcher)
                    .build()) {
                LaunchException failure = assertThrows(LaunchException.class, () -> launching.launch(quiet(c.program)));
                assertEquals(c.status, failure.exitStatus(), failure.getMessage());
                assertEquals(c.text, failure.launcherMessage());
                assertEquals(
                        "the launcher " + c.launcher + " ended with exit status " + c.status
                                + " before the program connected" + (c.text.isEmpty() ? "" : ": " + c.text),
                        failure.getMessage());
                assertTrue(launching.connections().isEmpty(), "the launcher's connection is not served");
            }
        }
    }
}
