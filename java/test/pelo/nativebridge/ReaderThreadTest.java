// Which thread serves a request, and a reader that goes on reading whatever the peer does not read.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.EOFException;
import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.ServerSocketChannel;
import java.nio.charset.Charset;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Executor;
import java.util.concurrent.Executors;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.io.WorkerPool;
import pelo.nativebridge.requests.Members;
import pelo.nativebridge.requests.ObjectNames;
import pelo.nativebridge.requests.ReaderThread;
import pelo.nativebridge.requests.RequestContext;
import pelo.nativebridge.requests.TypeNames;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.RequestCodes;

/**
 * A connection made directly over a listening socket, with a worker pool that counts the tasks it
 * is given, so a test can tell the requests served on the reader from those handed to a worker.
 */
class ReaderThreadTest {
    private static final int GET_INT_ARRAY = RequestCodes.GET_ARRAY + JavaType.INT.ordinal();
    private static final int SET_INT_ARRAY = RequestCodes.SET_ARRAY + JavaType.INT.ordinal();

    @TempDir
    Path directory;

    private final ThreadPoolExecutor pool = (ThreadPoolExecutor)
            Executors.newCachedThreadPool(NativeBridgeServer.daemonThreads("native-bridge-worker"));
    private final AtomicInteger handedToWorkers = new AtomicInteger();
    private ScriptedPeer peer;
    private NativeConnection connection;
    private IoLoop loop;
    /** The connection that the class initialisers below call native code through. */
    private static volatile NativeConnection current;

    @BeforeEach
    void connect() throws IOException {
        Map<String, Object> published = new ConcurrentHashMap<>(Map.of("fixture", new Fixture()));
        RequestContext context = new RequestContext(
                new ObjectNames(published, new AtomicLong()),
                new TypeNames(ReaderThreadTest.class.getClassLoader()),
                new Members(),
                Charset.forName("IBM1047"));
        Path socket = directory.resolve("bridge");
        try (ServerSocketChannel listener = ServerSocketChannel.open(StandardProtocolFamily.UNIX)) {
            listener.bind(UnixDomainSocketAddress.of(socket));
            peer = ScriptedPeer.connect(socket);
            loop = new IoLoop("native-bridge-io-test");
            loop.start(WorkerPool.ThreadStarter.PLATFORM);
            Executor readers = new WorkerPool(
                    Integer.MAX_VALUE,
                    WorkerPool.ThreadStarter.PLATFORM,
                    "native-bridge-reader",
                    0,
                    0,
                    ReaderThread::new);
            connection = new NativeConnection(
                    listener.accept(),
                    loop,
                    null,
                    context,
                    new NativeConnection.Services(
                            task -> {
                                handedToWorkers.incrementAndGet();
                                pool.execute(task);
                            },
                            readers,
                            new NativeConnection.Limits(64, 10_000),
                            Duration.ZERO),
                    ended -> {});
        }
        current = connection;
        connection.start();
    }

    @AfterEach
    void close() throws IOException {
        peer.close();
        connection.close();
        loop.close();
        pool.shutdownNow();
    }

    /** What the peer reads after a status-0 header. */
    interface Rest {
        void read(ScriptedPeer peer) throws IOException;
    }

    record Request(String what, int code, Consumer<ScriptedPeer.Bytes> payload, Rest rest, boolean onReader) {
        @Override
        public String toString() {
            return what;
        }
    }

    static List<Request> requests() {
        Rest none = p -> {};
        Rest anInt = ScriptedPeer::i32;
        Rest aName = ScriptedPeer::utf;
        Rest bytes = ScriptedPeer::binary;
        String fixtureClass = Fixture.class.getName();
        int longRun = 1 << 15; // 128 KiB of ints
        return List.of(
                new Request(
                        "get field",
                        RequestCodes.GET_FIELD,
                        b -> b.utf("fixture").utf("intValue"),
                        anInt,
                        true),
                new Request(
                        "set field",
                        RequestCodes.SET_FIELD,
                        b -> b.utf("fixture").utf("intValue").i(3),
                        none,
                        true),
                new Request(
                        "get object field",
                        RequestCodes.GET_FIELD + JavaType.OBJECT.ordinal(),
                        b -> b.utf("fixture").utf("objectValue"),
                        aName,
                        true),
                new Request(
                        "get static field",
                        RequestCodes.GET_FIELD,
                        b -> b.utf(fixtureClass).utf("staticInt"),
                        anInt,
                        true),
                new Request(
                        "set static field",
                        RequestCodes.SET_FIELD,
                        b -> b.utf(fixtureClass).utf("staticInt").i(5),
                        none,
                        true),
                new Request(
                        "get array elements",
                        GET_INT_ARRAY,
                        b -> b.utf("numbers").i(0).i(4),
                        p -> p.bytes(4 + 16),
                        true),
                new Request(
                        "set array elements",
                        SET_INT_ARRAY,
                        b -> b.utf("numbers").i(1).i(2).i(7).i(8),
                        none,
                        true),
                new Request("array length", RequestCodes.GET_ARRAY_LENGTH, b -> b.utf("numbers"), anInt, true),
                new Request(
                        "create array",
                        RequestCodes.CREATE_ARRAY,
                        b -> b.utf("int").i(4),
                        aName,
                        true),
                new Request(
                        "create named array",
                        RequestCodes.CREATE_NAMED_ARRAY,
                        b -> b.utf("pair").utf("I").i(2),
                        none,
                        true),
                new Request("get string", RequestCodes.GET_STRING_UTF8, b -> b.utf("text"), bytes, true),
                new Request("get EBCDIC string", RequestCodes.GET_STRING_EBCDIC, b -> b.utf("text"), bytes, true),
                new Request(
                        "create string", RequestCodes.CREATE_STRING_UTF8, b -> b.binary(new byte[] {'a'}), aName, true),
                new Request(
                        "create named string",
                        RequestCodes.CREATE_NAMED_STRING_UTF8,
                        b -> b.utf("other").binary(new byte[] {'b'}),
                        none,
                        true),
                new Request("release", RequestCodes.RELEASE_OBJECT, b -> b.utf("other"), none, true),
                new Request(
                        "call method",
                        RequestCodes.CALL_METHOD,
                        b -> b.z(false).utf("getIntValue").utf("").utf("fixture"),
                        anInt,
                        false),
                new Request(
                        "call static method",
                        RequestCodes.CALL_METHOD,
                        b -> b.z(true).utf("twice").utf("I").utf(fixtureClass).i(2),
                        anInt,
                        false),
                new Request(
                        "instantiate",
                        RequestCodes.INSTANTIATE_OBJECT,
                        b -> b.utf("java.util.ArrayList").utf(""),
                        aName,
                        false),
                new Request(
                        "long run of elements",
                        GET_INT_ARRAY,
                        b -> b.utf("long").i(0).i(longRun),
                        p -> p.bytes(4 + 4 * longRun),
                        false),
                new Request(
                        "long array created",
                        RequestCodes.CREATE_ARRAY,
                        b -> b.utf("int").i(longRun),
                        aName,
                        false));
    }

    @Test
    void requestsThatRunNoApplicationCodeAreServedOnTheReader() throws Exception {
        peer.ok(
                RequestCodes.CREATE_NAMED_ARRAY,
                b -> b.utf("numbers").utf("int").i(4));
        peer.ok(RequestCodes.CREATE_NAMED_ARRAY, b -> b.utf("long").utf("int").i(1 << 15));
        peer.ok(RequestCodes.CREATE_NAMED_STRING_UTF8, b -> b.utf("text").binary(new byte[] {'t'}));
        // First look-ups, and a static field's first access, go to workers; by the third round
        // every answer comes from where its kind is served.
        for (int round = 1; round <= 3; round++) {
            for (Request r : requests()) {
                int before = handedToWorkers.get();
                peer.ok(r.code, r.payload);
                r.rest.read(peer);
                if (round == 3) {
                    assertEquals(r.onReader ? 0 : 1, handedToWorkers.get() - before, r.what);
                }
            }
        }
    }

    /** Its initialiser waits for a native function, which only the connection's reader can hear answer. */
    public static final class LooksUpAndInitialises {
        public static int value = fromNative("first");
    }

    /** As above; a failed set of the final field finds its class and field without initialising it. */
    public static final class InitialisesLater {
        public static final int value = fromNative("later");
    }

    private static final Map<String, String> initialisedOn = new ConcurrentHashMap<>();

    static int fromNative(String function) {
        initialisedOn.put(function, Thread.currentThread().getName());
        try {
            return (Integer) current.invokeRegistered(function);
        } catch (NativeCallException e) {
            throw new IllegalStateException(e);
        }
    }

    record Initialiser(Class<?> type, String function, boolean foundFirst) {
        @Override
        public String toString() {
            return type.getSimpleName();
        }
    }

    static Stream<Initialiser> initialisers() {
        return Stream.of(
                new Initialiser(LooksUpAndInitialises.class, "first", false),
                new Initialiser(InitialisesLater.class, "later", true));
    }

    @ParameterizedTest
    @MethodSource("initialisers")
    void aClassInitialiserThatCallsNativeCodeRunsOnAWorker(Initialiser c) throws Exception {
        Consumer<ScriptedPeer.Bytes> field = b -> b.utf(c.type.getName()).utf("value");
        if (c.foundFirst) {
            assertEquals(
                    new ScriptedPeer.Reply(4, "value in " + c.type.getName() + " is final"),
                    peer.fails(RequestCodes.SET_FIELD, b -> {
                        field.accept(b);
                        b.i(1);
                    }));
        }
        int get = peer.request(RequestCodes.GET_FIELD, field);
        ScriptedPeer.Incoming call = peer.incoming();
        assertEquals(RequestCodes.INVOKE_REGISTERED, call.code());
        assertEquals(c.function, peer.utf());
        assertEquals(0, peer.u16());
        peer.respond(call.id(), 'I', b -> b.i(42));
        assertEquals(0, peer.reply(get).status());
        assertEquals(42, peer.i32());
        assertTrue(initialisedOn.get(c.function).startsWith("native-bridge-worker-"), initialisedOn.get(c.function));

        // Once the server has seen the class initialised, its static fields are served on the reader.
        for (int i = 0; i < 2; i++) {
            int before = handedToWorkers.get();
            peer.ok(RequestCodes.GET_FIELD, field);
            assertEquals(42, peer.i32());
            if (i == 1) {
                assertEquals(0, handedToWorkers.get() - before);
            }
        }
    }

    @Test
    void aResponseWaitingForTheWriteLockDoesNotStopTheReader() throws Exception {
        int count = 1 << 20; // 4 MiB each way, far more than the socket holds
        peer.ok(RequestCodes.CREATE_NAMED_ARRAY, b -> b.utf("big").utf("int").i(count));
        peer.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
        peer.i32(); // the field is looked up: its next get is served on the reader
        int longGet = peer.request(GET_INT_ARRAY, b -> b.utf("big").i(0).i(count));
        // A worker writes the long answer and, with the peer reading no further, holds the lock.
        assertEquals(2, peer.u8());
        int fieldGet =
                peer.request(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
        byte[] ones = new byte[4 * count];
        Arrays.fill(ones, (byte) 1);
        // Sent whole only if the reader goes on reading while the field's answer waits.
        int longSet =
                peer.request(SET_INT_ARRAY, b -> b.utf("big").i(0).i(count).raw(ones));

        assertEquals(longGet, peer.i32());
        assertEquals(0, peer.i32());
        assertEquals(count, peer.i32());
        peer.bytes(4 * count);
        readAnswers(Map.of(fieldGet, p -> assertEquals(-2, p.i32()), longSet, p -> {}));
        peer.ok(GET_INT_ARRAY, b -> b.utf("big").i(count - 1).i(1));
        assertEquals(1, peer.i32());
        assertEquals(0x01010101, peer.i32());
    }

    @Test
    void aPeerThatReadsNothingUntilItHasSentEverythingIsStillRead() throws Exception {
        int count = 20_000; // answers far beyond what the socket holds unread
        ScriptedPeer.Bytes requests = new ScriptedPeer.Bytes();
        for (int id = 0; id < count; id++) {
            requests.b(1).i(id).s(RequestCodes.GET_FIELD).utf("fixture").utf("intValue");
        }
        peer.send(requests.toByteArray());
        Map<Integer, Rest> answers = new HashMap<>();
        for (int id = 0; id < count; id++) {
            answers.put(id, p -> assertEquals(-2, p.i32()));
        }
        readAnswers(answers);
    }

    /** Reads one successful answer for each id, in whatever order they come, and what follows each. */
    private void readAnswers(Map<Integer, Rest> expected) throws IOException {
        Map<Integer, Rest> awaited = new HashMap<>(expected);
        while (!awaited.isEmpty()) {
            assertEquals(2, peer.u8(), "packet type");
            int id = peer.i32();
            Rest rest = awaited.remove(id);
            assertTrue(rest != null, "unexpected or repeated answer to " + id);
            assertEquals(0, peer.i32(), "status of " + id);
            rest.read(peer);
        }
    }

    @Test
    void closingReleasesAWriterWaitingForRoom() throws Exception {
        int count = 1 << 20;
        peer.ok(RequestCodes.CREATE_NAMED_ARRAY, b -> b.utf("big").utf("int").i(count));
        peer.request(GET_INT_ARRAY, b -> b.utf("big").i(0).i(count));
        assertEquals(2, peer.u8());
        connection.close();
        assertTrue(connection.awaitEnd(ScriptedPeer.TIMEOUT));
        // What the socket held still arrives, then the end of the stream instead of the rest.
        assertThrows(EOFException.class, () -> peer.bytes(4 * count));
        long deadline = System.nanoTime() + ScriptedPeer.TIMEOUT.toNanos();
        while (pool.getActiveCount() > 0 && System.nanoTime() < deadline) {
            Thread.sleep(5);
        }
        assertEquals(0, pool.getActiveCount(), "a worker stays busy after the connection ended");
    }
}
