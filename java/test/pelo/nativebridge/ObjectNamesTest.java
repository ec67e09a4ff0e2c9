// A connection's names: how objects are named and found, what release and results give back, quotas at their limit.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.ThrowingConsumer;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.requests.MemoryLimit;
import pelo.nativebridge.requests.ObjectNames;
import pelo.nativebridge.wire.BridgeError;

class ObjectNamesTest {
    private static final Object PUBLISHED = new Object();
    private final Map<String, Object> published = new ConcurrentHashMap<>(Map.of("fixture", PUBLISHED));
    private final AtomicLong serial = new AtomicLong();
    /** Two objects, 100 bytes, one array type. */
    private final ObjectNames names = new ObjectNames(published, serial, new ObjectNames.Quotas(2, 100, 1));

    @Test
    void handedOutNamesAreTheTypeAndASerialOfTheServersOwn() throws Exception {
        String text = "text";
        String first = names.handOut(text);
        String second = names.handOut(text);
        assertEquals("java.lang.String#1", first);
        assertEquals("java.lang.String#2", second, "each hand-off has a name of its own");
        assertSame(text, names.resolve(first));
        assertSame(text, names.resolve(second));

        ObjectNames other = new ObjectNames(published, serial);
        assertEquals("int[][]#3", other.handOut(new int[0][]), "the serial is the server's, not the connection's");
        assertEquals(ObjectNames.NULL_NAME, names.handOut(null));
        assertEquals(2, names.size(), "null takes no entry");
    }

    @Test
    void aHandOffSkipsNamesThePeerOrTheServerHas() throws Exception {
        Object peers = new Object();
        names.putNamed("java.lang.Integer#1", peers);
        published.put("java.lang.Integer#2", PUBLISHED);
        assertEquals("java.lang.Integer#3", names.handOut(7));
        assertSame(peers, names.resolve("java.lang.Integer#1"));
    }

    @Test
    void lookUpFindsTheConnectionsNamesThenThePublishedOnes() throws Exception {
        assertNull(names.resolve("null"));
        assertFalse(names.knows("null"));
        assertSame(PUBLISHED, names.resolve("fixture"));
        assertTrue(names.knows("fixture"));
        Object mine = new Object();
        names.putNamed("mine", mine);
        assertSame(mine, names.resolve("mine"));
        assertTrue(names.knows("mine"));
        assertFalse(names.knows("Mine"), "names are exact");
    }

    @Test
    void releaseDropsOwnNamesAndLeavesPublishedOnesAndNull() throws Exception {
        String name = names.handOut("x");
        names.release(name);
        assertFalse(names.knows(name));
        assertEquals(
                BridgeStatus.NO_SUCH_OBJECT,
                assertThrows(BridgeError.class, () -> names.release(name)).status,
                "released twice");
        names.release("fixture");
        names.release("null");
        assertSame(PUBLISHED, names.resolve("fixture"));

        // forget() is release() for names that may be gone already.
        names.forget(name);
        String temporary = names.handOutArgument("y");
        names.forget(temporary);
        assertFalse(names.knows(temporary));
    }

    @Test
    void aResultTakesTheServersNamesOutOfTheTableAndLeavesTheOthers() throws Exception {
        Object handed = new Object();
        String name = names.handOutArgument(handed);
        assertSame(handed, names.takeResult(name));
        assertFalse(names.knows(name));

        Object peers = new Object();
        names.putNamed("peers", peers);
        assertSame(peers, names.takeResult("peers"));
        assertSame(peers, names.resolve("peers"));
        assertSame(PUBLISHED, names.takeResult("fixture"));
        assertNull(names.takeResult("null"));
        assertEquals(
                BridgeStatus.NO_SUCH_OBJECT, assertThrows(BridgeError.class, () -> names.takeResult("gone")).status);
    }

    @Test
    void bytesComeBackWithTheEntryThatHeldThem() throws Exception {
        names.reserve(60);
        String made = names.handOutCreated(new byte[60], 60);
        names.reserve(40);
        names.putNamed("named", new byte[40], 40);
        // Each way an entry leaves gives its bytes back: released, replaced, taken as a result.
        names.release(made);
        names.reserve(60);
        names.putNamed("named", "smaller", 0);
        names.reserve(40);
        names.unreserve(100);

        names.reserve(30);
        String taken = names.handOutCreated(new byte[30], 30);
        names.takeResult(taken);
        names.reserve(100);
    }

    @Test
    void theTableTakesObjectsUpToItsQuotaAndAgainAfterARelease() throws Exception {
        String first = names.handOut("a");
        names.putNamed("b", "b");
        // At the limit: replacing an own name, null, and the arguments of Java's own calls still go in.
        names.putNamed("b", "replaced", 0);
        assertEquals(ObjectNames.NULL_NAME, names.handOut(null));
        names.forget(names.handOutArgument("argument"));
        assertThrows(BridgeError.class, () -> names.handOut("c"));
        names.release(first);
        names.handOut("c");
    }

    /** An action on a fresh table of the test's quotas that is refused. */
    record Refusal(String what, ThrowingConsumer<ObjectNames> action, int status, String detail) {
        @Override
        public String toString() {
            return what;
        }
    }

    static Stream<Refusal> refusals() {
        String objects = "quota reached: the connection's table holds 2 objects, its limit; release some first";
        return Stream.of(
                new Refusal("an unknown name", n -> n.resolve("nobody"), BridgeStatus.NO_SUCH_OBJECT, "nobody"),
                new Refusal(
                        "an unknown name released", n -> n.release("nobody"), BridgeStatus.NO_SUCH_OBJECT, "nobody"),
                new Refusal(
                        "null chosen as a name",
                        n -> n.putNamed("null", "x"),
                        BridgeStatus.ILLEGAL_ACCESS,
                        "the name null stands for the null reference"),
                new Refusal(
                        "a published name replaced",
                        n -> n.putNamed("fixture", "x"),
                        BridgeStatus.ILLEGAL_ACCESS,
                        "cannot replace published name fixture"),
                new Refusal(
                        "a third object handed out",
                        n -> {
                            n.handOut("a");
                            n.putNamed("b", "b");
                            n.handOut("c");
                        },
                        BridgeStatus.ILLEGAL_ACCESS,
                        objects),
                new Refusal(
                        "a third object named",
                        n -> {
                            n.handOut("a");
                            n.handOutCreated("b", 0);
                            n.putNamed("c", "c");
                        },
                        BridgeStatus.ILLEGAL_ACCESS,
                        objects),
                new Refusal(
                        "one byte past the quota",
                        n -> {
                            n.reserve(99);
                            n.reserve(2);
                        },
                        BridgeStatus.ILLEGAL_ACCESS,
                        "quota reached: 2 more bytes of arrays and strings would pass the"
                                + " connection's 100; release some first"),
                new Refusal(
                        "a second array type",
                        n -> {
                            n.admitArrayType("int");
                            n.admitArrayType("int");
                            n.checkArrayType("int");
                            n.checkArrayType("long");
                        },
                        BridgeStatus.ILLEGAL_ACCESS,
                        "quota reached: the connection created arrays of 1 distinct types, its"
                                + " limit; long would be one more"),
                new Refusal(
                        "a second array type admitted",
                        n -> {
                            n.admitArrayType("int");
                            n.admitArrayType("java.lang.String");
                        },
                        BridgeStatus.ILLEGAL_ACCESS,
                        "quota reached: the connection created arrays of 1 distinct types, its"
                                + " limit; java.lang.String would be one more"),
                new Refusal(
                        "a hand-off after the end",
                        n -> {
                            n.clear();
                            n.handOutArgument("x");
                        },
                        BridgeStatus.CONNECTION_CLOSED,
                        "connection ended"),
                new Refusal(
                        "a name after the end",
                        n -> {
                            n.clear();
                            n.putNamed("x", "x");
                        },
                        BridgeStatus.CONNECTION_CLOSED,
                        "connection ended"));
    }

    @ParameterizedTest
    @MethodSource("refusals")
    void refusalsNameWhatWasRefused(Refusal c) {
        BridgeError e = assertThrows(BridgeError.class, () -> c.action().accept(names));
        assertEquals(c.status(), e.status);
        assertEquals(c.detail(), e.detail());
    }

    @Test
    void aRefusedOrEndedEntryLeavesNothingBehind() throws Exception {
        assertThrows(BridgeError.class, () -> names.reserve(101));
        names.reserve(100);
        names.unreserve(100);

        names.handOut("a");
        names.clear();
        assertEquals(0, names.size());
        assertThrows(BridgeError.class, () -> names.putNamed("late", "x"));
        assertEquals(0, names.size(), "a name put in after the end is taken out again");
    }

    @Test
    void theMemoryLimitIsSharedAndAnEndedTableGivesBackAllItHeldOnce() throws Exception {
        MemoryLimit memory = new MemoryLimit(1000);
        ObjectNames.Quotas roomy = new ObjectNames.Quotas(10, 10_000, 1);
        ObjectNames first = new ObjectNames(published, serial, roomy, memory);
        ObjectNames second = new ObjectNames(published, serial, roomy, memory);
        first.reserve(400); // a request still being read
        first.handOut("entry");
        assertEquals(400 + ObjectNames.ENTRY_BYTES, memory.held());
        BridgeError refused = assertThrows(BridgeError.class, () -> second.reserve(500));
        assertEquals(
                "memory limit reached: 500 more bytes would pass the server's 1000 for all connections;"
                        + " release some first",
                refused.detail());

        first.clear();
        assertEquals(0, memory.held(), "the entry and the unfinished request's bytes come back");
        // The request finishing after the end gives nothing back a second time.
        first.unreserve(400);
        second.reserve(500);
        assertEquals(500, memory.held());
        assertEquals(BridgeStatus.CONNECTION_CLOSED, assertThrows(BridgeError.class, () -> first.reserve(1)).status);
        assertEquals(500, memory.held());
    }
}
