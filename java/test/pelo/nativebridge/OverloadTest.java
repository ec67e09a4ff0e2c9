// What one peer can take of the server by sending without reading, nesting deep, holding workers, or by connecting.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayDeque;
import java.util.Deque;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.RequestCodes;

class OverloadTest {
    private static final int CALL_INT = RequestCodes.CALL_METHOD + JavaType.INT.ordinal();
    private static final int GET_INTS = RequestCodes.GET_ARRAY + JavaType.INT.ordinal();
    private static final int BIG = 16_000;

    @TempDir
    Path directory;

    private final Calls calls = new Calls();
    private final LogRecords log = new LogRecords();

    /** What the peers call: calls that wait, calls that nest through the peer, a failure that fails. */
    public static final class Calls {
        final CountDownLatch first = new CountDownLatch(1);
        final CountDownLatch never = new CountDownLatch(1);
        final AtomicInteger entered = new AtomicInteger();
        final AtomicInteger interrupted = new AtomicInteger();

        public int holdFirst() throws InterruptedException {
            first.await();
            return 1;
        }

        public int hold() {
            entered.incrementAndGet();
            try {
                never.await();
                return 1;
            } catch (InterruptedException e) {
                interrupted.incrementAndGet();
                return -1;
            }
        }

        public int quick() {
            return 2;
        }

        /** Calls the peer's "down" with depth, which calls this again one less deep, and so on. */
        public int down(int depth) throws NativeCallException {
            return (Integer) NativeConnection.current().invokeRegistered("down", depth) + 1;
        }

        /** Throws what cannot even be described: the server meets the Error while it makes the error text. */
        public int unspeakable() {
            throw new IllegalStateException() {
                private static final long serialVersionUID = 1L;

                @Override
                public String getMessage() {
                    throw new OutOfMemoryError("Java heap space");
                }
            };
        }
    }

    @BeforeEach
    void listen() {
        log.listen();
    }

    @AfterEach
    void stopListening() {
        calls.first.countDown();
        calls.never.countDown();
        log.stopListening();
    }

    private NativeBridgeServer start(NativeBridgeServer.Builder builder) throws IOException {
        NativeBridgeServer server =
                builder.socketPath(directory.resolve("s/NativeBridgeServer")).build();
        server.publish("calls", calls);
        server.publish("fixture", new Fixture());
        server.publish("big", new int[BIG]);
        server.start();
        return server;
    }

    private static Consumer<ScriptedPeer.Bytes> call(String method) {
        return b -> b.z(false).utf(method).utf("").utf("calls");
    }

    private static Consumer<ScriptedPeer.Bytes> down(int depth) {
        return b -> b.z(false).utf("down").utf("I").utf("calls").i(depth);
    }

    /** Requests whose answers a peer may leave unread, and how it reads one. */
    enum Unread {
        /** Just under 64 KiB of answer each, served while reading: the answers outweigh the requests. */
        LONG_RUNS(GET_INTS, b -> b.utf("big").i(0).i(BIG), 20_000) {
            @Override
            void readAnswer(ScriptedPeer peer) throws IOException {
                assertEquals(BIG * 4, peer.binaryOfInts());
            }
        },
        /** A few bytes each: many of them, each a small object of its own while it waits. */
        SMALL_ANSWERS(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"), 4_000_000) {
            @Override
            void readAnswer(ScriptedPeer peer) throws IOException {
                assertEquals(-2, peer.i32());
            }
        };

        final int code;
        final Consumer<ScriptedPeer.Bytes> payload;
        /** Enough of them to exhaust the tests' heap, were their answers kept. */
        final int flood;

        Unread(int code, Consumer<ScriptedPeer.Bytes> payload, int flood) {
            this.code = code;
            this.payload = payload;
            this.flood = flood;
        }

        abstract void readAnswer(ScriptedPeer peer) throws IOException;
    }

    @ParameterizedTest
    @EnumSource(Unread.class)
    void aPeerThatReadsNoAnswersIsNoLongerReadUntilItDoes(Unread unread) throws Exception {
        try (NativeBridgeServer server = start(NativeBridgeServer.builder().answerBacklogBytes(256 * 1024));
                ScriptedPeer flood = ScriptedPeer.connect(server.socketPath());
                ScriptedPeer healthy = ScriptedPeer.connect(server.socketPath())) {
            ScriptedPeer.Bytes request = new ScriptedPeer.Bytes().b(1).i(7).s(unread.code);
            unread.payload.accept(request);
            byte[] packet = request.toByteArray();
            long sent = flood.flood(packet, unread.flood, Duration.ofSeconds(1));
            assertTrue(
                    sent < (long) unread.flood * packet.length,
                    "the server read all " + unread.flood + " requests, keeping their answers");

            healthy.ok(CALL_INT, call("quick"));
            assertEquals(2, healthy.i32());

            // Every request that went is answered, in order, once the peer reads.
            long whole = sent / packet.length;
            for (long i = 0; i < whole; i++) {
                assertEquals(0, flood.reply(7).status());
                unread.readAnswer(flood);
            }
            int part = (int) (sent % packet.length);
            if (part > 0) {
                flood.send(java.util.Arrays.copyOfRange(packet, part, packet.length));
                assertEquals(0, flood.reply(7).status());
                unread.readAnswer(flood);
            }
            flood.ok(CALL_INT, call("quick"));
            assertEquals(2, flood.i32());
        }
    }

    @Test
    void anErrorWhileServingEndsThatConnectionAndReleasesItsObjects() throws Exception {
        try (NativeBridgeServer server = start(NativeBridgeServer.builder());
                ScriptedPeer failing = ScriptedPeer.connect(server.socketPath());
                ScriptedPeer beside = ScriptedPeer.connect(server.socketPath())) {
            failing.ok(RequestCodes.CREATE_STRING_UTF8, b -> b.binary("kept".getBytes()));
            failing.utf();
            NativeConnection failed = server.connections().stream()
                    .filter(c -> c.objectCount() == 1)
                    .findFirst()
                    .orElseThrow();
            failing.request(CALL_INT, call("unspeakable"));
            assertTrue(failing.closedByServer());
            assertTrue(failed.awaitEnd(ScriptedPeer.TIMEOUT));
            assertEquals(0, failed.objectCount());
            log.await("ending the connection on a failure inside the server");
            beside.ok(CALL_INT, call("quick"));
            assertEquals(2, beside.i32());
            assertEquals(1, server.connections().size());
        }
    }

    /** How a chain ended: the outermost call's reply and value, and the refusal of a call on the way, if any. */
    record Chain(ScriptedPeer.Reply outermost, int value, ScriptedPeer.Reply refusal) {}

    /**
     * Plays the native side of a chain depth calls deep: each call of "down" calls the peer,
     * which calls "down" again one less deep, until the last, which answers 0. A call that is
     * refused fails the native function that made it, and so on outwards.
     */
    private static Chain chain(ScriptedPeer peer, int depth) throws IOException {
        Deque<Integer> calls = new ArrayDeque<>();
        Deque<Integer> invocations = new ArrayDeque<>();
        calls.push(peer.request(CALL_INT, down(depth)));
        ScriptedPeer.Reply refusal = null;
        for (int level = depth; level >= 1; level--) {
            int type = peer.u8();
            int id = peer.i32();
            if (type == 2) {
                assertEquals(calls.pop(), id, "refused call");
                int status = peer.i32();
                refusal = new ScriptedPeer.Reply(status, status == 0 ? null : peer.utf());
                break;
            }
            assertEquals(1, type, "packet type");
            assertEquals(RequestCodes.INVOKE_REGISTERED, peer.u16());
            assertEquals("down", peer.utf());
            assertEquals(1, peer.u16());
            assertEquals('I', peer.u8());
            assertEquals(level, peer.i32());
            invocations.push(id);
            if (level > 1) {
                calls.push(peer.request(CALL_INT, down(level - 1)));
            }
        }
        if (refusal == null) {
            peer.respond(invocations.pop(), 'I', out -> out.i(0));
        } else {
            peer.respondError(invocations.pop(), 22, "its call was refused", 0, 0);
        }
        ScriptedPeer.Reply reply = null;
        int value = 0;
        while (!calls.isEmpty()) {
            reply = peer.reply(calls.pop());
            if (reply.status() == 0) {
                value = peer.i32();
            }
            if (!invocations.isEmpty()) {
                int invocation = invocations.pop();
                if (reply.status() == 0) {
                    int answer = value;
                    peer.respond(invocation, 'I', out -> out.i(answer));
                } else {
                    peer.respondError(invocation, 22, "its call failed", 0, 0);
                }
            }
        }
        return new Chain(reply, value, refusal);
    }

    @Test
    void aChainDeeperThanTheWorkersRunsOnNestedCallThreadsAndFailsAtOncePastThem() throws Exception {
        try (NativeBridgeServer server = start(
                        NativeBridgeServer.builder().workersPerConnection(2).nestedCallThreads(3));
                ScriptedPeer peer = ScriptedPeer.connect(server.socketPath())) {
            for (int depth : new int[] {1, 2, 5}) {
                Chain served = chain(peer, depth);
                assertEquals(0, served.outermost().status(), () -> "depth " + depth + ": " + served);
                assertEquals(depth, served.value());
            }
            // Two workers and three nested-call threads: the sixth call has no thread.
            Chain refused = chain(peer, 6);
            assertEquals(
                    new ScriptedPeer.Reply(
                            20,
                            "The Native Bridge server has no thread for another nested call: "
                                    + "3 nested calls run beyond their connections' workers already"),
                    refused.refusal());
            assertEquals(BridgeStatus.JAVA_EXCEPTION, refused.outermost().status());
            // Nothing of it is left holding a thread.
            assertEquals(5, chain(peer, 5).value());
            peer.ok(CALL_INT, call("quick"));
            assertEquals(2, peer.i32());
        }
    }

    @Test
    void anEndedConnectionInterruptsItsCallsAndDropsItsQueuedOnes() throws Exception {
        try (NativeBridgeServer server =
                        start(NativeBridgeServer.builder().workers(4).workersPerConnection(2));
                ScriptedPeer healthy = ScriptedPeer.connect(server.socketPath())) {
            // Served on the reader from now on, whatever waits for the workers.
            healthy.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
            assertEquals(-2, healthy.i32());
            for (int peers = 0; peers < 2; peers++) {
                try (ScriptedPeer holder = ScriptedPeer.connect(server.socketPath())) {
                    for (int i = 0; i < 2 + 10; i++) {
                        holder.request(CALL_INT, call("hold"));
                    }
                    // All of them read before the end: two run, ten wait.
                    holder.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
                }
            }
            healthy.ok(CALL_INT, call("quick"));
            assertEquals(2, healthy.i32());
            for (int i = 0; i < 1000 && calls.interrupted.get() < calls.entered.get(); i++) {
                Thread.sleep(10);
            }
            assertEquals(calls.entered.get(), calls.interrupted.get(), "calls still running");
            assertTrue(calls.entered.get() <= 4, () -> calls.entered.get() + " calls began, of two peers' two workers");
        }
    }

    @Test
    void aWorkerThatFinishesGoesToAWaitingPeerBeforeMoreOfItsOwn() throws Exception {
        try (NativeBridgeServer server =
                        start(NativeBridgeServer.builder().workers(2).workersPerConnection(2));
                ScriptedPeer busy = ScriptedPeer.connect(server.socketPath());
                ScriptedPeer waiting = ScriptedPeer.connect(server.socketPath())) {
            // Served on the reader from now on, whatever waits for the workers.
            busy.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
            assertEquals(-2, busy.i32());
            busy.request(CALL_INT, call("holdFirst"));
            busy.request(CALL_INT, call("holdFirst"));
            for (int i = 0; i < 5; i++) {
                busy.request(CALL_INT, call("hold"));
            }
            // The busy peer's requests read and given to its workers, or queued, before the other's.
            busy.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
            assertEquals(-2, busy.i32());
            int quick = waiting.request(CALL_INT, call("quick"));
            waiting.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
            assertEquals(-2, waiting.i32());
            calls.first.countDown();
            assertEquals(0, waiting.reply(quick).status());
            assertEquals(2, waiting.i32());
        }
    }
    /** A limit on connections, and the refusal of the peer past it. */
    enum ConnectionLimit {
        IN_ALL(b -> b.maxConnections(2), "2 connections are open, its limit"),
        PER_USER(
                b -> b.maxConnectionsPerUser(2),
                "user " + System.getProperty("user.name") + " has 2 connections open, the limit per user");

        final Consumer<NativeBridgeServer.Builder> setting;
        final String text;

        ConnectionLimit(Consumer<NativeBridgeServer.Builder> setting, String text) {
            this.setting = setting;
            this.text = text;
        }
    }

    @ParameterizedTest
    @EnumSource(ConnectionLimit.class)
    void aPeerPastAConnectionLimitIsToldWhyAndClosed(ConnectionLimit limit) throws Exception {
        NativeBridgeServer.Builder builder = NativeBridgeServer.builder();
        limit.setting.accept(builder);
        try (NativeBridgeServer server = start(builder);
                ScriptedPeer second = ScriptedPeer.connect(server.socketPath())) {
            ScriptedPeer first = ScriptedPeer.connect(server.socketPath());
            first.ok(CALL_INT, call("quick"));
            assertEquals(2, first.i32());
            second.ok(CALL_INT, call("quick"));
            assertEquals(2, second.i32());
            try (ScriptedPeer refused = ScriptedPeer.connect(server.socketPath())) {
                assertEquals(
                        new ScriptedPeer.Reply(
                                20, "The Native Bridge server has no room for another connection: " + limit.text),
                        refused.fails(CALL_INT, call("quick")));
                assertTrue(refused.closedByServer());
            }
            assertEquals(2, server.connections().size());
            log.await("refusing connections");
            // A connection that ends makes room for the next.
            first.close();
            for (int i = 0; i < 1000 && server.connections().size() > 1; i++) {
                Thread.sleep(10);
            }
            try (ScriptedPeer next = ScriptedPeer.connect(server.socketPath())) {
                next.ok(CALL_INT, call("quick"));
                assertEquals(2, next.i32());
            }
        }
    }

    @Test
    void anIdleConnectionIsClosedAndABusyOneIsNot() throws Exception {
        try (NativeBridgeServer server = start(NativeBridgeServer.builder().idleTimeout(Duration.ofSeconds(1)));
                ScriptedPeer idle = ScriptedPeer.connect(server.socketPath());
                ScriptedPeer busy = ScriptedPeer.connect(server.socketPath())) {
            idle.ok(CALL_INT, call("quick"));
            assertEquals(2, idle.i32());
            int held = busy.request(CALL_INT, call("holdFirst"));
            assertTrue(idle.closedByServer());
            // Idle for as long again, its call running all the while.
            Thread.sleep(1000);
            calls.first.countDown();
            assertEquals(0, busy.reply(held).status());
            assertEquals(1, busy.i32());
        }
    }
}
