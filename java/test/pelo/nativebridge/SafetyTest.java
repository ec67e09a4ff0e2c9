// The socket directory's owner and mode, stale and live sockets, peer credentials and the default path.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.ServerSocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class SafetyTest {
    @TempDir
    Path directory;

    private NativeBridgeServer serverAt(Path socket) {
        return NativeBridgeServer.builder().socketPath(socket).build();
    }

    @Test
    void missingDirectoryIsCreatedPrivate() throws IOException {
        Path socket = directory.resolve("a/b/NativeBridgeServer");
        try (NativeBridgeServer server = serverAt(socket)) {
            server.start();
            assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(socket.getParent())));
            assertTrue(Files.exists(socket));
        }
        assertTrue(Files.notExists(socket), "the socket is removed when the server closes");
    }

    static Stream<String> openModes() {
        return Stream.of("rwxrwxrwx", "rwx-w----", "rwx----w-");
    }

    @ParameterizedTest
    @MethodSource("openModes")
    void directoryWritableByOthersIsRefused(String mode) throws IOException {
        Path shared = Files.createDirectory(directory.resolve("shared"));
        Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString(mode));
        try (NativeBridgeServer server = serverAt(shared.resolve("NativeBridgeServer"))) {
            IOException refused = assertThrows(IOException.class, server::start);
            assertTrue(refused.getMessage().contains("may be written by others"), refused.getMessage());
        }
    }

    @Test
    void directoryOfAnotherUserIsRefused() throws IOException {
        assumeTrue(SocketSafety.currentUser().getName().equals("root"), "needs root to give a directory away");
        Path foreign = Files.createDirectory(
                directory.resolve("foreign"), PosixFilePermissions.asFileAttribute(SocketSafety.PRIVATE));
        UserPrincipal nobody =
                foreign.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("65534");
        Files.setOwner(foreign, nobody);
        try (NativeBridgeServer server = serverAt(foreign.resolve("NativeBridgeServer"))) {
            IOException refused = assertThrows(IOException.class, server::start);
            assertTrue(refused.getMessage().contains("is owned by"), refused.getMessage());
        }
    }

    @Test
    void staleSocketIsReplacedLiveOneAndOtherFilesAreRefused() throws Exception {
        Path socket = directory.resolve("NativeBridgeServer");
        try (ServerSocketChannel gone = ServerSocketChannel.open(StandardProtocolFamily.UNIX)) {
            gone.bind(UnixDomainSocketAddress.of(socket));
        }
        assertTrue(Files.exists(socket), "a closed listener leaves its socket file");
        try (NativeBridgeServer first = serverAt(socket);
                NativeBridgeServer second = serverAt(socket)) {
            first.start();
            IOException busy = assertThrows(IOException.class, second::start);
            assertTrue(busy.getMessage().contains("Another server"), busy.getMessage());
            try (ScriptedPeer peer = ScriptedPeer.connect(socket)) {
                first.publish("n", 5);
                peer.ok(
                        RequestCodes.CALL_METHOD,
                        b -> b.z(false).utf("intValue").utf("").utf("n"));
                assertEquals(5, peer.i32(), "the first server still owns the path");
            }
        }
        Path plain = Files.writeString(directory.resolve("plain"), "not a socket");
        try (NativeBridgeServer server = serverAt(plain)) {
            assertThrows(IOException.class, server::start);
        }
        assertEquals("not a socket", Files.readString(plain));
    }

    @Test
    void peersAreCheckedByTheirCredentials() throws Exception {
        AtomicInteger asked = new AtomicInteger();
        try (NativeBridgeServer strict = NativeBridgeServer.builder()
                        .socketPath(directory.resolve("strict"))
                        .peerCheck(peer -> {
                            asked.incrementAndGet();
                            return false;
                        })
                        .build();
                NativeBridgeServer normal = serverAt(directory.resolve("normal"))) {
            strict.start();
            normal.start();
            strict.publish("n", 5);
            try (ScriptedPeer refused = ScriptedPeer.connect(strict.socketPath())) {
                try {
                    refused.send(
                            new ScriptedPeer.Bytes().b(1).i(1).s(62).utf("n").toByteArray());
                } catch (IOException closedFirst) {
                    // The refusal may close the socket before the request is written.
                }
                assertTrue(refused.closedByServer());
            }
            assertEquals(1, asked.get());
            assertTrue(strict.connections().isEmpty());

            try (ScriptedPeer accepted = ScriptedPeer.connect(normal.socketPath())) {
                accepted.ok(RequestCodes.RELEASE_OBJECT, b -> b.utf("null"));
                NativeConnection side = normal.connections().get(0);
                assertEquals(SocketSafety.currentUser(), side.peer().user());
            }
        }
    }

    static Stream<Arguments> environments() {
        return Stream.of(
                Arguments.of(Map.of(), "/tmp/console/NativeBridgeServer"),
                Arguments.of(Map.of("PELO_LOCATION_DOMAINSOCKET", ""), "/tmp/console/NativeBridgeServer"),
                Arguments.of(Map.of("PELO_LOCATION_DOMAINSOCKET", "/run/pelo"), "/run/pelo/NativeBridgeServer"),
                Arguments.of(Map.of("PELO_LOCATION_DOMAINSOCKET", "/run/pelo/"), "/run/pelo/NativeBridgeServer"));
    }

    @ParameterizedTest
    @MethodSource("environments")
    void defaultPathFollowsTheEnvironment(Map<String, String> environment, String expected) {
        assertEquals(Path.of(expected), SocketSafety.defaultSocketPath(environment));
    }

    @Test
    void directoryThatIsASymbolicLinkIsRefusedEvenToAPrivateDirectory() throws IOException {
        Path target = Files.createDirectory(
                directory.resolve("target"), PosixFilePermissions.asFileAttribute(SocketSafety.PRIVATE));
        Path link = Files.createSymbolicLink(directory.resolve("link"), target);
        try (NativeBridgeServer server = serverAt(link.resolve("NativeBridgeServer"))) {
            IOException refused = assertThrows(IOException.class, server::start);
            assertEquals("Socket directory " + link + " is a symbolic link", refused.getMessage());
        }
        assertTrue(Files.notExists(target.resolve("NativeBridgeServer")));
    }

    @Test
    void directoryChangedBetweenCheckAndBindIsFound() throws IOException {
        Path first = Files.createDirectory(directory.resolve("first"));
        Path second = Files.createDirectory(directory.resolve("second"));
        Object checked = SocketSafety.prepareDirectory(first);
        Path socket = second.resolve("s");
        try (ServerSocketChannel bound = ServerSocketChannel.open(StandardProtocolFamily.UNIX)) {
            bound.bind(UnixDomainSocketAddress.of(socket));
            IOException changed = assertThrows(IOException.class, () -> SocketSafety.confirmBound(socket, checked));
            assertEquals("Socket directory " + second + " changed while the socket was made", changed.getMessage());
            SocketSafety.confirmBound(socket, SocketSafety.prepareDirectory(second));
        }
    }
}
