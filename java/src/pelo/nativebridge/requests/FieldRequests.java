// Getting and setting fields of every type, instance and static (request codes 1 to 18).
package pelo.nativebridge.requests;

import java.io.IOException;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketReader;

/**
 * Field requests carry no static flag, so the target name decides: a name the connection knows
 * gives an object, whose instance and static fields can both be reached; any other name is taken
 * as a class name and reaches that class's static fields. A field declared as a primitive type's
 * box serves that type's requests both ways.
 */
public final class FieldRequests {
    private FieldRequests() {}

    /** Where a field lives: an object (null for a static field reached through its class). */
    private record Target(Class<?> owner, Object object, boolean staticOnly) {}

    public static Served readGet(JavaType type, PacketReader in, RequestContext context) throws IOException {
        String targetName = in.readUtf();
        String fieldName = in.readUtf();
        return out -> {
            Target target = target(targetName, fieldName, context);
            Field field = context.members().field(target.owner, fieldName, type, target.staticOnly);
            Object value;
            try {
                value = field.get(target.object);
            } catch (IllegalAccessException e) {
                throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, fieldName);
            } catch (LinkageError e) {
                // A static field's class is initialised on first use; its initialiser failed.
                throw RequestContext.javaException(e);
            }
            type.write(
                    out,
                    type == JavaType.OBJECT ? context.names().handOut(value) : type.unboxed(value, fieldName + " is"));
        };
    }

    public static Served readSet(JavaType type, PacketReader in, RequestContext context) throws IOException {
        String targetName = in.readUtf();
        String fieldName = in.readUtf();
        Object wireValue = type.read(in);
        return out -> {
            Target target = target(targetName, fieldName, context);
            Field field = context.members().field(target.owner, fieldName, type, target.staticOnly);
            if (Modifier.isStatic(field.getModifiers())) {
                context.members().policy().checkStaticWrite(fieldName);
            }
            if (Modifier.isFinal(field.getModifiers())) {
                // Reflection could write some final fields, but code reading them relies on them not changing.
                throw new BridgeError(
                        BridgeStatus.ILLEGAL_ACCESS, fieldName + " in " + target.owner.getName() + " is final");
            }
            Object value = type == JavaType.OBJECT ? context.names().resolve((String) wireValue) : wireValue;
            ReaderServing.changing("wrote a field");
            try {
                field.set(target.object, value);
            } catch (IllegalAccessException e) {
                throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, fieldName);
            } catch (IllegalArgumentException | LinkageError e) {
                throw RequestContext.javaException(e);
            }
        };
    }

    private static Target target(String name, String fieldName, RequestContext context) throws BridgeError {
        if (ObjectNames.NULL_NAME.equals(name) || context.names().knows(name)) {
            Object object = context.target(name, fieldName);
            return new Target(object.getClass(), object, false);
        }
        Class<?> owner;
        try {
            owner = context.types().resolve(name);
        } catch (BridgeError noClass) {
            if (noClass.status != BridgeStatus.NO_SUCH_CLASS) {
                throw noClass;
            }
            throw new BridgeError(BridgeStatus.NO_SUCH_OBJECT, name);
        }
        return new Target(owner, null, true);
    }
}
