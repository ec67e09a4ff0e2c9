// Calling methods, instance and static, of every return type, and instantiating objects (codes 20 to 29, 71).
package pelo.nativebridge.requests;

import java.io.IOException;
import java.lang.reflect.Constructor;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.List;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketReader;
import pelo.nativebridge.wire.ProtocolViolation;

/**
 * Methods are found by name and the parameter classes that the signature's descriptors give (a box
 * may stand for a primitive parameter, and a primitive call may return the primitive's box); the
 * arguments are read in the order and the wire forms that the signature lays down. The detail of
 * every method status is the method name followed by the signature in parentheses.
 */
public final class MethodRequests {
    private MethodRequests() {}

    public static Served readCall(JavaType returnType, PacketReader in, RequestContext context)
            throws IOException, ProtocolViolation {
        boolean isStatic = in.readBoolean();
        String methodName = in.readUtf();
        String signature = in.readUtf();
        String targetName = in.readUtf();
        List<String> elements = TypeNames.split(signature);
        Arguments arguments = readArguments(elements, in, context.names());
        if (arguments.refused() != null) {
            return out -> {
                throw arguments.refused();
            };
        }
        Object[] wireArgs = arguments.values();
        String detail = methodName + "(" + signature + ")";
        return context.names().holding(arguments.reserved(), out -> {
            Class<?>[] parameters = context.types().parameterTypes(signature, elements);
            Object target = isStatic ? null : context.target(targetName, detail);
            Class<?> owner = isStatic ? context.types().resolve(targetName) : target.getClass();
            Method method = context.members().method(owner, methodName, parameters, detail);
            boolean methodIsStatic = Modifier.isStatic(method.getModifiers());
            if (methodIsStatic && !isStatic) {
                throw new BridgeError(BridgeStatus.METHOD_IS_STATIC, detail);
            }
            if (!methodIsStatic && isStatic) {
                throw new BridgeError(BridgeStatus.METHOD_IS_NOT_STATIC, detail);
            }
            if (!returnType.serves(method.getReturnType())) {
                throw new BridgeError(
                        BridgeStatus.WRONG_RETURN_TYPE,
                        detail + " in " + owner.getName() + " returns "
                                + method.getReturnType().getTypeName() + ", not " + returnType.asked());
            }
            Object[] args = resolveArguments(elements, wireArgs, context);
            Object result;
            try {
                result = method.invoke(target, args);
            } catch (InvocationTargetException e) {
                throw RequestContext.javaException(e.getCause());
            } catch (IllegalAccessException e) {
                throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, detail);
            } catch (IllegalArgumentException | LinkageError e) {
                // LinkageError: the class had to be initialised for the call and its initialiser failed.
                throw RequestContext.javaException(e);
            }
            returnType.write(
                    out,
                    returnType == JavaType.OBJECT
                            ? context.names().handOutResult(result)
                            : returnType.unboxed(result, detail + " returned"));
        });
    }

    public static Served readInstantiate(PacketReader in, RequestContext context)
            throws IOException, ProtocolViolation {
        String className = in.readUtf();
        String signature = in.readUtf();
        List<String> elements = TypeNames.split(signature);
        Arguments arguments = readArguments(elements, in, context.names());
        if (arguments.refused() != null) {
            return out -> {
                throw arguments.refused();
            };
        }
        Object[] wireArgs = arguments.values();
        String detail = className + "(" + signature + ")";
        return context.names().holding(arguments.reserved(), out -> {
            Class<?>[] parameters = context.types().parameterTypes(signature, elements);
            Class<?> owner = context.types().resolve(className);
            Constructor<?> constructor = context.members().constructor(owner, parameters, detail);
            Object[] args = resolveArguments(elements, wireArgs, context);
            Object created;
            try {
                created = constructor.newInstance(args);
            } catch (InvocationTargetException e) {
                throw RequestContext.javaException(e.getCause());
            } catch (IllegalAccessException e) {
                throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, detail);
            } catch (InstantiationException | IllegalArgumentException | LinkageError e) {
                throw RequestContext.javaException(e);
            }
            out.putUtf(context.names().handOutResult(created));
        });
    }

    /** What the reading of arguments reserves for each, beyond an object name's bytes: its value and its slot. */
    public static final int ARGUMENT_BYTES = 16;

    /**
     * What a name of so many bytes of UTF-8 is counted as while a request holds it: as many
     * characters at most, which Java may keep in two bytes each.
     */
    public static long nameBytes(int length) {
        return 2L * length;
    }

    /** The arguments as read and the bytes reserved for them, or, with no values, the quota they would pass. */
    private record Arguments(Object[] values, long reserved, BridgeError refused) {}

    /**
     * Reads one value per element in the wire form of the type it travels as, each counted against
     * the byte quota before it is read. Once one would pass it, the rest are skipped unread, so the
     * stream stays in step and nothing more is held.
     */
    private static Arguments readArguments(List<String> elements, PacketReader in, ObjectNames names)
            throws IOException {
        Object[] values = new Object[elements.size()];
        long reserved = 0;
        BridgeError refused = null;
        try {
            for (int i = 0; i < values.length; i++) {
                JavaType type = JavaType.ofSignatureElement(elements.get(i));
                int length = type == JavaType.OBJECT ? in.readUnsignedShort() : type.wireWidth();
                if (refused == null) {
                    long bytes = ARGUMENT_BYTES + (type == JavaType.OBJECT ? nameBytes(length) : 0);
                    refused = names.tryReserve(bytes);
                    if (refused == null) {
                        reserved += bytes;
                        values[i] = type == JavaType.OBJECT ? in.readUtf(length) : type.read(in);
                        continue;
                    }
                }
                in.skip(length);
            }
        } catch (IOException | RuntimeException | Error e) {
            names.unreserve(reserved);
            throw e;
        }
        if (refused != null) {
            names.unreserve(reserved);
            return new Arguments(null, 0, refused);
        }
        return new Arguments(values, reserved, null);
    }

    private static Object[] resolveArguments(List<String> elements, Object[] wireArgs, RequestContext context)
            throws BridgeError {
        Object[] args = wireArgs.clone();
        for (int i = 0; i < args.length; i++) {
            if (JavaType.ofSignatureElement(elements.get(i)) == JavaType.OBJECT) {
                args[i] = context.names().resolve((String) wireArgs[i]);
            }
        }
        return args;
    }
}
