// Class names, type descriptors and method signatures as the peer writes them, resolved to classes.
package pelo.nativebridge.requests;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.NativeBridgeServer;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.ProtocolViolation;

/**
 * Turns the type texts of native requests into classes: class names with dots or slashes,
 * descriptors ("I", "Ljava/lang/String;", "[[D"), primitive names ("int") and source-style arrays
 * ("java.lang.String[]").
 *
 * <p>Every text is first brought to the one name the JVM knows its class by ("[[D",
 * "java.lang.String"), without loading anything. The server holds at most {@code limit} such names
 * for all its connections together: a class loaded or an array class made for a request stays for
 * the life of the server, and so does the class loader's record of a name it could not find, so
 * the names are the measure of what peers can make the server keep. A name past the limit is
 * refused with status 4 before anything is loaded; names already held, and primitives, cost
 * nothing. The texts that led to a name are cached as well, up to a bound of their own, past which
 * a text is simply brought to its name again.
 */
public final class TypeNames {
    /** The most dimensions the JVM allows an array type. */
    private static final int MAX_DIMENSIONS = 255;
    /** The default of {@link NativeBridgeServer.Builder#typeLimit}. */
    public static final int DEFAULT_LIMIT = 10_000;

    private static final Map<String, Class<?>> PRIMITIVE_NAMES = primitiveNames();
    /** What a name held in {@link #held} maps to when no class has it. */
    private static final Class<?> MISSING = Missing.class;

    private static final class Missing {}

    private final ClassLoader loader;
    private final AccessRules policy;
    private final Map<String, Object> published;
    private final int limit;
    /** The names resolved for requests, to their class or {@link #MISSING}; never more than limit. */
    private final Map<String, Class<?>> held = new ConcurrentHashMap<>();
    /** Names taken towards the limit, including those being loaded now. */
    private final AtomicInteger taken = new AtomicInteger();
    /** Texts that resolved, to their class; at most {@link #textLimit} of them. */
    private final Map<String, Class<?>> texts = new ConcurrentHashMap<>();

    private final int textLimit;

    public TypeNames(ClassLoader loader) {
        this(loader, AccessRules.OPEN, Map.of());
    }

    public TypeNames(ClassLoader loader, AccessRules policy, Map<String, Object> published) {
        this(loader, policy, published, DEFAULT_LIMIT);
    }

    /**
     * @param loader where class names are loaded from
     * @param policy which class names may be loaded at all
     * @param published the server's published objects, whose classes the policy lets requests name
     * @param limit the most distinct class names that requests may have the server resolve
     */
    public TypeNames(ClassLoader loader, AccessRules policy, Map<String, Object> published, int limit) {
        this.loader = loader;
        this.policy = policy;
        this.published = published;
        this.limit = limit;
        // Several texts name each class ("int[]", "[I"), so the texts may outnumber the names a little.
        this.textLimit = (int) Math.min(Integer.MAX_VALUE, 4L * limit);
    }

    /**
     * Splits a signature into its elements the way the native side does when it writes the
     * arguments: a type letter ends an element, "L" runs to the next ";", anything else joins the
     * element that follows. {@link JavaType#ofSignatureElement} gives the type each element travels
     * as. A signature that cannot be split leaves its arguments unmeasurable.
     */
    public static List<String> split(String signature) throws ProtocolViolation {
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
    public Class<?>[] parameterTypes(String signature, List<String> elements) throws BridgeError {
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

    /** A class from any accepted type text; status 7 with the text when there is none, 4 past the limit. */
    public Class<?> resolve(String text) throws BridgeError {
        Class<?> known = texts.get(text);
        if (known != null) {
            return known;
        }
        Object name = nameOf(text);
        if (name instanceof Class<?> primitive) {
            remember(text, primitive);
            return primitive;
        }
        if (name == null) {
            throw new BridgeError(BridgeStatus.NO_SUCH_CLASS, text);
        }
        String binaryName = (String) name;
        checkPolicy(binaryName);
        Class<?> found = held.get(binaryName);
        if (found == null) {
            ReaderServing.notCached();
            found = load(text, binaryName);
        }
        if (found == MISSING) {
            throw new BridgeError(BridgeStatus.NO_SUCH_CLASS, text);
        }
        remember(text, found);
        return found;
    }

    /**
     * The array class of a resolved component, counted towards the limit like a class a request
     * names, since making it makes a class; text is the request's element type, for the texts.
     * Status 7 past the JVM's dimensions.
     */
    public Class<?> arrayOf(Class<?> component, String text) throws BridgeError {
        String binaryName = "["
                + (component.isPrimitive()
                        ? String.valueOf(JavaType.ofPrimitive(component).letter)
                        : component.isArray() ? component.getName() : "L" + component.getName() + ";");
        if (dimensionsOf(binaryName) > MAX_DIMENSIONS) {
            throw new BridgeError(BridgeStatus.NO_SUCH_CLASS, text + "[]");
        }
        Class<?> found = held.get(binaryName);
        if (found == null) {
            ReaderServing.notCached();
            found = load(text + "[]", binaryName);
        }
        if (found == MISSING) {
            throw new BridgeError(BridgeStatus.NO_SUCH_CLASS, text + "[]");
        }
        return found;
    }

    /** How many class names requests have had the server resolve, found or not. */
    public int held() {
        return held.size();
    }

    private void remember(String text, Class<?> type) {
        if (texts.size() < textLimit) {
            texts.put(text, type);
        }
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

    /**
     * The class of a primitive text, the name Class.forName takes for any other ("[[I",
     * "[Ljava.lang.String;", "java.util.Map$Entry"), or null when the text can name no class.
     * Nothing is loaded.
     */
    private static Object nameOf(String text) {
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
            Object element = nameOf(text.substring(0, end));
            if (element == null) {
                return null;
            }
            String descriptor = element instanceof Class<?> c
                    ? String.valueOf(JavaType.ofPrimitive(c).letter)
                    : ((String) element).startsWith("[") ? (String) element : "L" + element + ";";
            return dimensionsOf(descriptor) + dimensions > MAX_DIMENSIONS ? null : "[".repeat(dimensions) + descriptor;
        }
        if (text.startsWith("[")) {
            return isDescriptor(text) && dimensionsOf(text) <= MAX_DIMENSIONS ? text.replace('/', '.') : null;
        }
        if (text.startsWith("L") && text.endsWith(";") && isDescriptor(text)) {
            return text.substring(1, text.length() - 1).replace('/', '.');
        }
        return text.indexOf('[') >= 0 || text.indexOf(';') >= 0 ? null : text.replace('/', '.');
    }

    private static int dimensionsOf(String descriptor) {
        int dimensions = 0;
        while (dimensions < descriptor.length() && descriptor.charAt(dimensions) == '[') {
            dimensions++;
        }
        return dimensions;
    }

    /** Before anything is loaded: the policy decides by the name of the element class. */
    private void checkPolicy(String binaryName) throws BridgeError {
        String element = binaryName.substring(dimensionsOf(binaryName));
        if (element.startsWith("L") && element.endsWith(";")) {
            element = element.substring(1, element.length() - 1);
        }
        if (element.length() > 1 || binaryName.equals(element)) {
            policy.checkClassName(element, published);
        }
    }

    /**
     * Loads a name not held yet, taking a place towards the limit first; a name that no class has
     * keeps its place too. No lock is held while the class loader runs, since it may run the
     * application's code.
     */
    private Class<?> load(String text, String binaryName) throws BridgeError {
        while (true) {
            int now = taken.get();
            if (now >= limit) {
                Class<?> raced = held.get(binaryName);
                if (raced != null) {
                    return raced;
                }
                throw new BridgeError(
                        BridgeStatus.ILLEGAL_ACCESS,
                        "type limit reached: requests have had the server" + " load " + limit
                                + " distinct types, its limit; " + text + " would be one more");
            }
            if (taken.compareAndSet(now, now + 1)) {
                break;
            }
        }
        Class<?> found;
        try {
            found = Class.forName(binaryName, false, loader);
        } catch (ClassNotFoundException | LinkageError e) {
            found = MISSING;
        } catch (RuntimeException | Error e) {
            taken.decrementAndGet();
            throw e;
        }
        Class<?> earlier = held.putIfAbsent(binaryName, found);
        if (earlier != null) {
            taken.decrementAndGet();
            return earlier;
        }
        return found;
    }

    /** Field-descriptor grammar: "["*, then a type letter or "L" name ";". */
    public static boolean isDescriptor(String element) {
        int i = 0;
        while (i < element.length() && element.charAt(i) == '[') {
            i++;
        }
        String rest = element.substring(i);
        if (rest.length() == 1) {
            return JavaType.ofPrimitiveLetter(rest.charAt(0)) != null;
        }
        return rest.length() > 2
                && rest.charAt(0) == 'L'
                && rest.indexOf(';') == rest.length() - 1
                && rest.indexOf('[') < 0;
    }
}
