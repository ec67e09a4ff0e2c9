// Java values as the typed arguments and results of native functions.
package pelo.nativebridge;

import java.io.IOException;
import java.util.List;
import pelo.nativebridge.requests.ObjectNames;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketBuilder;
import pelo.nativebridge.wire.PacketReader;
import pelo.nativebridge.wire.ProtocolViolation;

/**
 * Arguments: boxed primitives go by their letter, null as "N", and any other object (a String
 * too) as "O" with a temporary name in the connection's table. Results come back by letter; "O"
 * is a name that is looked up, "N" is null and "V" is {@link NativeConnection#VOID}.
 */
final class NativeValues {
    private NativeValues() {}

    static final int MAX_ARGUMENTS = 0xFFFF;

    /**
     * Appends the argument list; object arguments get names that are added to temporaries. With
     * letters, argument i travels as letters[i] ('O' for any object, a primitive's letter for its
     * box), a null as "N"; without, each argument's own class decides.
     */
    static void putArguments(
            PacketBuilder out, Object[] args, char[] letters, ObjectNames names, List<String> temporaries)
            throws BridgeError {
        if (args.length > MAX_ARGUMENTS) {
            throw new IllegalArgumentException(args.length + " arguments, at most " + MAX_ARGUMENTS + " fit");
        }
        out.putShort((short) args.length);
        for (int k = 0; k < args.length; k++) {
            Object arg = args[k];
            if (arg == null) {
                out.putByte(JavaType.NULL_LETTER);
                continue;
            }
            boolean asObject = letters != null && letters[k] == JavaType.OBJECT.letter;
            JavaType type = asObject ? null : JavaType.ofPrimitiveOrBox(arg.getClass());
            if (type == null) {
                String name = names.handOutArgument(arg);
                temporaries.add(name);
                type = JavaType.OBJECT;
                arg = name;
            }
            out.putByte(type.letter);
            type.write(out, arg);
        }
    }

    /**
     * A success response's result: the type its letter tags (null for a null) and the value read,
     * a name for {@link JavaType#OBJECT}.
     */
    record Result(JavaType type, Object value) {}

    static Result readResult(PacketReader in) throws IOException, ProtocolViolation {
        char letter = (char) in.readUnsignedByte();
        if (letter == JavaType.NULL_LETTER) {
            return new Result(null, null);
        }
        JavaType type = JavaType.ofLetter(letter);
        if (type == null) {
            throw new ProtocolViolation(
                    BridgeStatus.INTERNAL_ERROR,
                    "Unknown result type letter " + (int) letter + " in a native function response");
        }
        return new Result(type, type == JavaType.VOID ? NativeConnection.VOID : type.read(in));
    }
}
