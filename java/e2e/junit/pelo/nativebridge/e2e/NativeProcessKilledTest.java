// A launched native program killed at each stage of a Java call: the call fails at once and the connection's objects
// go.
package pelo.nativebridge.e2e;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import pelo.nativebridge.LaunchedProgram;
import pelo.nativebridge.NativeBridgeServer;
import pelo.nativebridge.NativeCallException;
import pelo.nativebridge.NativeConnection;

/**
 * Runs tests/programs/fault_native_program. CTest passes pelo.launcher and pelo.e2e.faultProgram.
 * The bounds below only catch a hang: a call that failed "at once" failed long before the native
 * function (which sleeps ten minutes) or the held callback (a minute) could have ended it.
 */
@Timeout(180)
class NativeProcessKilledTest {
    private static final Duration WAIT = Duration.ofSeconds(30);
    private static final int CONNECTION_CLOSED = 28;
    private static final int KEPT_OBJECTS = 3;

    enum Stage {
        BEFORE_THE_REQUEST_IS_READ,
        INSIDE_THE_FUNCTION,
        WHILE_IT_CALLS_BACK_INTO_JAVA
    }

    @TempDir
    Path directory;

    private NativeBridgeServer server;
    private final List<LaunchedProgram> programs = new ArrayList<>();

    @BeforeEach
    void startServer() throws IOException {
        FaultCallbacks.reset();
        server = NativeBridgeServer.builder()
                .socketPath(directory.resolve("sockets/NativeBridgeServer"))
                .build();
        server.start();
    }

    @AfterEach
    void stopServer() {
        FaultCallbacks.releaseCallback();
        programs.forEach(LaunchedProgram::close);
        server.close();
    }

    private LaunchedProgram launch() throws IOException {
        String program = System.getProperty("pelo.e2e.faultProgram");
        assertTrue(program != null && !program.isEmpty(), "system property pelo.e2e.faultProgram is not set");
        LaunchedProgram launched = server.launch(program);
        programs.add(launched);
        return launched;
    }

    /** Runs the call on a thread of its own; the future holds its result or its exception. */
    private static CompletableFuture<Object> callInBackground(
            NativeConnection connection, String function, Object... args) throws InterruptedException {
        CompletableFuture<Object> outcome = new CompletableFuture<>();
        Thread caller = new Thread(
                () -> {
                    try {
                        outcome.complete(connection.invokeRegistered(function, args));
                    } catch (Throwable t) {
                        outcome.complete(t);
                    }
                },
                "killed-call");
        caller.setDaemon(true);
        caller.start();
        // Waiting means its request has left: the caller parks only after writing it.
        long deadline = System.nanoTime() + WAIT.toNanos();
        while (caller.getState() != Thread.State.WAITING && !outcome.isDone() && System.nanoTime() < deadline) {
            Thread.sleep(1);
        }
        return outcome;
    }

    private static void stop(Process process) throws IOException, InterruptedException {
        Process kill = new ProcessBuilder("kill", "-STOP", Long.toString(process.pid()))
                .inheritIO()
                .start();
        assertEquals(0, kill.waitFor());
        // The main thread has ended (the program lives in its other threads) and
        // stays a zombie: every other thread must show the stop.
        Path tasks = Path.of("/proc", Long.toString(process.pid()), "task");
        long deadline = System.nanoTime() + WAIT.toNanos();
        while (System.nanoTime() < deadline) {
            boolean stopped = true;
            try (var threads = Files.list(tasks)) {
                for (Path task : threads.toList()) {
                    String line = Files.readString(task.resolve("stat"));
                    char state = line.charAt(line.lastIndexOf(')') + 2);
                    stopped &= state == 'T' || state == 'Z';
                }
            }
            if (stopped) {
                return;
            }
            Thread.sleep(1);
        }
        throw new AssertionError("the native program did not stop");
    }

    @ParameterizedTest
    @EnumSource(Stage.class)
    void waitingCallFailsWith28AtOnceAndTheConnectionsObjectsAreGone(Stage stage) throws Exception {
        LaunchedProgram bystander = launch();
        LaunchedProgram program = launch();
        NativeConnection connection = program.connection();
        connection.invokeRegistered("makeObjects", KEPT_OBJECTS);
        assertEquals(KEPT_OBJECTS, connection.objectCount());

        Process process = program.process();
        CompletableFuture<Object> call;
        switch (stage) {
            case BEFORE_THE_REQUEST_IS_READ -> {
                stop(process);
                call = callInBackground(connection, "square", 7);
            }
            case INSIDE_THE_FUNCTION -> {
                call = callInBackground(connection, "stayInside");
                assertTrue(FaultCallbacks.awaitInside(WAIT.toSeconds()), "the function began");
            }
            default -> {
                call = callInBackground(connection, "callBackAndWait");
                assertTrue(FaultCallbacks.awaitCallback(WAIT.toSeconds()), "the function called back");
            }
        }
        long killedAt = System.nanoTime();
        process.destroyForcibly();
        Object outcome = call.get(WAIT.toSeconds(), TimeUnit.SECONDS);
        long failedAfter = System.nanoTime() - killedAt;
        assertTrue(
                outcome instanceof NativeCallException e && e.status() == CONNECTION_CLOSED,
                "the waiting call fails with 28: " + outcome);
        System.out.printf("KILLED stage=%s failed-after=%.1fms%n", stage, failedAfter / 1e6);

        assertTrue(connection.awaitEnd(WAIT));
        assertEquals(0, connection.objectCount());
        assertFalse(server.connections().contains(connection));
        assertTrue(process.waitFor(WAIT.toSeconds(), TimeUnit.SECONDS));
        FaultCallbacks.releaseCallback();
        assertEquals(81, bystander.connection().invokeRegistered("square", 9), "the other program is still served");
    }
}
