// The families of native requests that the server's figures count apart, and which code is of which.
package pelo.nativebridge.monitor;

import static pelo.nativebridge.wire.RequestCodes.*;

import pelo.nativebridge.wire.JavaType;

/** What a native request does, by its code; the figures and the flight-recorder events name these. */
public enum RequestFamily {
    FIELD("field"),
    METHOD("method"),
    ARRAY("array"),
    STRING("string"),
    CREATION("creation"),
    RELEASE("release");

    private static final RequestFamily[] VALUES = values();
    /** The family of each code below its length, -1 for codes of none; looked up on every request. */
    private static final byte[] OF_CODE = table();

    /** The name the figures and events give the family. */
    public final String label;

    RequestFamily(String label) {
        this.label = label;
    }

    /** The family of a request code; null for a code that names no request. */
    public static RequestFamily of(int code) {
        int family = code >= 0 && code < OF_CODE.length ? OF_CODE[code] : -1;
        return family < 0 ? null : VALUES[family];
    }

    private static byte[] table() {
        byte[] table = new byte[RELEASE_OBJECT + 2];
        java.util.Arrays.fill(table, (byte) -1);
        for (int t = 0; t < JavaType.VALUE_TYPES; t++) {
            table[GET_FIELD + t] = (byte) FIELD.ordinal();
            table[SET_FIELD + t] = (byte) FIELD.ordinal();
            table[GET_ARRAY + t] = (byte) ARRAY.ordinal();
            table[SET_ARRAY + t] = (byte) ARRAY.ordinal();
        }
        for (int t = 0; t <= JavaType.VALUE_TYPES; t++) {
            table[CALL_METHOD + t] = (byte) METHOD.ordinal();
        }
        table[GET_ARRAY_LENGTH] = (byte) ARRAY.ordinal();
        table[GET_STRING_UTF8] = (byte) STRING.ordinal();
        table[GET_STRING_EBCDIC] = (byte) STRING.ordinal();
        for (int code : new int[] {
            CREATE_NAMED_STRING_UTF8,
            CREATE_STRING_UTF8,
            CREATE_NAMED_STRING_EBCDIC,
            CREATE_STRING_EBCDIC,
            CREATE_NAMED_ARRAY,
            CREATE_ARRAY,
            INSTANTIATE_OBJECT
        }) {
            table[code] = (byte) CREATION.ordinal();
        }
        table[RELEASE_OBJECT] = (byte) RELEASE.ordinal();
        return table;
    }
}
