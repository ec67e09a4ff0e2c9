// What one connection may hold: objects in its table, bytes it created, distinct array types.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import java.util.function.Consumer;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class QuotaTest {
    @TempDir
    Path directory;

    private NativeBridgeServer start(NativeBridgeServer.Builder builder) throws IOException {
        NativeBridgeServer server = builder.socketPath(directory.resolve("s/NativeBridgeServer")).build();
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
            refused(peer, RequestCodes.CREATE_NAMED_ARRAY, b -> b.utf("mine").utf("int").i(1), full);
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
            refused(peer, RequestCodes.CREATE_ARRAY, array("java.lang.Object", 50), "quota reached: 400 more bytes"
                + " of arrays and strings would pass the connection's 1000; release some first");
            refused(peer, RequestCodes.CREATE_ARRAY, array("int", Integer.MAX_VALUE), "quota reached: 8589934588 more"
                + " bytes of arrays and strings would pass the connection's 1000; release some first");
            refused(peer, RequestCodes.CREATE_STRING_UTF8, string(201), "quota reached: 201 more bytes"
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
            refused(peer, RequestCodes.CREATE_ARRAY, array("[[[I", 1), "quota reached: the connection created"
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
                ScriptedPeer.Reply noField = first.fails(getObjectField, b -> b.utf("[[I").utf("x"));
                assertEquals(BridgeStatus.NO_SUCH_FIELD, noField.status(), noField::toString);
            }
            try (ScriptedPeer second = ScriptedPeer.connect(server.socketPath())) {
                // A signature's parameter and the class called: two more.
                ScriptedPeer.Reply noMethod = second.fails(RequestCodes.CALL_METHOD + JavaType.VOID.ordinal(),
                    b -> b.z(true).utf("nothing").utf("[J").utf("java.lang.Math").utf("null"));
                assertEquals(BridgeStatus.NO_SUCH_METHOD, noMethod.status(), noMethod::toString);
                refused(second, getObjectField, b -> b.utf("[[[I").utf("x"), limit + "[[[I would be one more");
                refused(second, RequestCodes.INSTANTIATE_OBJECT, b -> b.utf("java.util.ArrayList").utf(""),
                    limit + "java.util.ArrayList would be one more");
                refused(second, RequestCodes.CREATE_ARRAY, array("[J", 1), limit + "[J[] would be one more");
                // The connection goes on, and what was counted stays usable, however it is written.
                second.ok(RequestCodes.CREATE_ARRAY, array("I", 2));
                second.utf();
                ScriptedPeer.Reply again = second.fails(getObjectField, b -> b.utf("int[][]").utf("x"));
                assertEquals(BridgeStatus.NO_SUCH_FIELD, again.status(), again::toString);
            }
        }
    }
}
