// Reflective look-up of fields, methods and constructors, cached and made callable.
package pelo.nativebridge;

import java.lang.reflect.AccessibleObject;
import java.lang.reflect.Constructor;
import java.lang.reflect.Field;
import java.lang.reflect.Member;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayDeque;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Queue;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/**
 * Finds members by name and type and caches what it found. A member that reflection cannot call
 * where it is declared (a public method of a JDK-internal class such as the one behind List.of) is
 * replaced by the same member of a public supertype; when there is none, the look-up fails with
 * status 4.
 */
final class Members {
    private record FieldKey(Class<?> owner, String name, JavaType type, boolean staticOnly) {}

    private record MethodKey(Class<?> owner, String name, List<Class<?>> parameters) {}

    private final Map<FieldKey, Field> fields = new ConcurrentHashMap<>();
    private final Map<MethodKey, Method> methods = new ConcurrentHashMap<>();
    private final Map<MethodKey, Constructor<?>> constructors = new ConcurrentHashMap<>();

    /**
     * A field of the given type by name, searched from owner up. A field of another type counts as
     * missing (status 2 with the name), since fields are found by name and type. On a connection's
     * reader it is found only in the cache, and only when using it runs no class initialiser.
     */
    Field field(Class<?> owner, String name, JavaType type, boolean staticOnly) throws BridgeError {
        FieldKey key = new FieldKey(owner, name, type, staticOnly);
        Field known = fields.get(key);
        if (known != null) {
            ReaderThread.requireInitialised(known);
            return known;
        }
        ReaderThread.notCached();
        Field found = findField(owner, name);
        if (found == null || !type.matches(found.getType())
                || (staticOnly && !Modifier.isStatic(found.getModifiers()))) {
            throw new BridgeError(BridgeStatus.NO_SUCH_FIELD, name);
        }
        if (!callable(found)) {
            throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, name);
        }
        fields.put(key, found);
        return found;
    }

    /** A method by name and exact parameter types; status 3 (none) or 4 (not callable) with detail. */
    Method method(Class<?> owner, String name, Class<?>[] parameters, String detail) throws BridgeError {
        MethodKey key = new MethodKey(owner, name, List.of(parameters));
        Method known = methods.get(key);
        if (known != null) {
            return known;
        }
        Method found = findMethod(owner, name, parameters);
        if (found == null) {
            throw new BridgeError(BridgeStatus.NO_SUCH_METHOD, detail);
        }
        if (!callable(found)) {
            found = publicEquivalent(owner, name, parameters);
            if (found == null) {
                throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, detail);
            }
        }
        methods.put(key, found);
        return found;
    }

    /** A constructor by exact parameter types; status 3 or 4 with the detail. */
    Constructor<?> constructor(Class<?> owner, Class<?>[] parameters, String detail) throws BridgeError {
        MethodKey key = new MethodKey(owner, "<init>", List.of(parameters));
        Constructor<?> known = constructors.get(key);
        if (known != null) {
            return known;
        }
        Constructor<?> found;
        try {
            found = owner.getDeclaredConstructor(parameters);
        } catch (NoSuchMethodException e) {
            throw new BridgeError(BridgeStatus.NO_SUCH_METHOD, detail);
        }
        if (!callable(found)) {
            throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, detail);
        }
        constructors.put(key, found);
        return found;
    }

    private static Field findField(Class<?> owner, String name) {
        try {
            return owner.getField(name);
        } catch (NoSuchFieldException e) {
            for (Class<?> c = owner; c != null; c = c.getSuperclass()) {
                try {
                    return c.getDeclaredField(name);
                } catch (NoSuchFieldException next) {
                    // go on with the superclass
                }
            }
            return null;
        }
    }

    private static Method findMethod(Class<?> owner, String name, Class<?>[] parameters) {
        try {
            return owner.getMethod(name, parameters);
        } catch (NoSuchMethodException e) {
            for (Class<?> c = owner; c != null; c = c.getSuperclass()) {
                try {
                    return c.getDeclaredMethod(name, parameters);
                } catch (NoSuchMethodException next) {
                    // go on with the superclass
                }
            }
            return null;
        }
    }

    /** The same method declared public in a public, exported supertype of owner, or null. */
    private static Method publicEquivalent(Class<?> owner, String name, Class<?>[] parameters) {
        Queue<Class<?>> queue = new ArrayDeque<>(List.of(owner));
        Set<Class<?>> seen = new HashSet<>();
        while (!queue.isEmpty()) {
            Class<?> c = queue.remove();
            if (!seen.add(c)) {
                continue;
            }
            if (openlyPublic(c)) {
                try {
                    Method m = c.getMethod(name, parameters);
                    if (openlyPublic(m.getDeclaringClass())) {
                        return m;
                    }
                } catch (NoSuchMethodException e) {
                    // not declared this high up
                }
            }
            if (c.getSuperclass() != null) {
                queue.add(c.getSuperclass());
            }
            queue.addAll(Arrays.asList(c.getInterfaces()));
        }
        return null;
    }

    private static boolean callable(AccessibleObject member) {
        Member m = (Member) member;
        return (Modifier.isPublic(m.getModifiers()) && openlyPublic(m.getDeclaringClass())) || member.trySetAccessible();
    }

    private static boolean openlyPublic(Class<?> c) {
        return Modifier.isPublic(c.getModifiers())
            && c.getModule().isExported(c.getPackageName())
            && (c.getEnclosingClass() == null || openlyPublic(c.getEnclosingClass()));
    }
}
