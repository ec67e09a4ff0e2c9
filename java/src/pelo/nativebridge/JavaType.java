// The value types of the request families, in code order, with their wire forms.
package pelo.nativebridge;

import java.io.IOException;
import java.lang.reflect.Array;

/**
 * One entry per type of the field, array and method-call families, in the order of the request
 * codes (Int first, Void last); a family's code is its base plus the ordinal. Each entry reads and
 * writes one value of its type in its wire form. Object values travel as names, so for
 * {@link #OBJECT} the value read or written here is the name text.
 */
enum JavaType {
    INT(int.class) {
        Object read(PacketReader in) throws IOException { return in.readInt(); }
        void write(PacketBuilder out, Object v) { out.putInt((Integer) v); }
    },
    BOOLEAN(boolean.class) {
        Object read(PacketReader in) throws IOException { return in.readBoolean(); }
        void write(PacketBuilder out, Object v) { out.putBoolean((Boolean) v); }
    },
    BYTE(byte.class) {
        Object read(PacketReader in) throws IOException { return in.readByte(); }
        void write(PacketBuilder out, Object v) { out.putByte((Byte) v); }
    },
    CHAR(char.class) {
        Object read(PacketReader in) throws IOException { return in.readChar(); }
        void write(PacketBuilder out, Object v) { out.putChar((Character) v); }
    },
    SHORT(short.class) {
        Object read(PacketReader in) throws IOException { return in.readShort(); }
        void write(PacketBuilder out, Object v) { out.putShort((Short) v); }
    },
    LONG(long.class) {
        Object read(PacketReader in) throws IOException { return in.readLong(); }
        void write(PacketBuilder out, Object v) { out.putLong((Long) v); }
    },
    FLOAT(float.class) {
        Object read(PacketReader in) throws IOException { return in.readFloat(); }
        void write(PacketBuilder out, Object v) { out.putFloat((Float) v); }
    },
    DOUBLE(double.class) {
        Object read(PacketReader in) throws IOException { return in.readDouble(); }
        void write(PacketBuilder out, Object v) { out.putDouble((Double) v); }
    },
    OBJECT(Object.class) {
        Object read(PacketReader in) throws IOException { return in.readUtf(); }
        void write(PacketBuilder out, Object v) { out.putUtf((String) v); }
    },
    VOID(void.class) {
        Object read(PacketReader in) { return null; }
        void write(PacketBuilder out, Object v) {}
    };

    static final int GET_FIELD = 1;
    static final int SET_FIELD = 10;
    static final int CALL_METHOD = 20;
    static final int GET_ARRAY = 30;
    static final int SET_ARRAY = 40;
    /** The types that fields and array elements can have: all but VOID. */
    static final int VALUE_TYPES = 9;

    /** The primitive class, Object.class for references, void.class for VOID. */
    final Class<?> javaClass;

    JavaType(Class<?> javaClass) {
        this.javaClass = javaClass;
    }

    abstract Object read(PacketReader in) throws IOException;

    abstract void write(PacketBuilder out, Object value);

    static JavaType ofOrdinal(int ordinal) {
        return values()[ordinal];
    }

    /** Whether a field, parameter or return of class c has this type. */
    boolean matches(Class<?> c) {
        return this == OBJECT ? !c.isPrimitive() : c == javaClass;
    }

    /** Whether an array of class arrayClass holds elements of this type. */
    boolean matchesArray(Class<?> arrayClass) {
        Class<?> component = arrayClass.getComponentType();
        return component != null && this != VOID && matches(component);
    }

    /** Reads count elements into a new array of this type (names for OBJECT). */
    Object readElements(PacketReader in, int count) throws IOException {
        if (this == BYTE) {
            return in.readBytes(count);
        }
        // Grown as elements arrive, never sized by the peer's count alone.
        Class<?> holder = this == OBJECT ? String.class : javaClass;
        Object elements = Array.newInstance(holder, Math.min(count, 4096));
        for (int i = 0; i < count; i++) {
            if (i == Array.getLength(elements)) {
                Object bigger = Array.newInstance(holder, (int) Math.min(count, 2L * i));
                System.arraycopy(elements, 0, bigger, 0, i);
                elements = bigger;
            }
            Array.set(elements, i, read(in));
        }
        return elements;
    }

    /** Writes length elements of a primitive array starting at start. */
    void writeElements(PacketBuilder out, Object array, int start, int length) {
        int end = start + length;
        switch (this) {
            case INT -> { int[] a = (int[]) array; for (int i = start; i < end; i++) out.putInt(a[i]); }
            case BOOLEAN -> { boolean[] a = (boolean[]) array; for (int i = start; i < end; i++) out.putBoolean(a[i]); }
            case BYTE -> out.putBytes((byte[]) array, start, length);
            case CHAR -> { char[] a = (char[]) array; for (int i = start; i < end; i++) out.putChar(a[i]); }
            case SHORT -> { short[] a = (short[]) array; for (int i = start; i < end; i++) out.putShort(a[i]); }
            case LONG -> { long[] a = (long[]) array; for (int i = start; i < end; i++) out.putLong(a[i]); }
            case FLOAT -> { float[] a = (float[]) array; for (int i = start; i < end; i++) out.putFloat(a[i]); }
            case DOUBLE -> { double[] a = (double[]) array; for (int i = start; i < end; i++) out.putDouble(a[i]); }
            default -> throw new IllegalStateException("not a primitive element type: " + this);
        }
    }
}
