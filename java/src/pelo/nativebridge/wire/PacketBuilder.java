// One outgoing packet assembled in a buffer, so that it can leave whole under the write lock.
package pelo.nativebridge.wire;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.function.Supplier;
import pelo.nativebridge.BridgeStatus;

/**
 * Builds one packet with the wire primitives: big-endian numbers, texts as an unsigned 16-bit byte
 * count and raw UTF-8 bytes, binary data as a signed 32-bit count and bytes. The buffer starts at
 * 64 KiB and grows as needed, except for a long run of array elements that ends the packet: that
 * is kept as the array itself and turned into wire form piece by piece as the packet is written
 * (see {@link #writeTo}), so the packet's memory stays bounded whatever the run's length.
 */
public final class PacketBuilder {
    public static final byte REQUEST = 1;
    public static final byte RESPONSE = 2;
    public static final int MAX_UTF_BYTES = 0xFFFF;
    private static final int INITIAL_SIZE = 64 * 1024;
    /** A builder that grew past this gives its buffer back once the packet has gone. */
    private static final int KEEP_LIMIT = 1024 * 1024;

    /** Runs of more wire bytes than this are written from the array when the packet is sent. */
    private static final int LONG_RUN_BYTES = 64 * 1024;

    private ByteBuffer buffer = ByteBuffer.allocate(INITIAL_SIZE);
    /** The long run that ends the packet, or null; its type, first index and length. */
    private Object runArray;

    private JavaType runType;
    private int runStart;
    private int runLength;

    public PacketBuilder reset() {
        if (buffer.capacity() > KEEP_LIMIT) {
            buffer = ByteBuffer.allocate(INITIAL_SIZE);
        }
        buffer.clear();
        runArray = null;
        return this;
    }

    /** Starts a successful response; the caller appends its payload. */
    public PacketBuilder startResponse(int requestId) {
        reset();
        return putByte(RESPONSE).putInt(requestId).putInt(BridgeStatus.OK);
    }

    /** Replaces whatever was built with an error response. */
    public PacketBuilder errorResponse(int requestId, int status, String message) {
        reset();
        return putByte(RESPONSE).putInt(requestId).putInt(status).putUtf(truncateUtf(message));
    }

    public PacketBuilder startRequest(int requestId, int code) {
        reset();
        return putByte(REQUEST).putInt(requestId).putShort((short) code);
    }

    public PacketBuilder putByte(int value) {
        room(1).put((byte) value);
        return this;
    }

    public PacketBuilder putBoolean(boolean value) {
        return putByte(value ? 1 : 0);
    }

    public PacketBuilder putShort(short value) {
        room(2).putShort(value);
        return this;
    }

    public PacketBuilder putChar(char value) {
        room(2).putChar(value);
        return this;
    }

    public PacketBuilder putInt(int value) {
        room(4).putInt(value);
        return this;
    }

    public PacketBuilder putLong(long value) {
        room(8).putLong(value);
        return this;
    }

    public PacketBuilder putFloat(float value) {
        room(4).putFloat(value);
        return this;
    }

    public PacketBuilder putDouble(double value) {
        room(8).putDouble(value);
        return this;
    }

    public PacketBuilder putBytes(byte[] bytes, int offset, int length) {
        room(length).put(bytes, offset, length);
        return this;
    }

    /**
     * Adds length elements of a primitive array from index start in their wire form. A long run
     * must end the packet: it stays in the array until the packet is written, so nothing may be
     * added after it.
     */
    public PacketBuilder putElements(JavaType type, Object array, int start, int length) {
        long bytes = (long) length * type.wireWidth();
        if (bytes > LONG_RUN_BYTES) {
            room(0);
            runArray = array;
            runType = type;
            runStart = start;
            runLength = length;
        } else {
            type.putElements(room((int) bytes), array, start, length);
        }
        return this;
    }

    /** A text; one that does not fit the 16-bit count is refused before any of it is added. */
    public PacketBuilder putUtf(String text) {
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        if (bytes.length > MAX_UTF_BYTES) {
            throw new IllegalArgumentException("text of " + bytes.length + " bytes does not fit a 16-bit count");
        }
        putShort((short) bytes.length);
        return putBytes(bytes, 0, bytes.length);
    }

    public PacketBuilder putBinary(byte[] bytes) {
        putInt(bytes.length);
        return putBytes(bytes, 0, bytes.length);
    }

    public int size() {
        return buffer.position();
    }

    /**
     * The packet as built so far, ready to be written: a view of its bytes that keeps its own
     * position, so a write that stops part-way can be finished by another thread. A long run is
     * first copied in whole.
     */
    public ByteBuffer contents() {
        if (runArray != null) {
            Object array = runArray;
            runArray = null;
            int bytes = Math.toIntExact((long) runLength * runType.wireWidth());
            runType.putElements(room(bytes), array, runStart, runLength);
        }
        return buffer.duplicate().flip();
    }

    /** What writes bytes out in full: false when it could not. */
    public interface Sink {
        boolean write(ByteBuffer bytes);
    }

    /**
     * Writes the packet through sink: the bytes built, then a long run a piece at a time through
     * a buffer that pieces lends for the while, asked for only when there is such a run. False as
     * soon as the sink fails.
     */
    public boolean writeTo(Sink sink, Supplier<ByteBuffer> pieces) {
        if (!sink.write(buffer.duplicate().flip())) {
            return false;
        }
        if (runArray == null) {
            return true;
        }
        ByteBuffer piece = pieces.get();
        int width = runType.wireWidth();
        int perPiece = piece.capacity() / width;
        for (int at = runStart, end = runStart + runLength; at < end; at += perPiece) {
            piece.clear();
            runType.putElements(piece, runArray, at, Math.min(perPiece, end - at));
            if (!sink.write(piece.flip())) {
                return false;
            }
        }
        return true;
    }

    /** Cuts a message to the longest prefix whose UTF-8 form fits the 16-bit count. */
    public static String truncateUtf(String text) {
        if (text.length() * 3L <= MAX_UTF_BYTES) {
            return text;
        }
        int bytes = 0;
        int end = 0;
        while (end < text.length()) {
            int cp = text.codePointAt(end);
            int width = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
            if (bytes + width > MAX_UTF_BYTES) {
                break;
            }
            bytes += width;
            end += Character.charCount(cp);
        }
        return text.substring(0, end);
    }

    private ByteBuffer room(int count) {
        if (runArray != null) {
            throw new IllegalStateException("nothing may follow a long run of elements");
        }
        if (buffer.remaining() < count) {
            long wanted = Math.max(2L * buffer.capacity(), (long) buffer.position() + count);
            if (wanted > Integer.MAX_VALUE - 16) {
                throw new IllegalArgumentException("packet too large");
            }
            ByteBuffer bigger = ByteBuffer.allocate((int) wanted);
            buffer.flip();
            bigger.put(buffer);
            buffer = bigger;
        }
        return buffer;
    }
}
