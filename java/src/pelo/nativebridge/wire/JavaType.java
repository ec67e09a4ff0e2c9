// The value types of the request families, in code order, with their wire forms.
package pelo.nativebridge.wire;

import java.io.IOException;
import java.nio.ByteBuffer;
import pelo.nativebridge.BridgeStatus;

/**
 * One entry per type of the field, array and method-call families, in the order of the request
 * codes (Int first, Void last); a family's code is its base plus the ordinal. Each entry reads and
 * writes one value of its type in its wire form. Object values travel as names, so for
 * {@link #OBJECT} the value read or written here is the name text.
 *
 * <p>Each entry also carries its letter. A primitive's letter is the one that signatures and type
 * descriptors write for it; the same letters, with "O" for an object name, "V" for no value and
 * {@link #NULL_LETTER} for a null, tag the arguments and results of native functions.
 */
public enum JavaType {
    INT(JavaTypeRows.INT) {
        public Object read(PacketReader in) throws IOException {
            return in.readInt();
        }

        public void write(PacketBuilder out, Object v) {
            out.putInt((Integer) v);
        }
    },
    BOOLEAN(JavaTypeRows.BOOLEAN) {
        public Object read(PacketReader in) throws IOException {
            return in.readBoolean();
        }

        public void write(PacketBuilder out, Object v) {
            out.putBoolean((Boolean) v);
        }
    },
    BYTE(JavaTypeRows.BYTE) {
        public Object read(PacketReader in) throws IOException {
            return in.readByte();
        }

        public void write(PacketBuilder out, Object v) {
            out.putByte((Byte) v);
        }
    },
    CHAR(JavaTypeRows.CHAR) {
        public Object read(PacketReader in) throws IOException {
            return in.readChar();
        }

        public void write(PacketBuilder out, Object v) {
            out.putChar((Character) v);
        }
    },
    SHORT(JavaTypeRows.SHORT) {
        public Object read(PacketReader in) throws IOException {
            return in.readShort();
        }

        public void write(PacketBuilder out, Object v) {
            out.putShort((Short) v);
        }
    },
    LONG(JavaTypeRows.LONG) {
        public Object read(PacketReader in) throws IOException {
            return in.readLong();
        }

        public void write(PacketBuilder out, Object v) {
            out.putLong((Long) v);
        }
    },
    FLOAT(JavaTypeRows.FLOAT) {
        public Object read(PacketReader in) throws IOException {
            return in.readFloat();
        }

        public void write(PacketBuilder out, Object v) {
            out.putFloat((Float) v);
        }
    },
    DOUBLE(JavaTypeRows.DOUBLE) {
        public Object read(PacketReader in) throws IOException {
            return in.readDouble();
        }

        public void write(PacketBuilder out, Object v) {
            out.putDouble((Double) v);
        }
    },
    OBJECT(JavaTypeRows.OBJECT) {
        public Object read(PacketReader in) throws IOException {
            return in.readUtf();
        }

        public void write(PacketBuilder out, Object v) {
            out.putUtf((String) v);
        }
    },
    VOID(JavaTypeRows.VOID) {
        public Object read(PacketReader in) {
            return null;
        }

        public void write(PacketBuilder out, Object v) {}
    };

    /** The types that fields and array elements can have: all but VOID. */
    public static final int VALUE_TYPES = JavaTypeRows.VALUE_TYPES;

    /** The tag of a null object among the arguments and results of native functions; no type has it. */
    public static final char NULL_LETTER = 'N';

    /** The letter of the type (see the class comment). */
    public final char letter;
    /** The primitive class, Object.class for references, void.class for VOID. */
    public final Class<?> javaClass;

    private final Class<?> box;
    private final int wireWidth;

    /** values() once: it copies the array on every call, and requests look types up by ordinal. */
    private static final JavaType[] VALUES = values();

    private static final JavaType[] BY_LETTER = new JavaType[128];

    static {
        for (JavaType type : VALUES) {
            BY_LETTER[type.letter] = type;
        }
    }

    /** A row of the protocol's table of types, which the native library is built from as well. */
    JavaType(JavaTypeRows.Row row) {
        this.letter = row.letter();
        this.javaClass = row.javaClass();
        this.box = row.box();
        this.wireWidth = row.wireWidth();
    }

    public abstract Object read(PacketReader in) throws IOException;

    public abstract void write(PacketBuilder out, Object value);

    public static JavaType ofOrdinal(int ordinal) {
        return VALUES[ordinal];
    }

    /** The type a letter tags, or null when no type has that letter. */
    public static JavaType ofLetter(char letter) {
        return letter < BY_LETTER.length ? BY_LETTER[letter] : null;
    }

    /** The primitive type of a type letter ("I" for INT), or null for any other character, "O" and "V" too. */
    public static JavaType ofPrimitiveLetter(char letter) {
        JavaType type = ofLetter(letter);
        return type != null && type.box != null ? type : null;
    }

    /**
     * The type that an element of a split signature travels as: a primitive for a type letter
     * alone, an object name for anything longer ("Ljava/lang/String;", "[I").
     */
    public static JavaType ofSignatureElement(String element) {
        return element.length() == 1 ? ofPrimitiveLetter(element.charAt(0)) : OBJECT;
    }

    /** Whether a field, parameter or return of class c has this type. */
    public boolean matches(Class<?> c) {
        return this == OBJECT ? !c.isPrimitive() : c == javaClass;
    }

    /** The primitive type of class c (INT for int.class), or null when c is not primitive. */
    public static JavaType ofPrimitive(Class<?> c) {
        return c.isPrimitive() ? ofPrimitiveOrBox(c) : null;
    }

    /** The primitive type of class c or of its box (INT for int.class and Integer.class), or null for any other class. */
    public static JavaType ofPrimitiveOrBox(Class<?> c) {
        for (JavaType type : VALUES) {
            if (type.box != null && (type.javaClass == c || type.box == c)) {
                return type;
            }
        }
        return null;
    }

    /** The box of a primitive type (Integer for INT), null for OBJECT and VOID. */
    public Class<?> box() {
        return box;
    }

    /** The type as a request asks for it, for texts: "long", "void", "an object". */
    public String asked() {
        return this == OBJECT ? "an object" : javaClass.getName();
    }

    /** Whether a field or return declared of class c serves this type: its own class or, for a primitive, its box. */
    public boolean serves(Class<?> c) {
        return matches(c) || (c == box() && c != null);
    }

    /**
     * A value for this type from a field or return that may be a box: a null box is status 5, since
     * no value of a primitive type stands for it. what names the source ("count is", "size() returned").
     */
    public Object unboxed(Object value, String what) throws BridgeError {
        if (value == null && box() != null) {
            throw new BridgeError(
                    BridgeStatus.JAVA_EXCEPTION,
                    "java.lang.NullPointerException: " + what + " a null " + box().getName() + ", not "
                            + (this == INT ? "an " : "a ") + javaClass.getName());
        }
        return value;
    }

    /** Whether an array of class arrayClass holds elements of this type. */
    public boolean matchesArray(Class<?> arrayClass) {
        Class<?> component = arrayClass.getComponentType();
        return component != null && this != VOID && matches(component);
    }

    /** Bytes of one element on the wire; 0 for OBJECT and VOID, which have no fixed width. */
    public int wireWidth() {
        return wireWidth;
    }

    /**
     * Moves n elements in wire form from the big-endian buffer src into a primitive array from
     * index at, in bulk through a view of the buffer; src moves past them.
     */
    public void takeElements(ByteBuffer src, Object array, int at, int n) {
        int end = src.position() + n * wireWidth();
        switch (this) {
            case BOOLEAN -> {
                boolean[] a = (boolean[]) array;
                for (int i = 0; i < n; i++) a[at + i] = src.get() != 0;
            }
            case BYTE -> src.get((byte[]) array, at, n);
            case CHAR -> src.asCharBuffer().get((char[]) array, at, n);
            case SHORT -> src.asShortBuffer().get((short[]) array, at, n);
            case INT -> src.asIntBuffer().get((int[]) array, at, n);
            case LONG -> src.asLongBuffer().get((long[]) array, at, n);
            case FLOAT -> src.asFloatBuffer().get((float[]) array, at, n);
            case DOUBLE -> src.asDoubleBuffer().get((double[]) array, at, n);
            default -> throw new IllegalStateException("not a primitive element type: " + this);
        }
        src.position(end);
    }

    /**
     * Moves n elements of a primitive array from index at into the big-endian buffer dst in wire
     * form, in bulk through a view of the buffer; dst moves past them.
     */
    public void putElements(ByteBuffer dst, Object array, int at, int n) {
        int end = dst.position() + n * wireWidth();
        switch (this) {
            case BOOLEAN -> {
                boolean[] a = (boolean[]) array;
                for (int i = 0; i < n; i++) dst.put((byte) (a[at + i] ? 1 : 0));
            }
            case BYTE -> dst.put((byte[]) array, at, n);
            case CHAR -> dst.asCharBuffer().put((char[]) array, at, n);
            case SHORT -> dst.asShortBuffer().put((short[]) array, at, n);
            case INT -> dst.asIntBuffer().put((int[]) array, at, n);
            case LONG -> dst.asLongBuffer().put((long[]) array, at, n);
            case FLOAT -> dst.asFloatBuffer().put((float[]) array, at, n);
            case DOUBLE -> dst.asDoubleBuffer().put((double[]) array, at, n);
            default -> throw new IllegalStateException("not a primitive element type: " + this);
        }
        dst.position(end);
    }
}
