// Strings as real UTF-8 and as EBCDIC in a settable code page, and the release of names.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.RequestCodes;

class StringRequestsTest extends BridgeTestBase {
    /** NUL, two-, three- and four-byte characters: real UTF-8, not Java's modified form. */
    private static final String AWKWARD = "a\u0000ñ€\uD83D\uDE00z";

    @Test
    void utf8RoundTripKeepsNulAndSupplementaryCharacters() throws Exception {
        ScriptedPeer peer = peer();
        byte[] utf8 = AWKWARD.getBytes(StandardCharsets.UTF_8);
        assertEquals("6100C3B1E282ACF09F98807A", HexFormat.of().withUpperCase().formatHex(utf8));
        peer.ok(RequestCodes.CREATE_STRING_UTF8, b -> b.binary(utf8));
        String chosen = peer.utf();
        peer.ok(RequestCodes.GET_STRING_UTF8, b -> b.utf(chosen));
        assertArrayEquals(utf8, peer.binary());

        peer.ok(RequestCodes.CREATE_NAMED_STRING_UTF8, b -> b.utf("é named").binary(utf8));
        peer.ok(RequestCodes.CALL_METHOD, b -> b.z(false).utf("length").utf("").utf("é named"));
        assertEquals(AWKWARD.length(), peer.i32());
    }

    @Test
    void emptyStringIsACountOfZero() throws Exception {
        ScriptedPeer peer = peer();
        peer.ok(RequestCodes.CREATE_STRING_EBCDIC, b -> b.binary(new byte[0]));
        String name = peer.utf();
        peer.ok(RequestCodes.GET_STRING_UTF8, b -> b.utf(name));
        assertEquals(0, peer.binary().length);
    }

    static Stream<String> codePages() {
        return Stream.of("IBM1047", "IBM037");
    }

    /** "[" is 0xAD in code page 1047 and 0xBA in 037; the server's code page decides. */
    @ParameterizedTest
    @MethodSource("codePages")
    void ebcdicUsesTheServersCodePage(String codePage) throws Exception {
        Charset charset = Charset.forName(codePage);
        try (NativeBridgeServer other = NativeBridgeServer.builder()
                .socketPath(directory.resolve(codePage))
                .ebcdicCharset(charset)
                .build()) {
            other.start();
            try (ScriptedPeer peer = ScriptedPeer.connect(other.socketPath())) {
                byte[] ebcdic = {
                    (byte) 0xC1, (byte) 0x81, (byte) 0xF1, codePage.equals("IBM037") ? (byte) 0xBA : (byte) 0xAD
                };
                peer.ok(RequestCodes.CREATE_NAMED_STRING_EBCDIC, b -> b.utf("s").binary(ebcdic));
                peer.ok(RequestCodes.GET_STRING_UTF8, b -> b.utf("s"));
                assertEquals("Aa1[", new String(peer.binary(), StandardCharsets.UTF_8));
                peer.ok(RequestCodes.GET_STRING_EBCDIC, b -> b.utf("s"));
                assertArrayEquals(ebcdic, peer.binary());
            }
        }
    }

    @Test
    void stringRequestErrors() throws Exception {
        ScriptedPeer peer = peer();
        ScriptedPeer.Reply notString = peer.fails(RequestCodes.GET_STRING_EBCDIC, b -> b.utf("fixture"));
        assertEquals(new ScriptedPeer.Reply(12, "fixture"), notString);
        assertEquals(
                26, peer.fails(RequestCodes.GET_STRING_UTF8, b -> b.utf("null")).status());
        assertEquals(new ScriptedPeer.Reply(1, "ghost"), peer.fails(RequestCodes.GET_STRING_UTF8, b -> b.utf("ghost")));
        ScriptedPeer.Reply published = peer.fails(
                RequestCodes.CREATE_NAMED_STRING_UTF8, b -> b.utf("fixture").binary(new byte[] {'x'}));
        assertEquals(4, published.status());
        assertSame(fixture, server.unpublish("fixture"), "a connection cannot replace a published name");
    }

    @Test
    void releaseDropsOwnNamesAndLeavesPublishedOnes() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        peer.ok(RequestCodes.CREATE_NAMED_STRING_UTF8, b -> b.utf("mine").binary(new byte[] {'m'}));
        assertEquals(1, connection.objectCount());
        peer.ok(RequestCodes.RELEASE_OBJECT, b -> b.utf("mine"));
        assertEquals(0, connection.objectCount());
        assertEquals(new ScriptedPeer.Reply(1, "mine"), peer.fails(RequestCodes.GET_STRING_UTF8, b -> b.utf("mine")));
        assertEquals(new ScriptedPeer.Reply(1, "mine"), peer.fails(RequestCodes.RELEASE_OBJECT, b -> b.utf("mine")));

        // Releasing a published name or "null" is accepted and changes nothing.
        peer.ok(RequestCodes.RELEASE_OBJECT, b -> b.utf("fixture"));
        peer.ok(RequestCodes.RELEASE_OBJECT, b -> b.utf("null"));
        peer.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
        assertEquals(-2, peer.i32());
    }

    @Test
    void everyHandOutIsANameOfItsOwn() throws Exception {
        ScriptedPeer peer = peer();
        NativeConnection connection = serverSide();
        int getObject = RequestCodes.GET_FIELD + JavaType.OBJECT.ordinal();
        peer.ok(getObject, b -> b.utf("fixture").utf("name"));
        String first = peer.utf();
        peer.ok(getObject, b -> b.utf("fixture").utf("name"));
        String second = peer.utf();
        assertTrue(first.matches("java\\.lang\\.String#\\d+"), first);
        assertTrue(!first.equals(second), "two hand-outs share " + first);
        peer.ok(RequestCodes.RELEASE_OBJECT, b -> b.utf(first));
        peer.ok(RequestCodes.GET_STRING_UTF8, b -> b.utf(second));
        assertEquals("fixture", new String(peer.binary(), StandardCharsets.UTF_8));
        assertEquals(1, connection.objectCount());
    }
}
