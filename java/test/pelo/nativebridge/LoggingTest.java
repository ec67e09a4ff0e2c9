// What the server logs through System.Logger "pelo.nativebridge", and at which level.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.List;
import java.util.logging.Level;
import java.util.logging.Logger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import pelo.nativebridge.wire.RequestCodes;

/** Without a logging back end of its own, System.Logger goes to java.util.logging, where this test listens. */
class LoggingTest extends BridgeTestBase {
    private static final Logger LOGGER = Logger.getLogger("pelo.nativebridge");
    private final LogRecords log = new LogRecords();
    private Level previousLevel;

    @BeforeEach
    void listen() {
        previousLevel = LOGGER.getLevel();
        LOGGER.setLevel(Level.ALL);
        log.listen();
    }

    @AfterEach
    void stopListening() {
        log.stopListening();
        LOGGER.setLevel(previousLevel);
    }

    /** The one record that starts with the text, once it has been logged. */
    private String awaitRecord(String start) throws InterruptedException {
        long deadline = System.nanoTime() + ScriptedPeer.TIMEOUT.toNanos();
        while (System.nanoTime() < deadline) {
            List<String> found =
                    log.texts.stream().filter(r -> r.startsWith(start)).toList();
            if (!found.isEmpty()) {
                assertEquals(1, found.size(), found::toString);
                return found.get(0);
            }
            Thread.sleep(10);
        }
        throw new AssertionError("no record \"" + start + "...\" among " + log.texts);
    }

    @Test
    void connectionsAcceptedEndedAndEndedOnBadInput() throws Exception {
        String user = " (user " + System.getProperty("user.name") + ")";
        ScriptedPeer quiet = peer();
        String label = serverSide().toString();
        assertTrue(label.endsWith(user), label);
        assertEquals("FINE accepted " + label, awaitRecord("FINE accepted " + label));
        quiet.close();
        assertEquals("FINE " + label + " ended: end of stream", awaitRecord("FINE " + label + " ended"));

        ScriptedPeer garbled = peer();
        String other = serverSide().toString();
        garbled.send(new ScriptedPeer.Bytes().b(9).i(1).toByteArray());
        assertEquals(
                "WARNING " + other + ": ending the connection on bad input: Unknown packet type 9",
                awaitRecord("WARNING " + other));
        assertTrue(garbled.closedByServer());
    }

    @Test
    void launchesAreLogged() throws Exception {
        Path launcher = fakeLauncher();
        try (NativeBridgeServer launching = NativeBridgeServer.builder()
                        .socketPath(directory.resolve("l"))
                        .launcher(launcher)
                        .build();
                LaunchedProgram program = launching.launch(quiet("fixture-program", "x"))) {
            assertEquals(
                    "FINE launched [fixture-program, x] through " + launcher + " as process "
                            + program.process().pid() + ": " + program.connection(),
                    awaitRecord("FINE launched"));
        }
    }

    @Test
    void refusedPeerIsAWarningWithItsUser() throws Exception {
        try (NativeBridgeServer strict = NativeBridgeServer.builder()
                .socketPath(directory.resolve("strict/s"))
                .peerCheck(peer -> false)
                .build()) {
            strict.start();
            try (ScriptedPeer refused = ScriptedPeer.connect(strict.socketPath())) {
                assertTrue(refused.closedByServer());
            }
        }
        assertEquals(
                "WARNING refused a connection from user " + System.getProperty("user.name")
                        + ": only this user and root are served",
                awaitRecord("WARNING refused"));
    }

    @Test
    void peerTextsAreLoggedWithTheirControlCharactersEscaped() throws Exception {
        ScriptedPeer forger = peer();
        String label = serverSide().toString();
        forger.request(
                RequestCodes.CALL_METHOD,
                b -> b.z(true)
                        .utf("m")
                        .utf("X\nSEVERE: forged\r\u0085\u0007\\n")
                        .utf("java/lang/Integer"));
        assertEquals(
                "WARNING " + label + ": ending the connection on bad input: X\\nSEVERE: forged\\r\\u0085\\u0007\\\\n",
                awaitRecord("WARNING " + label));
        awaitRecord("FINE " + label + " ended");
        for (String record : log.texts) {
            assertTrue(record.chars().noneMatch(c -> c < 0x20 || (c >= 0x7f && c <= 0x9f)), record);
        }
    }
}
