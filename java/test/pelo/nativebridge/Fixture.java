// Java objects that the tests publish and that scripted peers work on.
package pelo.nativebridge;

import java.util.ArrayList;
import java.util.List;

/** A domain object with fields and methods of every type, instance and static. */
public class Fixture {
    public int intValue = -2;
    public boolean booleanValue = true;
    public byte byteValue = -7;
    public char charValue = 'é';
    public short shortValue = -300;
    public long longValue = 1L << 40;
    public float floatValue = 1.5f;
    public double doubleValue = 1.0;
    public Object objectValue = "text";
    public String name = "fixture";
    public final int constant = 1;
    private int hidden = 42;
    public List<String> list = List.of("a", "b");

    public Integer boxedInt = 6;
    public Double boxedDouble = 0.5;
    public Boolean boxedNull;

    public static int staticInt = 5;
    public static String staticName = "static";

    public int[] ints = {1, 2, 3, 4};
    public boolean[] booleans = {true, false};
    public byte[] bytes = {1, -1};
    public char[] chars = {'a', 'ü'};
    public short[] shorts = {-1, 2};
    public long[] longs = {-1L, 1L << 33};
    public float[] floats = {0.5f, -2f};
    public double[] doubles = {0.25, -2.0};
    public String[] strings = {"x", null};
    public Object[] objects = {1, "two"};

    public Fixture() {}

    public Fixture(int intValue, String name) {
        this.intValue = intValue;
        this.name = name;
    }

    public Fixture(Double doubleValue) {
        this.doubleValue = doubleValue;
    }

    public int getIntValue() {
        return intValue;
    }

    public boolean isBooleanValue() {
        return booleanValue;
    }

    public byte getByteValue() {
        return byteValue;
    }

    public char getCharValue() {
        return charValue;
    }

    public short getShortValue() {
        return shortValue;
    }

    public long getLongValue() {
        return longValue;
    }

    public float getFloatValue() {
        return floatValue;
    }

    public double getDoubleValue() {
        return doubleValue;
    }

    public Object getObjectValue() {
        return objectValue;
    }

    public void touch() {
        intValue++;
    }

    /** Takes one argument of every type and describes them. */
    public String describe(
            boolean z,
            byte b,
            char c,
            short s,
            int i,
            long j,
            float f,
            double d,
            String text,
            int[] array,
            Object nothing) {
        return z + " " + b + " " + c + " " + s + " " + i + " " + j + " " + f + " " + d + " " + text + " " + array.length
                + " " + nothing;
    }

    public Integer boxedTwice(Integer x) {
        return x == null ? null : 2 * x;
    }

    public Long boxedSum(int a, Long b) {
        return a + b;
    }

    public static Character initial(String s) {
        return s.isEmpty() ? null : s.charAt(0);
    }

    public void either(Integer a, int b) {}

    public void either(int a, Integer b) {}

    public static int twice(int x) {
        return 2 * x;
    }

    public static void fail(String message) {
        throw new IllegalStateException(message);
    }

    public static void failWithCause(String message) {
        try {
            Integer.parseInt(message);
        } catch (NumberFormatException e) {
            throw new IllegalStateException(
                    "could not read " + message,
                    new java.io.UncheckedIOException(new java.io.IOException("disk gone", e)));
        }
    }

    public String nothing() {
        return null;
    }

    public static List<Object> made = new ArrayList<>();

    /** A class whose static initialiser throws: reflection reaching it first has to run it. */
    public static final class Unready {
        public static int count = Integer.parseInt("not a number");

        public Unready() {}

        public static int answer() {
            return 42;
        }
    }
}
