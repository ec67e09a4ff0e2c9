// Typed native functions of a real program, launched through the real launcher and called through bound interfaces.
package pelo.nativebridge.e2e;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import java.time.Duration;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import pelo.nativebridge.LaunchedProgram;
import pelo.nativebridge.NativeBridgeServer;
import pelo.nativebridge.NativeCallException;
import pelo.nativebridge.NativeConnection;
import pelo.nativebridge.NativeName;
import pelo.nativebridge.NativeSymbol;

/**
 * Runs tests/programs/e2e_typed_program, whose functions are written with the typed C++ layer.
 * CTest passes pelo.launcher, pelo.e2e.typedProgram and pelo.e2e.functions (a shared object with
 * a typed function found by symbol).
 */
@Timeout(120)
class BoundFunctionsTest {
    /** The program's registered functions, as Java code sees them. */
    interface TypedFunctions {
        long add(int a, long b) throws NativeCallException;

        String greet(String name) throws NativeCallException;

        String maybe(boolean give) throws NativeCallException;

        int divide(int a, int b) throws NativeCallException;

        @NativeName("describe")
        String describeObject(Object o) throws NativeCallException;

        Sample scaledCopy(Sample sample, int factor) throws NativeCallException;

        Integer boxedSum(Sample sample) throws NativeCallException;

        void javaFailure() throws NativeCallException;

        /** A declaration that does not match the function: "add" returns a long. */
        @NativeName("add")
        int addAsInt(int a, long b) throws NativeCallException;
    }

    /** A function found by symbol in the shared object given to bind. */
    interface Scaling {
        @NativeSymbol(symbol = "e2eTypedScale")
        double scale(double x, int factor) throws NativeCallException;
    }

    @TempDir
    Path directory;

    private NativeBridgeServer server;
    private LaunchedProgram program;

    @BeforeEach
    void launch() throws IOException {
        server = NativeBridgeServer.builder()
                .socketPath(directory.resolve("sockets/NativeBridgeServer"))
                .build();
        server.start();
        program = server.launch(property("pelo.e2e.typedProgram"));
    }

    @AfterEach
    void stop() {
        program.close();
        server.close();
    }

    private static String property(String name) {
        String value = System.getProperty(name);
        assertTrue(value != null && !value.isEmpty(), "system property " + name + " is not set");
        return value;
    }

    @Test
    void typedFunctionsAnswerThroughTheInterface() throws Exception {
        NativeConnection connection = program.connection();
        TypedFunctions functions = connection.bind(TypedFunctions.class);
        assertEquals(5L, functions.add(2, 3L));
        assertEquals("hello, w\u00f6rld", functions.greet("w\u00f6rld"));
        assertEquals("given", functions.maybe(true));
        assertNull(functions.maybe(false));
        assertEquals(42, functions.divide(84, 2));
        Sample sample = new Sample(6, "six");
        assertTrue(functions.describeObject(sample).startsWith(Sample.class.getName() + "@"));
        Sample copy = functions.scaledCopy(sample, 7);
        assertNotSame(sample, copy);
        assertEquals(42, copy.intValue);
        assertEquals("six", copy.text);

        Scaling scaling = connection.bind(Scaling.class, property("pelo.e2e.functions"));
        assertEquals(7.5, scaling.scale(2.5, 3));
        assertEquals(0, connection.objectCount(), "the calls leave no names behind");
    }

    @Test
    void boxesServeNativeCallsBothWays() throws Exception {
        TypedFunctions functions = program.connection().bind(TypedFunctions.class);
        Sample sample = new Sample();
        // The native function reads and sets the Integer field as an int and calls a method that
        // takes and returns an Integer.
        assertEquals(6, functions.boxedSum(sample));
        assertEquals(6, sample.boxedCount);
    }

    @Test
    void failuresArriveAsNativeCallExceptions() throws Exception {
        TypedFunctions functions = program.connection().bind(TypedFunctions.class);
        NativeCallException own = assertThrows(NativeCallException.class, () -> functions.divide(1, 0));
        assertEquals(22, own.status());
        assertEquals("cannot divide by zero", own.nativeMessage());
        assertEquals(33, own.systemCode());
        assertEquals(1, own.componentCode());

        // The Java exception that the native function met comes back with its causes.
        NativeCallException java = assertThrows(NativeCallException.class, functions::javaFailure);
        assertEquals(5, java.status());
        assertTrue(
                java.nativeMessage()
                        .startsWith("Java exception: java.lang.IllegalStateException: asked by native"
                                + " code [at pelo.nativebridge.e2e.Sample.failWithCause(Sample.java:"),
                java.nativeMessage());
        assertTrue(
                java.nativeMessage()
                        .contains("] caused by java.io.UncheckedIOException: java.io.IOException: disk" + " gone [at "),
                java.nativeMessage());

        NativeCallException mismatch = assertThrows(NativeCallException.class, () -> functions.addAsInt(1, 2L));
        assertEquals(23, mismatch.status());
        assertEquals(
                "registered function add returned a java.lang.Long where int was declared", mismatch.nativeMessage());
        assertEquals(3L, functions.add(1, 2L), "the program goes on");
        assertEquals(0, program.exit(Duration.ofSeconds(30)));
    }
}
