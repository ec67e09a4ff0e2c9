// The generated Java classes hold the request family the test added.
package pelo.nativebridge.wire;

final class NewFamily {
    private NewFamily() {}

    public static void main(String[] args) {
        check(RequestCodes.GET_NATIVE_VALUE == 16, "RequestCodes.GET_NATIVE_VALUE is 16");
        check(RequestCodes.EXIT_PROCESS == 3, "the codes before it stay");
        check(JavaTypeRows.ROWS.size() == 10 && JavaTypeRows.VALUE_TYPES == 9, "the types stay");
    }

    private static void check(boolean holds, String what) {
        if (!holds) {
            throw new AssertionError(what);
        }
    }
}
