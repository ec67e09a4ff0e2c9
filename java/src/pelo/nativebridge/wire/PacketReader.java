// Buffered reading of the wire primitives from a connection's socket.
package pelo.nativebridge.wire;

import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.ReadableByteChannel;
import java.nio.charset.StandardCharsets;
import pelo.nativebridge.BridgeStatus;

/**
 * Reads big-endian numbers, texts (unsigned 16-bit count and raw bytes) and binary data (signed
 * 32-bit count and bytes) from a connection's socket through a buffer that the thread reading
 * lends for its turn. One thread reads at a time. Texts are decoded as UTF-8 bytes exactly as the peer sent them; Java's modified
 * UTF-8 plays no part.
 *
 * <p>Every run, however long, passes through the one buffer, which stays in the cache; between
 * turns the connection keeps only the bytes not read yet, so an idle connection holds no buffer.
 */
public final class PacketReader {
    public static final int BUFFER_SIZE = 64 * 1024;
    /** What {@link #readPacketType} gives when no packet has begun to arrive yet. */
    public static final int NONE = -2;

    private static final byte[] NOTHING = {};
    private static final ThreadLocal<ByteBuffer> BUFFERS =
            ThreadLocal.withInitial(() -> ByteBuffer.allocateDirect(BUFFER_SIZE));

    /** Where the bytes come from. */
    public interface Source {
        /** Reads what has arrived, never waiting: 0 when nothing has, -1 at the end of the stream. */
        int read(ByteBuffer into) throws IOException;

        /**
         * Inside a packet with no more bytes for now: waits until more may have arrived, or throws
         * {@link Incomplete} when the thread reading may not wait.
         */
        void awaitMore() throws IOException;
    }

    /**
     * A packet that has not arrived whole, read by a thread that may not wait for the rest. It
     * changed nothing on its way, so {@link #rewind} and a later read from its start serve it.
     */
    public static final class Incomplete extends IOException {
        private static final long serialVersionUID = 1L;
        public static final Incomplete INSTANCE = new Incomplete();

        private Incomplete() {
            super("packet not yet whole", null);
            setStackTrace(new StackTraceElement[0]);
        }

        @Override
        public synchronized Throwable fillInStackTrace() {
            return this;
        }
    }

    private final Source source;
    /** Lent by the thread that reads now ({@link #attach}); null between two turns. */
    private ByteBuffer buffer;
    /** The bytes that arrived and were not read yet when the last turn ended. */
    private byte[] kept = NOTHING;
    /** Whether the packet being read must stay in the buffer whole, for {@link #rewind}. */
    private boolean rewindable;
    /** Where in the buffer the packet being read begins. */
    private int packetStart;
    /** After {@link Incomplete}: the bytes of the packet that must have arrived before it can get further. */
    private int needed;
    /** After {@link Incomplete}: whether the packet cannot fit in the buffer at all. */
    private boolean tooLarge;
    /** The first texts of the packet being read, so a flight-recorder event can name what a request acts on. */
    private final String[] texts = new String[TEXTS_KEPT];

    private int textCount;
    public static final int TEXTS_KEPT = 3;

    public PacketReader(Source source) {
        this.source = source;
    }

    /** Reads a channel that waits for its bytes, through a buffer of the reader's own. */
    public PacketReader(ReadableByteChannel channel) {
        this(new Source() {
            @Override
            public int read(ByteBuffer into) throws IOException {
                return channel.read(into);
            }

            @Override
            public void awaitMore() {
                // a channel that waits returns no bytes only at the end of its stream
            }
        });
        attach(ByteBuffer.allocate(BUFFER_SIZE), false);
    }

    /**
     * This thread's buffer, made on its first use. Outside the heap: a channel reads into such a
     * buffer directly, where it would read into a heap buffer through a temporary one of its own.
     */
    public static ByteBuffer threadBuffer() {
        return BUFFERS.get();
    }

    /**
     * Starts a turn of reading in the lent buffer, with the bytes the last turn left. A rewindable
     * turn keeps each packet in the buffer until the next begins, so that a packet that has not
     * arrived whole can be read again from its start; it holds at most the buffer's size.
     */
    public void attach(ByteBuffer lent, boolean keepPackets) {
        lent.clear();
        lent.put(kept).flip();
        kept = NOTHING;
        buffer = lent;
        rewindable = keepPackets;
        packetStart = 0;
    }

    /** Ends the turn, keeping the bytes not read yet for the next; the buffer is free again. */
    public void detach() {
        if (buffer.hasRemaining()) {
            kept = new byte[buffer.remaining()];
            buffer.get(kept);
        }
        buffer = null;
    }

    /** Goes back to the start of the packet being read, after {@link Incomplete}. */
    public void rewind() {
        buffer.position(packetStart);
    }

    /**
     * After {@link Incomplete}: how many bytes from the packet's start must have arrived before
     * reading it again gets further than this time.
     */
    public int needed() {
        return needed;
    }

    /** After {@link Incomplete}: whether the packet is larger than the buffer, so only a thread that may wait can read it. */
    public boolean tooLarge() {
        return tooLarge;
    }

    /** Bytes that have arrived and are not read yet. */
    public int buffered() {
        return buffer != null ? buffer.remaining() : kept.length;
    }

    /** Whether the buffer holds as many bytes as it can. */
    public boolean full() {
        return buffer.remaining() == buffer.capacity();
    }

    /** Reads what has arrived into the buffer, never waiting; the count, or -1 at the end of the stream. */
    public int readArrived() throws IOException {
        buffer.compact();
        try {
            return buffer.hasRemaining() ? source.read(buffer) : 0;
        } finally {
            buffer.flip();
        }
    }

    /**
     * The first byte of the next packet: -1 at a clean end of stream, {@link #NONE} when no byte
     * of it has arrived.
     */
    public int readPacketType() throws IOException {
        packetStart = buffer.position();
        tooLarge = false;
        textCount = 0;
        if (!buffer.hasRemaining()) {
            int arrived = fill(true, 1);
            if (arrived <= 0) {
                return arrived < 0 ? -1 : NONE;
            }
        }
        packetStart = buffer.position();
        return buffer.get() & 0xFF;
    }

    public int readUnsignedByte() throws IOException {
        require(1);
        return buffer.get() & 0xFF;
    }

    public byte readByte() throws IOException {
        require(1);
        return buffer.get();
    }

    public boolean readBoolean() throws IOException {
        return readByte() != 0;
    }

    public short readShort() throws IOException {
        require(2);
        return buffer.getShort();
    }

    public char readChar() throws IOException {
        require(2);
        return buffer.getChar();
    }

    public int readUnsignedShort() throws IOException {
        return readChar();
    }

    public int readInt() throws IOException {
        require(4);
        return buffer.getInt();
    }

    public long readLong() throws IOException {
        require(8);
        return buffer.getLong();
    }

    public float readFloat() throws IOException {
        require(4);
        return buffer.getFloat();
    }

    public double readDouble() throws IOException {
        require(8);
        return buffer.getDouble();
    }

    /** A text: unsigned 16-bit byte count, then the bytes, decoded as UTF-8. */
    public String readUtf() throws IOException {
        return readUtf(readUnsignedShort());
    }

    /** The bytes of a text whose count was read already, decoded as UTF-8. */
    public String readUtf(int length) throws IOException {
        byte[] bytes = new byte[length];
        readFully(bytes, 0, length);
        String text = new String(bytes, StandardCharsets.UTF_8);
        if (textCount < TEXTS_KEPT) {
            texts[textCount++] = text;
        }
        return text;
    }

    /** The index-th text of the packet read last, "" when it held fewer; kept until the next packet begins. */
    public String text(int index) {
        return index < textCount ? texts[index] : "";
    }

    /** Binary data: signed 32-bit byte count, then the bytes. */
    public byte[] readBinary() throws IOException, ProtocolViolation {
        return readBytes(readBinaryLength());
    }

    /** The signed 32-bit count that begins binary data, so the caller can weigh it before the bytes are read. */
    public int readBinaryLength() throws IOException, ProtocolViolation {
        int length = readInt();
        if (length < 0) {
            throw new ProtocolViolation(BridgeStatus.INTERNAL_ERROR, "negative byte count " + length);
        }
        return length;
    }

    /**
     * Reads count bytes. The array grows as bytes arrive rather than being sized by the count, so a
     * peer announcing two gigabytes it never sends cannot make the server allocate them.
     */
    public byte[] readBytes(int count) throws IOException {
        demand(count);
        byte[] bytes = new byte[Math.min(count, BUFFER_SIZE)];
        int done = 0;
        while (done < count) {
            if (done == bytes.length) {
                bytes = java.util.Arrays.copyOf(bytes, (int) Math.min(count, 2L * bytes.length));
            }
            int step = bytes.length - done;
            readFully(bytes, done, step);
            done += step;
        }
        return bytes;
    }

    public void readFully(byte[] into, int offset, int length) throws IOException {
        readElements(JavaType.BYTE, into, offset, length);
    }

    /**
     * Reads count elements of a primitive type in their wire form straight into array from index
     * at, converting them in bulk as they leave the buffer.
     */
    public void readElements(JavaType type, Object array, int at, int count) throws IOException {
        int width = type.wireWidth();
        demand((long) count * width);
        while (count > 0) {
            require(width);
            int n = Math.min(count, buffer.remaining() / width);
            type.takeElements(buffer, array, at, n);
            at += n;
            count -= n;
        }
    }

    /** Reads and drops count bytes. */
    public void skip(long count) throws IOException {
        demand(count);
        while (count > 0) {
            require(1);
            int n = (int) Math.min(count, buffer.remaining());
            buffer.position(buffer.position() + n);
            count -= n;
        }
    }

    /**
     * Before a run of bytes: a rewindable turn has the whole run arrive first, so that the packet is
     * read again once, not once per piece, and gives up at once on a run the buffer cannot hold.
     */
    private void demand(long bytes) throws IOException {
        if (!rewindable || buffer.remaining() >= bytes) {
            return;
        }
        if (buffer.position() - packetStart + bytes > buffer.capacity()) {
            tooLarge = true;
            throw Incomplete.INSTANCE;
        }
        require((int) bytes);
    }

    private void require(int count) throws IOException {
        while (buffer.remaining() < count) {
            if (fill(false, count) < 0) {
                throw new EOFException("end of stream inside a packet");
            }
        }
    }

    /**
     * Reads more bytes into the buffer: their count, -1 at the end of the stream, 0 only at the
     * start of a packet when none has arrived. Inside a packet it waits as the source decides.
     */
    private int fill(boolean atStart, int count) throws IOException {
        int keepFrom = rewindable ? packetStart : buffer.position();
        int read = buffer.position() - keepFrom;
        buffer.position(keepFrom);
        buffer.compact();
        try {
            while (true) {
                if (!buffer.hasRemaining()) {
                    // A rewindable turn holds a packet larger than the buffer.
                    tooLarge = true;
                    throw Incomplete.INSTANCE;
                }
                int n = source.read(buffer);
                if (n != 0 || atStart) {
                    return n;
                }
                needed = read + count;
                source.awaitMore();
            }
        } finally {
            buffer.flip();
            packetStart = 0;
            buffer.position(read);
        }
    }
}
