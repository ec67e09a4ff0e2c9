// Class names, type descriptors and method signatures as the peer writes them, resolved to classes.
package pelo.nativebridge;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;

/**
 * Turns the type texts of native requests into classes: class names with dots or slashes,
 * descriptors ("I", "Ljava/lang/String;", "[[D"), primitive names ("int") and source-style arrays
 * ("java.lang.String[]"). Successful look-ups are cached.
 */
final class TypeNames {
    /** The most dimensions the JVM allows an array type. */
    private static final int MAX_DIMENSIONS = 255;
    private static final Map<String, Class<?>> PRIMITIVE_NAMES = primitiveNames();

    private final ClassLoader loader;
    private final AccessPolicy policy;
    private final Map<String, Object> published;
    private final Map<String, Class<?>> cache = new ConcurrentHashMap<>();

    TypeNames(ClassLoader loader) {
        this(loader, AccessPolicy.open(), Map.of());
    }

    /**
     * @param loader where class names are loaded from
     * @param policy which class names may be loaded at all
     * @param published the server's published objects, whose classes the policy lets requests name
     */
    TypeNames(ClassLoader loader, AccessPolicy policy, Map<String, Object> published) {
        this.loader = loader;
        this.policy = policy;
        this.published = published;
    }

    /** A class name the access policy refused, carried out of the look-up. */
    private static final class Refused extends RuntimeException {
        private static final long serialVersionUID = 1L;
        final transient BridgeError error;

        Refused(BridgeError error) {
            super(null, null, false, false);
            this.error = error;
        }
    }

    /**
     * Splits a signature into its elements the way the native side does when it writes the
     * arguments: a type letter ends an element, "L" runs to the next ";", anything else joins the
     * element that follows. {@link JavaType#ofSignatureElement} gives the type each element travels
     * as. A signature that cannot be split leaves its arguments unmeasurable.
     */
    static List<String> split(String signature) throws ProtocolViolation {
        List<String> elements = new ArrayList<>();
        int start = 0;
        int i = 0;
        while (start < signature.length()) {
            char c = signature.charAt(i);
            if (JavaType.ofPrimitiveLetter(c) != null) {
                elements.add(signature.substring(start, i + 1));
                start = i = i + 1;
            } else if (c == 'L') {
                int end = signature.indexOf(';', i);
                if (end < 0) {
                    throw new ProtocolViolation(BridgeStatus.ILLEGAL_SIGNATURE, signature);
                }
                elements.add(signature.substring(start, end + 1));
                start = i = end + 1;
            } else if (++i == signature.length()) {
                throw new ProtocolViolation(BridgeStatus.ILLEGAL_SIGNATURE, signature);
            }
        }
        return elements;
    }

    /** The parameter classes of a split signature; status 11 for a bad descriptor, 7 for an unknown class. */
    Class<?>[] parameterTypes(String signature, List<String> elements) throws BridgeError {
        Class<?>[] types = new Class<?>[elements.size()];
        for (int i = 0; i < types.length; i++) {
            String element = elements.get(i);
            if (!isDescriptor(element)) {
                throw new BridgeError(BridgeStatus.ILLEGAL_SIGNATURE, signature);
            }
            types[i] = resolve(element);
        }
        return types;
    }

    /** A class from any accepted type text; status 7 with the text when there is none. */
    Class<?> resolve(String text) throws BridgeError {
        Class<?> known = cache.get(text);
        if (known != null) {
            return known;
        }
        ReaderThread.notCached();
        Class<?> found;
        try {
            found = lookUp(text);
        } catch (Refused e) {
            throw e.error;
        }
        if (found == null) {
            throw new BridgeError(BridgeStatus.NO_SUCH_CLASS, text);
        }
        cache.put(text, found);
        return found;
    }

    /** "int" and the other primitive names; "void" is not one, as no value has that type. */
    private static Map<String, Class<?>> primitiveNames() {
        Map<String, Class<?>> names = new HashMap<>();
        for (JavaType type : JavaType.values()) {
            if (type.box() != null) {
                names.put(type.javaClass.getName(), type.javaClass);
            }
        }
        return Map.copyOf(names);
    }

    private Class<?> lookUp(String text) {
        if (text.isEmpty()) {
            return null;
        }
        JavaType byLetter = text.length() == 1 ? JavaType.ofPrimitiveLetter(text.charAt(0)) : null;
        if (byLetter != null) {
            return byLetter.javaClass;
        }
        Class<?> primitive = PRIMITIVE_NAMES.get(text);
        if (primitive != null) {
            return primitive;
        }
        if (text.endsWith("[]")) {
            // The pairs are counted, not recursed into: a peer's text of thousands of them must cost
            // neither stack nor copies, and beyond the JVM's 255 dimensions no class exists.
            int end = text.length();
            int dimensions = 0;
            while (text.startsWith("[]", end - 2)) {
                end -= 2;
                dimensions++;
            }
            Class<?> type = lookUp(text.substring(0, end));
            if (type == null || type == void.class || dimensionsOf(type) + dimensions > MAX_DIMENSIONS) {
                return null;
            }
            for (; dimensions > 0; dimensions--) {
                type = type.arrayType();
            }
            return type;
        }
        if (text.startsWith("[")) {
            return isDescriptor(text) ? load(text.replace('/', '.')) : null;
        }
        if (text.startsWith("L") && text.endsWith(";") && isDescriptor(text)) {
            return load(text.substring(1, text.length() - 1).replace('/', '.'));
        }
        return text.indexOf('[') >= 0 || text.indexOf(';') >= 0 ? null : load(text.replace('/', '.'));
    }

    private static int dimensionsOf(Class<?> type) {
        int dimensions = 0;
        for (Class<?> c = type; c.isArray(); c = c.getComponentType()) {
            dimensions++;
        }
        return dimensions;
    }

    private Class<?> load(String binaryName) {
        String element = binaryName;
        while (element.startsWith("[")) {
            element = element.substring(1);
        }
        if (element.startsWith("L") && element.endsWith(";")) {
            element = element.substring(1, element.length() - 1);
        }
        if (element.length() > 1 || binaryName.equals(element)) {
            try {
                // Before the class is loaded: the policy decides by name.
                policy.checkClassName(element, published);
            } catch (BridgeError e) {
                throw new Refused(e);
            }
        }
        try {
            return Class.forName(binaryName, false, loader);
        } catch (ClassNotFoundException | LinkageError e) {
            return null;
        }
    }

    /** Field-descriptor grammar: "["*, then a type letter or "L" name ";". */
    static boolean isDescriptor(String element) {
        int i = 0;
        while (i < element.length() && element.charAt(i) == '[') {
            i++;
        }
        String rest = element.substring(i);
        if (rest.length() == 1) {
            return JavaType.ofPrimitiveLetter(rest.charAt(0)) != null;
        }
        return rest.length() > 2 && rest.charAt(0) == 'L' && rest.indexOf(';') == rest.length() - 1
            && rest.indexOf('[') < 0;
    }
}
