// Peers that try to make the server hold memory or classes without bound, and what the server holds at the end of each.
package pelo.nativebridge;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.net.StandardProtocolFamily;
import java.net.URI;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Stream;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.RequestCodes;

/**
 * Runs one attack against a server in this JVM and prints one line: how its requests were
 * answered, and the heap (after a collection, and its peak during the attack) and metaspace in
 * use at its end. Only settings every version of the server has are used, so the same driver
 * measures a server before and after a change. Run by scripts/memory-attacks.sh:
 *
 * <pre>
 * java -Xmx1g -cp classes:test-classes pelo.nativebridge.MemoryAttacks ATTACK [COUNT]
 * </pre>
 *
 * ATTACK is array-types (120 connections in turn, each creating arrays of 1,000 element types
 * no other uses), field-types (COUNT field gets, default 600,000, on distinct array types that
 * no array is made of), results (four calls of "x".repeat(200 MiB) under the restricted policy
 * and a 1 MiB byte quota), empty-strings (four connections of 1,000,000 empty strings each),
 * huge-string (a 300 MiB string under a 1 MiB byte quota) or big-arguments (one call whose
 * 5,000 arguments are names of 64 KiB).
 */
final class MemoryAttacks {
    private MemoryAttacks() {}

    /** A blocking peer that writes requests and reads just the status of each answer, skipping the rest. */
    private static final class Peer implements AutoCloseable {
        private final SocketChannel channel;
        private final ByteBuffer in = ByteBuffer.allocate(1 << 16);
        private int nextId = 1;

        Peer(Path socket) throws IOException {
            channel = SocketChannel.open(StandardProtocolFamily.UNIX);
            channel.connect(UnixDomainSocketAddress.of(socket));
            in.flip();
        }

        static ByteBuffer request(int id, int code, int room) {
            return ByteBuffer.allocate(7 + room).put((byte) 1).putInt(id).putShort((short) code);
        }

        static void utf(ByteBuffer b, String text) {
            byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
            b.putShort((short) bytes.length).put(bytes);
        }

        void write(ByteBuffer b) throws IOException {
            b.flip();
            while (b.hasRemaining()) {
                channel.write(b);
            }
        }

        /** Writes count zero bytes as a part of the request being sent. */
        void zeros(long count) throws IOException {
            ByteBuffer chunk = ByteBuffer.allocate(1 << 20);
            for (long left = count; left > 0; left -= chunk.capacity()) {
                chunk.clear().limit((int) Math.min(left, chunk.capacity()));
                while (chunk.hasRemaining()) {
                    channel.write(chunk);
                }
            }
        }

        int id() {
            return nextId++;
        }

        private void need(int count) throws IOException {
            while (in.remaining() < count) {
                in.compact();
                int n = channel.read(in);
                in.flip();
                if (n < 0) {
                    throw new IOException("closed by the server");
                }
            }
        }

        /** The status of the next answer; a success's payload of a name (or an int, when asked) is skipped. */
        int status(boolean nameFollows, int fixed) throws IOException {
            need(9);
            in.get();
            in.getInt();
            int status = in.getInt();
            if (status != 0) {
                need(2);
                int length = in.getChar();
                skip(length);
            } else if (nameFollows) {
                need(2);
                skip(in.getChar());
            } else {
                skip(fixed);
            }
            return status;
        }

        private void skip(int count) throws IOException {
            while (count > 0) {
                need(1);
                int n = Math.min(count, in.remaining());
                in.position(in.position() + n);
                count -= n;
            }
        }

        @Override
        public void close() throws IOException {
            channel.close();
        }
    }

    /** How the requests were answered, by status. */
    private static final class Tally {
        final Map<Integer, Integer> byStatus = new TreeMap<>();

        void add(int status) {
            byStatus.merge(status, 1, Integer::sum);
        }

        @Override
        public String toString() {
            return byStatus.toString();
        }
    }

    public static void main(String[] args) throws Exception {
        String attack = args.length > 0 ? args[0] : "";
        int count = args.length > 1 ? Integer.parseInt(args[1]) : 600_000;
        Path directory = Files.createTempDirectory("attack");
        NativeBridgeServer.Builder builder =
                NativeBridgeServer.builder().socketPath(directory.resolve("s/NativeBridgeServer"));
        if (attack.equals("results")) {
            builder.byteQuota(1 << 20).accessPolicy(AccessPolicy.restricted(List.of()));
        } else if (attack.equals("huge-string")) {
            builder.byteQuota(1 << 20);
        }
        Tally tally = new Tally();
        String open;
        resetPeaks();
        try (NativeBridgeServer server = builder.build()) {
            server.start();
            Path socket = server.socketPath();
            open = switch (attack) {
                case "array-types" -> arrayTypes(socket, tally);
                case "field-types" -> fieldTypes(socket, count, tally);
                case "results" -> results(socket, tally);
                case "empty-strings" -> emptyStrings(socket, tally);
                case "huge-string" -> hugeString(socket, tally);
                case "big-arguments" -> bigArguments(socket, tally);
                default -> throw new IllegalArgumentException("no attack " + attack);
            };
            // Once the connections have ended: what stays is what the server keeps for good.
            long deadline = System.nanoTime() + 10_000_000_000L;
            while (!server.connections().isEmpty() && System.nanoTime() < deadline) {
                Thread.sleep(10);
            }
            System.gc();
            // An ended connection's table is emptied after it has left the list; and time to look
            // inside with jcmd, when asked for.
            Thread.sleep(Long.getLong("attack.pause", 2) * 1000);
            System.gc();
            System.out.printf(
                    "ATTACK %s: answers by status %s; %s; heap %.1f MB after (peak %.1f MB), metaspace %.1f MB%n",
                    attack, tally, open, mb(heapUsed()), mb(heapPeak()), mb(metaspaceUsed()));
        }
    }

    /** Class names of java.base to make array types of, read from the runtime image. */
    private static List<String> classNames() throws IOException {
        FileSystem jrt = FileSystems.getFileSystem(URI.create("jrt:/"));
        try (Stream<Path> files = Files.walk(jrt.getPath("/modules/java.base"))) {
            return files.map(Path::toString)
                    .filter(f -> f.endsWith(".class") && !f.contains("$") && !f.endsWith("module-info.class"))
                    .map(f -> f.substring("/modules/java.base/".length(), f.length() - ".class".length()))
                    .sorted()
                    .toList();
        }
    }

    /** The element type text of the index-th distinct array type: a class of java.base, at some depth. */
    private static String arrayType(List<String> bases, int index) {
        return "[".repeat(1 + index / bases.size()) + "L" + bases.get(index % bases.size()) + ";";
    }

    private static String arrayTypes(Path socket, Tally tally) throws IOException {
        List<String> bases = classNames();
        for (int c = 0; c < 120; c++) {
            try (Peer peer = new Peer(socket)) {
                for (int t = 0; t < 1000; t++) {
                    ByteBuffer b = Peer.request(peer.id(), RequestCodes.CREATE_ARRAY, 1024);
                    Peer.utf(b, arrayType(bases, c * 1000 + t));
                    b.putInt(1);
                    peer.write(b);
                    tally.add(peer.status(true, 0));
                }
            }
        }
        return "120 connections of 1,000 array types each, all ended";
    }

    private static String fieldTypes(Path socket, int count, Tally tally) throws IOException {
        List<String> bases = classNames();
        try (Peer peer = new Peer(socket)) {
            for (int i = 0; i < count; i++) {
                ByteBuffer b = Peer.request(peer.id(), RequestCodes.GET_FIELD, 1024);
                Peer.utf(b, arrayType(bases, i));
                Peer.utf(b, "x");
                peer.write(b);
                tally.add(peer.status(false, 4));
            }
        }
        return count + " field gets on distinct array types, connection ended";
    }

    private static String results(Path socket, Tally tally) throws IOException {
        try (Peer peer = new Peer(socket)) {
            ByteBuffer named = Peer.request(peer.id(), RequestCodes.CREATE_NAMED_STRING_UTF8, 16);
            Peer.utf(named, "x");
            named.putInt(1).put((byte) 'x');
            peer.write(named);
            tally.add(peer.status(false, 0));
            for (int i = 0; i < 4; i++) {
                ByteBuffer b = Peer.request(peer.id(), RequestCodes.CALL_METHOD + JavaType.OBJECT.ordinal(), 64);
                b.put((byte) 0);
                Peer.utf(b, "repeat");
                Peer.utf(b, "I");
                Peer.utf(b, "x");
                b.putInt(200 << 20);
                peer.write(b);
                tally.add(peer.status(true, 0));
            }
            System.gc();
            return String.format("heap %.1f MB with the connection open", mb(heapUsed()));
        }
    }

    private static String emptyStrings(Path socket, Tally tally) throws IOException {
        List<Peer> peers = new ArrayList<>();
        try {
            for (int c = 0; c < 4; c++) {
                Peer peer = new Peer(socket);
                peers.add(peer);
                for (int i = 0; i < 1_000_000; i++) {
                    ByteBuffer b = Peer.request(peer.id(), RequestCodes.CREATE_STRING_UTF8, 4);
                    b.putInt(0);
                    peer.write(b);
                    tally.add(peer.status(true, 0));
                }
            }
            System.gc();
            return String.format("heap %.1f MB with the 4 connections open", mb(heapUsed()));
        } finally {
            for (Peer peer : peers) {
                peer.close();
            }
        }
    }

    private static String hugeString(Path socket, Tally tally) throws IOException {
        try (Peer peer = new Peer(socket)) {
            int huge = 300 << 20;
            ByteBuffer b = Peer.request(peer.id(), RequestCodes.CREATE_STRING_UTF8, 4);
            b.putInt(huge);
            peer.write(b);
            peer.zeros(huge);
            tally.add(peer.status(true, 0));
            return goesOn(peer, tally);
        }
    }

    private static String bigArguments(Path socket, Tally tally) throws IOException {
        try (Peer peer = new Peer(socket)) {
            int arguments = 5_000;
            String name = "n".repeat(65_535);
            ByteBuffer b = Peer.request(peer.id(), RequestCodes.CALL_METHOD + JavaType.VOID.ordinal(), 1 << 16);
            b.put((byte) 1);
            Peer.utf(b, "nothing");
            Peer.utf(b, "[I".repeat(arguments));
            Peer.utf(b, "java.lang.Math");
            peer.write(b);
            ByteBuffer argument = ByteBuffer.allocate(2 + 65_535);
            for (int i = 0; i < arguments; i++) {
                argument.clear();
                Peer.utf(argument, name);
                peer.write(argument);
            }
            tally.add(peer.status(false, 0));
            return goesOn(peer, tally);
        }
    }

    /** Whether the connection still answers after the attack. */
    private static String goesOn(Peer peer, Tally tally) throws IOException {
        ByteBuffer b = Peer.request(peer.id(), RequestCodes.CREATE_STRING_UTF8, 8);
        b.putInt(1).put((byte) 'y');
        try {
            peer.write(b);
            tally.add(peer.status(true, 0));
            return "the connection went on";
        } catch (IOException e) {
            return "the connection ended (" + e.getMessage() + ")";
        }
    }

    private static void resetPeaks() {
        ManagementFactory.getMemoryPoolMXBeans().forEach(MemoryPoolMXBean::resetPeakUsage);
    }

    private static long heapUsed() {
        return ManagementFactory.getMemoryMXBean().getHeapMemoryUsage().getUsed();
    }

    /** The sum of the heap pools' peaks: above the heap's true peak, never below it. */
    private static long heapPeak() {
        return ManagementFactory.getMemoryPoolMXBeans().stream()
                .filter(p -> p.getType() == MemoryType.HEAP)
                .mapToLong(p -> p.getPeakUsage().getUsed())
                .sum();
    }

    private static long metaspaceUsed() {
        return ManagementFactory.getMemoryPoolMXBeans().stream()
                .filter(p -> p.getName().equals("Metaspace"))
                .mapToLong(p -> p.getUsage().getUsed())
                .sum();
    }

    private static double mb(long bytes) {
        return bytes / 1e6;
    }
}
