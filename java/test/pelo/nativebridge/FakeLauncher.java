// A stand-in for the launcher and its native program, run in a JVM of its own by the launch tests.
package pelo.nativebridge;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;

/**
 * Called as {@code launcher <socketPath> <program> <args...>}: reports what it was given on
 * standard output, connects, and serves the registered functions "echo" (its int argument plus
 * one) and "crash" (the process dies), and the exit request.
 */
public final class FakeLauncher {
    private FakeLauncher() {}

    public static void main(String[] args) throws Exception {
        Path socket = Path.of(args[0]);
        System.out.println("directory " + PosixFilePermissions.toString(Files.getPosixFilePermissions(socket.getParent()))
            + " " + socket.getParent());
        System.out.println(String.join("|", java.util.Arrays.copyOfRange(args, 1, args.length)));
        System.out.flush();
        try (ScriptedPeer peer = ScriptedPeer.connect(socket)) {
            while (true) {
                ScriptedPeer.Incoming request;
                try {
                    request = peer.incoming();
                } catch (java.net.SocketTimeoutException idle) {
                    continue;
                }
                if (request.code() == NativeConnection.EXIT) {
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
