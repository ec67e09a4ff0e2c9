// Whatever bytes a native peer sends, only its own connection suffers, and nothing of it stays behind.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.stream.LongStream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.io.WorkerPool;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketBuilder;
import pelo.nativebridge.wire.RequestCodes;

/**
 * Seeded streams of bad input from native peers. Every round opens a connection and feeds it;
 * then the connection must have ended (or gone on, where the stream can still be followed), hold
 * no object, have left {@code server.connections()}, have no thread left running, and a healthy
 * connection opened beside all of them must still be served. A failure names its seed and round,
 * so the same stream can be replayed.
 */
class GarbageInputTest extends BridgeTestBase {
    /**
     * Fixed seeds. Each of them, within its first rounds, names array types of more than 255
     * dimensions, which were once answered as failures inside the server (status 21).
     */
    static LongStream seeds() {
        return LongStream.of(1, 2, 3, 4, 5);
    }

    /** Statuses of requests after which the connection goes on; 21 would be a failure inside the server. */
    private static final Set<Integer> GOING_ON =
            Set.of(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, BridgeStatus.NULL_OBJECT);

    private Set<Thread> threadsAtStart;
    private ScriptedPeer healthy;
    private NativeConnection healthySide;
    private int probes;

    @BeforeEach
    void openHealthyConnection() throws Exception {
        threadsAtStart = Set.copyOf(Thread.getAllStackTraces().keySet());
        healthy = peer();
        healthySide = serverSide();
    }

    @ParameterizedTest(name = "seed {0}")
    @MethodSource("seeds")
    void wellFramedRequestsAreAnsweredInStepOrEndTheirConnection(long seed) throws Exception {
        replay(seed, 10, (random, trace, peer, side) -> {
            Generator generator = new Generator(random, false);
            boolean ended = false;
            for (int n = 0; n < 80 && !ended; n++) {
                Op op = generator.next();
                trace.op = op.what;
                peer.send(op.bytes);
                ended = expectOutcome(peer, side, generator, op);
            }
            trace.op = ended ? "after the end of the connection" : "after the peer closed";
            if (!ended) {
                peer.close();
            }
        });
    }

    @ParameterizedTest(name = "seed {0}")
    @MethodSource("seeds")
    void garbageEndsOnlyItsOwnConnection(long seed) throws Exception {
        replay(seed, 16, (random, trace, peer, side) -> {
            // An object the connection holds, so that its dropping is seen.
            peer.ok(RequestCodes.CREATE_STRING_UTF8, b -> b.binary("held".getBytes(StandardCharsets.UTF_8)));
            peer.utf();
            Generator generator = new Generator(random, true);
            byte[] garbage = generator.garbage();
            trace.op = generator.lastGarbage + " of " + garbage.length + " bytes";
            try {
                peer.send(garbage);
                peer.shutdownOutput();
            } catch (IOException e) {
                // The server ended the connection before it had read everything: allowed.
            }
            while (!peer.closedByServer()) {
                peer.u8(); // answers to whatever could be read as requests; the server must close in the end
            }
        });
    }

    @ParameterizedTest(name = "seed {0}")
    @MethodSource("seeds")
    void partialPacketsAndAbsurdCountsWaitWithoutAllocating(long seed) throws Exception {
        replay(seed, 16, (random, trace, peer, side) -> {
            Generator generator = new Generator(random, false);
            for (int n = random.nextInt(4); n > 0; n--) {
                Op op = generator.nextGoingOn();
                trace.op = op.what;
                peer.send(op.bytes);
                expectOutcome(peer, side, generator, op);
            }
            boolean absurd = random.nextBoolean();
            Op op = absurd ? generator.absurdCount() : generator.nextGoingOn();
            int cut = absurd ? op.bytes.length : 1 + random.nextInt(op.bytes.length - 1);
            trace.op = (absurd ? "" : "first " + cut + " of " + op.bytes.length + " bytes of ") + op.what;
            peer.send(Arrays.copyOf(op.bytes, cut));
            probeHealthy(random);
            assertTrue(side.isOpen(), "the server gave up on a packet whose rest may still come");
            if (!absurd && random.nextBoolean()) {
                peer.send(Arrays.copyOfRange(op.bytes, cut, op.bytes.length));
                expectOutcome(peer, side, generator, op);
                Op after = generator.nextGoingOn();
                trace.op = after.what + ", after a packet sent in two parts";
                peer.send(after.bytes);
                expectOutcome(peer, side, generator, after);
            }
            peer.close();
        });
    }

    /** Where a seeded run is, for the failure message. */
    private static final class Trace {
        int round;
        String op = "at the start";
    }

    @FunctionalInterface
    private interface Round {
        void run(Random random, Trace trace, ScriptedPeer peer, NativeConnection side) throws Exception;
    }

    /**
     * Runs rounds of a seeded scenario, each on a bad connection of its own that must leave nothing
     * behind while the healthy one is still served; then checks that only idle workers remain of the
     * threads the server started.
     */
    private void replay(long seed, int rounds, Round body) throws Exception {
        Random random = new Random(seed);
        Trace trace = new Trace();
        try {
            for (int round = 0; round < rounds; round++) {
                trace.round = round;
                ScriptedPeer peer = peer();
                NativeConnection side = serverSide();
                body.run(random, trace, peer, side);
                assertLeftNothing(side);
                probeHealthy(random);
            }
            trace.op = "after the healthy connection closed";
            healthy.close();
            assertLeftNothing(healthySide);
            awaitOnlyIdleWorkersAdded();
        } catch (Exception | AssertionError e) {
            throw new AssertionError("seed " + seed + ", round " + trace.round + ", " + trace.op + ": " + e, e);
        }
    }

    /** Checks the server's answer to one op; true when the connection ended, as the op predicts. */
    private boolean expectOutcome(ScriptedPeer peer, NativeConnection side, Generator generator, Op op)
            throws Exception {
        return switch (op.outcome) {
            case ANSWERED -> {
                ScriptedPeer.Reply reply = peer.reply(op.id);
                assertTrue(
                        GOING_ON.contains(reply.status()), () -> "status " + reply.status() + ": " + reply.message());
                if (reply.status() == 0) {
                    op.payload.read(peer);
                }
                assertEquals(generator.ownCount(), side.objectCount(), "objects in the connection's table");
                yield false;
            }
            case DROPPED -> false;
            case ENDS_AFTER_ANSWER -> {
                ScriptedPeer.Reply reply = peer.reply(op.id);
                assertEquals(op.endStatus, reply.status(), () -> "status of the last answer: " + reply.message());
                assertTrue(peer.closedByServer(), "the connection went on");
                yield true;
            }
            case ENDS -> {
                assertTrue(peer.closedByServer(), "the connection went on");
                yield true;
            }
        };
    }

    /** The connection ended and took its objects and threads with it. */
    private void assertLeftNothing(NativeConnection side) throws InterruptedException {
        assertEnds(side);
        awaitThreadsOfOpenConnectionsOnly();
        assertFalse(side.isOpen());
        assertEquals(0, side.objectCount(), "objects of an ended connection");
        assertFalse(server.connections().contains(side), "an ended connection is still listed");
    }

    /** The healthy connection is served: a static call, and a string made, read back and released. */
    private void probeHealthy(Random random) throws IOException {
        int x = random.nextInt(1000);
        healthy.ok(
                RequestCodes.CALL_METHOD + JavaType.INT.ordinal(),
                b -> b.z(true)
                        .utf("twice")
                        .utf("I")
                        .utf("pelo.nativebridge.Fixture")
                        .i(x));
        assertEquals(2 * x, healthy.i32(), "the healthy connection's call");
        byte[] text = ("probe " + probes++).getBytes(StandardCharsets.UTF_8);
        healthy.ok(RequestCodes.CREATE_STRING_UTF8, b -> b.binary(text));
        String name = healthy.utf();
        healthy.ok(RequestCodes.GET_STRING_UTF8, b -> b.utf(name));
        assertEquals(new String(text, StandardCharsets.UTF_8), new String(healthy.binary(), StandardCharsets.UTF_8));
        healthy.ok(RequestCodes.RELEASE_OBJECT, b -> b.utf(name));
        assertEquals(0, healthySide.objectCount(), "objects of the healthy connection");
        assertTrue(healthySide.isOpen(), "the healthy connection ended");
        assertTrue(server.connections().contains(healthySide), "the healthy connection is no longer listed");
    }

    /** A thread of the server's pools (workers, and readers of packets that arrive in pieces). */
    private static boolean isPooled(Thread thread) {
        return thread.getName().startsWith("native-bridge-worker-")
                || thread.getName().startsWith("native-bridge-reader-");
    }

    /** A pool thread waiting for its next task, not serving one. */
    private static boolean isIdle(StackTraceElement[] stack) {
        for (StackTraceElement frame : stack) {
            if (frame.getClassName().equals(WorkerPool.class.getName())
                    && (frame.getMethodName().equals("next")
                            || frame.getMethodName().equals("spin"))) {
                return true;
            }
        }
        return false;
    }

    /**
     * Waits (generously, for a hang only) until no worker is busy and at most one reader thread
     * per open connection, for a packet larger than what an I/O thread holds: a connection that
     * waits for nothing, or for the rest of a short packet, holds no thread, and the I/O threads are
     * the server's own, however many connections there are.
     */
    private void awaitThreadsOfOpenConnectionsOnly() throws InterruptedException {
        long deadline = System.nanoTime() + ScriptedPeer.TIMEOUT.toNanos();
        while (true) {
            int io = 0;
            int readers = 0;
            List<String> busy = new ArrayList<>();
            for (Map.Entry<Thread, StackTraceElement[]> entry :
                    Thread.getAllStackTraces().entrySet()) {
                Thread thread = entry.getKey();
                if (thread.getName().startsWith("native-bridge-io-")) {
                    io++;
                } else if (isPooled(thread) && !isIdle(entry.getValue())) {
                    if (thread.getName().startsWith("native-bridge-reader-")) {
                        readers++;
                    } else {
                        busy.add(thread.getName());
                    }
                }
            }
            int open = server.connections().size();
            if (io <= Runtime.getRuntime().availableProcessors() && readers <= open && busy.isEmpty()) {
                return;
            }
            if (System.nanoTime() > deadline) {
                fail(io + " I/O threads and " + readers + " busy readers for " + open
                        + " open connections; busy workers " + busy);
            }
            Thread.sleep(5);
        }
    }

    /** Waits until every thread started since the test began is an idle pool thread or an I/O thread. */
    private void awaitOnlyIdleWorkersAdded() throws InterruptedException {
        long deadline = System.nanoTime() + ScriptedPeer.TIMEOUT.toNanos();
        while (true) {
            List<String> added = new ArrayList<>();
            for (Map.Entry<Thread, StackTraceElement[]> entry :
                    Thread.getAllStackTraces().entrySet()) {
                Thread thread = entry.getKey();
                boolean idle = isPooled(thread) && isIdle(entry.getValue());
                if (!threadsAtStart.contains(thread)
                        && !idle
                        && !thread.getName().startsWith("native-bridge-io-")) {
                    added.add(thread.getName());
                }
            }
            if (added.isEmpty()) {
                return;
            }
            if (System.nanoTime() > deadline) {
                fail("threads still running besides idle workers: " + added);
            }
            Thread.sleep(5);
        }
    }

    /** How the server must take an op. */
    private enum Outcome {
        /** Answered with the op's id; the connection goes on. */
        ANSWERED,
        /** A response to an id the server never sent: dropped whole, the connection goes on. */
        DROPPED,
        /** Answered with {@link Op#endStatus}, then the connection ends. */
        ENDS_AFTER_ANSWER,
        /** The connection ends without an answer. */
        ENDS
    }

    @FunctionalInterface
    private interface Payload {
        /** Reads the payload of a successful answer and records the names it hands out. */
        void read(ScriptedPeer peer) throws IOException;
    }

    private record Op(String what, byte[] bytes, int id, Outcome outcome, int endStatus, Payload payload) {}

    /**
     * Makes requests and stray responses from a seeded generator, well framed as native code
     * frames them but with names, signatures, codes, counts and values drawn from junk as well as
     * from real members; keeps the names the connection holds, as the server should.
     */
    private static final class Generator {
        /** The primitive letters, in the order the generator draws them. */
        private static final String LETTERS = "ZBCSIJFD";

        private static final String ALPHABET = "ZBCSIJFDLV[];/.$#<>()abcxyz0129 ";
        private static final String RESULT_LETTERS = "BCSIJFDZONV";
        private static final List<String> NAMES =
                List.of("fixture", "null", "fixture ", "", "java.lang.String#1", "Fixture", "NULL");
        private static final List<String> FIELDS = List.of(
                "intValue",
                "booleanValue",
                "byteValue",
                "charValue",
                "shortValue",
                "longValue",
                "floatValue",
                "doubleValue",
                "objectValue",
                "name",
                "constant",
                "hidden",
                "list",
                "staticInt",
                "staticName",
                "ints",
                "booleans",
                "bytes",
                "chars",
                "shorts",
                "longs",
                "floats",
                "doubles",
                "strings",
                "objects",
                "made",
                "count",
                "value",
                "hash",
                "length",
                "MAX_VALUE",
                "CASE_INSENSITIVE_ORDER",
                "");
        private static final List<String> METHODS = List.of(
                "twice",
                "getIntValue",
                "isBooleanValue",
                "getByteValue",
                "getCharValue",
                "getShortValue",
                "getLongValue",
                "getFloatValue",
                "getDoubleValue",
                "getObjectValue",
                "touch",
                "describe",
                "fail",
                "nothing",
                "answer",
                "toString",
                "hashCode",
                "length",
                "size",
                "isEmpty",
                "add",
                "get",
                "equals",
                "getClass",
                "getName",
                "valueOf",
                "intern",
                "charAt",
                "<init>",
                "<clinit>",
                "");
        private static final List<String> CLASSES = List.of(
                "pelo.nativebridge.Fixture",
                "pelo/nativebridge/Fixture",
                "Lpelo/nativebridge/Fixture;",
                "pelo.nativebridge.Fixture$Unready",
                "java.lang.String",
                "java/lang/String",
                "Ljava/lang/String;",
                "java.lang.Object",
                "java.util.ArrayList",
                "java.lang.Integer",
                "java.util.AbstractList",
                "java.lang.Runnable",
                "java.lang.Thread$State",
                "int",
                "I",
                "Z",
                "J",
                "V",
                "void",
                "void[]",
                "[I",
                "[[Ljava/lang/String;",
                "int[]",
                "java.lang.String[][]",
                "[Lpelo.nativebridge.Fixture;",
                "[I[]",
                "L;",
                "[",
                "[]",
                ";",
                "",
                "int" + "[]".repeat(255),
                "int" + "[]".repeat(256),
                "[".repeat(255) + "I",
                "[".repeat(256) + "I",
                "[".repeat(255) + "I[]",
                "java.lang.Object" + "[]".repeat(30000));
        private static final List<String> SIGNATURES = List.of(
                "",
                "I",
                "II",
                "J",
                "Z",
                "Ljava/lang/String;",
                "Ljava/lang/Object;",
                "[B",
                "[I",
                "ILjava/lang/Object;",
                "ILjava/lang/String;",
                "ZBCSIJFDLjava/lang/String;[ILjava/lang/Object;",
                "Lpelo/nativebridge/Fixture;",
                "[Ljava/lang/String;");
        private static final List<String> UNSPLITTABLE =
                List.of("L", "Ljava/lang/String", "I[", "x", "[", "IV", "ILjava");

        /** A field of Fixture with its type; for an array field, its element type and length. */
        private record FieldUse(String field, JavaType type, boolean isStatic, JavaType elements, int length) {
            FieldUse(String field, JavaType type) {
                this(field, type, false, null, 0);
            }
        }

        private static final List<FieldUse> FIELD_USES = List.of(
                new FieldUse("intValue", JavaType.INT),
                new FieldUse("booleanValue", JavaType.BOOLEAN),
                new FieldUse("byteValue", JavaType.BYTE),
                new FieldUse("charValue", JavaType.CHAR),
                new FieldUse("shortValue", JavaType.SHORT),
                new FieldUse("longValue", JavaType.LONG),
                new FieldUse("floatValue", JavaType.FLOAT),
                new FieldUse("doubleValue", JavaType.DOUBLE),
                new FieldUse("objectValue", JavaType.OBJECT),
                new FieldUse("name", JavaType.OBJECT),
                new FieldUse("list", JavaType.OBJECT),
                new FieldUse("constant", JavaType.INT),
                new FieldUse("hidden", JavaType.INT),
                new FieldUse("staticInt", JavaType.INT, true, null, 0),
                new FieldUse("staticName", JavaType.OBJECT, true, null, 0),
                new FieldUse("ints", JavaType.OBJECT, false, JavaType.INT, 4),
                new FieldUse("booleans", JavaType.OBJECT, false, JavaType.BOOLEAN, 2),
                new FieldUse("bytes", JavaType.OBJECT, false, JavaType.BYTE, 2),
                new FieldUse("chars", JavaType.OBJECT, false, JavaType.CHAR, 2),
                new FieldUse("shorts", JavaType.OBJECT, false, JavaType.SHORT, 2),
                new FieldUse("longs", JavaType.OBJECT, false, JavaType.LONG, 2),
                new FieldUse("floats", JavaType.OBJECT, false, JavaType.FLOAT, 2),
                new FieldUse("doubles", JavaType.OBJECT, false, JavaType.DOUBLE, 2),
                new FieldUse("strings", JavaType.OBJECT, false, JavaType.OBJECT, 2),
                new FieldUse("objects", JavaType.OBJECT, false, JavaType.OBJECT, 2));
        private static final List<String> FIXTURE_CLASS_NAMES =
                List.of("pelo.nativebridge.Fixture", "pelo/nativebridge/Fixture", "Lpelo/nativebridge/Fixture;");

        /** A method that exists, with the code's return type; static ones are called on their class. */
        private record CallUse(String owner, String method, String signature, JavaType returns, boolean isStatic) {
            CallUse(String method, String signature, JavaType returns) {
                this(null, method, signature, returns, false);
            }
        }

        private static final List<CallUse> CALL_USES = List.of(
                new CallUse("pelo.nativebridge.Fixture", "twice", "I", JavaType.INT, true),
                new CallUse("pelo.nativebridge.Fixture", "fail", "Ljava/lang/String;", JavaType.VOID, true),
                new CallUse("pelo.nativebridge.Fixture$Unready", "answer", "", JavaType.INT, true),
                new CallUse("java.lang.String", "valueOf", "I", JavaType.OBJECT, true),
                new CallUse("getIntValue", "", JavaType.INT),
                new CallUse("isBooleanValue", "", JavaType.BOOLEAN),
                new CallUse("getByteValue", "", JavaType.BYTE),
                new CallUse("getCharValue", "", JavaType.CHAR),
                new CallUse("getShortValue", "", JavaType.SHORT),
                new CallUse("getLongValue", "", JavaType.LONG),
                new CallUse("getFloatValue", "", JavaType.FLOAT),
                new CallUse("getDoubleValue", "", JavaType.DOUBLE),
                new CallUse("getObjectValue", "", JavaType.OBJECT),
                new CallUse("nothing", "", JavaType.OBJECT),
                new CallUse("touch", "", JavaType.VOID),
                new CallUse("toString", "", JavaType.OBJECT),
                new CallUse("hashCode", "", JavaType.INT),
                new CallUse("equals", "Ljava/lang/Object;", JavaType.BOOLEAN),
                new CallUse("describe", "ZBCSIJFDLjava/lang/String;[ILjava/lang/Object;", JavaType.OBJECT));
        private static final List<String[]> CONSTRUCTOR_USES = List.of(
                new String[] {"pelo.nativebridge.Fixture", ""},
                new String[] {"pelo.nativebridge.Fixture", "ILjava/lang/String;"},
                new String[] {"java.util.ArrayList", ""},
                new String[] {"java.util.ArrayList", "I"},
                new String[] {"java.lang.String", "[B"},
                new String[] {"java.lang.Object", ""},
                new String[] {"java.lang.StringBuilder", "Ljava/lang/String;"});

        /** An element type text and the request type of its elements. */
        private record ElementUse(String text, JavaType type) {}

        private static final List<ElementUse> ELEMENT_USES = List.of(
                new ElementUse("int", JavaType.INT),
                new ElementUse("Z", JavaType.BOOLEAN),
                new ElementUse("byte", JavaType.BYTE),
                new ElementUse("C", JavaType.CHAR),
                new ElementUse("short", JavaType.SHORT),
                new ElementUse("J", JavaType.LONG),
                new ElementUse("float", JavaType.FLOAT),
                new ElementUse("double", JavaType.DOUBLE),
                new ElementUse("java.lang.String", JavaType.OBJECT),
                new ElementUse("Ljava/lang/Object;", JavaType.OBJECT),
                new ElementUse("[I", JavaType.OBJECT),
                new ElementUse("java.lang.Object[]", JavaType.OBJECT));

        /** An array the connection was given: its element type and length, as far as the peer knows. */
        private record ArrayUse(JavaType type, int length) {}

        private final Random random;
        private final boolean shortTexts;
        private final Map<String, ArrayUse> arrays = new HashMap<>();
        /** Names the server chose for this connection; a stray response naming one would take it away. */
        private final Set<String> handed = new LinkedHashSet<>();
        /** Names the peer chose. */
        private final Set<String> named = new LinkedHashSet<>();

        private int nextId = 1;
        String lastGarbage = "";

        Generator(Random random, boolean shortTexts) {
            this.random = random;
            this.shortTexts = shortTexts;
        }

        int ownCount() {
            return handed.size() + named.size();
        }

        Op next() {
            int r = random.nextInt(100);
            if (r < 2) {
                return unknownCode();
            }
            if (r < 3) {
                return unknownPacketType();
            }
            if (r < 8) {
                return strayResponse();
            }
            if (r < 28) {
                return field();
            }
            if (r < 48) {
                return call();
            }
            if (r < 56) {
                return instantiate();
            }
            if (r < 80) {
                return array();
            }
            return string();
        }

        /** A request whose whole packet the server reads, answers and goes on after. */
        Op nextGoingOn() {
            while (true) {
                Op op = next();
                if (op.outcome == Outcome.ANSWERED) {
                    return op;
                }
            }
        }

        /** A request announcing far more elements or bytes than follow it. */
        Op absurdCount() {
            int huge = pick(Integer.MAX_VALUE, Integer.MAX_VALUE - 1, 1 << 30, (1 << 28) + random.nextInt(1 << 28));
            int tail = random.nextInt(512);
            int choice = random.nextInt(4);
            Request request;
            if (choice == 0) {
                JavaType type = JavaType.ofOrdinal(random.nextInt(JavaType.VALUE_TYPES));
                request = request(RequestCodes.SET_ARRAY + type.ordinal())
                        .text(objectName())
                        .i(0)
                        .i(huge);
                for (int i = 0; i < tail / 8; i++) {
                    value(request.bytes, type);
                }
                request.describe(huge + " " + type + " elements, " + tail / 8 + " sent");
            } else if (choice == 1) {
                boolean ebcdic = random.nextBoolean();
                request = request(
                                ebcdic
                                        ? RequestCodes.CREATE_NAMED_STRING_EBCDIC
                                        : RequestCodes.CREATE_NAMED_STRING_UTF8)
                        .text(objectName())
                        .i(huge)
                        .raw(junkBytes(tail))
                        .describe(huge + " bytes, " + tail + " sent");
            } else if (choice == 2) {
                boolean ebcdic = random.nextBoolean();
                request = request(ebcdic ? RequestCodes.CREATE_STRING_EBCDIC : RequestCodes.CREATE_STRING_UTF8)
                        .i(huge)
                        .raw(junkBytes(tail))
                        .describe(huge + " bytes, " + tail + " sent");
            } else {
                request = request(RequestCodes.GET_FIELD + random.nextInt(JavaType.VALUE_TYPES))
                        .s(0xFFFF)
                        .raw(junkBytes(tail))
                        .describe("a text of 65535 bytes, " + tail + " sent");
            }
            return request.answered(peer -> {});
        }

        /** Bytes that may or may not look like packets; the server reads them until it ends the connection. */
        byte[] garbage() {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            int choice = random.nextInt(6);
            switch (choice) {
                case 0 -> {
                    lastGarbage = "random bytes";
                    out.writeBytes(junkBytes(1 + random.nextInt(4096)));
                }
                case 1 -> {
                    lastGarbage = "a packet type, then random bytes";
                    out.write(1 + random.nextInt(2));
                    out.writeBytes(junkBytes(random.nextInt(4096)));
                }
                case 2 -> {
                    lastGarbage = "packets with random bytes changed, inserted or removed";
                    writeOps(out, 1 + random.nextInt(8));
                    byte[] mutated = mutate(out.toByteArray());
                    out.reset();
                    out.writeBytes(mutated);
                }
                case 3 -> {
                    lastGarbage = "packets around a request of random code and payload";
                    writeOps(out, random.nextInt(4));
                    out.writeBytes(bytesOf(raw(
                            new PacketBuilder().startRequest(random.nextInt(), random.nextInt(0x10000)),
                            junkBytes(random.nextInt(256)))));
                    writeOps(out, random.nextInt(4));
                }
                case 4 -> {
                    lastGarbage = "packets cut at a random point";
                    writeOps(out, 1 + random.nextInt(8));
                    byte[] all = out.toByteArray();
                    out.reset();
                    out.write(all, 0, random.nextInt(all.length));
                }
                default -> {
                    lastGarbage = "a count far beyond the bytes that follow, then packets";
                    int count = pick(Integer.MAX_VALUE, Integer.MIN_VALUE, -1, 1 << 30, random.nextInt());
                    int code = pick(
                            RequestCodes.CREATE_STRING_UTF8,
                            RequestCodes.CREATE_STRING_EBCDIC,
                            RequestCodes.SET_ARRAY + random.nextInt(JavaType.VALUE_TYPES));
                    PacketBuilder head = new PacketBuilder().startRequest(random.nextInt(), code);
                    if (code >= RequestCodes.SET_ARRAY) {
                        head.putUtf("fixture").putInt(0);
                    }
                    out.writeBytes(bytesOf(head.putInt(count)));
                    writeOps(out, 1 + random.nextInt(4));
                }
            }
            // Small enough to sit in the socket whole, so that sending never waits for the server's answers.
            return Arrays.copyOf(out.toByteArray(), Math.min(out.size(), 100_000));
        }

        private void writeOps(ByteArrayOutputStream out, int count) {
            for (int i = 0; i < count; i++) {
                out.writeBytes(next().bytes);
            }
        }

        private byte[] mutate(byte[] bytes) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            out.writeBytes(bytes);
            for (int changes = 1 + random.nextInt(4); changes > 0; changes--) {
                byte[] now = out.toByteArray();
                int at = random.nextInt(now.length + 1);
                out.reset();
                out.write(now, 0, at);
                int resume = switch (random.nextInt(3)) {
                    case 0 -> { // one byte replaced
                        out.write(random.nextInt(256));
                        yield Math.min(now.length, at + 1);
                    }
                    case 1 -> { // bytes inserted
                        out.writeBytes(junkBytes(1 + random.nextInt(8)));
                        yield at;
                    }
                    default -> Math.min(now.length, at + 1 + random.nextInt(16)); // bytes removed
                };
                out.write(now, resume, now.length - resume);
            }
            return out.toByteArray();
        }

        // --- requests of every family ---

        private Op field() {
            boolean set = random.nextBoolean();
            JavaType type;
            byte[] target;
            byte[] field;
            FieldUse use = null;
            if (random.nextBoolean()) {
                use = FIELD_USES.get(random.nextInt(FIELD_USES.size()));
                type = use.type;
                target = utf8(use.isStatic && random.nextBoolean() ? pick(FIXTURE_CLASS_NAMES) : "fixture");
                field = utf8(use.field);
            } else {
                type = JavaType.ofOrdinal(random.nextInt(JavaType.VALUE_TYPES));
                target = random.nextInt(4) == 0 ? className() : objectName();
                field = fieldName();
            }
            Request request = request((set ? RequestCodes.SET_FIELD : RequestCodes.GET_FIELD) + type.ordinal())
                    .text(target)
                    .text(field)
                    .describe(show(target) + "." + show(field));
            if (set) {
                value(request.bytes, type);
                return request.answered(peer -> {});
            }
            FieldUse array = use != null && use.elements != null ? use : null;
            return request.answered(peer -> {
                String name = readValue(type, peer);
                handedOut(name);
                if (array != null && name != null) {
                    arrays.put(name, new ArrayUse(array.elements, array.length));
                }
            });
        }

        private Op call() {
            JavaType type;
            int staticByte;
            byte[] method;
            byte[] signature;
            byte[] target;
            if (random.nextBoolean()) {
                CallUse use = CALL_USES.get(random.nextInt(CALL_USES.size()));
                type = use.returns;
                staticByte = use.isStatic ? 1 + random.nextInt(255) : 0;
                method = utf8(use.method);
                signature = utf8(use.signature);
                target = use.isStatic ? utf8(use.owner) : random.nextInt(4) == 0 ? objectName() : utf8("fixture");
            } else {
                type = JavaType.ofOrdinal(random.nextInt(JavaType.VALUE_TYPES + 1));
                staticByte = pick(0, 1, random.nextInt(256));
                method = methodName();
                signature = signature();
                target = (staticByte != 0) == (random.nextInt(5) > 0) ? className() : objectName();
            }
            Request request = request(RequestCodes.CALL_METHOD + type.ordinal())
                    .b(staticByte)
                    .text(method)
                    .text(signature)
                    .text(target)
                    .describe((staticByte != 0 ? "static " : "") + show(target) + "." + show(method) + "("
                            + show(signature) + ")");
            List<String> elements = elements(signature);
            if (elements == null) {
                return request.raw(junkBytes(random.nextInt(16))).endsAfterAnswer(BridgeStatus.ILLEGAL_SIGNATURE);
            }
            arguments(request.bytes, elements);
            return request.answered(peer -> {
                if (type != JavaType.VOID) {
                    handedOut(readValue(type, peer));
                }
            });
        }

        private Op instantiate() {
            byte[] className;
            byte[] signature;
            if (random.nextBoolean()) {
                String[] use = CONSTRUCTOR_USES.get(random.nextInt(CONSTRUCTOR_USES.size()));
                className = utf8(use[0]);
                signature = utf8(use[1]);
            } else {
                className = className();
                signature = signature();
            }
            Request request = request(RequestCodes.INSTANTIATE_OBJECT)
                    .text(className)
                    .text(signature)
                    .describe("new " + show(className) + "(" + show(signature) + ")");
            List<String> elements = elements(signature);
            if (elements == null) {
                return request.raw(junkBytes(random.nextInt(16))).endsAfterAnswer(BridgeStatus.ILLEGAL_SIGNATURE);
            }
            arguments(request.bytes, elements);
            return request.answered(peer -> handedOut(peer.utf()));
        }

        private Op array() {
            // Half of the requests act on an array the connection holds, with its own element type.
            List<String> known = new ArrayList<>(arrays.keySet());
            known.removeIf(held -> !handed.contains(held) && !named.contains(held));
            String knownName =
                    !known.isEmpty() && random.nextBoolean() ? known.get(random.nextInt(known.size())) : null;
            ArrayUse knownArray = knownName != null ? arrays.get(knownName) : null;
            JavaType type =
                    knownArray != null ? knownArray.type : JavaType.ofOrdinal(random.nextInt(JavaType.VALUE_TYPES));
            byte[] name = knownName != null ? utf8(knownName) : objectName();
            int start =
                    knownArray != null && random.nextInt(4) > 0 ? random.nextInt(knownArray.length + 1) : runValue();
            switch (random.nextInt(5)) {
                case 0 -> {
                    int length = knownArray != null && random.nextInt(4) > 0 && start >= 0 && start <= knownArray.length
                            ? random.nextInt(knownArray.length - start + 1)
                            : runValue();
                    return request(RequestCodes.GET_ARRAY + type.ordinal())
                            .text(name)
                            .i(start)
                            .i(length)
                            .describe(show(name) + "[" + start + ", " + length + "] " + type)
                            .answered(peer -> {
                                assertEquals(length, peer.i32(), "element count");
                                for (int i = 0; i < length; i++) {
                                    handedOut(readValue(type, peer));
                                }
                            });
                }
                case 1 -> {
                    int length = knownArray != null && random.nextInt(4) > 0 && start >= 0 && start <= knownArray.length
                            ? random.nextInt(knownArray.length - start + 1)
                            : pick(
                                    random.nextInt(9),
                                    random.nextInt(9),
                                    -1,
                                    Integer.MIN_VALUE,
                                    -random.nextInt(Integer.MAX_VALUE),
                                    shortTexts ? 1 : 4096);
                    Request request = request(RequestCodes.SET_ARRAY + type.ordinal())
                            .text(name)
                            .i(start)
                            .i(length)
                            .describe(show(name) + "[" + start + ", " + length + "] = " + type);
                    for (int i = 0; i < length; i++) {
                        value(request.bytes, type);
                    }
                    return request.answered(peer -> {});
                }
                case 2, 3 -> {
                    boolean chosenName = random.nextBoolean();
                    byte[] newName = objectName();
                    String decoded = decode(newName);
                    ElementUse element =
                            random.nextBoolean() ? ELEMENT_USES.get(random.nextInt(ELEMENT_USES.size())) : null;
                    byte[] elementType = element != null ? utf8(element.text) : className();
                    int length = element != null && random.nextInt(4) > 0 ? random.nextInt(9) : createLength();
                    Request request = chosenName
                            ? request(RequestCodes.CREATE_NAMED_ARRAY)
                                    .text(newName)
                                    .describe(show(newName) + " =")
                            : request(RequestCodes.CREATE_ARRAY);
                    request.text(elementType).i(length).describe("new " + show(elementType) + "[" + length + "]");
                    return request.answered(peer -> {
                        String created = chosenName ? decoded : peer.utf();
                        if (chosenName) {
                            putNamed(created);
                        } else {
                            handedOut(created);
                        }
                        if (element != null) {
                            arrays.put(created, new ArrayUse(element.type, length));
                        } else {
                            arrays.remove(created);
                        }
                    });
                }
                default -> {
                    return request(RequestCodes.GET_ARRAY_LENGTH)
                            .text(name)
                            .describe(show(name) + ".length")
                            .answered(peer -> peer.i32());
                }
            }
        }

        private Op string() {
            boolean ebcdic = random.nextBoolean();
            switch (random.nextInt(4)) {
                case 0 -> {
                    byte[] name = objectName();
                    return request(ebcdic ? RequestCodes.GET_STRING_EBCDIC : RequestCodes.GET_STRING_UTF8)
                            .text(name)
                            .describe("bytes of " + show(name))
                            .answered(peer -> peer.binary());
                }
                case 1 -> {
                    byte[] name = objectName();
                    Request request = request(
                                    ebcdic
                                            ? RequestCodes.CREATE_NAMED_STRING_EBCDIC
                                            : RequestCodes.CREATE_NAMED_STRING_UTF8)
                            .text(name)
                            .describe("string named " + show(name));
                    if (random.nextInt(12) == 0) {
                        return request.i(negativeCount())
                                .raw(junkBytes(random.nextInt(16)))
                                .endsAfterAnswer(BridgeStatus.INTERNAL_ERROR);
                    }
                    String decoded = decode(name);
                    return request.binary(stringBytes()).answered(peer -> putNamed(decoded));
                }
                case 2 -> {
                    Request request = request(
                                    ebcdic ? RequestCodes.CREATE_STRING_EBCDIC : RequestCodes.CREATE_STRING_UTF8)
                            .describe("new string");
                    if (random.nextInt(12) == 0) {
                        return request.i(negativeCount())
                                .raw(junkBytes(random.nextInt(16)))
                                .endsAfterAnswer(BridgeStatus.INTERNAL_ERROR);
                    }
                    return request.binary(stringBytes()).answered(peer -> handedOut(peer.utf()));
                }
                default -> {
                    byte[] name = objectName();
                    String decoded = decode(name);
                    return request(RequestCodes.RELEASE_OBJECT)
                            .text(name)
                            .describe("release " + show(name))
                            .answered(peer -> {
                                handed.remove(decoded);
                                named.remove(decoded);
                                arrays.remove(decoded);
                            });
                }
            }
        }

        private Op unknownCode() {
            int code;
            do {
                code = random.nextBoolean() ? pick(0, 19, 39, 49, 56, 59, 63, 69, 72, 0xFFFF) : random.nextInt(0x10000);
            } while (knownCode(code));
            return request(code)
                    .raw(junkBytes(random.nextInt(32)))
                    .describe("unknown code")
                    .endsAfterAnswer(BridgeStatus.INTERNAL_ERROR);
        }

        private Op unknownPacketType() {
            int type;
            do {
                type = random.nextInt(256);
            } while (type == 1 || type == 2);
            PacketBuilder b =
                    raw(new PacketBuilder().putByte(type).putInt(random.nextInt()), junkBytes(random.nextInt(32)));
            return new Op("packet type " + type, bytesOf(b), -1, Outcome.ENDS, 0, null);
        }

        /** A response to an id the server never used: dropped when it can be read whole. */
        private Op strayResponse() {
            int id = random.nextInt();
            int status = pick(0, 0, 1 + random.nextInt(30), random.nextInt());
            PacketBuilder b = new PacketBuilder()
                    .putByte(PacketBuilder.RESPONSE)
                    .putInt(id)
                    .putInt(status);
            if (status != 0) {
                text(b, junk());
                b.putInt(random.nextInt()).putInt(random.nextInt());
                return new Op("response " + status + " to id " + id, bytesOf(b), -1, Outcome.DROPPED, 0, null);
            }
            if (random.nextInt(8) == 0) {
                int letter;
                do {
                    letter = random.nextInt(256);
                } while (RESULT_LETTERS.indexOf(letter) >= 0);
                raw(b.putByte(letter), junkBytes(random.nextInt(16)));
                return new Op("result letter " + letter + " for id " + id, bytesOf(b), -1, Outcome.ENDS, 0, null);
            }
            char letter = RESULT_LETTERS.charAt(random.nextInt(RESULT_LETTERS.length()));
            b.putByte(letter);
            switch (letter) {
                case 'O' -> {
                    // A name the server handed out would leave the table with the result; keep to the others.
                    byte[] name = objectName();
                    text(b, handed.contains(decode(name)) ? utf8("null") : name);
                }
                case 'N', 'V' -> {}
                default -> value(b, JavaType.ofPrimitiveLetter(letter));
            }
            return new Op("result " + letter + " for id " + id, bytesOf(b), -1, Outcome.DROPPED, 0, null);
        }

        // --- what the server hands out and keeps ---

        private void handedOut(String name) {
            if (name != null && !name.equals("null")) {
                assertFalse(handed.contains(name) || named.contains(name), "name handed out twice: " + name);
                handed.add(name);
            }
        }

        private void putNamed(String name) {
            handed.remove(name);
            named.add(name);
            arrays.remove(name);
        }

        // --- values, texts and counts ---

        private static boolean knownCode(int code) {
            return code >= 1 && code <= 18
                    || code >= 20 && code <= 38
                    || code >= 40 && code <= 48
                    || code >= 50 && code <= 55
                    || code >= 60 && code <= 62
                    || code == 70
                    || code == 71;
        }

        /** Splits a signature into argument elements as the native side does; null when it cannot be split. */
        private static List<String> elements(byte[] signatureBytes) {
            String signature = decode(signatureBytes);
            List<String> elements = new ArrayList<>();
            StringBuilder element = new StringBuilder();
            for (int i = 0; i < signature.length(); i++) {
                char c = signature.charAt(i);
                if (c == 'L') {
                    int end = signature.indexOf(';', i);
                    if (end < 0) {
                        return null;
                    }
                    elements.add(element.append(signature, i, end + 1).toString());
                    element.setLength(0);
                    i = end;
                } else {
                    element.append(c);
                    if (JavaType.ofPrimitiveLetter(c) != null) {
                        elements.add(element.toString());
                        element.setLength(0);
                    }
                }
            }
            return element.length() == 0 ? elements : null;
        }

        private void arguments(PacketBuilder b, List<String> elements) {
            for (String element : elements) {
                value(b, JavaType.ofSignatureElement(element));
            }
        }

        /**
         * A random value in the wire form of the type, written by the type itself; ints stay small or
         * extreme, so no call allocates much. Booleans come as any byte, floats and doubles as any bits,
         * and object names as any bytes, which the types' own values cannot all be.
         */
        private void value(PacketBuilder b, JavaType type) {
            switch (type) {
                case INT ->
                    type.write(
                            b,
                            pick(
                                    random.nextInt(20) - 4,
                                    random.nextInt(20) - 4,
                                    -1,
                                    Integer.MIN_VALUE,
                                    Integer.MAX_VALUE));
                case BOOLEAN -> b.putByte(random.nextInt(256));
                case BYTE -> type.write(b, (byte) random.nextInt(256));
                case CHAR -> type.write(b, (char) random.nextInt(0x10000));
                case SHORT -> type.write(b, (short) random.nextInt(0x10000));
                case LONG -> type.write(b, random.nextBoolean() ? random.nextLong() : (long) (random.nextInt(20) - 4));
                case FLOAT -> b.putInt(random.nextInt());
                case DOUBLE -> b.putLong(random.nextLong());
                case OBJECT -> text(b, objectName());
                default -> throw new IllegalArgumentException("no values of " + type);
            }
        }

        private static String readValue(JavaType type, ScriptedPeer peer) throws IOException {
            switch (type) {
                case INT, FLOAT -> peer.i32();
                case BOOLEAN, BYTE -> peer.u8();
                case CHAR, SHORT -> peer.u16();
                case LONG, DOUBLE -> peer.i64();
                case OBJECT -> {
                    return peer.utf();
                }
                default -> throw new IllegalArgumentException("no values of " + type);
            }
            return null;
        }

        private int runValue() {
            return pick(
                    0,
                    1,
                    random.nextInt(9),
                    random.nextInt(9),
                    -1,
                    Integer.MIN_VALUE,
                    Integer.MAX_VALUE,
                    random.nextInt());
        }

        /** Lengths that fit easily, are negative, or cannot be allocated at all. */
        private int createLength() {
            return pick(
                    random.nextInt(9),
                    random.nextInt(9),
                    random.nextInt(9),
                    shortTexts ? 2 : 4096,
                    -1,
                    Integer.MIN_VALUE,
                    Integer.MAX_VALUE,
                    Integer.MAX_VALUE - 1);
        }

        private int negativeCount() {
            return pick(-1, Integer.MIN_VALUE, -1 - random.nextInt(Integer.MAX_VALUE));
        }

        private byte[] stringBytes() {
            return junkBytes(
                    !shortTexts && random.nextInt(20) == 0 ? 65536 + random.nextInt(8192) : random.nextInt(64));
        }

        private byte[] objectName() {
            int r = random.nextInt(10);
            if (r < 5 && ownCount() > 0) {
                List<String> held = new ArrayList<>(handed);
                held.addAll(named);
                return utf8(held.get(random.nextInt(held.size())));
            }
            if (r < 7) {
                return utf8(pick(NAMES));
            }
            return r < 8 ? utf8(pick(CLASSES)) : junk();
        }

        private byte[] className() {
            int r = random.nextInt(10);
            return r < 7 ? utf8(pick(CLASSES)) : r < 8 ? objectName() : junk();
        }

        private byte[] fieldName() {
            return random.nextInt(10) < 8 ? utf8(pick(FIELDS)) : junk();
        }

        private byte[] methodName() {
            return random.nextInt(10) < 8 ? utf8(pick(METHODS)) : junk();
        }

        private byte[] signature() {
            int r = random.nextInt(40);
            if (r < 22) {
                return utf8(pick(SIGNATURES));
            }
            if (r < 30) {
                StringBuilder text = new StringBuilder();
                for (int n = random.nextInt(16); n > 0; n--) {
                    text.append(ALPHABET.charAt(random.nextInt(ALPHABET.length())));
                }
                if (random.nextInt(10) > 0) {
                    text.append(LETTERS.charAt(random.nextInt(LETTERS.length())));
                }
                return utf8(text.toString());
            }
            if (r < 31) {
                return utf8(pick(UNSPLITTABLE));
            }
            if (r < 33) {
                return junk();
            }
            StringBuilder letters = new StringBuilder();
            for (int n = random.nextInt(10) == 0 && !shortTexts ? random.nextInt(4000) : random.nextInt(64);
                    n > 0;
                    n--) {
                letters.append(LETTERS.charAt(random.nextInt(LETTERS.length())));
            }
            return utf8(letters.toString());
        }

        /** A text of raw bytes: random or from the signature alphabet, now and then up to the 65535-byte limit. */
        private byte[] junk() {
            int length = !shortTexts && random.nextInt(25) == 0 ? random.nextInt(0x10000) : random.nextInt(24);
            if (random.nextBoolean()) {
                return junkBytes(length);
            }
            byte[] bytes = new byte[length];
            for (int i = 0; i < length; i++) {
                bytes[i] = (byte) ALPHABET.charAt(random.nextInt(ALPHABET.length()));
            }
            return bytes;
        }

        private byte[] junkBytes(int length) {
            byte[] bytes = new byte[length];
            random.nextBytes(bytes);
            return bytes;
        }

        private int pick(int... choices) {
            return choices[random.nextInt(choices.length)];
        }

        private String pick(List<String> choices) {
            return choices.get(random.nextInt(choices.size()));
        }

        /** A text of raw bytes, which need not be UTF-8 at all. */
        private static void text(PacketBuilder b, byte[] raw) {
            raw(b.putShort((short) raw.length), raw);
        }

        private static PacketBuilder raw(PacketBuilder b, byte[] bytes) {
            return b.putBytes(bytes, 0, bytes.length);
        }

        /** The bytes of the packet the builder holds. */
        private static byte[] bytesOf(PacketBuilder b) {
            ByteBuffer contents = b.contents();
            byte[] bytes = new byte[contents.remaining()];
            contents.get(bytes);
            return bytes;
        }

        private static byte[] utf8(String text) {
            return text.getBytes(StandardCharsets.UTF_8);
        }

        private static String decode(byte[] raw) {
            return new String(raw, StandardCharsets.UTF_8);
        }

        /** A text for the failure message: printable, and cut when long. */
        private static String show(byte[] raw) {
            String text = decode(raw)
                    .codePoints()
                    .limit(40)
                    .map(c -> c < 0x20 || c == 0x7F ? '?' : c)
                    .collect(StringBuilder::new, StringBuilder::appendCodePoint, StringBuilder::append)
                    .toString();
            return "\"" + text + "\"" + (raw.length > 40 ? "(" + raw.length + " bytes)" : "");
        }

        private Request request(int code) {
            return new Request(nextId++, code);
        }

        /** One request packet being built, with what it is for the failure message. */
        private static final class Request {
            final int id;
            final PacketBuilder bytes;
            private String what;

            Request(int id, int code) {
                this.id = id;
                this.bytes = new PacketBuilder().startRequest(id, code);
                this.what = "request " + id + " code " + code;
            }

            Request describe(String text) {
                what += " " + text;
                return this;
            }

            Request text(byte[] raw) {
                Generator.text(bytes, raw);
                return this;
            }

            Request b(int v) {
                bytes.putByte(v);
                return this;
            }

            Request s(int v) {
                bytes.putShort((short) v);
                return this;
            }

            Request i(int v) {
                bytes.putInt(v);
                return this;
            }

            Request raw(byte[] raw) {
                Generator.raw(bytes, raw);
                return this;
            }

            Request binary(byte[] raw) {
                bytes.putBinary(raw);
                return this;
            }

            Op answered(Payload payload) {
                return new Op(what, bytesOf(bytes), id, Outcome.ANSWERED, 0, payload);
            }

            Op endsAfterAnswer(int status) {
                return new Op(what, bytesOf(bytes), id, Outcome.ENDS_AFTER_ANSWER, status, null);
            }
        }
    }
}
