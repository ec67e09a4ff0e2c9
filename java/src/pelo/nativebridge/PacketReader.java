// Buffered reading of the wire primitives from a connection's channel.
package pelo.nativebridge;

import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.ReadableByteChannel;
import java.nio.charset.StandardCharsets;

/**
 * Reads big-endian numbers, texts (unsigned 16-bit count and raw bytes) and binary data (signed
 * 32-bit count and bytes) from a channel through a buffer of its own. Only the connection's reader
 * thread uses it. Texts are decoded as UTF-8 bytes exactly as the peer sent them; Java's modified
 * UTF-8 plays no part.
 *
 * <p>The buffer lies outside the heap: a channel reads into such a buffer directly, where it
 * would read into a heap buffer through a temporary one of its own as large as the read. Every
 * run, however long, passes through this one buffer, which stays in the cache.
 */
final class PacketReader {
    static final int BUFFER_SIZE = 64 * 1024;

    private final ReadableByteChannel channel;
    private final ByteBuffer buffer = ByteBuffer.allocateDirect(BUFFER_SIZE);

    PacketReader(ReadableByteChannel channel) {
        this.channel = channel;
        buffer.flip(); // empty, ready for reading
    }

    /** Waits for the first byte of a packet; returns -1 at a clean end of stream. */
    int readPacketType() throws IOException {
        if (!buffer.hasRemaining() && !fill()) {
            return -1;
        }
        return buffer.get() & 0xFF;
    }

    int readUnsignedByte() throws IOException {
        require(1);
        return buffer.get() & 0xFF;
    }

    byte readByte() throws IOException {
        require(1);
        return buffer.get();
    }

    boolean readBoolean() throws IOException {
        return readByte() != 0;
    }

    short readShort() throws IOException {
        require(2);
        return buffer.getShort();
    }

    char readChar() throws IOException {
        require(2);
        return buffer.getChar();
    }

    int readUnsignedShort() throws IOException {
        return readChar();
    }

    int readInt() throws IOException {
        require(4);
        return buffer.getInt();
    }

    long readLong() throws IOException {
        require(8);
        return buffer.getLong();
    }

    float readFloat() throws IOException {
        require(4);
        return buffer.getFloat();
    }

    double readDouble() throws IOException {
        require(8);
        return buffer.getDouble();
    }

    /** A text: unsigned 16-bit byte count, then the bytes, decoded as UTF-8. */
    String readUtf() throws IOException {
        int length = readUnsignedShort();
        byte[] bytes = new byte[length];
        readFully(bytes, 0, length);
        return new String(bytes, StandardCharsets.UTF_8);
    }

    /** Binary data: signed 32-bit byte count, then the bytes. */
    byte[] readBinary() throws IOException, ProtocolViolation {
        int length = readInt();
        if (length < 0) {
            throw new ProtocolViolation(BridgeStatus.INTERNAL_ERROR, "negative byte count " + length);
        }
        return readBytes(length);
    }

    /**
     * Reads count bytes. The array grows as bytes arrive rather than being sized by the count, so a
     * peer announcing two gigabytes it never sends cannot make the server allocate them.
     */
    byte[] readBytes(int count) throws IOException {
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

    void readFully(byte[] into, int offset, int length) throws IOException {
        readElements(JavaType.BYTE, into, offset, length);
    }

    /**
     * Reads count elements of a primitive type in their wire form straight into array from index
     * at, converting them in bulk as they leave the buffer.
     */
    void readElements(JavaType type, Object array, int at, int count) throws IOException {
        int width = type.wireWidth();
        while (count > 0) {
            require(width);
            int n = Math.min(count, buffer.remaining() / width);
            type.takeElements(buffer, array, at, n);
            at += n;
            count -= n;
        }
    }

    /** Reads and drops count bytes. */
    void skip(long count) throws IOException {
        while (count > 0) {
            require(1);
            int n = (int) Math.min(count, buffer.remaining());
            buffer.position(buffer.position() + n);
            count -= n;
        }
    }

    private void require(int count) throws IOException {
        while (buffer.remaining() < count) {
            if (!fill()) {
                throw new EOFException("end of stream inside a packet");
            }
        }
    }

    /** Reads more bytes into the buffer; false at end of stream. */
    private boolean fill() throws IOException {
        buffer.compact();
        try {
            int n;
            do {
                n = channel.read(buffer);
            } while (n == 0);
            return n > 0;
        } finally {
            buffer.flip();
        }
    }
}
