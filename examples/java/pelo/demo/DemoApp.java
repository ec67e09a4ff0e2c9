// The demo's Java side: publishes an order, starts the native program, and calls its functions.
package pelo.demo;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import pelo.nativebridge.LaunchedProgram;
import pelo.nativebridge.NativeBridgeServer;
import pelo.nativebridge.NativeCallException;
import pelo.nativebridge.NativeConnection;

/**
 * Run as {@code DemoApp <launcher> <native program> <shared object>}. Both sides write their part
 * of the transcript to the same standard output, the native program's lines marked "native".
 */
public final class DemoApp {
    private static final PrintStream OUT = new PrintStream(new FileOutputStream(FileDescriptor.out), true,
        StandardCharsets.UTF_8);

    private DemoApp() {}

    private static void say(String text) {
        OUT.println("java   | " + text);
        OUT.flush();
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 3) {
            System.err.println("usage: DemoApp <launcher> <native program> <shared object>");
            System.exit(2);
        }
        Path launcher = Path.of(args[0]);
        String program = args[1];
        String sharedObject = args[2];
        Path directory = Files.createTempDirectory("pelo-demo-",
            PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
        int exitStatus;
        try (NativeBridgeServer server = NativeBridgeServer.builder()
                .socketPath(directory.resolve("NativeBridgeServer")).launcher(launcher).build()) {
            Order order = new Order();
            server.publish("order", order);
            say("published \"order\": " + order);
            say("starting " + Path.of(program).getFileName() + " through the launcher");
            try (LaunchedProgram launched = server.launch(new ProcessBuilder(program).inheritIO())) {
                NativeConnection connection = launched.connection();

                say("calling the registered function \"tour\" with the order");
                Object summary = connection.invokeRegistered("tour", order);
                say("\"tour\" returned: " + summary);
                say("the order now: " + order);

                Object checksum = connection.invoke(sharedObject, "demoChecksum", order.customer);
                say("demoChecksum(\"" + order.customer + "\") from " + Path.of(sharedObject).getFileName()
                    + " by symbol = " + checksum);

                Object scaled = connection.invokeRegistered("scale", 2.5, 4);
                say("registered scale(2.5, 4) = " + scaled);

                try {
                    connection.invokeRegistered("divide", 1, 0);
                } catch (NativeCallException e) {
                    say("registered divide(1, 0) failed on purpose: status " + e.status() + ", \""
                        + e.nativeMessage() + "\", system code " + e.systemCode() + ", component code "
                        + e.componentCode());
                }
                Object quotient = connection.invokeRegistered("divide", 84, 2);
                say("registered divide(84, 2) = " + quotient);

                exitStatus = launched.exit(Duration.ofSeconds(10));
                // The process can be reaped before the reader thread has seen the end of the stream
                // and dropped the connection's objects; count them once the connection has ended.
                boolean ended = connection.awaitEnd(Duration.ofSeconds(10));
                say("asked the native program to exit: exit status " + exitStatus + ", objects it left on the"
                    + " server: " + (ended ? String.valueOf(connection.objectCount()) : "(connection still open)"));
            }
        } finally {
            Files.deleteIfExists(directory);
        }
        System.exit(exitStatus == 0 ? 0 : 1);
    }
}
