// The native side of the protocol played byte by byte by a test, every read bounded by a timeout.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.net.SocketTimeoutException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.function.Consumer;

/**
 * A native peer: sends requests and responses as exact bytes and reads what the server sends.
 * Reads and writes wait at most {@link #TIMEOUT}, so a server that never answers, or never reads,
 * fails the test instead of hanging it.
 */
final class ScriptedPeer implements AutoCloseable {
    static final Duration TIMEOUT = Duration.ofSeconds(10);

    /** Big-endian bytes as the native side writes them; texts are raw UTF-8 with a 16-bit count. */
    static final class Bytes {
        private final ByteArrayOutputStream out = new ByteArrayOutputStream();

        Bytes b(int v) {
            out.write(v);
            return this;
        }

        Bytes z(boolean v) {
            return b(v ? 1 : 0);
        }

        Bytes s(int v) {
            return b(v >> 8).b(v);
        }

        Bytes c(char v) {
            return s(v);
        }

        Bytes i(int v) {
            return s(v >> 16).s(v);
        }

        Bytes l(long v) {
            return i((int) (v >> 32)).i((int) v);
        }

        Bytes f(float v) {
            return i(Float.floatToRawIntBits(v));
        }

        Bytes d(double v) {
            return l(Double.doubleToRawLongBits(v));
        }

        Bytes raw(byte[] bytes) {
            out.writeBytes(bytes);
            return this;
        }

        Bytes utf(String text) {
            byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
            return s(bytes.length).raw(bytes);
        }

        Bytes binary(byte[] bytes) {
            return i(bytes.length).raw(bytes);
        }

        byte[] toByteArray() {
            return out.toByteArray();
        }
    }

    /** A response header read from the server: status and, when nonzero, its message. */
    record Reply(int status, String message) {}

    /** A request of the server's own: id and code; the payload is read by the test. */
    record Incoming(int id, int code) {}

    private final SocketChannel channel;
    private final Selector selector;
    private final ByteBuffer buffer = ByteBuffer.allocate(64 * 1024);
    private int nextId = 100;

    private ScriptedPeer(SocketChannel channel) throws IOException {
        this.channel = channel;
        channel.configureBlocking(false);
        this.selector = Selector.open();
        channel.register(selector, SelectionKey.OP_READ);
        buffer.flip();
    }

    static ScriptedPeer connect(Path socket) throws IOException {
        SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
        channel.connect(UnixDomainSocketAddress.of(socket));
        return new ScriptedPeer(channel);
    }

    /** Sends a request packet with a fresh id; returns the id. */
    int request(int code, Consumer<Bytes> payload) throws IOException {
        int id = nextId++;
        Bytes packet = new Bytes().b(1).i(id).s(code);
        payload.accept(packet);
        send(packet.toByteArray());
        return id;
    }

    /** Sends bytes; a server that stops reading fails the test after the timeout. */
    void send(byte[] bytes) throws IOException {
        ByteBuffer out = ByteBuffer.wrap(bytes);
        long deadline = System.nanoTime() + TIMEOUT.toNanos();
        while (out.hasRemaining()) {
            if (channel.write(out) == 0) {
                if (System.nanoTime() - deadline > 0) {
                    throw new SocketTimeoutException("the server read nothing more within " + TIMEOUT);
                }
                Thread.onSpinWait();
            }
        }
    }

    /**
     * Sends the packet over and over, reading nothing, until the server has taken no byte for the
     * given time or the packet has gone count times; returns the bytes that went. A packet the
     * server stopped in the middle of is left for {@link #send} to finish.
     */
    long flood(byte[] packet, int count, Duration stall) throws IOException {
        int batch = Math.max(1, Math.min(count, (256 * 1024) / packet.length));
        ByteBuffer copies = ByteBuffer.allocate(batch * packet.length);
        for (int i = 0; i < batch; i++) {
            copies.put(packet);
        }
        long total = (long) count * packet.length;
        long sent = 0;
        try (Selector writable = Selector.open()) {
            channel.register(writable, SelectionKey.OP_WRITE);
            while (sent < total) {
                copies.clear();
                copies.position((int) (sent % copies.capacity()));
                copies.limit((int) Math.min(copies.capacity(), copies.position() + total - sent));
                int written = channel.write(copies);
                if (written == 0) {
                    writable.selectedKeys().clear();
                    if (writable.select(stall.toMillis()) == 0) {
                        break;
                    }
                }
                sent += written;
            }
        }
        return sent;
    }

    /** Ends what the peer sends: the server reads an end of stream, and its answers can still be read. */
    void shutdownOutput() throws IOException {
        channel.shutdownOutput();
    }

    /** Reads the response to id: type 2, the id, the status, and the message when the status is not 0. */
    Reply reply(int id) throws IOException {
        assertEquals(2, u8(), "packet type");
        assertEquals(id, i32(), "response id");
        int status = i32();
        return new Reply(status, status == 0 ? null : utf());
    }

    /** Sends a request and checks that it is answered with status 0 (the payload is left to read). */
    void ok(int code, Consumer<Bytes> payload) throws IOException {
        int id = request(code, payload);
        Reply reply = reply(id);
        assertEquals(0, reply.status(), () -> "status of code " + code + ": " + reply.message());
    }

    /** Sends a request and returns its error reply. */
    Reply fails(int code, Consumer<Bytes> payload) throws IOException {
        return reply(request(code, payload));
    }

    /** Reads the header of a request from the server. */
    Incoming incoming() throws IOException {
        assertEquals(1, u8(), "packet type");
        return new Incoming(i32(), u16());
    }

    void respond(int id, char letter, Consumer<Bytes> value) throws IOException {
        Bytes packet = new Bytes().b(2).i(id).i(0).b(letter);
        value.accept(packet);
        send(packet.toByteArray());
    }

    void respondError(int id, int status, String message, int systemCode, int componentCode) throws IOException {
        send(new Bytes()
                .b(2)
                .i(id)
                .i(status)
                .utf(message)
                .i(systemCode)
                .i(componentCode)
                .toByteArray());
    }

    /**
     * True when the server closes the connection within the timeout and nothing more arrives. A
     * close with unread input resets the connection, which counts as closed as well.
     */
    boolean closedByServer() throws IOException {
        try {
            require(1);
            return false;
        } catch (SocketTimeoutException e) {
            throw e;
        } catch (IOException e) {
            return true;
        }
    }

    int u8() throws IOException {
        require(1);
        return buffer.get() & 0xFF;
    }

    int u16() throws IOException {
        require(2);
        return buffer.getChar();
    }

    short i16() throws IOException {
        require(2);
        return buffer.getShort();
    }

    int i32() throws IOException {
        require(4);
        return buffer.getInt();
    }

    long i64() throws IOException {
        require(8);
        return buffer.getLong();
    }

    float f32() throws IOException {
        require(4);
        return buffer.getFloat();
    }

    double f64() throws IOException {
        require(8);
        return buffer.getDouble();
    }

    byte[] bytes(int count) throws IOException {
        byte[] out = new byte[count];
        for (int i = 0; i < count; i++) {
            out[i] = (byte) u8();
        }
        return out;
    }

    String utf() throws IOException {
        return new String(bytes(u16()), StandardCharsets.UTF_8);
    }

    /** Skips a run of ints as an array get answers it: its count, then the ints; returns their bytes. */
    int binaryOfInts() throws IOException {
        int count = i32();
        for (int i = 0; i < count; i++) {
            i32();
        }
        return count * 4;
    }

    byte[] binary() throws IOException {
        return bytes(i32());
    }

    private void require(int count) throws IOException {
        long deadline = System.nanoTime() + TIMEOUT.toNanos();
        while (buffer.remaining() < count) {
            long left = deadline - System.nanoTime();
            if (left <= 0) {
                throw new SocketTimeoutException("no data from the server within " + TIMEOUT);
            }
            selector.select(Math.max(1, left / 1_000_000));
            selector.selectedKeys().clear();
            buffer.compact();
            int n;
            try {
                n = channel.read(buffer);
            } finally {
                buffer.flip();
            }
            if (n < 0) {
                throw new EOFException("the server closed the connection");
            }
        }
    }

    @Override
    public void close() throws IOException {
        selector.close();
        channel.close();
    }
}
