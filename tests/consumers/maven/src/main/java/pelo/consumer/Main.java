// A Java application that starts a server, publishes an object and, given a program, launches it.
package pelo.consumer;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import pelo.nativebridge.LaunchedProgram;
import pelo.nativebridge.NativeBridgeServer;

public final class Main {
    private Main() {}

    /** Published as "greeting"; the native program's "add" stores its sum here. */
    public static final class Greeting {
        public int count;
    }

    public static void main(String[] args) throws Exception {
        Path socket = Files.createTempDirectory("app-").resolve("NativeBridgeServer");
        Greeting greeting = new Greeting();
        try (NativeBridgeServer server = NativeBridgeServer.builder().socketPath(socket).build()) {
            server.publish("greeting", greeting);
            server.start();
            System.out.println("server " + NativeBridgeServer.version() + " listening on " + socket);
            if (args.length > 0) {
                // The launcher is found by itself: beside the server's jar, in its installed tree or on PATH.
                try (LaunchedProgram program = server.launch(args[0], "--serve")) {
                    Object sum = program.connection().invokeRegistered("add", 2, 3);
                    System.out.println("add(2, 3) = " + sum + ", greeting.count = " + greeting.count);
                    int status = program.exit(Duration.ofSeconds(30));
                    System.out.println("the program ended with exit status " + status);
                    if (!sum.equals(5) || greeting.count != 5 || status != 0) {
                        System.exit(1);
                    }
                }
            }
        }
    }
}
