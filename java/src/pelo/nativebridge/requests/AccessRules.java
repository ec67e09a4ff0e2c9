// The checks behind an access policy, made where requests reach classes and members.
package pelo.nativebridge.requests;

import java.lang.reflect.Member;
import java.lang.reflect.Modifier;
import java.util.ArrayDeque;
import java.util.Deque;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.wire.BridgeError;

/**
 * The rules of an access policy as requests apply them: none for the open policy, else the
 * allowlist, the public members of public classes only, the refused classes of the JDK and no
 * static field written.
 */
public final class AccessRules {
    /** The rules of the open policy: whatever reflection allows. */
    public static final AccessRules OPEN = new AccessRules(null);

    private static final Set<String> VALUE_TYPES = Set.of(
            "java.lang.Object",
            "java.lang.String",
            "java.lang.Boolean",
            "java.lang.Byte",
            "java.lang.Character",
            "java.lang.Short",
            "java.lang.Integer",
            "java.lang.Long",
            "java.lang.Float",
            "java.lang.Double",
            "java.lang.Number",
            "java.lang.CharSequence");
    private static final Set<String> REFUSED_CLASSES = Set.of(
            "java.lang.Runtime",
            "java.lang.Process",
            "java.lang.ProcessBuilder",
            "java.lang.ProcessHandle",
            "java.lang.System",
            "java.lang.Class",
            "java.lang.ClassLoader",
            "java.lang.Thread",
            "java.lang.ThreadGroup",
            "java.lang.Module",
            "java.lang.ModuleLayer",
            "java.lang.StackWalker",
            "java.lang.SecurityManager",
            "java.lang.Shutdown");
    /** Methods of the value types that read system properties, by class and name. */
    private static final Map<String, String> PROPERTY_READERS =
            Map.of("java.lang.Boolean", "getBoolean", "java.lang.Integer", "getInteger", "java.lang.Long", "getLong");

    private static final List<String> REFUSED_PACKAGES = List.of(
            "java.lang.reflect.",
            "java.lang.invoke.",
            "java.lang.instrument.",
            "sun.misc.",
            "sun.reflect.",
            "jdk.internal.",
            "jdk.unsupported.");

    /** Binary class names on the allowlist; null for the open policy. */
    private final Set<String> allowed;

    private AccessRules(Set<String> allowed) {
        this.allowed = allowed;
    }

    /** The restricted rules with the given binary class names on their allowlist. */
    public static AccessRules restricted(Set<String> allowedClasses) {
        return new AccessRules(Set.copyOf(allowedClasses));
    }

    /** Whether these are the open policy's rules. */
    public boolean isOpen() {
        return allowed == null;
    }

    /**
     * A class name a request may make the server load (a binary name, array descriptors already
     * stripped to their element class); status 4 when the policy refuses it.
     */
    public void checkClassName(String binaryName, Map<String, Object> published) throws BridgeError {
        if (allowed == null) {
            return;
        }
        if (!isRefusedName(binaryName)
                && (allowed.contains(binaryName)
                        || VALUE_TYPES.contains(binaryName)
                        || isOfPublished(binaryName, published))) {
            return;
        }
        throw refused("class " + binaryName);
    }

    /**
     * A member a request is about to use, found in class through; status 4 when it is not public,
     * its declaring class is not public, or it or the class it is used through is refused.
     */
    public void checkMember(Member member, Class<?> through) throws BridgeError {
        if (allowed == null) {
            return;
        }
        Class<?> declaring = member.getDeclaringClass();
        if (!Modifier.isPublic(member.getModifiers())) {
            throw refused("member " + member.getName() + " of " + declaring.getName() + " is not public");
        }
        if (!Members.openlyPublic(declaring)) {
            throw refused(
                    "member " + member.getName() + " of " + declaring.getName() + " is in a class that is not public");
        }
        // The whole of each class's ancestry, before anything else: an allowlisted interface of a
        // class loader must not let the class loader through.
        for (Class<?> c : new Class<?>[] {declaring, through}) {
            if (c != null && isRefused(c)) {
                throw refused(c.getName());
            }
        }
        if (member.getName().equals(PROPERTY_READERS.get(declaring.getName()))) {
            throw refused(declaring.getName() + "." + member.getName()
                    + " reads system properties, as java.lang.System does");
        }
    }

    /** A static field write; the restricted policy allows none. */
    public void checkStaticWrite(String fieldName) throws BridgeError {
        if (allowed != null) {
            throw refused("static field " + fieldName + " may not be written");
        }
    }

    /** Whether the class, the element class of an array, or any of their supertypes is refused. */
    private static boolean isRefused(Class<?> type) {
        Deque<Class<?>> queue = new ArrayDeque<>(List.of(type));
        while (!queue.isEmpty()) {
            Class<?> c = queue.poll();
            while (c.isArray()) {
                c = c.getComponentType();
            }
            if (isRefusedName(c.getName())) {
                return true;
            }
            if (c.getSuperclass() != null) {
                queue.add(c.getSuperclass());
            }
            queue.addAll(List.of(c.getInterfaces()));
        }
        return false;
    }

    private static boolean isRefusedName(String name) {
        return REFUSED_CLASSES.contains(name) || REFUSED_PACKAGES.stream().anyMatch(name::startsWith);
    }

    private static boolean isOfPublished(String binaryName, Map<String, Object> published) {
        for (Object object : published.values()) {
            Deque<Class<?>> queue = new ArrayDeque<>(List.of(object.getClass()));
            while (!queue.isEmpty()) {
                Class<?> c = queue.poll();
                if (c.getName().equals(binaryName)) {
                    return true;
                }
                if (c.getSuperclass() != null) {
                    queue.add(c.getSuperclass());
                }
                queue.addAll(List.of(c.getInterfaces()));
            }
        }
        return false;
    }

    private static BridgeError refused(String what) {
        return new BridgeError(BridgeStatus.ILLEGAL_ACCESS, "refused by the access policy: " + what);
    }

    @Override
    public String toString() {
        return allowed == null ? "open" : "restricted " + Objects.toString(allowed);
    }
}
