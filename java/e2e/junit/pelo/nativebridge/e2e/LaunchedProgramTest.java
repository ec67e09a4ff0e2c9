// A real native program started through the real launcher: its functions, their failures, a crash and the exit request.
package pelo.nativebridge.e2e;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import pelo.nativebridge.LaunchException;
import pelo.nativebridge.LaunchedProgram;
import pelo.nativebridge.NativeBridgeServer;
import pelo.nativebridge.NativeCallException;
import pelo.nativebridge.NativeConnection;

/**
 * Runs tests/programs/e2e_native_program. CTest passes the paths: pelo.launcher (the launcher),
 * pelo.e2e.program (the program), pelo.e2e.functions (the shared object of functions found by
 * symbol) and pelo.e2e.serverClasspath (the server and the fixtures, for a server of its own).
 */
@Timeout(120)
class LaunchedProgramTest {
    private static final Duration WAIT = Duration.ofSeconds(30);
    private static final int CONNECTION_CLOSED = 28;

    @TempDir
    Path directory;

    private NativeBridgeServer server;
    private final List<LaunchedProgram> programs = new ArrayList<>();

    @BeforeEach
    void startServer() throws IOException {
        server = NativeBridgeServer.builder()
                .socketPath(directory.resolve("sockets/NativeBridgeServer"))
                .build();
        server.publish("sample", new Sample());
        server.start();
    }

    @AfterEach
    void stopServer() {
        programs.forEach(LaunchedProgram::close);
        server.close();
    }

    private static String property(String name) {
        String value = System.getProperty(name);
        assertTrue(value != null && !value.isEmpty(), "system property " + name + " is not set");
        return value;
    }

    private NativeConnection launch() throws IOException {
        LaunchedProgram program = server.launch(property("pelo.e2e.program"));
        programs.add(program);
        return program.connection();
    }

    @Test
    void registeredFunctionGivesBackEveryArgumentTypeAsItsOwnResultType() throws Exception {
        NativeConnection connection = launch();
        Sample sample = new Sample();
        Object[] values = {
            (byte) -128,
            (byte) 127,
            '\u00e9',
            '\uffff',
            (short) -300,
            Short.MAX_VALUE,
            7,
            Integer.MIN_VALUE,
            1L << 40,
            Long.MIN_VALUE,
            1.5f,
            -Float.MAX_VALUE,
            -0.25,
            Double.MIN_VALUE,
            true,
            false,
            "gr\u00fc\u00dfe\u0000\u20ac",
            sample
        };
        for (Object value : values) {
            assertEquals(value, connection.invokeRegistered("echo", value), () -> "echo of " + value);
        }
        assertSame(sample, connection.invokeRegistered("echo", sample), "an object comes back as itself");
        assertEquals(null, connection.invokeRegistered("echo", (Object) null));
        assertSame(NativeConnection.VOID, connection.invokeRegistered("nothing"));
        assertEquals(0, connection.objectCount(), "argument names are released after each call");
    }

    @Test
    void stringsCrossInBothEncodings() throws Exception {
        NativeConnection connection = launch();
        assertEquals(
                "h\u00e9llo\u0000w\u00f6rld \u20ac!",
                connection.invokeRegistered("shout", "h\u00e9llo\u0000w\u00f6rld \u20ac"));
        assertEquals("!", connection.invokeRegistered("shout", ""));
        String ebcdicText = "Gr\u00fc\u00dfe\u0000[\u00c4\u00ac]";
        assertEquals("c7 99 dc 59 85 00 ad 63 b0 bd", connection.invokeRegistered("ebcdicHex", ebcdicText));
        assertEquals(ebcdicText, connection.invokeRegistered("ebcdicEcho", ebcdicText));
    }

    @Test
    void functionFoundBySymbolReadsEveryArgumentType() throws Exception {
        NativeConnection connection = launch();
        String library = property("pelo.e2e.functions");
        Object description = connection.invoke(
                library,
                "e2eDescribe",
                true,
                (byte) -3,
                'A',
                (short) 2,
                5,
                6L,
                0.5f,
                0.25,
                "t\u00ebxt",
                null,
                new Object());
        assertEquals("Z1 B-3 C65 S2 I5 J6 F0.5 D0.25 Tt\u00ebxt N O", description);
        assertEquals(-(1L << 45), connection.invoke(library, "e2eNegateLong", 1L << 45));
        assertEquals("", connection.invoke(library, "e2eDescribe"));
    }

    @Test
    void failuresArriveAsExceptionsWithTheirCodes() throws Exception {
        NativeConnection connection = launch();
        String library = property("pelo.e2e.functions");
        record Case(String what, Call call, int status, String message, int systemCode, int componentCode) {}
        List<Case> cases = List.of(
                new Case("own error", () -> connection.invokeRegistered("fail"), 22, "no luck today", 12, 34),
                new Case(
                        "own error by symbol",
                        () -> connection.invoke(library, "e2eFail"),
                        22,
                        "found by symbol, failed on purpose",
                        8,
                        9),
                new Case(
                        "library failure passed on",
                        () -> connection.invokeRegistered("libraryFailure"),
                        1,
                        "No such object name: nobody [returned by native function libraryFailure]",
                        -1,
                        -1),
                new Case(
                        "argument of another type",
                        () -> connection.invokeRegistered("wantsInt", "text"),
                        23,
                        null,
                        -1,
                        -1),
                new Case("argument left unread", () -> connection.invokeRegistered("square", 1, 2), 23, null, -1, -1),
                new Case(
                        "no result",
                        () -> connection.invokeRegistered("forgetsResult"),
                        23,
                        "Native function didn't provide any result value",
                        -1,
                        -1),
                new Case("unregistered name", () -> connection.invokeRegistered("nobody"), 3, null, -1, -1),
                new Case(
                        "unknown symbol",
                        () -> connection.invoke(library, "noSuchSymbol"),
                        3,
                        "Error calling dlsym() for symbol \"noSuchSymbol\" in shared object \"" + library
                                + "\" (also tried \"_noSuchSymbol\"): " + library + ": undefined symbol: noSuchSymbol",
                        -1,
                        -1),
                new Case(
                        "unknown shared object",
                        () -> connection.invoke("/nonexistent/libnothing.so", "f"),
                        20,
                        "Error calling dlopen() for shared object \"/nonexistent/libnothing.so\" (tried as given):"
                                + " /nonexistent/libnothing.so: cannot open shared object file: No such file or directory",
                        -1,
                        -1));
        for (Case c : cases) {
            NativeCallException failure = assertThrows(NativeCallException.class, c.call::run, c.what);
            assertEquals(c.status, failure.status(), c.what + ": " + failure.getMessage());
            if (c.message != null) {
                assertEquals(c.message, failure.nativeMessage(), c.what);
            }
            if (c.systemCode != -1) {
                assertEquals(c.systemCode, failure.systemCode(), c.what);
                assertEquals(c.componentCode, failure.componentCode(), c.what);
            }
        }
        assertEquals(16, connection.invokeRegistered("square", 4), "the program goes on after each failure");
    }

    @Test
    void nativeFunctionCallsBackIntoJavaAndNativeAgain() throws Exception {
        NativeConnection connection = launch();
        assertEquals(37, connection.invokeRegistered("squarePlusOne", 6));
        // Many calls in flight at once, from several Java threads, nested ones among them.
        ExecutorService callers = Executors.newFixedThreadPool(8);
        try {
            List<Future<Object>> answers = new ArrayList<>();
            for (int k = 0; k < 200; k++) {
                int x = k;
                answers.add(
                        callers.submit(() -> connection.invokeRegistered(x % 2 == 0 ? "square" : "squarePlusOne", x)));
            }
            for (int k = 0; k < answers.size(); k++) {
                assertEquals(k * k + k % 2, answers.get(k).get(WAIT.toSeconds(), TimeUnit.SECONDS));
            }
        } finally {
            callers.shutdownNow();
        }
    }

    @Test
    void crashEndsOnlyThatConnectionAndItsWaitingCallsAtOnce() throws Exception {
        NativeConnection crashing = launch();
        LaunchedProgram crashingProgram = programs.get(0);
        NativeConnection bystander = launch();
        assertEquals(0, bystander.invokeRegistered("square", 0));

        CompletableFuture<Object> blocked = CompletableFuture.supplyAsync(() -> {
            try {
                return crashing.invokeRegistered("block");
            } catch (NativeCallException e) {
                return e;
            }
        });
        long start = System.nanoTime();
        NativeCallException failure = assertThrows(NativeCallException.class, () -> crashing.invokeRegistered("crash"));
        assertEquals(CONNECTION_CLOSED, failure.status());
        Object blockedOutcome = blocked.get(WAIT.toSeconds(), TimeUnit.SECONDS);
        assertTrue(
                blockedOutcome instanceof NativeCallException e && e.status() == CONNECTION_CLOSED,
                "the other waiting call fails too: " + blockedOutcome);
        assertTrue(
                Duration.ofNanos(System.nanoTime() - start).compareTo(Duration.ofSeconds(30)) < 0,
                "the waiting calls fail at once, not when the blocked function would have returned");

        Process process = crashingProgram.process();
        assertTrue(process.waitFor(WAIT.toSeconds(), TimeUnit.SECONDS));
        assertNotEquals(0, process.exitValue());
        assertTrue(crashing.awaitEnd(WAIT));
        assertEquals(0, crashing.objectCount());
        assertFalse(server.connections().contains(crashing));
        assertThrows(NativeCallException.class, () -> crashing.invokeRegistered("square", 1));

        assertEquals(81, bystander.invokeRegistered("square", 9), "the other program is still served");
        assertEquals(37, bystander.invokeRegistered("squarePlusOne", 6));
    }

    @Test
    void exitRequestEndsTheProgramWithStatusZero() throws Exception {
        NativeConnection connection = launch();
        LaunchedProgram program = programs.get(0);
        assertEquals(4, connection.invokeRegistered("square", 2));
        assertEquals(0, program.exit(WAIT));
        assertTrue(connection.awaitEnd(WAIT));
        assertEquals(0, connection.objectCount());
        assertFalse(server.connections().contains(connection));
    }

    @Test
    void programThatCannotRunFailsTheLaunchWithTheLaunchersTextAndStatus() throws Exception {
        Path notExecutable = directory.resolve("not-executable");
        Files.writeString(notExecutable, "data");
        record Case(String program, int status, String reason) {}
        Case[] cases = {
            new Case(directory.resolve("no-such-program").toString(), 127, "No such file or directory"),
            new Case(notExecutable.toString(), 126, "Permission denied"),
        };
        for (Case c : cases) {
            LaunchException failure = assertThrows(LaunchException.class, () -> server.launch(c.program), c.program);
            assertEquals(c.status, failure.exitStatus(), failure.getMessage());
            assertEquals(
                    "peloNativeBridgeLauncher: cannot run \"" + c.program + "\": " + c.reason,
                    failure.launcherMessage());
            assertTrue(failure.getMessage().contains("exit status " + c.status), failure.getMessage());
        }
        assertTrue(server.connections().isEmpty(), "no connection is left from the failed launches");
    }

    /**
     * By default the program writes to the server's own standard output: a server in a JVM of its
     * own, its output going to a file, launches the program and has it write 1 MiB, more than any
     * pipe holds, then calls it again.
     */
    @Test
    void programWritesItsOutputToTheServersOwnWithoutBlocking() throws Exception {
        int size = 1 << 20;
        Path output = directory.resolve("server-output");
        Path java = Path.of(System.getProperty("java.home"), "bin", "java");
        Process child = new ProcessBuilder(
                        java.toString(),
                        "-Dpelo.launcher=" + property("pelo.launcher"),
                        "-cp",
                        property("pelo.e2e.serverClasspath"),
                        "pelo.nativebridge.e2e.OutputServer",
                        directory.resolve("output/NativeBridgeServer").toString(),
                        property("pelo.e2e.program"),
                        String.valueOf(size))
                .redirectOutput(output.toFile())
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        assertTrue(child.waitFor(WAIT.toSeconds(), TimeUnit.SECONDS), "the server or its program blocked");
        assertEquals(0, child.exitValue());
        assertEquals(size, Files.size(output));
        assertEquals("o".repeat(63) + "\n", Files.readAllLines(output).get(0) + "\n");
    }

    @FunctionalInterface
    private interface Call {
        Object run() throws Exception;
    }
}
