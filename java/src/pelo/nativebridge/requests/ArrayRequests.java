// Array elements of every type, array length and array creation (codes 30 to 48, 60 to 62).
package pelo.nativebridge.requests;

import java.io.IOException;
import java.lang.reflect.Array;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketReader;

/**
 * Element runs are checked against the array before anything is touched, so a request answered
 * with an error leaves the array as it was. A run of primitives being set is read straight into
 * the array: should the stream end inside it, the elements that arrived are in place. The detail
 * of statuses 10, 13 and 14 starts with the array's name.
 */
public final class ArrayRequests {
    private ArrayRequests() {}

    public static Served readGet(JavaType type, PacketReader in, RequestContext context) throws IOException {
        String name = in.readUtf();
        int start = in.readInt();
        int length = in.readInt();
        return out -> {
            Object array = typedArray(name, type, context);
            checkRun(name, array, start, length);
            ReaderServing.requireShortRun(type, length);
            out.putInt(length);
            if (type == JavaType.OBJECT) {
                Object[] elements = (Object[]) array;
                for (int i = start; i < start + length; i++) {
                    out.putUtf(context.names().handOut(elements[i]));
                }
            } else {
                out.putElements(type, array, start, length);
            }
        };
    }

    public static Served readSet(JavaType type, PacketReader in, RequestContext context) throws IOException {
        String name = in.readUtf();
        int start = in.readInt();
        int length = in.readInt();
        if (type == JavaType.OBJECT) {
            // A negative length carries no elements.
            Names read = readNames(in, Math.max(length, 0), context.names());
            if (read.refused() != null) {
                return out -> {
                    throw read.refused();
                };
            }
            String[] names = read.names();
            return context.names().holding(read.reserved(), out -> {
                Object array = typedArray(name, type, context);
                checkRun(name, array, start, length);
                Object[] values = new Object[length];
                Class<?> component = array.getClass().getComponentType();
                for (int i = 0; i < length; i++) {
                    values[i] = context.names().resolve(names[i]);
                    if (values[i] != null && !component.isInstance(values[i])) {
                        throw RequestContext.javaException(
                                new ArrayStoreException(values[i].getClass().getName()));
                    }
                }
                ReaderServing.changing("wrote array elements");
                System.arraycopy(values, 0, array, start, length);
            });
        }
        // Every primitive value can be stored, so once the run is known to fit, the elements go
        // straight from the stream into the array, with no copy of the run on the way; a run that
        // does not fit is read past and answered with its error.
        Object array;
        try {
            array = typedArray(name, type, context);
            checkRun(name, array, start, length);
        } catch (BridgeError e) {
            in.skip((long) Math.max(length, 0) * type.wireWidth());
            return out -> {
                throw e;
            };
        }
        in.readElements(type, array, start, length);
        return out -> {};
    }

    public static Served readLength(PacketReader in, RequestContext context) throws IOException {
        String name = in.readUtf();
        return out -> out.putInt(Array.getLength(anyArray(name, context)));
    }

    public static Served readCreateNamed(PacketReader in, RequestContext context) throws IOException {
        String name = in.readUtf();
        String elementType = in.readUtf();
        int length = in.readInt();
        return out -> {
            Object array = newArray(elementType, length, context);
            long bytes = ObjectNames.bytesOf(array);
            try {
                context.names().putNamed(name, array, bytes);
            } catch (BridgeError e) {
                context.names().unreserve(bytes);
                throw e;
            }
        };
    }

    public static Served readCreate(PacketReader in, RequestContext context) throws IOException {
        String elementType = in.readUtf();
        int length = in.readInt();
        return out -> {
            Object array = newArray(elementType, length, context);
            long bytes = ObjectNames.bytesOf(array);
            String name;
            try {
                name = context.names().handOutCreated(array, bytes);
            } catch (BridgeError e) {
                context.names().unreserve(bytes);
                throw e;
            }
            out.putUtf(name);
        };
    }

    /** The element names as read and the bytes reserved for them, or, with no names, the quota they would pass. */
    private record Names(String[] names, long reserved, BridgeError refused) {}

    /**
     * Reads count element names, each counted against the byte quota before it is read as an
     * argument is ({@link MethodRequests#nameBytes} and {@link MethodRequests#ARGUMENT_BYTES}); once one would pass it, the rest are skipped
     * unread. The array grows as they arrive, never sized by the peer's count alone.
     */
    private static Names readNames(PacketReader in, int count, ObjectNames table) throws IOException {
        String[] names = new String[Math.min(count, 4096)];
        long reserved = 0;
        BridgeError refused = null;
        try {
            for (int i = 0; i < count; i++) {
                int length = in.readUnsignedShort();
                if (refused == null) {
                    refused = table.tryReserve(MethodRequests.ARGUMENT_BYTES + MethodRequests.nameBytes(length));
                }
                if (refused != null) {
                    in.skip(length);
                    continue;
                }
                reserved += MethodRequests.ARGUMENT_BYTES + MethodRequests.nameBytes(length);
                if (i == names.length) {
                    names = java.util.Arrays.copyOf(names, (int) Math.min(count, 2L * i));
                }
                names[i] = in.readUtf(length);
            }
        } catch (IOException | RuntimeException | Error e) {
            table.unreserve(reserved);
            throw e;
        }
        if (refused != null) {
            table.unreserve(reserved);
            return new Names(null, 0, refused);
        }
        return new Names(names, reserved, null);
    }

    /** What an array of the length counts against the byte quota: its elements' width, 8 for a reference. */
    private static long bytesOf(Class<?> component, int length) {
        JavaType type = component.isPrimitive() ? JavaType.ofPrimitive(component) : JavaType.OBJECT;
        return (long) length * (type == JavaType.OBJECT ? 8 : type.wireWidth());
    }

    /** A new array, its bytes reserved against the connection's quota. */
    private static Object newArray(String elementType, int length, RequestContext context) throws BridgeError {
        // Before the type is resolved: resolving an array type the connection has not used may make a class.
        context.names().checkArrayType(elementType);
        Class<?> component = context.types().resolve(elementType);
        if (component == void.class) {
            throw new BridgeError(BridgeStatus.NO_SUCH_CLASS, elementType);
        }
        // The array's own class is one more made, whatever its element type cost.
        context.types().arrayOf(component, elementType);
        if (length < 0) {
            throw new BridgeError(BridgeStatus.INDEX_OUT_OF_BOUNDS, "negative array length " + length);
        }
        ReaderServing.requireSmall(8L * length);
        long bytes = bytesOf(component, length);
        context.names().reserve(bytes);
        try {
            Object array = Array.newInstance(component, length);
            context.names().admitArrayType(elementType);
            return array;
        } catch (OutOfMemoryError | IllegalArgumentException e) {
            context.names().unreserve(bytes);
            throw RequestContext.javaException(e);
        } catch (BridgeError e) {
            context.names().unreserve(bytes);
            throw e;
        }
    }

    private static Object anyArray(String name, RequestContext context) throws BridgeError {
        Object object = context.target(name, name);
        if (!object.getClass().isArray()) {
            throw new BridgeError(BridgeStatus.NOT_AN_ARRAY, name);
        }
        return object;
    }

    private static Object typedArray(String name, JavaType type, RequestContext context) throws BridgeError {
        Object array = anyArray(name, context);
        if (!type.matchesArray(array.getClass())) {
            throw new BridgeError(
                    BridgeStatus.WRONG_ARRAY_TYPE,
                    name + " is " + array.getClass().getComponentType().getTypeName() + "[]");
        }
        return array;
    }

    private static void checkRun(String name, Object array, int start, int length) throws BridgeError {
        int size = Array.getLength(array);
        if (start < 0 || length < 0 || start > size - length) {
            throw new BridgeError(
                    BridgeStatus.INDEX_OUT_OF_BOUNDS,
                    name + ": start " + start + ", length " + length + ", array length " + size);
        }
    }
}
