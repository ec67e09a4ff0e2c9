// A stand-in for the launcher and its native program, run in a JVM of its own by the launch tests.
package pelo.nativebridge;

import java.net.UnixDomainSocketAddress;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import pelo.nativebridge.wire.RequestCodes;

/**
 * Called as {@code launcher <socketPath> <program> <args...>}: reports what it was given on
 * standard output, connects its report and its connection, ends the report (nothing failed), and
 * serves the registered functions "echo" (its int argument plus one) and "crash" (the process
 * dies), and the exit request. For the program {@value #MISSING_PROGRAM} it reports that it
 * cannot run it and exits with 127; the program {@value #EARLY_EXIT_PROGRAM} runs and exits at once.
 */
public final class FakeLauncher {
    private FakeLauncher() {}

    /** The program the fake launcher cannot run: it fails as the real one does. */
    static final String MISSING_PROGRAM = "missing-program";
    /** The program that ends with exit status {@value #EARLY_EXIT_STATUS} as soon as it runs, serving nothing. */
    static final String EARLY_EXIT_PROGRAM = "early-exit-program";

    static final int EARLY_EXIT_STATUS = 4;

    public static void main(String[] args) throws Exception {
        Path socket = Path.of(args[0]);
        System.out.println(
                "directory " + PosixFilePermissions.toString(Files.getPosixFilePermissions(socket.getParent())) + " "
                        + socket.getParent());
        System.out.println(String.join("|", java.util.Arrays.copyOfRange(args, 1, args.length)));
        System.out.flush();
        // As the real launcher does: the report first, ended once "the program runs".
        SocketChannel report = SocketChannel.open(UnixDomainSocketAddress.of(socket));
        try (ScriptedPeer peer = ScriptedPeer.connect(socket)) {
            if (args[1].equals(MISSING_PROGRAM)) {
                report.write(StandardCharsets.UTF_8.encode("peloNativeBridgeLauncher: cannot run \"" + MISSING_PROGRAM
                        + "\": No such file or directory\n"));
                System.exit(127);
            }
            report.close();
            if (args[1].equals(EARLY_EXIT_PROGRAM)) {
                System.exit(EARLY_EXIT_STATUS);
            }
            while (true) {
                ScriptedPeer.Incoming request;
                try {
                    request = peer.incoming();
                } catch (java.net.SocketTimeoutException idle) {
                    continue;
                }
                if (request.code() == RequestCodes.EXIT_PROCESS) {
                    System.exit(0);
                }
                String function = peer.utf();
                int count = peer.u16();
                int argument = count > 0 && peer.u8() == 'I' ? peer.i32() : 0;
                if (function.equals("crash")) {
                    Runtime.getRuntime().halt(7);
                }
                peer.respond(request.id(), 'I', b -> b.i(argument + 1));
            }
        }
    }
}
