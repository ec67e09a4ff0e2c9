// One outgoing packet assembled in a buffer, so that it can leave whole under the write lock.
package pelo.nativebridge;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;

/**
 * Builds one packet with the wire primitives: big-endian numbers, texts as an unsigned 16-bit byte
 * count and raw UTF-8 bytes, binary data as a signed 32-bit count and bytes. The buffer starts at
 * 64 KiB and grows as needed.
 */
final class PacketBuilder {
    static final byte REQUEST = 1;
    static final byte RESPONSE = 2;
    static final int MAX_UTF_BYTES = 0xFFFF;
    private static final int INITIAL_SIZE = 64 * 1024;
    /** A builder that grew past this gives its buffer back once the packet has gone. */
    private static final int KEEP_LIMIT = 1024 * 1024;

    private ByteBuffer buffer = ByteBuffer.allocate(INITIAL_SIZE);

    PacketBuilder reset() {
        if (buffer.capacity() > KEEP_LIMIT) {
            buffer = ByteBuffer.allocate(INITIAL_SIZE);
        }
        buffer.clear();
        return this;
    }

    /** Starts a successful response; the caller appends its payload. */
    PacketBuilder startResponse(int requestId) {
        reset();
        return putByte(RESPONSE).putInt(requestId).putInt(BridgeStatus.OK);
    }

    /** Replaces whatever was built with an error response. */
    PacketBuilder errorResponse(int requestId, int status, String message) {
        reset();
        return putByte(RESPONSE).putInt(requestId).putInt(status).putUtf(truncateUtf(message));
    }

    PacketBuilder startRequest(int requestId, int code) {
        reset();
        return putByte(REQUEST).putInt(requestId).putShort((short) code);
    }

    PacketBuilder putByte(int value) {
        room(1).put((byte) value);
        return this;
    }

    PacketBuilder putBoolean(boolean value) {
        return putByte(value ? 1 : 0);
    }

    PacketBuilder putShort(short value) {
        room(2).putShort(value);
        return this;
    }

    PacketBuilder putChar(char value) {
        room(2).putChar(value);
        return this;
    }

    PacketBuilder putInt(int value) {
        room(4).putInt(value);
        return this;
    }

    PacketBuilder putLong(long value) {
        room(8).putLong(value);
        return this;
    }

    PacketBuilder putFloat(float value) {
        room(4).putFloat(value);
        return this;
    }

    PacketBuilder putDouble(double value) {
        room(8).putDouble(value);
        return this;
    }

    PacketBuilder putBytes(byte[] bytes, int offset, int length) {
        room(length).put(bytes, offset, length);
        return this;
    }

    /**
     * Adds count bytes to be filled in place and returns a big-endian view of just them, so that
     * runs of numbers are written in bulk.
     */
    ByteBuffer reserve(int count) {
        ByteBuffer b = room(count);
        ByteBuffer view = b.slice(b.position(), count);
        b.position(b.position() + count);
        return view;
    }

    /** A text; one that does not fit the 16-bit count is refused before any of it is added. */
    PacketBuilder putUtf(String text) {
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        if (bytes.length > MAX_UTF_BYTES) {
            throw new IllegalArgumentException("text of " + bytes.length + " bytes does not fit a 16-bit count");
        }
        putShort((short) bytes.length);
        return putBytes(bytes, 0, bytes.length);
    }

    PacketBuilder putBinary(byte[] bytes) {
        putInt(bytes.length);
        return putBytes(bytes, 0, bytes.length);
    }

    int size() {
        return buffer.position();
    }

    /**
     * The packet as built so far, ready to be written: a view of its bytes that keeps its own
     * position, so a write that stops part-way can be finished by another thread.
     */
    ByteBuffer contents() {
        return buffer.duplicate().flip();
    }

    /** Cuts a message to the longest prefix whose UTF-8 form fits the 16-bit count. */
    static String truncateUtf(String text) {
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
