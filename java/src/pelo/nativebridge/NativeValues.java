// Java values as the typed arguments and results of native functions.
package pelo.nativebridge;

import java.io.IOException;
import java.util.List;

/**
 * Arguments: boxed primitives go by their letter, null as "N", and any other object (a String
 * too) as "O" with a temporary name in the connection's table. Results come back by letter; "O"
 * is a name that is looked up, "N" is null and "V" is {@link NativeConnection#VOID}.
 */
final class NativeValues {
    private NativeValues() {}

    static final int MAX_ARGUMENTS = 0xFFFF;

    /** The argument letter of a primitive type. */
    static char letterOf(JavaType type) {
        return switch (type) {
            case BYTE -> 'B';
            case CHAR -> 'C';
            case SHORT -> 'S';
            case INT -> 'I';
            case LONG -> 'J';
            case FLOAT -> 'F';
            case DOUBLE -> 'D';
            case BOOLEAN -> 'Z';
            case OBJECT, VOID -> 'O';
        };
    }

    /**
     * Appends the argument list; object arguments get names that are added to temporaries. With
     * letters, argument i travels as letters[i] ('O' for any object, a primitive's letter for its
     * box), a null as "N"; without, each argument's own class decides.
     */
    static void putArguments(PacketBuilder out, Object[] args, char[] letters, ObjectNames names,
            List<String> temporaries) throws BridgeError {
        if (args.length > MAX_ARGUMENTS) {
            throw new IllegalArgumentException(args.length + " arguments, at most " + MAX_ARGUMENTS + " fit");
        }
        out.putShort((short) args.length);
        for (int k = 0; k < args.length; k++) {
            Object arg = args[k];
            boolean asObject = letters != null && letters[k] == 'O';
            if (arg == null) {
                out.putByte('N');
            } else if (asObject || !putBoxed(out, arg)) {
                String name = names.handOutArgument(arg);
                temporaries.add(name);
                out.putByte('O').putUtf(name);
            }
        }
    }

    /** Appends a boxed primitive by its letter; false for any other object. */
    private static boolean putBoxed(PacketBuilder out, Object arg) {
        if (arg instanceof Byte b) {
            out.putByte('B').putByte(b);
        } else if (arg instanceof Character c) {
            out.putByte('C').putChar(c);
        } else if (arg instanceof Short s) {
            out.putByte('S').putShort(s);
        } else if (arg instanceof Integer i) {
            out.putByte('I').putInt(i);
        } else if (arg instanceof Long l) {
            out.putByte('J').putLong(l);
        } else if (arg instanceof Float f) {
            out.putByte('F').putFloat(f);
        } else if (arg instanceof Double d) {
            out.putByte('D').putDouble(d);
        } else if (arg instanceof Boolean z) {
            out.putByte('Z').putBoolean(z);
        } else {
            return false;
        }
        return true;
    }

    /** A success response's result: its letter and the value read (a name for "O"). */
    record Result(char letter, Object value) {}

    static Result readResult(PacketReader in) throws IOException, ProtocolViolation {
        char letter = (char) in.readUnsignedByte();
        Object value = switch (letter) {
            case 'B' -> in.readByte();
            case 'C' -> in.readChar();
            case 'S' -> in.readShort();
            case 'I' -> in.readInt();
            case 'J' -> in.readLong();
            case 'F' -> in.readFloat();
            case 'D' -> in.readDouble();
            case 'Z' -> in.readBoolean();
            case 'O' -> in.readUtf();
            case 'N' -> null;
            case 'V' -> NativeConnection.VOID;
            default -> throw new ProtocolViolation(BridgeStatus.INTERNAL_ERROR,
                "Unknown result type letter " + (int) letter + " in a native function response");
        };
        return new Result(letter, value);
    }
}
