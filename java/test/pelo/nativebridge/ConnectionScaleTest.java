// Many connections on a few threads, the order of one connection's requests, and the workers' spin settings.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import java.util.function.UnaryOperator;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketBuilder;
import pelo.nativebridge.wire.RequestCodes;

class ConnectionScaleTest {
    private static final int GET_INT = RequestCodes.GET_FIELD + JavaType.INT.ordinal();
    private static final int SET_INT = RequestCodes.SET_FIELD + JavaType.INT.ordinal();
    private static final int CALL_INT = RequestCodes.CALL_METHOD + JavaType.INT.ordinal();
    private static final int CALL_VOID = RequestCodes.CALL_METHOD + JavaType.VOID.ordinal();

    @TempDir
    Path directory;

    /** What the calls of the order case record, in the order they ran. */
    public static final class Recorder {
        private final List<Integer> seen = new ArrayList<>();

        public synchronized void record(int value) {
            seen.add(value);
        }

        synchronized List<Integer> seen() {
            return List.copyOf(seen);
        }
    }

    private NativeBridgeServer start(UnaryOperator<NativeBridgeServer.Builder> settings) throws IOException {
        NativeBridgeServer server = settings.apply(NativeBridgeServer.builder())
                .socketPath(directory.resolve("s/NativeBridgeServer"))
                .build();
        server.publish("fixture", new Fixture());
        server.start();
        return server;
    }

    /** A peer with one descriptor and nothing else: a blocking socket that writes requests and reads answers. */
    private static final class Client implements AutoCloseable {
        private final SocketChannel channel;
        private final ByteBuffer in = ByteBuffer.allocate(64 * 1024);
        private int nextId;

        Client(Path socket) throws IOException {
            channel = SocketChannel.open(StandardProtocolFamily.UNIX);
            channel.connect(UnixDomainSocketAddress.of(socket));
            in.flip();
        }

        /** Sends a request and gives its id. */
        int send(int code, Consumer<ScriptedPeer.Bytes> payload) throws IOException {
            int id = nextId++;
            ScriptedPeer.Bytes bytes =
                    new ScriptedPeer.Bytes().b(PacketBuilder.REQUEST).i(id).s(code);
            payload.accept(bytes);
            ByteBuffer out = ByteBuffer.wrap(bytes.toByteArray());
            while (out.hasRemaining()) {
                channel.write(out);
            }
            return id;
        }

        /** Reads a response header, checks its id and status 0. */
        void ok(int id) throws IOException {
            assertEquals(PacketBuilder.RESPONSE, read(1).get());
            ByteBuffer header = read(8);
            assertEquals(id, header.getInt(), "answers in the order of their requests");
            assertEquals(0, header.getInt());
        }

        int i32() throws IOException {
            return read(4).getInt();
        }

        private ByteBuffer read(int count) throws IOException {
            while (in.remaining() < count) {
                in.compact();
                if (channel.read(in) < 0) {
                    throw new IOException("closed by the server");
                }
                in.flip();
            }
            ByteBuffer taken = in.slice(in.position(), count);
            in.position(in.position() + count);
            return taken;
        }

        @Override
        public void close() throws IOException {
            channel.close();
        }
    }

    private static Consumer<ScriptedPeer.Bytes> field(String name) {
        return b -> b.utf("fixture").utf(name);
    }

    private static long descriptors() throws IOException {
        try (Stream<Path> open = Files.list(Path.of("/proc/self/fd"))) {
            return open.count();
        }
    }

    private static long serverThreads() {
        return Thread.getAllStackTraces().keySet().stream()
                .filter(t -> t.getName().startsWith("native-bridge-"))
                .count();
    }

    private static void awaitOpen(NativeBridgeServer server, int count) throws InterruptedException {
        for (int i = 0; i < 3000 && server.connections().size() != count; i++) {
            Thread.sleep(10);
        }
        assertEquals(count, server.connections().size());
    }

    @Test
    void thousandsOfConnectionsShareTheIoThreadsAndCostTheirSocketAlone() throws Exception {
        int count = 2000;
        int processors = Runtime.getRuntime().availableProcessors();
        try (NativeBridgeServer server = start(b -> b)) {
            try (Client first = new Client(server.socketPath())) {
                first.ok(first.send(GET_INT, field("intValue")));
                assertEquals(-2, first.i32());
            }
            awaitOpen(server, 0);
            long idleDescriptors = descriptors();
            List<Client> clients = new ArrayList<>();
            try {
                for (int i = 0; i < count; i++) {
                    clients.add(new Client(server.socketPath()));
                }
                for (Client client : clients) {
                    client.ok(client.send(GET_INT, field("intValue")));
                    assertEquals(-2, client.i32());
                }
                awaitOpen(server, count);
                // Each connection: the client's socket and the server's, nothing more.
                assertTrue(
                        descriptors() - idleDescriptors <= 2L * count + 8,
                        () -> "descriptors grew by " + (uncheckedDescriptors() - idleDescriptors) + " for " + count);
                assertTrue(serverThreads() <= 2L * processors + 8, () -> serverThreads() + " server threads");
                // Every connection is still served, the last as the first.
                Client last = clients.get(count - 1);
                last.ok(last.send(
                        CALL_INT,
                        b -> b.z(true)
                                .utf("twice")
                                .utf("I")
                                .utf(Fixture.class.getName())
                                .i(21)));
                assertEquals(42, last.i32());
            } finally {
                for (Client client : clients) {
                    client.close();
                }
            }
            awaitOpen(server, 0);
            for (int i = 0; i < 3000 && descriptors() > idleDescriptors; i++) {
                Thread.sleep(10);
            }
            assertTrue(descriptors() <= idleDescriptors, "every descriptor let go once the connections ended");
        }
    }

    private static long uncheckedDescriptors() {
        try {
            return descriptors();
        } catch (IOException e) {
            return -1;
        }
    }

    @Test
    void requestsOfOneConnectionAreServedInTheOrderTheyCame() throws Exception {
        Recorder recorder = new Recorder();
        try (NativeBridgeServer server = start(b -> b.workersPerConnection(1));
                Client client = new Client(server.socketPath())) {
            server.publish("recorder", recorder);
            // The first request to reach a member goes to a worker, since looking it up may run
            // application code; once the members are known, field requests are served as read.
            client.ok(client.send(SET_INT, b -> b.utf("fixture").utf("intValue").i(-1)));
            client.ok(client.send(GET_INT, field("intValue")));
            assertEquals(-1, client.i32());
            client.ok(client.send(
                    CALL_VOID,
                    b -> b.z(false).utf("record").utf("I").utf("recorder").i(-1)));
            int count = 2000;
            List<Integer> ids = new ArrayList<>();
            // Sent all at once: method calls, which wait for the one worker in turn, between field
            // requests served as they are read; each get sees the set before it.
            for (int i = 0; i < count; i++) {
                int value = i;
                ids.add(client.send(
                        CALL_VOID,
                        b -> b.z(false).utf("record").utf("I").utf("recorder").i(value)));
                ids.add(client.send(
                        SET_INT, b -> b.utf("fixture").utf("intValue").i(value)));
                ids.add(client.send(GET_INT, field("intValue")));
            }
            List<Integer> gets = new ArrayList<>();
            List<Integer> answered = new ArrayList<>();
            for (int i = 0; i < 3 * count; i++) {
                assertEquals(PacketBuilder.RESPONSE, client.read(1).get());
                ByteBuffer header = client.read(8);
                int id = header.getInt();
                assertEquals(0, header.getInt());
                answered.add(id);
                if (id % 3 == 2) {
                    gets.add(client.i32());
                }
            }
            assertInOrder(count, recorder.seen().subList(1, count + 1), "calls run");
            assertInOrder(count, gets, "gets answered");
            assertEquals(ids.size(), answered.stream().distinct().count());
            assertTrue(ids.containsAll(answered));
        }
    }

    /** Checks that values are 0 to count - 1 in order; names the first that is not. */
    private static void assertInOrder(int count, List<Integer> values, String what) {
        assertEquals(count, values.size(), what);
        for (int i = 0; i < count; i++) {
            assertEquals(i, values.get(i), what + " at " + i);
        }
    }

    static Stream<Arguments> spinSettings() {
        return Stream.of(
                Arguments.of(
                        "default on 8 processors", (UnaryOperator<NativeBridgeServer.Builder>) b -> b.processors(8), 2),
                Arguments.of("spin 0", (UnaryOperator<NativeBridgeServer.Builder>) b -> b.workerSpin(Duration.ZERO), 0),
                Arguments.of("one processor", (UnaryOperator<NativeBridgeServer.Builder>) b -> b.processors(1), 0),
                Arguments.of("two processors", (UnaryOperator<NativeBridgeServer.Builder>) b -> b.processors(2), 0),
                Arguments.of("four processors", (UnaryOperator<NativeBridgeServer.Builder>) b -> b.processors(4), 1));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("spinSettings")
    void callsAreServedWhateverTheWorkersSpin(
            String name, UnaryOperator<NativeBridgeServer.Builder> settings, int spinners) throws Exception {
        try (NativeBridgeServer server = start(settings);
                Client client = new Client(server.socketPath())) {
            assertEquals(spinners, server.spinnerLimit());
            for (int i = 0; i < 200; i++) {
                int value = i;
                client.ok(client.send(
                        CALL_INT,
                        b -> b.z(true)
                                .utf("twice")
                                .utf("I")
                                .utf(Fixture.class.getName())
                                .i(value)));
                assertEquals(2 * i, client.i32());
            }
        }
    }

    @Test
    void spinSettingsOutsideTheirRangeAreRefused() {
        NativeBridgeServer.Builder builder = NativeBridgeServer.builder();
        for (Duration wrong : List.of(Duration.ofNanos(-1), Duration.ofSeconds(1))) {
            IllegalArgumentException e = org.junit.jupiter.api.Assertions.assertThrows(
                    IllegalArgumentException.class, () -> builder.workerSpin(wrong));
            assertTrue(e.getMessage().contains("worker spin"), e.getMessage());
        }
        org.junit.jupiter.api.Assertions.assertThrows(IllegalArgumentException.class, () -> builder.ioThreads(0));
    }
}
