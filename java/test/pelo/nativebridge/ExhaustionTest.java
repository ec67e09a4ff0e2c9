// One connection cannot take the server's threads, nor its acceptor, whatever it sends.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.Consumer;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import pelo.nativebridge.io.WorkerPool;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.RequestCodes;

class ExhaustionTest {
    private static final int CALL_INT = RequestCodes.CALL_METHOD + JavaType.INT.ordinal();
    /** Ints in an array whose get is still served on the reader: just under 64 KiB of answer. */
    private static final int BIG = 16_000;

    private static final int GET_INTS = RequestCodes.GET_ARRAY + JavaType.INT.ordinal();

    @TempDir
    Path directory;

    private final Gate gate = new Gate();
    private final LogRecords log = new LogRecords();

    /** Its calls wait until the gate opens. */
    public static final class Gate {
        private final CountDownLatch open = new CountDownLatch(1);

        public int pass() throws InterruptedException {
            open.await();
            return 1;
        }

        public int quick() {
            return 2;
        }
    }

    @BeforeEach
    void listen() {
        log.listen();
    }

    @AfterEach
    void stopListening() {
        gate.open.countDown();
        log.stopListening();
    }

    private NativeBridgeServer start(NativeBridgeServer.Builder builder) throws IOException {
        NativeBridgeServer server =
                builder.socketPath(directory.resolve("s/NativeBridgeServer")).build();
        server.publish("gate", gate);
        server.publish("fixture", new Fixture());
        server.publish("big", new int[BIG]);
        server.start();
        return server;
    }

    private static Consumer<ScriptedPeer.Bytes> call(String method) {
        return b -> b.z(false).utf(method).utf("").utf("gate");
    }

    private static int workerThreads() {
        return (int) Thread.getAllStackTraces().keySet().stream()
                .filter(t -> t.getName().startsWith("native-bridge-worker-"))
                .count();
    }

    @Test
    void aFloodOfSlowCallsQueuesOnItsOwnWorkersAndThenEndsOnlyItsConnection() throws Exception {
        int before = workerThreads();
        try (NativeBridgeServer server = start(NativeBridgeServer.builder()
                        .workers(4)
                        .workersPerConnection(2)
                        .queuedRequestsPerConnection(50));
                ScriptedPeer flood = ScriptedPeer.connect(server.socketPath());
                ScriptedPeer healthy = ScriptedPeer.connect(server.socketPath())) {
            for (int i = 0; i < 52; i++) {
                flood.request(CALL_INT, call("pass"));
            }
            // Two run, fifty wait: the bound is reached, not passed.
            healthy.ok(CALL_INT, call("quick"));
            assertEquals(2, healthy.i32());
            assertTrue(workerThreads() - before <= 4, "workers: " + (workerThreads() - before));
            assertEquals(2, server.connections().size());

            flood.request(CALL_INT, call("pass"));
            assertTrue(flood.closedByServer());
            log.await("ending the connection: more than 50 requests wait for the connection's 2 workers");
            healthy.ok(CALL_INT, call("quick"));
            assertEquals(2, healthy.i32());
            assertEquals(1, server.connections().size());
        }
    }

    @Test
    void queuedRequestsAreServedInTurnWhileTheReaderGoesOn() throws Exception {
        try (NativeBridgeServer server = start(NativeBridgeServer.builder().workersPerConnection(1));
                ScriptedPeer peer = ScriptedPeer.connect(server.socketPath())) {
            peer.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
            assertEquals(-2, peer.i32());
            int first = peer.request(CALL_INT, call("pass"));
            int second = peer.request(CALL_INT, call("quick"));
            // Fields are served by the reader, whatever waits for the one worker.
            peer.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
            assertEquals(-2, peer.i32());
            gate.open.countDown();
            assertEquals(0, peer.reply(first).status());
            assertEquals(1, peer.i32());
            assertEquals(0, peer.reply(second).status());
            assertEquals(2, peer.i32());
        }
    }

    @Test
    void aThreadThatCannotStartEndsOnlyItsConnectionAndTheAcceptorGoesOn() throws Exception {
        AtomicBoolean failReaders = new AtomicBoolean(true);
        AtomicBoolean failWorkers = new AtomicBoolean(false);
        WorkerPool.ThreadStarter limited = thread -> {
            boolean reader = thread.getName().startsWith("native-bridge-io-");
            if (reader ? failReaders.get() : failWorkers.get()) {
                throw new OutOfMemoryError("unable to create native thread: possibly out of memory");
            }
            thread.start();
        };
        try (NativeBridgeServer server = start(NativeBridgeServer.builder().threadStarter(limited))) {
            try (ScriptedPeer unserved = ScriptedPeer.connect(server.socketPath())) {
                assertTrue(unserved.closedByServer());
            }
            assertEquals(List.of(), server.connections());
            log.await("unable to create native thread");

            failReaders.set(false);
            failWorkers.set(true);
            try (ScriptedPeer refused = ScriptedPeer.connect(server.socketPath());
                    ScriptedPeer beside = ScriptedPeer.connect(server.socketPath())) {
                refused.request(CALL_INT, call("quick"));
                assertTrue(refused.closedByServer());
                log.await("ending the connection: no worker thread could be started: java.lang.OutOfMemoryError");
                failWorkers.set(false);
                beside.ok(CALL_INT, call("quick"));
                assertEquals(2, beside.i32());
                try (ScriptedPeer later = ScriptedPeer.connect(server.socketPath())) {
                    later.ok(CALL_INT, call("quick"));
                    assertEquals(2, later.i32());
                }
            }
        }
        assertFalse(log.texts.isEmpty());
    }

    @Test
    void theWriteLockIsHandedOnEvenWhileTheOnlyWorkerWaitsForIt() throws Exception {
        try (NativeBridgeServer server = start(NativeBridgeServer.builder().workersPerConnection(1));
                ScriptedPeer peer = ScriptedPeer.connect(server.socketPath())) {
            peer.ok(GET_INTS, b -> b.utf("big").i(0).i(BIG));
            assertEquals(BIG * 4, peer.binaryOfInts());
            int slow = peer.request(CALL_INT, call("pass"));
            int arrays = 64; // some 4 MB of answers: more than the socket holds, so the reader hands off the lock
            for (int i = 0; i < arrays; i++) {
                peer.request(GET_INTS, b -> b.utf("big").i(0).i(BIG));
            }
            gate.open.countDown();
            int quick = peer.request(CALL_INT, call("quick"));
            boolean slowSeen = false;
            boolean quickSeen = false;
            int arraysSeen = 0;
            while (!(slowSeen && quickSeen && arraysSeen == arrays)) {
                assertEquals(2, peer.u8(), "packet type");
                int id = peer.i32();
                assertEquals(0, peer.i32(), "status");
                if (id == slow) {
                    assertEquals(1, peer.i32());
                    slowSeen = true;
                } else if (id == quick) {
                    assertEquals(2, peer.i32());
                    quickSeen = true;
                } else {
                    assertEquals(BIG * 4, peer.binaryOfInts());
                    arraysSeen++;
                }
            }
        }
    }
}
