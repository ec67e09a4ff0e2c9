// A request served on the reading thread gives up to a worker only before it changed anything; past a change it fails.
package pelo.nativebridge.requests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.nio.channels.Channels;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketBuilder;
import pelo.nativebridge.wire.PacketReader;

class ReaderServingTest {
    /** Statics that nothing here initialises, so the server never sees their class initialised. */
    public static final class Statics {
        public static int cached = 1;
        public static int uncached = 2;
    }

    /** A published object whose field and array a request writes. */
    public static final class Holder {
        public int count;
        public final Object[] slots = new Object[4];
    }

    private static final int LONG = 100_000;
    private static final byte[] HELLO = "hello".getBytes(StandardCharsets.UTF_8);
    private RequestContext context;

    @BeforeEach
    void context() throws Exception {
        Map<String, Object> published = new ConcurrentHashMap<>();
        published.put("ints", new int[LONG]);
        published.put("text", "x".repeat(LONG));
        published.put("holder", new Holder());
        context = new RequestContext(
                new ObjectNames(published, new AtomicLong()),
                new TypeNames(ReaderServingTest.class.getClassLoader()),
                new Members(),
                Charset.forName("IBM1047"));
        // Looked up off the reader, so that on the reader the next check is the one the case is about.
        context.members().field(Statics.class, "cached", JavaType.INT, true);
        context.types().arrayOf(int.class, "int");
    }

    /** How a request reaches one of the points that stop it on the reader. */
    interface Reach {
        Served of(RequestContext context) throws Exception;
    }

    record Site(String name, Reach reach) {
        @Override
        public String toString() {
            return name;
        }
    }

    /** Every point that stops a request on the reader, reached the way a request reaches it. */
    static Stream<Site> sites() {
        return Stream.of(
                new Site(
                        "a static field of a class not seen initialised",
                        c -> out -> c.members().field(Statics.class, "cached", JavaType.INT, true)),
                new Site(
                        "a field that is not cached",
                        c -> out -> c.members().field(Statics.class, "uncached", JavaType.INT, true)),
                new Site(
                        "a class that is not cached",
                        c -> out -> c.types().resolve("java.util.concurrent.ConcurrentSkipListSet")),
                new Site(
                        "an array class that is not cached",
                        c -> out -> c.types().arrayOf(long.class, "long")),
                new Site(
                        "a long run of array elements",
                        c -> ArrayRequests.readGet(JavaType.INT, payload("ints", 0, LONG), c)),
                new Site("a large array", c -> ArrayRequests.readCreate(payload("int", LONG), c)),
                new Site("a long text", c -> StringRequests.readGet(false, payload("text"), c)));
    }

    @ParameterizedTest
    @MethodSource("sites")
    void aRequestThatChangedNothingGoesToAWorker(Site site) throws Exception {
        Served served = site.reach.of(context);
        assertInstanceOf(ReaderThread.Unserved.class, onReader(served));
    }

    @ParameterizedTest
    @MethodSource("sites")
    void aRequestStoppedAfterAChangeFailsRatherThanBeServedTwice(Site site) throws Exception {
        Served served = site.reach.of(context);
        Throwable thrown = onReader(out -> {
            context.names().handOut(new Object());
            served.serve(out);
        });
        ReaderServing.ServedTwice fault = assertInstanceOf(ReaderServing.ServedTwice.class, thrown);
        assertTrue(fault.getMessage().contains("after it named an object"), fault.getMessage());
    }

    record Change(String what, Reach reach) {
        @Override
        public String toString() {
            return what;
        }
    }

    /** Each kind of change a request served on the reader makes, by the request that makes it. */
    static Stream<Change> changes() {
        return Stream.of(
                new Change("named an object", c -> StringRequests.readCreate(false, payload(HELLO), c)),
                new Change("named an object", c -> StringRequests.readCreateNamed(false, payload("kept", HELLO), c)),
                new Change("released an object", c -> {
                    String name = c.names().handOut(new Object());
                    return StringRequests.readRelease(payload(name), c);
                }),
                new Change("wrote a field", c -> FieldRequests.readSet(JavaType.INT, payload("holder", "count", 5), c)),
                new Change("wrote array elements", c -> {
                    Object slots = ((Holder) c.names().resolve("holder")).slots;
                    String array = c.names().handOut(slots);
                    return ArrayRequests.readSet(JavaType.OBJECT, payload(array, 0, 1, "null"), c);
                }));
    }

    @ParameterizedTest
    @MethodSource("changes")
    void everyKindOfChangeCounts(Change change) throws Exception {
        // Served once off the reader first, so that its own look-ups are cached.
        change.reach.of(context).serve(new PacketBuilder().startResponse(1));
        Served changing = change.reach.of(context);
        Throwable thrown = onReader(out -> {
            changing.serve(out);
            context.types().resolve("java.util.concurrent.ConcurrentSkipListSet");
        });
        ReaderServing.ServedTwice fault = assertInstanceOf(ReaderServing.ServedTwice.class, thrown);
        assertTrue(fault.getMessage().contains("after it " + change.what), fault.getMessage());
    }

    @Test
    void eachRequestStartsUnchangedAndOnlyTheReaderStops() throws Exception {
        Served changesThenLooksUp = out -> {
            context.names().handOut(new Object());
            context.types().resolve("java.util.concurrent.ConcurrentSkipListSet");
        };
        AtomicReference<Throwable> second = new AtomicReference<>();
        Throwable first = onReader(out -> {
            // One request that changed something, finished, then a request that changes nothing.
            ReaderServing.serve(o -> context.names().handOut(new Object()), out);
            try {
                ReaderServing.serve(o -> context.types().resolve("java.util.concurrent.ConcurrentSkipListSet"), out);
            } catch (RuntimeException e) {
                second.set(e);
            }
        });
        assertNull(first);
        assertInstanceOf(ReaderThread.Unserved.class, second.get());
        // Off the reader nothing stops a request, changed or not.
        ReaderServing.serve(changesThenLooksUp, new PacketBuilder().startResponse(1));
        assertEquals(
                "java.util.concurrent.ConcurrentSkipListSet",
                context.types()
                        .resolve("java.util.concurrent.ConcurrentSkipListSet")
                        .getName());
    }

    /** What serving the request on a reading thread threw, or null. */
    private static Throwable onReader(Served served) throws InterruptedException {
        AtomicReference<Throwable> thrown = new AtomicReference<>();
        ReaderThread reader = new ReaderThread(
                () -> {
                    try {
                        ReaderServing.serve(served, new PacketBuilder().startResponse(1));
                    } catch (Throwable t) {
                        thrown.set(t);
                    }
                },
                "native-bridge-io-test");
        reader.start();
        reader.join();
        return thrown.get();
    }

    /** A request's payload: texts as the wire's texts, numbers as its 32-bit integers, bytes after their count. */
    private static PacketReader payload(Object... values) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(bytes);
        for (Object value : values) {
            if (value instanceof String text) {
                out.writeUTF(text);
            } else if (value instanceof byte[] binary) {
                out.writeInt(binary.length);
                out.write(binary);
            } else {
                out.writeInt((Integer) value);
            }
        }
        return new PacketReader(Channels.newChannel(new ByteArrayInputStream(bytes.toByteArray())));
    }
}
