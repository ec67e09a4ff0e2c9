// The servers' and connections' MBeans after a scripted mix of requests and calls, and the flight-recorder events of
// that mix.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.CompletableFuture;
import java.util.function.Consumer;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.management.MBeanInfo;
import javax.management.MBeanServer;
import javax.management.MBeanServerFactory;
import javax.management.ObjectName;
import javax.management.openmbean.CompositeData;
import javax.management.openmbean.TabularData;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordingFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.monitor.CallMadeEvent;
import pelo.nativebridge.monitor.ConnectionMonitor;
import pelo.nativebridge.monitor.RequestServedEvent;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.RequestCodes;

class MonitoringTest extends BridgeTestBase {
    private static final MBeanServer MBEANS = java.lang.management.ManagementFactory.getPlatformMBeanServer();

    ObjectName serverName() throws Exception {
        return new ObjectName("pelo.nativebridge:type=Server,name="
                + ObjectName.quote(server.socketPath().toString()));
    }

    /** The connection's MBean, once it is registered (soon after the connection starts). */
    ObjectName connectionName(NativeConnection connection) throws Exception {
        String label = connection.toString().split(" ")[0];
        ObjectName name = new ObjectName("pelo.nativebridge:type=Connection,server="
                + ObjectName.quote(server.socketPath().toString()) + ",name=" + label);
        for (int i = 0; i < 1000 && !MBEANS.isRegistered(name); i++) {
            Thread.sleep(10);
        }
        return name;
    }

    static Object attribute(ObjectName name, String attribute) throws Exception {
        return MBEANS.getAttribute(name, attribute);
    }

    /**
     * Sends the mix every test here reads back: three field requests (one for a field that is not
     * there), two method calls (one that throws), a created array and its length, a created
     * string and its bytes, a release, and three calls into native code: answered, failed, timed out.
     */
    /** The names the mix's array and string were made under. */
    record Mix(String array, String string) {}

    static Mix scriptedMix(ScriptedPeer peer, NativeConnection connection) throws Exception {
        peer.ok(
                RequestCodes.GET_FIELD + JavaType.INT.ordinal(),
                b -> b.utf("fixture").utf("intValue"));
        peer.i32();
        peer.ok(
                RequestCodes.SET_FIELD + JavaType.INT.ordinal(),
                b -> b.utf("fixture").utf("intValue").i(9));
        assertEquals(
                2,
                peer.fails(
                                RequestCodes.GET_FIELD + JavaType.INT.ordinal(),
                                b -> b.utf("fixture").utf("noSuchField"))
                        .status());
        peer.ok(RequestCodes.CALL_METHOD + JavaType.INT.ordinal(), MethodRequestsTest.noArgs("getIntValue"));
        peer.i32();
        assertEquals(
                5,
                peer.fails(
                                RequestCodes.CALL_METHOD + JavaType.VALUE_TYPES,
                                MethodRequestsTest.call(
                                        true,
                                        "fail",
                                        "Ljava/lang/String;",
                                        Fixture.class.getName(),
                                        b -> b.utf("null")))
                        .status());
        peer.ok(RequestCodes.CREATE_ARRAY, b -> b.utf("int").i(3));
        String array = peer.utf();
        peer.ok(RequestCodes.GET_ARRAY_LENGTH, b -> b.utf(array));
        assertEquals(3, peer.i32());
        peer.ok(RequestCodes.CREATE_STRING_UTF8, b -> b.binary("text".getBytes(StandardCharsets.UTF_8)));
        String string = peer.utf();
        peer.ok(RequestCodes.GET_STRING_UTF8, b -> b.utf(string));
        peer.binary();
        peer.ok(RequestCodes.RELEASE_OBJECT, b -> b.utf(string));

        CompletableFuture<Object> answered =
                InvocationTest.inBackground(() -> connection.invoke("libfix.so", "fixSymbol", 1));
        ScriptedPeer.Incoming request = peer.incoming();
        peer.utf();
        peer.utf();
        peer.bytes(peer.u16() * 5);
        peer.respond(request.id(), 'I', b -> b.i(42));
        assertEquals(42, InvocationTest.await(answered));

        CompletableFuture<Object> failed = InvocationTest.inBackground(() -> connection.invokeRegistered("fixFailing"));
        request = peer.incoming();
        peer.utf();
        peer.u16();
        peer.respondError(request.id(), 22, "failed natively", 0, 0);
        assertEquals(22, InvocationTest.awaitFailure(failed).status());

        // Never answered, so it surely times out; the answer's absence is what is tested, not a speed.
        CompletableFuture<Object> late =
                InvocationTest.inBackground(() -> connection.invokeRegistered(Duration.ofMillis(1), "fixLate"));
        assertEquals(29, InvocationTest.awaitFailure(late).status());
        request = peer.incoming();
        peer.utf();
        peer.u16();
        return new Mix(array, string);
    }

    @Test
    void countsOfAScriptedMix() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        scriptedMix(peer, connection);

        ObjectName name = connectionName(connection);
        Map<String, Object> expected = new TreeMap<>(Map.ofEntries(
                Map.entry("FieldRequests", 3L),
                Map.entry("MethodRequests", 2L),
                Map.entry("ArrayRequests", 1L),
                Map.entry("StringRequests", 1L),
                Map.entry("CreationRequests", 2L),
                Map.entry("ReleaseRequests", 1L),
                Map.entry("FailedRequests", 2L),
                Map.entry("Objects", 1),
                Map.entry("PeerPid", -1L),
                Map.entry("PeerUser", System.getProperty("user.name")),
                Map.entry("Label", name.getKeyProperty("name")),
                Map.entry("CallsInFlight", 0L),
                Map.entry("CallsCompleted", 1L),
                Map.entry("CallsFailed", 1L),
                Map.entry("CallsTimedOut", 1L)));
        Map<String, Object> actual = new TreeMap<>();
        for (String attribute : expected.keySet()) {
            actual.put(attribute, attribute(name, attribute));
        }
        assertEquals(expected, actual);

        TabularData byStatus = (TabularData) attribute(name, "FailuresByStatus");
        Map<Object, Object> statuses = new TreeMap<>();
        for (Object row : byStatus.values()) {
            statuses.put(((CompositeData) row).get("key"), ((CompositeData) row).get("value"));
        }
        assertEquals(Map.of(2, 1L, 5, 1L), statuses);

        assertTrue((Long) attribute(name, "BytesIn") > 100, "bytes in");
        assertTrue((Long) attribute(name, "BytesOut") > 100, "bytes out");
        for (String times : List.of("Request", "Call")) {
            long p50 = (Long) attribute(name, times + "NanosP50");
            long p99 = (Long) attribute(name, times + "NanosP99");
            long max = (Long) attribute(name, times + "NanosMax");
            assertTrue(0 < p50 && p50 <= p99 && p99 <= max, times + ": " + p50 + " " + p99 + " " + max);
        }

        ObjectName serverName = serverName();
        assertEquals(server.socketPath().toString(), attribute(serverName, "SocketPath"));
        assertEquals(1, attribute(serverName, "ConnectionsOpen"));
        assertEquals(1L, attribute(serverName, "ConnectionsAccepted"));
        assertEquals(1L, attribute(serverName, "Objects"));
        assertEquals(0, attribute(serverName, "WorkersQueued"));
        assertTrue(
                (Integer) attribute(serverName, "WorkersIdle") + (Integer) attribute(serverName, "WorkersBusy") >= 1,
                "the workers that served the method calls");
    }

    /** One way a connection ends, and the server's count of it. */
    record Ending(String name, Consumer<ScriptedPeer> peerSide, boolean closedHere, String counted) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Ending> endings() {
        return Stream.of(
                new Ending(
                        "the peer closes",
                        peer -> {
                            try {
                                peer.shutdownOutput();
                            } catch (java.io.IOException e) {
                                throw new java.io.UncheckedIOException(e);
                            }
                        },
                        false,
                        "ConnectionsEndedAtEndOfStream"),
                new Ending(
                        "an unknown request code",
                        peer -> {
                            try {
                                peer.request(9999, b -> {});
                            } catch (java.io.IOException e) {
                                throw new java.io.UncheckedIOException(e);
                            }
                        },
                        false,
                        "ConnectionsEndedOnBadInput"),
                new Ending("the server closes it", peer -> {}, true, "ConnectionsClosedByServer"));
    }

    @ParameterizedTest
    @MethodSource("endings")
    void aConnectionsMBeanGoesWhenItEndsAndTheServersWhenItCloses(Ending ending) throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        ObjectName name = connectionName(connection);
        assertTrue(MBEANS.isRegistered(name), "registered while it serves");
        ending.peerSide.accept(peer);
        if (ending.closedHere) {
            connection.close();
        }
        assertEnds(connection);
        // Removed soon after, off the thread that ended it.
        for (int i = 0; i < 1000 && MBEANS.isRegistered(name); i++) {
            Thread.sleep(10);
        }
        assertFalse(MBEANS.isRegistered(name), "gone once it ended");
        List<String> reasons = List.of(
                "ConnectionsEndedAtEndOfStream",
                "ConnectionsEndedOnBadInput",
                "ConnectionsClosedByServer",
                "ConnectionsEndedOverloaded",
                "ConnectionsEndedOnWriteFailure",
                "ConnectionsEndedOtherwise");
        for (String reason : reasons) {
            assertEquals(reason.equals(ending.counted) ? 1L : 0L, attribute(serverName(), reason), reason);
        }
        assertEquals(0, attribute(serverName(), "ConnectionsOpen"));

        ObjectName serverName = serverName();
        server.close();
        assertFalse(MBEANS.isRegistered(serverName), "the server's gone once it closed");
    }

    @Test
    void aConnectionsMBeanShowsWhatAnMXBeanOfItsInterfaceWould() throws Exception {
        peer();
        ObjectName registered = connectionName(serverSide());
        MBeanInfo shown = MBEANS.getMBeanInfo(registered);
        Object plain = java.lang.reflect.Proxy.newProxyInstance(
                getClass().getClassLoader(), new Class<?>[] {ConnectionMXBean.class}, (proxy, method, args) -> null);
        MBeanServer scratch = MBeanServerFactory.newMBeanServer();
        ObjectName name = new ObjectName("scratch:type=Connection");
        scratch.registerMBean(plain, name);
        MBeanInfo expected = scratch.getMBeanInfo(name);
        assertEquals(ConnectionMonitor.class.getName(), shown.getClassName());
        assertEquals(expected.getDescription(), shown.getDescription());
        assertEquals(expected.getDescriptor(), shown.getDescriptor());
        assertEquals(Set.of(expected.getAttributes()), Set.of(shown.getAttributes()));
        assertEquals(Set.of(expected.getOperations()), Set.of(shown.getOperations()));
        assertEquals(Set.of(expected.getNotifications()), Set.of(shown.getNotifications()));
        assertTrue(MBEANS.isInstanceOf(registered, ConnectionMXBean.class.getName()));
    }

    @Test
    void monitoringOffRegistersNone() throws Exception {
        Path socket = directory.resolve("sockets/unmonitored");
        try (NativeBridgeServer quiet = NativeBridgeServer.builder()
                .socketPath(socket)
                .monitoring(false)
                .build()) {
            quiet.start();
            try (ScriptedPeer peer = ScriptedPeer.connect(socket)) {
                peer.ok(RequestCodes.CREATE_STRING_UTF8, b -> b.binary(new byte[] {'x'}));
                Set<ObjectName> registered = MBEANS.queryNames(new ObjectName("pelo.nativebridge:*"), null);
                String quoted = ObjectName.quote(socket.toString());
                assertEquals(
                        Set.of(),
                        registered.stream()
                                .filter(n -> quoted.equals(n.getKeyProperty("name"))
                                        || quoted.equals(n.getKeyProperty("server")))
                                .collect(Collectors.toSet()));
            }
        }
    }

    @Test
    void aRecordingHoldsTheEventsOfTheMix() throws Exception {
        NativeConnection connection;
        Mix mix;
        Path file = directory.resolve("mix.jfr");
        try (Recording recording = new Recording()) {
            recording.enable(RequestServedEvent.NAME).withThreshold(Duration.ZERO);
            recording.enable(CallMadeEvent.NAME).withThreshold(Duration.ZERO);
            recording.start();
            ScriptedPeer peer = peer();
            connection = serverSide();
            mix = scriptedMix(peer, connection);
            recording.stop();
            recording.dump(file);
        }
        String label = connection.toString().split(" ")[0];
        List<String> requests = RecordingFile.readAllEvents(file).stream()
                .filter(e -> e.getEventType().getName().equals(RequestServedEvent.NAME))
                .filter(e -> label.equals(e.getString("connection")))
                .sorted(java.util.Comparator.comparing(RecordedEvent::getStartTime))
                .map(MonitoringTest::describe)
                .collect(Collectors.toList());
        assertEquals(
                List.of(
                        "field 1 fixture intValue 0",
                        "field 10 fixture intValue 0",
                        "field 1 fixture noSuchField 2",
                        "method 20 fixture getIntValue 0",
                        "method 29 " + Fixture.class.getName() + " fail 5",
                        "creation 61 int  0",
                        "array 62 " + mix.array() + "  0",
                        "creation 53   0",
                        "string 50 " + mix.string() + "  0",
                        "release 70 " + mix.string() + "  0"),
                requests);
        List<String> calls = RecordingFile.readAllEvents(file).stream()
                .filter(e -> e.getEventType().getName().equals(CallMadeEvent.NAME))
                .filter(e -> label.equals(e.getString("connection")))
                .sorted(java.util.Comparator.comparing(RecordedEvent::getStartTime))
                .map(MonitoringTest::describe)
                .collect(Collectors.toList());
        assertEquals(
                List.of("symbol 1 libfix.so fixSymbol 0", "registered 2  fixFailing 22", "registered 2  fixLate 29"),
                calls);
        for (RecordedEvent event : RecordingFile.readAllEvents(file)) {
            if (event.getEventType().getName().startsWith("pelo.nativebridge.")) {
                assertFalse(event.getDuration().isNegative(), "duration");
                assertEquals(List.of("Native Bridge"), event.getEventType().getCategoryNames());
            }
        }
    }

    private static String describe(RecordedEvent e) {
        return e.getString("family") + " " + e.getInt("code") + " " + e.getString("object") + " "
                + e.getString("member") + " " + e.getInt("status");
    }
}
