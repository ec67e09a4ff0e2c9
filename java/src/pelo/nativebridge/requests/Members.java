// Reflective look-up of fields, methods and constructors, cached and made callable.
package pelo.nativebridge.requests;

import java.lang.reflect.AccessibleObject;
import java.lang.reflect.Constructor;
import java.lang.reflect.Executable;
import java.lang.reflect.Field;
import java.lang.reflect.Member;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Queue;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.stream.Collectors;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.JavaType;

/**
 * Finds members by name and type and caches what it found. A member that reflection cannot call
 * where it is declared (a public method of a JDK-internal class such as the one behind List.of) is
 * replaced by the same member of a public supertype; when there is none, the look-up fails with
 * status 4.
 */
public final class Members {
    private record FieldKey(String name, JavaType type, boolean staticOnly) {}

    private record MethodKey(String name, List<Class<?>> parameters) {}

    /** How many candidates a no-such-method detail names before it only counts the rest. */
    private static final int MAX_LISTED = 4;

    private final AccessRules policy;
    /**
     * What was found, by the class it was looked up in. Held with the class, not by the server:
     * a class that could otherwise be unloaded (of a class loader the application dropped, or
     * hidden) takes its members with it. Only members that exist are kept, so each class holds
     * at most its own members under a few keys each.
     */
    private final ClassValue<Map<Object, AccessibleObject>> byOwner = new ClassValue<>() {
        @Override
        protected Map<Object, AccessibleObject> computeValue(Class<?> owner) {
            return new ConcurrentHashMap<>();
        }
    };

    /**
     * A field of the given type by name, searched from owner up; a field of a primitive type's box
     * serves that type too. A field of another type counts as missing (status 2 with the name),
     * since fields are found by name and type. On a connection's reader it is found only in the
     * cache, and only when using it runs no class initialiser.
     */
    public Members() {
        this(AccessRules.OPEN);
    }

    public Members(AccessRules policy) {
        this.policy = policy;
    }

    public AccessRules policy() {
        return policy;
    }

    public Field field(Class<?> owner, String name, JavaType type, boolean staticOnly) throws BridgeError {
        Map<Object, AccessibleObject> cache = byOwner.get(owner);
        FieldKey key = new FieldKey(name, type, staticOnly);
        Field known = (Field) cache.get(key);
        if (known != null) {
            ReaderServing.requireInitialised(known);
            return known;
        }
        ReaderServing.notCached();
        Field found = findField(owner, name);
        if (found == null) {
            throw new BridgeError(BridgeStatus.NO_SUCH_FIELD, name);
        }
        if (!type.serves(found.getType())) {
            throw new BridgeError(
                    BridgeStatus.NO_SUCH_FIELD,
                    name + " in " + owner.getName() + " is " + found.getType().getTypeName() + ", not " + type.asked());
        }
        if (staticOnly && !Modifier.isStatic(found.getModifiers())) {
            throw new BridgeError(
                    BridgeStatus.NO_SUCH_FIELD,
                    name + " in " + owner.getName() + " is not static, and the class was named instead of an object");
        }
        if (!callable(found)) {
            throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, name);
        }
        policy.checkMember(found, owner);
        cache.put(key, found);
        return found;
    }

    /**
     * A method by name and exact parameter types or, when there is none, the one method whose
     * parameters are those types with boxes in place of some primitives; status 3 (none) or 4 (not
     * callable) with detail. The detail of status 3 goes on with the class and the methods of that
     * name it has.
     */
    public Method method(Class<?> owner, String name, Class<?>[] parameters, String detail) throws BridgeError {
        Map<Object, AccessibleObject> cache = byOwner.get(owner);
        MethodKey key = new MethodKey(name, List.of(parameters));
        Method known = (Method) cache.get(key);
        if (known != null) {
            return known;
        }
        Method found = findMethod(owner, name, parameters);
        if (found == null) {
            Class<?>[] boxed = boxedParameters(owner, name, parameters);
            found = boxed == null ? null : findMethod(owner, name, boxed);
            parameters = boxed;
        }
        if (found == null) {
            throw new BridgeError(
                    BridgeStatus.NO_SUCH_METHOD,
                    detail + " in " + owner.getName() + ", which has "
                            + listed(methodsNamed(owner, name), "no method of that name"));
        }
        if (!callable(found)) {
            found = publicEquivalent(owner, name, parameters);
            if (found == null) {
                throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, detail);
            }
        } else if (!policy.isOpen() && !openlyPublic(found.getDeclaringClass())) {
            // The restricted policy reaches members of public classes only: the same method as a
            // public interface or superclass declares it, where there is one.
            Method declaredPublicly = publicEquivalent(owner, name, parameters);
            found = declaredPublicly != null ? declaredPublicly : found;
        }
        policy.checkMember(found, owner);
        cache.put(key, found);
        return found;
    }

    /**
     * A constructor by exact parameter types, or with boxes as for methods; status 3 (with the
     * constructors there are) or 4 with the detail.
     */
    public Constructor<?> constructor(Class<?> owner, Class<?>[] parameters, String detail) throws BridgeError {
        Map<Object, AccessibleObject> cache = byOwner.get(owner);
        MethodKey key = new MethodKey("<init>", List.of(parameters));
        Constructor<?> known = (Constructor<?>) cache.get(key);
        if (known != null) {
            return known;
        }
        Constructor<?> found = null;
        try {
            found = owner.getDeclaredConstructor(parameters);
        } catch (NoSuchMethodException e) {
            Class<?>[] boxed = unique(Arrays.stream(owner.getDeclaredConstructors())
                    .map(Constructor::getParameterTypes)
                    .filter(candidate -> boxes(parameters, candidate))
                    .toList());
            if (boxed != null) {
                try {
                    found = owner.getDeclaredConstructor(boxed);
                } catch (NoSuchMethodException gone) {
                    // declared a moment ago: cannot happen
                }
            }
        }
        if (found == null) {
            List<Executable> all = List.of(owner.getDeclaredConstructors());
            throw new BridgeError(
                    BridgeStatus.NO_SUCH_METHOD,
                    detail + ", which has "
                            + (all.isEmpty() ? "no constructors" : "the constructors " + listed(all, "")));
        }
        if (!callable(found)) {
            throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, detail);
        }
        policy.checkMember(found, owner);
        cache.put(key, found);
        return found;
    }

    /** Every method of that name that a call could reach, public or declared up the superclasses. */
    private static List<Executable> methodsNamed(Class<?> owner, String name) {
        Map<List<Class<?>>, Executable> bySignature = new LinkedHashMap<>();
        List<Method> reachable = new ArrayList<>(List.of(owner.getMethods()));
        for (Class<?> c = owner; c != null; c = c.getSuperclass()) {
            reachable.addAll(List.of(c.getDeclaredMethods()));
        }
        for (Method m : reachable) {
            if (m.getName().equals(name) && !m.isSynthetic()) {
                bySignature.putIfAbsent(List.of(m.getParameterTypes()), m);
            }
        }
        return List.copyOf(bySignature.values());
    }

    /** A few of the members, shortest parameter lists first, with their simple type names. */
    private static String listed(List<Executable> members, String none) {
        if (members.isEmpty()) {
            return none;
        }
        List<String> texts = members.stream()
                .sorted(Comparator.comparingInt(Executable::getParameterCount).thenComparing(Members::shortForm))
                .map(Members::shortForm)
                .toList();
        int n = texts.size();
        if (n > MAX_LISTED) {
            return String.join(", ", texts.subList(0, MAX_LISTED)) + " and " + (n - MAX_LISTED) + " more";
        }
        return n == 1 ? texts.get(0) : String.join(", ", texts.subList(0, n - 1)) + " and " + texts.get(n - 1);
    }

    private static String shortForm(Executable member) {
        String name = member instanceof Constructor<?> c ? c.getDeclaringClass().getSimpleName() : member.getName();
        return name
                + Arrays.stream(member.getParameterTypes())
                        .map(Class::getSimpleName)
                        .collect(Collectors.joining(", ", "(", ")"));
    }

    /**
     * The parameter types of the one method of owner (or its superclasses) named name whose
     * parameters differ from the requested ones only by boxes in place of primitives; null when
     * there is none or more than one.
     */
    private static Class<?>[] boxedParameters(Class<?> owner, String name, Class<?>[] requested) {
        if (Arrays.stream(requested).noneMatch(Class::isPrimitive)) {
            return null;
        }
        List<List<Class<?>>> candidates = new ArrayList<>();
        for (Method m : owner.getMethods()) {
            if (m.getName().equals(name) && boxes(requested, m.getParameterTypes())) {
                candidates.add(List.of(m.getParameterTypes()));
            }
        }
        for (Class<?> c = owner; c != null; c = c.getSuperclass()) {
            for (Method m : c.getDeclaredMethods()) {
                if (m.getName().equals(name) && boxes(requested, m.getParameterTypes())) {
                    candidates.add(List.of(m.getParameterTypes()));
                }
            }
        }
        return unique(candidates.stream()
                .distinct()
                .map(types -> types.toArray(Class<?>[]::new))
                .toList());
    }

    private static Class<?>[] unique(List<Class<?>[]> candidates) {
        return candidates.size() == 1 ? candidates.get(0) : null;
    }

    /** Whether declared takes requested, a box standing for a primitive here and there. */
    private static boolean boxes(Class<?>[] requested, Class<?>[] declared) {
        if (requested.length != declared.length) {
            return false;
        }
        for (int i = 0; i < requested.length; i++) {
            JavaType primitive = JavaType.ofPrimitive(requested[i]);
            if (requested[i] != declared[i] && (primitive == null || declared[i] != primitive.box())) {
                return false;
            }
        }
        return true;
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
        return (Modifier.isPublic(m.getModifiers()) && openlyPublic(m.getDeclaringClass()))
                || member.trySetAccessible();
    }

    /** Whether code anywhere may name the class: public, of an exported package, inside public classes only. */
    public static boolean openlyPublic(Class<?> c) {
        return Modifier.isPublic(c.getModifiers())
                && c.getModule().isExported(c.getPackageName())
                && (c.getEnclosingClass() == null || openlyPublic(c.getEnclosingClass()));
    }
}
