// Reads one native request by its code and hands back the work that serves it.
package pelo.nativebridge.requests;

import static pelo.nativebridge.wire.RequestCodes.*;

import java.io.IOException;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.PacketReader;
import pelo.nativebridge.wire.ProtocolViolation;

/** The request codes that native code sends to the server, mapped to the family that serves each. */
public final class NativeRequests {
    private NativeRequests() {}

    /**
     * Whether requests of this code are served on the connection's reader thread: field, array and
     * string requests and releases run no application code. Method calls and instantiation run
     * the application's own code, which may call native code and wait for an answer that only the
     * reader can read, so they are served on workers, as is every code not named here.
     */
    public static boolean servedOnReader(int code) {
        return (code >= GET_FIELD && code < GET_FIELD + JavaType.VALUE_TYPES)
                || (code >= SET_FIELD && code < SET_FIELD + JavaType.VALUE_TYPES)
                || (code >= GET_ARRAY && code < GET_ARRAY + JavaType.VALUE_TYPES)
                || (code >= SET_ARRAY && code < SET_ARRAY + JavaType.VALUE_TYPES)
                || (code >= GET_STRING_UTF8 && code <= CREATE_STRING_EBCDIC)
                || (code >= CREATE_NAMED_ARRAY && code <= GET_ARRAY_LENGTH)
                || code == RELEASE_OBJECT;
    }

    /**
     * Reads the payload of a request of this code completely, so the stream stays in step whatever
     * serving it later yields. An unknown code cannot be skipped, since its payload has no known
     * length.
     */
    public static Served read(int code, PacketReader in, RequestContext context) throws IOException, ProtocolViolation {
        if (code >= GET_FIELD && code < GET_FIELD + JavaType.VALUE_TYPES) {
            return FieldRequests.readGet(JavaType.ofOrdinal(code - GET_FIELD), in, context);
        }
        if (code >= SET_FIELD && code < SET_FIELD + JavaType.VALUE_TYPES) {
            return FieldRequests.readSet(JavaType.ofOrdinal(code - SET_FIELD), in, context);
        }
        if (code >= CALL_METHOD && code <= CALL_METHOD + JavaType.VALUE_TYPES) {
            return MethodRequests.readCall(JavaType.ofOrdinal(code - CALL_METHOD), in, context);
        }
        if (code >= GET_ARRAY && code < GET_ARRAY + JavaType.VALUE_TYPES) {
            return ArrayRequests.readGet(JavaType.ofOrdinal(code - GET_ARRAY), in, context);
        }
        if (code >= SET_ARRAY && code < SET_ARRAY + JavaType.VALUE_TYPES) {
            return ArrayRequests.readSet(JavaType.ofOrdinal(code - SET_ARRAY), in, context);
        }
        return switch (code) {
            case GET_STRING_UTF8, GET_STRING_EBCDIC -> StringRequests.readGet(code == GET_STRING_EBCDIC, in, context);
            case CREATE_NAMED_STRING_UTF8, CREATE_NAMED_STRING_EBCDIC ->
                StringRequests.readCreateNamed(code == CREATE_NAMED_STRING_EBCDIC, in, context);
            case CREATE_STRING_UTF8, CREATE_STRING_EBCDIC ->
                StringRequests.readCreate(code == CREATE_STRING_EBCDIC, in, context);
            case CREATE_NAMED_ARRAY -> ArrayRequests.readCreateNamed(in, context);
            case CREATE_ARRAY -> ArrayRequests.readCreate(in, context);
            case GET_ARRAY_LENGTH -> ArrayRequests.readLength(in, context);
            case RELEASE_OBJECT -> StringRequests.readRelease(in, context);
            case INSTANTIATE_OBJECT -> MethodRequests.readInstantiate(in, context);
            default -> throw new ProtocolViolation(BridgeStatus.INTERNAL_ERROR, "Unknown request code " + code);
        };
    }
}
