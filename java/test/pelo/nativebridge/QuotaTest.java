// What one connection may hold: objects in its table, bytes it created, distinct array types.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import java.util.function.Consumer;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import pelo.nativebridge.io.WorkerPool;
import pelo.nativebridge.requests.ObjectNames;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.RequestCodes;

class QuotaTest {
    @TempDir
    Path directory;

    private NativeBridgeServer start(NativeBridgeServer.Builder builder) throws IOException {
        NativeBridgeServer server =
                builder.socketPath(directory.resolve("s/NativeBridgeServer")).build();
        server.start();
        return server;
    }

    private static Consumer<ScriptedPeer.Bytes> string(int bytes) {
        return b -> b.binary(new byte[bytes]);
    }

    private static Consumer<ScriptedPeer.Bytes> array(String type, int length) {
        return b -> b.utf(type).i(length);
    }

    private static void refused(ScriptedPeer peer, int code, Consumer<ScriptedPeer.Bytes> payload, String text)
            throws IOException {
        ScriptedPeer.Reply reply = peer.fails(code, payload);
        assertEquals(BridgeStatus.ILLEGAL_ACCESS, reply.status(), reply::toString);
        assertEquals(text, reply.message());
    }

    @Test
    void objectsInTheTableAreCountedPerConnectionAndReleasingMakesRoom() throws Exception {
        try (NativeBridgeServer server = start(NativeBridgeServer.builder().objectQuota(3));
                ScriptedPeer peer = ScriptedPeer.connect(server.socketPath());
                ScriptedPeer other = ScriptedPeer.connect(server.socketPath())) {
            String first = null;
            for (int i = 0; i < 3; i++) {
                peer.ok(RequestCodes.CREATE_STRING_UTF8, string(1));
                String name = peer.utf();
                first = first == null ? name : first;
            }
            String full = "quota reached: the connection's table holds 3 objects, its limit; release some first";
            refused(peer, RequestCodes.CREATE_STRING_UTF8, string(1), full);
            refused(
                    peer,
                    RequestCodes.CREATE_NAMED_ARRAY,
                    b -> b.utf("mine").utf("int").i(1),
                    full);
            // Replacing a name of its own adds nothing.
            String replaced = first;
            peer.ok(RequestCodes.CREATE_NAMED_STRING_UTF8, b -> b.utf(replaced).binary(new byte[2]));
            other.ok(RequestCodes.CREATE_STRING_UTF8, string(1));
            other.utf();

            peer.ok(RequestCodes.RELEASE_OBJECT, b -> b.utf(replaced));
            peer.ok(RequestCodes.CREATE_STRING_UTF8, string(1));
            assertTrue(peer.utf().startsWith("java.lang.String#"));
        }
    }

    @Test
    void bytesOfArraysAndStringsAreRefusedBeforeTheyAreAllocated() throws Exception {
        try (NativeBridgeServer server = start(NativeBridgeServer.builder().byteQuota(1000));
                ScriptedPeer peer = ScriptedPeer.connect(server.socketPath())) {
            peer.ok(RequestCodes.CREATE_ARRAY, array("int", 200));
            String ints = peer.utf();
            refused(
                    peer,
                    RequestCodes.CREATE_ARRAY,
                    array("java.lang.Object", 50),
                    "quota reached: 400 more bytes"
                            + " of arrays and strings would pass the connection's 1000; release some first");
            refused(
                    peer,
                    RequestCodes.CREATE_ARRAY,
                    array("int", Integer.MAX_VALUE),
                    "quota reached: 8589934588 more"
                            + " bytes of arrays and strings would pass the connection's 1000; release some first");
            refused(
                    peer,
                    RequestCodes.CREATE_STRING_UTF8,
                    string(201),
                    "quota reached: 201 more bytes"
                            + " of arrays and strings would pass the connection's 1000; release some first");
            peer.ok(RequestCodes.CREATE_STRING_UTF8, string(200));
            peer.utf();

            peer.ok(RequestCodes.RELEASE_OBJECT, b -> b.utf(ints));
            peer.ok(RequestCodes.CREATE_ARRAY, array("java.lang.Object", 50));
            peer.utf();
        }
    }

    @Test
    void distinctArrayTypesAreCountedAndTheirRepeatsAreFree() throws Exception {
        try (NativeBridgeServer server = start(NativeBridgeServer.builder().arrayTypeQuota(2));
                ScriptedPeer peer = ScriptedPeer.connect(server.socketPath())) {
            peer.ok(RequestCodes.CREATE_ARRAY, array("int", 1));
            peer.utf();
            peer.ok(RequestCodes.CREATE_ARRAY, array("[[I", 1));
            peer.utf();
            refused(
                    peer,
                    RequestCodes.CREATE_ARRAY,
                    array("[[[I", 1),
                    "quota reached: the connection created"
                            + " arrays of 2 distinct types, its limit; [[[I would be one more");
            peer.ok(RequestCodes.CREATE_ARRAY, array("int", 3));
            peer.utf();
        }
    }

    @Test
    void theTypeLimitHoldsForAllConnectionsTogetherAndForEveryRequestThatNamesAType() throws Exception {
        int getObjectField = RequestCodes.GET_FIELD + JavaType.OBJECT.ordinal();
        String limit = "type limit reached: requests have had the server load 4 distinct types, its limit; ";
        try (NativeBridgeServer server = start(NativeBridgeServer.builder().typeLimit(4))) {
            try (ScriptedPeer first = ScriptedPeer.connect(server.socketPath())) {
                // "int" is free; the array class it makes, [I, is the first.
                first.ok(RequestCodes.CREATE_ARRAY, array("int", 1));
                first.utf();
                // A field's target class counts though the field is not there and no array is made.
                ScriptedPeer.Reply noField =
                        first.fails(getObjectField, b -> b.utf("[[I").utf("x"));
                assertEquals(BridgeStatus.NO_SUCH_FIELD, noField.status(), noField::toString);
            }
            try (ScriptedPeer second = ScriptedPeer.connect(server.socketPath())) {
                // A signature's parameter and the class called: two more.
                ScriptedPeer.Reply noMethod = second.fails(
                        RequestCodes.CALL_METHOD + JavaType.VOID.ordinal(),
                        b -> b.z(true)
                                .utf("nothing")
                                .utf("[J")
                                .utf("java.lang.Math")
                                .utf("null"));
                assertEquals(BridgeStatus.NO_SUCH_METHOD, noMethod.status(), noMethod::toString);
                refused(second, getObjectField, b -> b.utf("[[[I").utf("x"), limit + "[[[I would be one more");
                refused(
                        second,
                        RequestCodes.INSTANTIATE_OBJECT,
                        b -> b.utf("java.util.ArrayList").utf(""),
                        limit + "java.util.ArrayList would be one more");
                refused(second, RequestCodes.CREATE_ARRAY, array("[J", 1), limit + "[J[] would be one more");
                // The connection goes on, and what was counted stays usable, however it is written.
                second.ok(RequestCodes.CREATE_ARRAY, array("I", 2));
                second.utf();
                ScriptedPeer.Reply again =
                        second.fails(getObjectField, b -> b.utf("int[][]").utf("x"));
                assertEquals(BridgeStatus.NO_SUCH_FIELD, again.status(), again::toString);
            }
        }
    }

    /** Sends a request whose payload ends in count zero bytes, streamed, so the test holds none of them. */
    private static int requestWithZeros(ScriptedPeer peer, int code, Consumer<ScriptedPeer.Bytes> head, long count)
            throws IOException {
        int id = peer.request(code, head);
        byte[] chunk = new byte[1 << 20];
        for (long left = count; left > 0; left -= chunk.length) {
            peer.send(left >= chunk.length ? chunk : new byte[(int) left]);
        }
        return id;
    }

    private static void assertRefused(ScriptedPeer.Reply reply, String text) {
        assertEquals(new ScriptedPeer.Reply(BridgeStatus.ILLEGAL_ACCESS, text), reply);
    }

    @Test
    void aStringPastTheQuotaIsSkippedUnreadAndTheConnectionGoesOn() throws Exception {
        // Far more than the tests' heap could hold at once; announced and sent in full.
        int huge = 300 << 20;
        try (NativeBridgeServer server = start(NativeBridgeServer.builder().byteQuota(1 << 20));
                ScriptedPeer peer = ScriptedPeer.connect(server.socketPath())) {
            for (int code : new int[] {RequestCodes.CREATE_STRING_UTF8, RequestCodes.CREATE_NAMED_STRING_EBCDIC}) {
                Consumer<ScriptedPeer.Bytes> head = code == RequestCodes.CREATE_STRING_UTF8
                        ? b -> b.i(huge)
                        : b -> b.utf("big").i(huge);
                int id = requestWithZeros(peer, code, head, huge);
                assertRefused(
                        peer.reply(id),
                        "quota reached: " + huge + " more bytes of arrays and strings would pass"
                                + " the connection's 1048576; release some first");
            }
            peer.ok(RequestCodes.CREATE_STRING_UTF8, string(1 << 20));
            peer.utf();
        }
    }

    @Test
    void argumentsAndElementNamesPastTheQuotaAreSkippedUnreadAndWhatWasReadIsGivenBack() throws Exception {
        String longName = "n".repeat(60_000);
        try (NativeBridgeServer server = start(NativeBridgeServer.builder().byteQuota(1 << 20));
                ScriptedPeer peer = ScriptedPeer.connect(server.socketPath())) {
            peer.ok(RequestCodes.CREATE_NAMED_STRING_UTF8, b -> b.utf(longName).binary(new byte[1]));
            String passed = "quota reached: 120016 more bytes of arrays and strings would pass the connection's"
                    + " 1048576; release some first";
            // Twenty names of 60,000 bytes, counted at two bytes a character, are more than the quota holds.
            int many = 20;
            String signature = "Ljava/lang/String;".repeat(many);
            assertRefused(
                    peer.fails(RequestCodes.CALL_METHOD + JavaType.VOID.ordinal(), b -> {
                        b.z(true).utf("nothing").utf(signature).utf("java.lang.Math");
                        for (int i = 0; i < many; i++) {
                            b.utf(longName);
                        }
                    }),
                    passed);
            assertRefused(
                    peer.fails(RequestCodes.INSTANTIATE_OBJECT, b -> {
                        b.utf("java.lang.Object").utf(signature);
                        for (int i = 0; i < many; i++) {
                            b.utf(longName);
                        }
                    }),
                    passed);
            peer.ok(RequestCodes.CREATE_ARRAY, array("java.lang.String", many));
            String strings = peer.utf();
            assertRefused(
                    peer.fails(RequestCodes.SET_ARRAY + JavaType.OBJECT.ordinal(), b -> {
                        b.utf(strings).i(0).i(many);
                        for (int i = 0; i < many; i++) {
                            b.utf(longName);
                        }
                    }),
                    passed);
            // What a served request read is given back: together these calls read more than the quota.
            for (int i = 0; i < 40; i++) {
                peer.ok(
                        RequestCodes.CALL_METHOD + JavaType.BOOLEAN.ordinal(),
                        b -> b.z(true)
                                .utf("isNull")
                                .utf("Ljava/lang/Object;")
                                .utf("java.util.Objects")
                                .utf(longName));
                assertEquals(0, peer.u8());
                peer.ok(
                        RequestCodes.SET_ARRAY + JavaType.OBJECT.ordinal(),
                        b -> b.utf(strings).i(0).i(1).utf(longName));
            }
        }
    }

    @Test
    void methodResultsCountAtTheirSizeAndGoBackWhenReleased() throws Exception {
        int callObject = RequestCodes.CALL_METHOD + JavaType.OBJECT.ordinal();
        try (NativeBridgeServer server = start(NativeBridgeServer.builder()
                        .byteQuota(1 << 20)
                        .accessPolicy(AccessPolicy.restricted(java.util.List.of())));
                ScriptedPeer peer = ScriptedPeer.connect(server.socketPath())) {
            peer.ok(RequestCodes.CREATE_NAMED_STRING_UTF8, b -> b.utf("x").binary(new byte[] {'x'}));
            peer.ok(
                    RequestCodes.CREATE_NAMED_STRING_UTF8,
                    b -> b.utf("euro").binary("\u20ac".getBytes(java.nio.charset.StandardCharsets.UTF_8)));
            Consumer<ScriptedPeer.Bytes> twoMiB =
                    b -> b.z(false).utf("repeat").utf("I").utf("x").i(2 << 20);
            assertRefused(
                    peer.fails(callObject, twoMiB),
                    "quota reached: 2097152 more bytes of arrays and strings"
                            + " would pass the connection's 1048576; release some first");
            // Characters that take two bytes count two; an array its elements.
            assertRefused(
                    peer.fails(
                            callObject,
                            b -> b.z(false).utf("repeat").utf("I").utf("euro").i(600_000)),
                    "quota reached: 1200000 more bytes of arrays and strings would pass the connection's 1048576;"
                            + " release some first");
            peer.ok(callObject, b -> b.z(false).utf("repeat").utf("I").utf("x").i(600_000));
            String first = peer.utf();
            assertRefused(
                    peer.fails(
                            callObject, b -> b.z(false).utf("getBytes").utf("").utf(first)),
                    "quota reached: 600000 more bytes of arrays and strings would pass the connection's 1048576;"
                            + " release some first");
            peer.ok(RequestCodes.RELEASE_OBJECT, b -> b.utf(first));
            peer.ok(callObject, b -> b.z(false).utf("repeat").utf("I").utf("x").i(600_000));
            peer.utf();
        }
    }

    @Test
    void theMemoryLimitHoldsForAllConnectionsTogetherCountingEachEntry() throws Exception {
        long entry = ObjectNames.ENTRY_BYTES;
        // Room for five entries of one byte each, and not a sixth.
        long limit = 5 * (entry + 1) + entry / 2;
        String reached = "memory limit reached: " + entry + " more bytes would pass the server's " + limit
                + " for all connections; release some first";
        try (NativeBridgeServer server = start(NativeBridgeServer.builder().memoryLimit(limit));
                ScriptedPeer first = ScriptedPeer.connect(server.socketPath())) {
            String held = null;
            for (int i = 0; i < 3; i++) {
                first.ok(RequestCodes.CREATE_STRING_UTF8, string(1));
                held = first.utf();
            }
            try (ScriptedPeer second = ScriptedPeer.connect(server.socketPath())) {
                second.ok(RequestCodes.CREATE_STRING_UTF8, string(1));
                second.utf();
                second.ok(RequestCodes.CREATE_STRING_UTF8, string(1));
                second.utf();
                refused(second, RequestCodes.CREATE_STRING_UTF8, string(1), reached);
                // An entry costs though its object is empty, or is not counted in bytes at all.
                refused(second, RequestCodes.CREATE_STRING_UTF8, string(0), reached);
                refused(
                        first,
                        RequestCodes.GET_FIELD + JavaType.OBJECT.ordinal(),
                        b -> b.utf("java.lang.Boolean").utf("TRUE"),
                        reached);
                String release = held;
                first.ok(RequestCodes.RELEASE_OBJECT, b -> b.utf(release));
                second.ok(RequestCodes.CREATE_STRING_UTF8, string(1));
                second.utf();
                refused(second, RequestCodes.CREATE_STRING_UTF8, string(1), reached);
            }
            // What an ended connection held comes back once the server has seen it end.
            long deadline = System.nanoTime() + ScriptedPeer.TIMEOUT.toNanos();
            while (server.connections().size() > 1 && System.nanoTime() < deadline) {
                Thread.sleep(5);
            }
            for (int i = 0; i < 3; i++) {
                first.ok(RequestCodes.CREATE_STRING_UTF8, string(1));
                first.utf();
            }
            refused(first, RequestCodes.CREATE_STRING_UTF8, string(1), reached);
        }
    }

    /** Gives the pool a task that carries a megabyte, as a request carries its arguments; the megabyte, weakly. */
    private static java.lang.ref.WeakReference<Object> servedOnce(
            WorkerPool pool, java.util.concurrent.CountDownLatch served) {
        byte[] payload = new byte[1 << 20];
        pool.execute(() -> {
            payload[0]++;
            served.countDown();
        });
        return new java.lang.ref.WeakReference<>(payload);
    }

    @Test
    void aWorkerKeepsNothingOfTheFirstRequestItServed() throws Exception {
        WorkerPool pool = new WorkerPool(1, WorkerPool.ThreadStarter.PLATFORM, "retention", 0, 0);
        try {
            java.util.concurrent.CountDownLatch served = new java.util.concurrent.CountDownLatch(1);
            java.lang.ref.WeakReference<Object> held = servedOnce(pool, served);
            assertTrue(served.await(ScriptedPeer.TIMEOUT.toSeconds(), java.util.concurrent.TimeUnit.SECONDS));
            // The worker lives on, waiting for its next task; what its first carried must not.
            for (int i = 0; i < 50 && held.get() != null; i++) {
                System.gc();
                Thread.sleep(10);
            }
            assertEquals(null, held.get(), "the worker still holds its first task");
        } finally {
            pool.shutdown();
        }
    }
}
