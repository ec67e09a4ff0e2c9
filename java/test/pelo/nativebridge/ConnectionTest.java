// Names per connection, nothing held after a connection ends, and bad input ending only its own connection.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.HashSet;
import java.util.Set;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

class ConnectionTest extends BridgeTestBase {
    @Test
    void namesBelongToTheirConnectionAndGoWithIt() throws Exception {
        ScriptedPeer first = peer();
        NativeConnection firstSide = serverSide();
        ScriptedPeer second = peer();
        NativeConnection secondSide = serverSide();

        first.ok(RequestCodes.CREATE_NAMED_STRING_UTF8, b -> b.utf("mine").binary(new byte[] {'1'}));
        first.ok(RequestCodes.CREATE_STRING_UTF8, b -> b.binary(new byte[] {'2'}));
        String chosen = first.utf();
        first.ok(
                RequestCodes.INSTANTIATE_OBJECT,
                b -> b.utf("java.util.ArrayList").utf(""));
        first.utf();
        assertEquals(3, firstSide.objectCount());

        assertEquals(new ScriptedPeer.Reply(1, "mine"), second.fails(RequestCodes.GET_STRING_UTF8, b -> b.utf("mine")));
        assertEquals(new ScriptedPeer.Reply(1, chosen), second.fails(RequestCodes.GET_STRING_UTF8, b -> b.utf(chosen)));
        second.ok(RequestCodes.CREATE_NAMED_STRING_UTF8, b -> b.utf("mine").binary(new byte[] {'x'}));
        first.ok(RequestCodes.GET_STRING_UTF8, b -> b.utf("mine"));
        assertEquals('1', first.binary()[0], "the other connection's name is a different object");

        first.close();
        assertEnds(firstSide);
        assertEquals(0, firstSide.objectCount());
        assertEquals(java.util.List.of(secondSide), server.connections());
        second.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
        assertEquals(-2, second.i32(), "published names outlive the connections");
        assertEquals(1, secondSide.objectCount());
    }

    /** Input after which the stream cannot be followed: the connection ends, after an answer where one is due. */
    record Bad(String what, byte[] bytes, Integer answeredStatus) {
        @Override
        public String toString() {
            return what;
        }
    }

    static Stream<Bad> badInput() {
        return Stream.of(
                new Bad(
                        "unknown packet type",
                        new ScriptedPeer.Bytes().b(7).i(1).toByteArray(),
                        null),
                new Bad(
                        "unknown request code",
                        new ScriptedPeer.Bytes().b(1).i(5).s(99).i(0).toByteArray(),
                        21),
                new Bad(
                        "request code 19 between the families",
                        new ScriptedPeer.Bytes().b(1).i(5).s(19).toByteArray(),
                        21),
                new Bad(
                        "negative byte count",
                        new ScriptedPeer.Bytes().b(1).i(5).s(53).i(-1).toByteArray(),
                        21),
                new Bad(
                        "response with an unknown result letter",
                        new ScriptedPeer.Bytes().b(2).i(0).i(0).b('Q').toByteArray(),
                        null),
                new Bad(
                        "end of stream inside a packet",
                        new ScriptedPeer.Bytes().b(1).i(5).s(1).s(10).toByteArray(),
                        null));
    }

    @ParameterizedTest
    @MethodSource("badInput")
    void badInputEndsOnlyThatConnection(Bad bad) throws Exception {
        ScriptedPeer good = peer();
        NativeConnection goodSide = serverSide();
        ScriptedPeer peer = peer();
        NativeConnection badSide = serverSide();
        peer.ok(RequestCodes.CREATE_STRING_UTF8, b -> b.binary(new byte[] {'x'}));
        peer.utf();
        peer.send(bad.bytes);
        if (bad.what.startsWith("end of stream")) {
            peer.close();
        } else {
            if (bad.answeredStatus != null) {
                assertEquals(bad.answeredStatus, peer.reply(5).status());
            }
            assertTrue(peer.closedByServer());
        }
        assertEnds(badSide);
        assertEquals(0, badSide.objectCount());
        assertTrue(goodSide.isOpen());
        good.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
        assertEquals(-2, good.i32());
        try (ScriptedPeer later = peer()) {
            later.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
            assertEquals(-2, later.i32(), "the server still accepts connections");
        }
    }

    @Test
    void wellFormedAnswersToUnknownIdsAreDropped() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection side = serverSide();
        peer.send(new ScriptedPeer.Bytes().b(2).i(77).i(0).b('J').l(5).toByteArray());
        peer.send(new ScriptedPeer.Bytes().b(2).i(78).i(3).utf("late").i(1).i(2).toByteArray());
        peer.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
        assertEquals(-2, peer.i32());
        assertTrue(side.isOpen());
    }

    @Test
    void closingFromJavaEndsThePeersStream() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection side = serverSide();
        side.close();
        assertTrue(peer.closedByServer());
        assertFalse(side.isOpen());
        assertTrue(server.connections().isEmpty());
    }

    /**
     * Many requests arriving together are answered together, but never held back for input that
     * has not come: the answers leave before the server waits for the rest of a packet, on the I/O
     * thread (nothing before the gets) as on a reader thread (a packet too long for the I/O
     * thread's buffer before them). Held back, the peer would wait for them for ever.
     */
    @ParameterizedTest
    @ValueSource(ints = {0, 300_000})
    void answersToRequestsThatCameTogetherLeaveBeforeTheRestOfAPacket(int leadingBytes) throws Exception {
        ScriptedPeer peer = peer();
        int gets = 200;
        ScriptedPeer.Bytes together = new ScriptedPeer.Bytes();
        if (leadingBytes > 0) {
            together.b(1).i(0).s(RequestCodes.CREATE_STRING_UTF8).binary(new byte[leadingBytes]);
        }
        for (int id = 1; id <= gets; id++) {
            together.b(1).i(id).s(RequestCodes.GET_FIELD).utf("fixture").utf("intValue");
        }
        byte[] last = new ScriptedPeer.Bytes()
                .b(1)
                .i(gets + 1)
                .s(RequestCodes.GET_FIELD)
                .utf("fixture")
                .utf("intValue")
                .toByteArray();
        peer.send(together.raw(Arrays.copyOf(last, 5)).toByteArray());

        Set<Integer> answered = new HashSet<>();
        for (int i = leadingBytes > 0 ? 0 : 1; i <= gets; i++) {
            assertEquals(2, peer.u8(), "packet type");
            int id = peer.i32();
            assertEquals(0, peer.i32(), "status");
            if (id == 0) {
                peer.utf();
            } else {
                assertEquals(-2, peer.i32(), "the field's value");
            }
            assertTrue(answered.add(id), () -> "answered twice: " + id);
        }
        peer.send(Arrays.copyOfRange(last, 5, last.length));
        assertEquals(new ScriptedPeer.Reply(0, null), peer.reply(gets + 1));
        assertEquals(-2, peer.i32());
    }
}
