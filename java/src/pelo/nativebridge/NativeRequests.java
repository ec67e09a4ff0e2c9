// Reads one native request by its code and hands back the work that serves it.
package pelo.nativebridge;

import java.io.IOException;

/** The request codes that native code sends to the server, mapped to the family that serves each. */
final class NativeRequests {
    private NativeRequests() {}

    static final int GET_STRING_UTF8 = 50;
    static final int GET_STRING_EBCDIC = 51;
    static final int CREATE_NAMED_STRING_UTF8 = 52;
    static final int CREATE_STRING_UTF8 = 53;
    static final int CREATE_NAMED_STRING_EBCDIC = 54;
    static final int CREATE_STRING_EBCDIC = 55;
    static final int CREATE_NAMED_ARRAY = 60;
    static final int CREATE_ARRAY = 61;
    static final int ARRAY_LENGTH = 62;
    static final int RELEASE = 70;
    static final int INSTANTIATE = 71;

    /**
     * Whether requests of this code are served on the connection's reader thread: field, array and
     * string requests and releases run no application code. Method calls and instantiation run
     * the application's own code, which may call native code and wait for an answer that only the
     * reader can read, so they are served on workers, as is every code not named here.
     */
    static boolean servedOnReader(int code) {
        return (code >= JavaType.GET_FIELD && code < JavaType.GET_FIELD + JavaType.VALUE_TYPES)
            || (code >= JavaType.SET_FIELD && code < JavaType.SET_FIELD + JavaType.VALUE_TYPES)
            || (code >= JavaType.GET_ARRAY && code < JavaType.GET_ARRAY + JavaType.VALUE_TYPES)
            || (code >= JavaType.SET_ARRAY && code < JavaType.SET_ARRAY + JavaType.VALUE_TYPES)
            || (code >= GET_STRING_UTF8 && code <= CREATE_STRING_EBCDIC)
            || (code >= CREATE_NAMED_ARRAY && code <= ARRAY_LENGTH)
            || code == RELEASE;
    }

    /**
     * Reads the payload of a request of this code completely, so the stream stays in step whatever
     * serving it later yields. An unknown code cannot be skipped, since its payload has no known
     * length.
     */
    static Served read(int code, PacketReader in, RequestContext context) throws IOException, ProtocolViolation {
        if (code >= JavaType.GET_FIELD && code < JavaType.GET_FIELD + JavaType.VALUE_TYPES) {
            return FieldRequests.readGet(JavaType.ofOrdinal(code - JavaType.GET_FIELD), in, context);
        }
        if (code >= JavaType.SET_FIELD && code < JavaType.SET_FIELD + JavaType.VALUE_TYPES) {
            return FieldRequests.readSet(JavaType.ofOrdinal(code - JavaType.SET_FIELD), in, context);
        }
        if (code >= JavaType.CALL_METHOD && code <= JavaType.CALL_METHOD + JavaType.VALUE_TYPES) {
            return MethodRequests.readCall(JavaType.ofOrdinal(code - JavaType.CALL_METHOD), in, context);
        }
        if (code >= JavaType.GET_ARRAY && code < JavaType.GET_ARRAY + JavaType.VALUE_TYPES) {
            return ArrayRequests.readGet(JavaType.ofOrdinal(code - JavaType.GET_ARRAY), in, context);
        }
        if (code >= JavaType.SET_ARRAY && code < JavaType.SET_ARRAY + JavaType.VALUE_TYPES) {
            return ArrayRequests.readSet(JavaType.ofOrdinal(code - JavaType.SET_ARRAY), in, context);
        }
        return switch (code) {
            case GET_STRING_UTF8, GET_STRING_EBCDIC -> StringRequests.readGet(code == GET_STRING_EBCDIC, in, context);
            case CREATE_NAMED_STRING_UTF8, CREATE_NAMED_STRING_EBCDIC ->
                StringRequests.readCreateNamed(code == CREATE_NAMED_STRING_EBCDIC, in, context);
            case CREATE_STRING_UTF8, CREATE_STRING_EBCDIC -> StringRequests.readCreate(code == CREATE_STRING_EBCDIC, in, context);
            case CREATE_NAMED_ARRAY -> ArrayRequests.readCreateNamed(in, context);
            case CREATE_ARRAY -> ArrayRequests.readCreate(in, context);
            case ARRAY_LENGTH -> ArrayRequests.readLength(in, context);
            case RELEASE -> StringRequests.readRelease(in, context);
            case INSTANTIATE -> MethodRequests.readInstantiate(in, context);
            default -> throw new ProtocolViolation(BridgeStatus.INTERNAL_ERROR, "Unknown request code " + code);
        };
    }
}
