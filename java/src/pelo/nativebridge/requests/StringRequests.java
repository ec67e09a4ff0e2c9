// Strings as UTF-8 or EBCDIC bytes, and the release of names (codes 50 to 55, 70).
package pelo.nativebridge.requests;

import java.io.IOException;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.PacketReader;
import pelo.nativebridge.wire.ProtocolViolation;

/**
 * The native side never converts text: the request code alone says whether its bytes are UTF-8
 * (real UTF-8, a NUL being an ordinary character) or EBCDIC in the server's code page.
 */
public final class StringRequests {
    private StringRequests() {}

    public static Served readGet(boolean ebcdic, PacketReader in, RequestContext context) throws IOException {
        String name = in.readUtf();
        return out -> {
            Object object = context.target(name, name);
            if (!(object instanceof String text)) {
                throw new BridgeError(BridgeStatus.NOT_A_STRING, name);
            }
            ReaderServing.requireSmall(text.length());
            out.putBinary(text.getBytes(charset(ebcdic, context)));
        };
    }

    public static Served readCreateNamed(boolean ebcdic, PacketReader in, RequestContext context)
            throws IOException, ProtocolViolation {
        String name = in.readUtf();
        return readText(ebcdic, in, context, (text, count) -> {
            context.names().putNamed(name, text, count);
            return null;
        });
    }

    public static Served readCreate(boolean ebcdic, PacketReader in, RequestContext context)
            throws IOException, ProtocolViolation {
        return readText(ebcdic, in, context, (text, count) -> context.names().handOutCreated(text, count));
    }

    /** What a text read within the quota becomes: the name to answer with, or null for none. */
    private interface TextUse {
        String make(String text, int count) throws BridgeError;
    }

    /**
     * Reads a text whose announced length the quota has room for; one past it is skipped unread and
     * refused. The reservation is given back only when making fails: once made, the table holds it.
     */
    private static Served readText(boolean ebcdic, PacketReader in, RequestContext context, TextUse use)
            throws IOException, ProtocolViolation {
        int count = in.readBinaryLength();
        BridgeError refused = context.names().tryReserve(count);
        if (refused != null) {
            in.skip(count);
            return out -> {
                throw refused;
            };
        }
        byte[] bytes = readReserved(in, count, context);
        return out -> {
            String answer;
            try {
                answer = use.make(new String(bytes, charset(ebcdic, context)), count);
            } catch (BridgeError | RuntimeException e) {
                context.names().unreserve(count);
                throw e;
            }
            if (answer != null) {
                out.putUtf(answer);
            }
        };
    }

    private static byte[] readReserved(PacketReader in, int count, RequestContext context) throws IOException {
        try {
            return in.readBytes(count);
        } catch (IOException | RuntimeException | Error e) {
            context.names().unreserve(count);
            throw e;
        }
    }

    public static Served readRelease(PacketReader in, RequestContext context) throws IOException {
        String name = in.readUtf();
        return out -> context.names().release(name);
    }

    private static Charset charset(boolean ebcdic, RequestContext context) {
        return ebcdic ? context.ebcdic() : StandardCharsets.UTF_8;
    }
}
