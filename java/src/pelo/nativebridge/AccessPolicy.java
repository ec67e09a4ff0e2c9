// What a peer may reach through the server: everything reflection allows, or a restricted view.
package pelo.nativebridge;

import java.lang.reflect.Member;
import java.lang.reflect.Modifier;
import java.util.ArrayDeque;
import java.util.Collection;
import java.util.Deque;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;

/**
 * What native requests may reach. {@link #open()} is the default: every class the server's class
 * loader finds, private members included where reflection allows, static fields read and
 * written. It suits a native program that is as trusted as the Java application itself, which
 * is what a same-user peer is.
 *
 * <p>{@link #restricted(Collection)} narrows that for an application that wants less:
 * <ul>
 * <li>requests reach the published objects and what they return, and name only the classes on
 *     the allowlist, the classes of published objects and their supertypes, and a few value types
 *     ({@code java.lang.Object}, {@code String}, the boxes, {@code Number}, {@code CharSequence});
 *     no other class is loaded for a request;
 * <li>only public members of public classes are reached: a public method declared by a class that
 *     is not public is reached through the public interface or superclass that declares it too,
 *     and not at all when none does; such a class's fields and constructors are not reached;
 * <li>the JDK's process, runtime, system, reflection, class-loader, thread and unsafe classes (such
 *     as {@code Runtime}, {@code ProcessBuilder}, {@code System}, {@code Class},
 *     {@code ClassLoader}, {@code Thread}, {@code java.lang.reflect}, {@code java.lang.invoke},
 *     {@code sun.misc.Unsafe}), and every class that extends or implements one of them, are
 *     refused on any object, whatever the allowlist names;
 * <li>the boxes' readers of system properties ({@code Boolean.getBoolean},
 *     {@code Integer.getInteger}, {@code Long.getLong}) are refused as {@code System} is;
 * <li>field requests read static fields but never write them; a method that a request may call
 *     can still change statics, as it can change anything it reaches.
 * </ul>
 * A refused request gets status 4 with a text that starts "refused by the access policy: ", and
 * the connection goes on.
 */
public final class AccessPolicy {
    private static final AccessPolicy OPEN = new AccessPolicy(null);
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

    private AccessPolicy(Set<String> allowed) {
        this.allowed = allowed;
    }

    /**
     * Everything reflection allows; the default, as before this setting existed.
     *
     * @return the open policy
     */
    public static AccessPolicy open() {
        return OPEN;
    }

    /**
     * The restricted policy with the given classes on its allowlist.
     *
     * @param allowedClasses binary names of the classes that requests may name, such as
     *     {@code com.example.Settings}; their public members may be used, statics read. A refused
     *     class of the JDK stays refused though it is named here.
     * @return the policy
     */
    public static AccessPolicy restricted(Collection<String> allowedClasses) {
        return new AccessPolicy(Set.copyOf(allowedClasses));
    }

    /**
     * Whether this is the open policy.
     *
     * @return true for {@link #open()}
     */
    public boolean isOpen() {
        return allowed == null;
    }

    /**
     * A class name a request may make the server load (a binary name, array descriptors already
     * stripped to their element class); status 4 when the policy refuses it.
     */
    void checkClassName(String binaryName, Map<String, Object> published) throws BridgeError {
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
    void checkMember(Member member, Class<?> through) throws BridgeError {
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
    void checkStaticWrite(String fieldName) throws BridgeError {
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

    /**
     * "open", or "restricted" with its allowlist.
     *
     * @return the text for logs
     */
    @Override
    public String toString() {
        return allowed == null ? "open" : "restricted " + Objects.toString(allowed);
    }
}
