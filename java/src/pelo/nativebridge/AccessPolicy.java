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
 * <p>{@link #restricted(Collection)} narrows that for an application that wants less: requests
 * reach the published objects and what they return, public members of public classes only, and
 * name only the classes on the allowlist, the classes of published objects and their supertypes,
 * and a few value types ({@code java.lang.Object}, {@code String}, the boxes, {@code Number},
 * {@code CharSequence}); no other class is loaded for a request. Static fields may be read but
 * never written. Members of the JDK's process, runtime, reflection, class-loader, thread and
 * unsafe classes (such as {@code Runtime}, {@code ProcessBuilder}, {@code System}, {@code Class},
 * {@code java.lang.reflect}, {@code java.lang.invoke}, {@code sun.misc.Unsafe}) are refused even
 * on reachable objects unless the allowlist names their class. A refused request gets status 4
 * with a text that starts "refused by the access policy: ".
 */
public final class AccessPolicy {
    private static final AccessPolicy OPEN = new AccessPolicy(null);
    private static final Set<String> VALUE_TYPES = Set.of("java.lang.Object", "java.lang.String",
        "java.lang.Boolean", "java.lang.Byte", "java.lang.Character", "java.lang.Short", "java.lang.Integer",
        "java.lang.Long", "java.lang.Float", "java.lang.Double", "java.lang.Number", "java.lang.CharSequence");
    private static final Set<String> REFUSED_CLASSES = Set.of("java.lang.Runtime", "java.lang.Process",
        "java.lang.ProcessBuilder", "java.lang.ProcessHandle", "java.lang.System", "java.lang.Class",
        "java.lang.ClassLoader", "java.lang.Thread", "java.lang.ThreadGroup", "java.lang.Module",
        "java.lang.ModuleLayer", "java.lang.StackWalker", "java.lang.SecurityManager", "java.lang.Shutdown");
    private static final List<String> REFUSED_PACKAGES = List.of("java.lang.reflect.", "java.lang.invoke.",
        "java.lang.instrument.", "sun.misc.", "sun.reflect.", "jdk.internal.", "jdk.unsupported.");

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
     *     {@code com.example.Settings}; their public members may be used, statics read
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
        if (allowed == null || allowed.contains(binaryName) || VALUE_TYPES.contains(binaryName)
                || isOfPublished(binaryName, published)) {
            return;
        }
        throw refused("class " + binaryName);
    }

    /** A member a request is about to use; status 4 when it is not public or its class is refused. */
    void checkMember(Member member, Class<?> through) throws BridgeError {
        if (allowed == null) {
            return;
        }
        if (!Modifier.isPublic(member.getModifiers())) {
            throw refused("member " + member.getName() + " of " + member.getDeclaringClass().getName() + " is not public");
        }
        for (Class<?> c : new Class<?>[] {member.getDeclaringClass(), through}) {
            if (c != null && isRefused(c)) {
                throw refused(c.getName());
            }
        }
    }

    /** A static field write; the restricted policy allows none. */
    void checkStaticWrite(String fieldName) throws BridgeError {
        if (allowed != null) {
            throw refused("static field " + fieldName + " may not be written");
        }
    }

    private boolean isRefused(Class<?> type) {
        Deque<Class<?>> queue = new ArrayDeque<>(List.of(type));
        while (!queue.isEmpty()) {
            Class<?> c = queue.poll();
            while (c.isArray()) {
                c = c.getComponentType();
            }
            if (allowed.contains(c.getName())) {
                return false;
            }
            String name = c.getName();
            if (REFUSED_CLASSES.contains(name) || REFUSED_PACKAGES.stream().anyMatch(name::startsWith)) {
                return true;
            }
            if (c.getSuperclass() != null) {
                queue.add(c.getSuperclass());
            }
            queue.addAll(List.of(c.getInterfaces()));
        }
        return false;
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
