// The native function a call from Java runs, read back from the head of its request.
package pelo.nativebridge.wire;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.function.Consumer;

/**
 * What a request to run a native function names: a symbol and its shared object, or a registered
 * name. A call keeps only the code and the writer of its head, so that naming it costs nothing
 * until a text or an event needs the names; they are then read back from a head written aside.
 *
 * @param sharedObject the shared object, empty for a registered function
 * @param function the symbol or the registered name
 */
public record Callee(String sharedObject, String function) {
    private static final int HEADER = 1 + 4 + 2;

    /** The names the head of a request of this code writes. */
    public static Callee of(int code, Consumer<PacketBuilder> head) {
        PacketBuilder scratch = new PacketBuilder().startRequest(0, code);
        head.accept(scratch);
        ByteBuffer bytes = scratch.contents().position(HEADER);
        String first = text(bytes);
        return code == RequestCodes.INVOKE_BY_SYMBOL ? new Callee(first, text(bytes)) : new Callee("", first);
    }

    /** As a text names it: "registered function add", "function add of libmath.so". */
    @Override
    public String toString() {
        return sharedObject.isEmpty()
                ? "registered function " + function
                : "function " + function + " of " + sharedObject;
    }

    private static String text(ByteBuffer bytes) {
        if (bytes.remaining() < 2) {
            return "";
        }
        byte[] text = new byte[Math.min(bytes.getChar(), bytes.remaining())];
        bytes.get(text);
        return new String(text, StandardCharsets.UTF_8);
    }
}
