// The proxy behind NativeConnection.bind: interface methods that run native functions, typed by their declarations.
package pelo.nativebridge;

import java.lang.reflect.Array;
import java.lang.reflect.GenericArrayType;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.lang.reflect.ParameterizedType;
import java.lang.reflect.Proxy;
import java.lang.reflect.Type;
import java.lang.reflect.TypeVariable;
import java.lang.reflect.WildcardType;
import java.time.Duration;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.function.Consumer;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketBuilder;
import pelo.nativebridge.wire.RequestCodes;

/**
 * Every abstract method of the interface is checked and turned into a {@link Binding} when the
 * interface is bound: which function it runs, the letter each parameter travels as, and what its
 * result must be. A call then only sends the arguments and checks the result against the
 * declared type. A method that returns a future sends the same request and checks the result on
 * the executor that completes the future.
 */
final class BoundInterface implements InvocationHandler {
    /**
     * One bound method: the request it sends and the types it was declared with; returns is the
     * type its result is checked against, R for a method that returns {@code CompletableFuture<R>}
     * (void for {@code Void}), which runs asynchronously.
     */
    private record Binding(
            String label,
            int code,
            Consumer<PacketBuilder> head,
            char[] letters,
            Class<?> returns,
            Duration timeout,
            boolean async) {}

    private final NativeConnection connection;
    private final Class<?> type;
    private final Map<Method, Binding> bindings;

    private BoundInterface(NativeConnection connection, Class<?> type, Map<Method, Binding> bindings) {
        this.connection = connection;
        this.type = type;
        this.bindings = bindings;
    }

    static <T> T bind(NativeConnection connection, Class<T> type, String sharedObject) {
        if (!type.isInterface()) {
            throw new IllegalArgumentException(type.getName() + " is not an interface");
        }
        Map<Method, Binding> bindings = new HashMap<>();
        for (Method method : type.getMethods()) {
            if (!Modifier.isStatic(method.getModifiers()) && !method.isDefault() && !isObjectMethod(method)) {
                bindings.put(method, binding(method, sharedObject));
            }
        }
        Object proxy = Proxy.newProxyInstance(
                type.getClassLoader(),
                new Class<?>[] {type},
                new BoundInterface(connection, type, Map.copyOf(bindings)));
        return type.cast(proxy);
    }

    private static Binding binding(Method method, String bindSharedObject) {
        String label = method.getDeclaringClass().getSimpleName() + "." + method.getName();
        NativeName name = method.getAnnotation(NativeName.class);
        NativeSymbol symbol = method.getAnnotation(NativeSymbol.class);
        if (name != null && symbol != null) {
            throw refused(label, "has both @NativeName and @NativeSymbol");
        }
        boolean async = method.getReturnType() == CompletableFuture.class;
        // A future carries its failure; only a method that waits throws it.
        if (!async
                && Arrays.stream(method.getExceptionTypes())
                        .noneMatch(e -> e.isAssignableFrom(NativeCallException.class))) {
            throw refused(label, "does not declare NativeCallException, which every native call may throw");
        }
        if (method.isVarArgs()) {
            throw refused(label, "takes variable arguments, which would travel as one array object");
        }
        NativeTimeout limit = method.getAnnotation(NativeTimeout.class);
        if (limit != null && limit.millis() < 0) {
            throw refused(label, "has a negative @NativeTimeout");
        }
        // Null: the server's call timeout.
        Duration timeout = limit == null ? null : CallTimeouts.checked(Duration.ofMillis(limit.millis()));
        Class<?> returns = async ? futureResult(method) : method.getReturnType();
        Class<?>[] parameters = method.getParameterTypes();
        char[] letters = new char[parameters.length];
        for (int i = 0; i < parameters.length; i++) {
            letters[i] = letterOf(parameters[i]);
        }
        if (symbol != null || (name == null && bindSharedObject != null)) {
            String sharedObject =
                    symbol == null || symbol.sharedObject().isEmpty() ? bindSharedObject : symbol.sharedObject();
            String symbolName = symbol == null || symbol.symbol().isEmpty() ? method.getName() : symbol.symbol();
            if (sharedObject == null || sharedObject.isEmpty()) {
                throw refused(label, "names no shared object for its symbol, and none was given to bind");
            }
            return new Binding(
                    symbolName + " in " + sharedObject,
                    RequestCodes.INVOKE_BY_SYMBOL,
                    out -> out.putUtf(sharedObject).putUtf(symbolName),
                    letters,
                    returns,
                    timeout,
                    async);
        }
        String registered = name == null ? method.getName() : name.value();
        if (registered.isEmpty()) {
            throw refused(label, "has an empty @NativeName");
        }
        return new Binding(
                "registered function " + registered,
                RequestCodes.INVOKE_REGISTERED,
                out -> out.putUtf(registered),
                letters,
                returns,
                timeout,
                async);
    }

    /** What the result of a method returning {@code CompletableFuture<R>} must be: R as erased, void for Void. */
    private static Class<?> futureResult(Method method) {
        Type declared = method.getGenericReturnType();
        Class<?> result = declared instanceof ParameterizedType future
                ? erasure(future.getActualTypeArguments()[0])
                : Object.class;
        return result == Void.class ? void.class : result;
    }

    private static Class<?> erasure(Type type) {
        if (type instanceof Class<?> c) {
            return c;
        }
        if (type instanceof ParameterizedType p) {
            return erasure(p.getRawType());
        }
        if (type instanceof GenericArrayType a) {
            return Array.newInstance(erasure(a.getGenericComponentType()), 0).getClass();
        }
        if (type instanceof WildcardType w) {
            return erasure(w.getUpperBounds()[0]);
        }
        if (type instanceof TypeVariable<?> v) {
            return erasure(v.getBounds()[0]);
        }
        return Object.class;
    }

    private static IllegalArgumentException refused(String label, String why) {
        return new IllegalArgumentException(label + " cannot be bound: it " + why);
    }

    /** A primitive or its box goes by its letter (a null box as "N"), any other value as an object. */
    static char letterOf(Class<?> c) {
        JavaType type = JavaType.ofPrimitiveOrBox(c);
        return (type == null ? JavaType.OBJECT : type).letter;
    }

    private static boolean isObjectMethod(Method method) {
        try {
            Object.class.getMethod(method.getName(), method.getParameterTypes());
            return true;
        } catch (NoSuchMethodException e) {
            return false;
        }
    }

    @Override
    public Object invoke(Object proxy, Method method, Object[] args) throws Throwable {
        Binding binding = bindings.get(method);
        if (binding == null) {
            if (method.isDefault()) {
                return InvocationHandler.invokeDefault(proxy, method, args);
            }
            return switch (method.getName()) {
                case "equals" -> proxy == args[0];
                case "hashCode" -> System.identityHashCode(proxy);
                case "toString" -> type.getName() + " bound to " + connection;
                default -> throw new UnsupportedOperationException(method.toString());
            };
        }
        Object[] arguments = args == null ? new Object[0] : args;
        if (binding.async) {
            return connection.callAsync(
                    binding.code,
                    binding.head,
                    binding.letters,
                    arguments,
                    binding.timeout,
                    connection.completions(),
                    result -> checkedResult(binding, result));
        }
        Object result = connection.call(binding.code, binding.head, binding.letters, arguments, binding.timeout);
        return checkedResult(binding, result);
    }

    /** The result if it is of the declared type; status 23 names both when it is not. */
    private static Object checkedResult(Binding binding, Object result) throws NativeCallException {
        Class<?> declared = binding.returns;
        boolean fits;
        if (declared == void.class) {
            fits = result == NativeConnection.VOID;
        } else if (result == NativeConnection.VOID) {
            fits = false;
        } else if (declared.isPrimitive()) {
            fits = JavaType.ofPrimitive(declared).box().isInstance(result);
        } else {
            fits = result == null || declared.isInstance(result);
        }
        if (!fits) {
            throw new NativeCallException(
                    BridgeStatus.NATIVE_FUNCTION_MISUSE,
                    binding.label + " returned " + describe(result) + " where " + declared.getName() + " was declared",
                    -1,
                    -1);
        }
        return declared == void.class ? null : result;
    }

    private static String describe(Object result) {
        if (result == NativeConnection.VOID) {
            return "no value";
        }
        return result == null ? "null" : "a " + result.getClass().getName();
    }
}
