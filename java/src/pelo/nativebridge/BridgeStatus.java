// Status codes that the server answers native requests with, and their meaning on the native side.
package pelo.nativebridge;

/**
 * Status codes of the bridge. The server puts one in every response; for a nonzero code the
 * message it sends is only the detail, which the native side formats into its own text for that
 * code (for {@link #NO_SUCH_FIELD}, "No such field name: " followed by the message).
 */
public final class BridgeStatus {
    private BridgeStatus() {}

    /** Success. */
    public static final int OK = 0;
    /** No object under that name in the connection's table or among the published names. */
    public static final int NO_SUCH_OBJECT = 1;
    /** No field of that name and type. */
    public static final int NO_SUCH_FIELD = 2;
    /** No method or constructor with those parameter types; from the native side, no registered function of that name or no such symbol. */
    public static final int NO_SUCH_METHOD = 3;
    /** A field, method or constructor that reflection may not use, a final field set, or a published name replaced. */
    public static final int ILLEGAL_ACCESS = 4;
    /** The Java code threw, or a value had the wrong class. */
    public static final int JAVA_EXCEPTION = 5;
    /** The method's return type differs from the one the request asks for. */
    public static final int WRONG_RETURN_TYPE = 6;
    /** No class of that name. */
    public static final int NO_SUCH_CLASS = 7;
    /** An instance call of a static method. */
    public static final int METHOD_IS_STATIC = 8;
    /** A static call of an instance method. */
    public static final int METHOD_IS_NOT_STATIC = 9;
    /** An element run of another type than the array's. */
    public static final int WRONG_ARRAY_TYPE = 10;
    /** A method signature that is not a list of type descriptors. */
    public static final int ILLEGAL_SIGNATURE = 11;
    /** A string request on an object that is not a String. */
    public static final int NOT_A_STRING = 12;
    /** An array request on an object that is not an array. */
    public static final int NOT_AN_ARRAY = 13;
    /** A run outside the array. */
    public static final int INDEX_OUT_OF_BOUNDS = 14;
    /** A system call failed on the native side; on the Java side, the calling thread was interrupted. */
    public static final int SYSTEM_CALL_FAILED = 20;
    /** Input that could not be followed, or a failure inside the server or the library. */
    public static final int INTERNAL_ERROR = 21;
    /** The native function reported an error of its own (xnbSetNativeFunctionError). */
    public static final int NATIVE_FUNCTION_ERROR = 22;
    /** The native function misused its arguments or set no result. */
    public static final int NATIVE_FUNCTION_MISUSE = 23;
    /** A bad argument to a native library function. */
    public static final int BAD_ARGUMENT = 24;
    /** The object a request acts on is named "null". */
    public static final int NULL_OBJECT = 26;
    /** The connection ended before the answer came, or had ended before the call. */
    public static final int CONNECTION_CLOSED = 28;
    /** No answer came within the call's timeout: a native request's, or a NativeConnection call's. */
    public static final int TIMED_OUT = 29;
}
