// Status codes that the server answers native requests with, and their meaning on the native side.
package pelo.nativebridge;

/**
 * Status codes of the bridge. The server puts one in every response; for a nonzero code the
 * message it sends is only the detail, which the native side formats into its own text for that
 * code (for {@link #NO_SUCH_FIELD}, "No such field name: " followed by the message).
 */
public final class BridgeStatus {
    private BridgeStatus() {}

    public static final int OK = 0;
    public static final int NO_SUCH_OBJECT = 1;
    public static final int NO_SUCH_FIELD = 2;
    public static final int NO_SUCH_METHOD = 3;
    public static final int ILLEGAL_ACCESS = 4;
    public static final int JAVA_EXCEPTION = 5;
    public static final int WRONG_RETURN_TYPE = 6;
    public static final int NO_SUCH_CLASS = 7;
    public static final int METHOD_IS_STATIC = 8;
    public static final int METHOD_IS_NOT_STATIC = 9;
    public static final int WRONG_ARRAY_TYPE = 10;
    public static final int ILLEGAL_SIGNATURE = 11;
    public static final int NOT_A_STRING = 12;
    public static final int NOT_AN_ARRAY = 13;
    public static final int INDEX_OUT_OF_BOUNDS = 14;
    public static final int SYSTEM_CALL_FAILED = 20;
    public static final int INTERNAL_ERROR = 21;
    public static final int NATIVE_FUNCTION_ERROR = 22;
    public static final int NATIVE_FUNCTION_MISUSE = 23;
    public static final int BAD_ARGUMENT = 24;
    public static final int NULL_OBJECT = 26;
    public static final int CONNECTION_CLOSED = 28;
}
