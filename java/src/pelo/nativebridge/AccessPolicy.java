// What a peer may reach through the server: everything reflection allows, or a restricted view.
package pelo.nativebridge;

import java.util.Collection;
import java.util.Set;
import pelo.nativebridge.requests.AccessRules;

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
    private static final AccessPolicy OPEN = new AccessPolicy(AccessRules.OPEN);

    private final AccessRules rules;

    private AccessPolicy(AccessRules rules) {
        this.rules = rules;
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
        return new AccessPolicy(AccessRules.restricted(Set.copyOf(allowedClasses)));
    }

    /**
     * Whether this is the open policy.
     *
     * @return true for {@link #open()}
     */
    public boolean isOpen() {
        return rules.isOpen();
    }

    /** The checks that requests make under this policy. */
    AccessRules rules() {
        return rules;
    }

    /**
     * "open", or "restricted" with its allowlist.
     *
     * @return the text for logs
     */
    @Override
    public String toString() {
        return rules.toString();
    }
}
