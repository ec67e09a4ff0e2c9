// Feeds the server's request reader mutated and generated request streams, and judges how each input ends.
package pelo.nativebridge;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.PrintWriter;
import java.io.StringWriter;
import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
import java.nio.channels.Channels;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;
import pelo.nativebridge.requests.Members;
import pelo.nativebridge.requests.NativeRequests;
import pelo.nativebridge.requests.ObjectNames;
import pelo.nativebridge.requests.RequestContext;
import pelo.nativebridge.requests.Served;
import pelo.nativebridge.requests.TypeNames;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.PacketBuilder;
import pelo.nativebridge.wire.PacketReader;
import pelo.nativebridge.wire.ProtocolViolation;

/**
 * A seeded fuzz driver for the Java side's request reader and the serving of what it read. Each
 * input is a stream of native requests, read the way a connection's reader thread reads them and
 * served on the same thread against a few published objects. An input may end in a response, an
 * answered protocol violation or the end of the stream; anything else is a fault: an exception other
 * than those, a response whose shape is not the one its request code calls for, an input that makes
 * the server allocate far more than it carries, or one that takes seconds.
 *
 * <p>Inputs come from a seed corpus (request streams recorded from the real library) by mutation,
 * and from a generator that knows the request grammar. It is not coverage-guided: a coverage-guided
 * Java fuzzer would keep the inputs that reach new branches and mutate those further, which finds
 * deep paths (a signature that parses, then arguments that fit it, then a member that exists) far
 * sooner than blind mutation does.
 *
 * <p>Usage: {@code RequestReaderFuzz seconds corpusDir findingsDir [seed]}. Exit status 1 when a
 * fault was found; each kind of fault is saved once, as {@code fault-N.bin} with its report.
 */
public final class RequestReaderFuzz {
    /** The one class of the fixture's own that requests may name, besides a few harmless JDK classes. */
    public static final class Target {
        public int intValue = 7;
        public boolean booleanValue = true;
        public byte byteValue = 1;
        public char charValue = 'x';
        public short shortValue = 2;
        public long longValue = 3;
        public float floatValue = 1.5f;
        public double doubleValue = 2.5;
        public Object objectValue = "text";
        public String text = "h\u00e9llo";
        public int[] ints = {1, 2, 3};
        public String[] names = {"a", null, "c"};
        public static int counter;
        public static String label = "label";

        public Target() {}

        public Target(int intValue, String text) {
            this.intValue = intValue;
            this.text = text;
        }

        public int plus(int x) { return intValue + x; }
        public String describe(boolean z, byte b, char c, short s, int i, long j, float f, double d, String t, int[] a) {
            return z + " " + b + " " + c + " " + s + " " + i + " " + j + " " + f + " " + d + " " + t + " " + a.length;
        }
        public void touch() { intValue++; }
        public static long sum(int[] values) {
            long total = 0;
            for (int v : values) {
                total += v;
            }
            return total;
        }
        public static String join(String a, String b) { return a + "|" + b; }
        public static void fail(String message) { throw new IllegalStateException(message); }
    }

    private static final Set<String> LOADABLE = Set.of(Target.class.getName(), "java.lang.String", "java.lang.Object",
        "java.lang.Integer", "java.lang.Long", "java.lang.Double", "java.lang.Boolean", "java.lang.Number");

    /** Loads the fixture and a few JDK classes only: fuzzed names must not reach the rest of the JDK. */
    private static final ClassLoader FENCED = new ClassLoader(null) {
        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            if (!LOADABLE.contains(name)) {
                throw new ClassNotFoundException(name);
            }
            return Class.forName(name, false, RequestReaderFuzz.class.getClassLoader());
        }
    };

    private static final String[] DICTIONARY = {
        "target", "text", "ints", "names", "null", "intValue", "booleanValue", "longValue", "doubleValue", "objectValue",
        "counter", "label", "plus", "describe", "touch", "sum", "join", "fail", "I", "J", "D", "Z", "[I", "[[I",
        "Ljava/lang/String;", "Ljava/lang/Object;", "[Ljava/lang/String;", "ZBCSIJFDLjava/lang/String;[I",
        Target.class.getName(), "java.lang.String", "int", "int[]", "java.lang.String[]", "[", "L", ";",
        "java.lang.String#1", "int[]#2",
    };
    private static final long[] INTERESTING = {0, 1, 2, -1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
        0x7FFFFFFFL, 0x80000000L, 1 << 20, 255, 256};

    /**
     * More than this many bytes allocated for one request is a fault, since requests carry a few
     * kilobytes: the system property pelo.fuzz.allocationLimitMiB, 256 by default.
     */
    private static final long ALLOCATION_LIMIT = Long.getLong("pelo.fuzz.allocationLimitMiB", 256) << 20;
    private static final long SLOW_NANOS = 2_000_000_000L;

    private final Random random;
    private final List<byte[]> seeds;
    private final Path findings;
    private final Map<String, Object> published = new ConcurrentHashMap<>();
    private final AtomicLong serial = new AtomicLong();
    private final TypeNames types = new TypeNames(FENCED);
    private final Members members = new Members();
    private final Charset ebcdic;
    private final Map<String, Integer> faults = new LinkedHashMap<>();
    private final Set<String> outcomes = new HashSet<>();
    private final Map<String, Long> endings = new HashMap<>();
    private final com.sun.management.ThreadMXBean threads =
        (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();

    private RequestReaderFuzz(long seed, List<byte[]> seeds, Path findings) {
        this.random = new Random(seed);
        this.seeds = seeds;
        this.findings = findings;
        Charset chosen;
        try {
            chosen = Charset.forName("IBM1047");
        } catch (IllegalArgumentException e) {
            chosen = StandardCharsets.ISO_8859_1;
        }
        this.ebcdic = chosen;
        published.put("target", new Target());
        published.put("text", "h\u00e9llo\u0000w\u00f6rld");
        published.put("ints", new int[] {10, 20, 30});
        published.put("names", new String[] {"x", null, "z"});
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 3) {
            System.err.println("usage: RequestReaderFuzz seconds corpusDir findingsDir [seed]");
            System.exit(2);
        }
        long seconds = Long.parseLong(args[0]);
        long seed = args.length > 3 ? Long.parseLong(args[3]) : System.nanoTime();
        List<byte[]> seeds = new ArrayList<>();
        try (Stream<Path> files = Files.list(Path.of(args[1]))) {
            for (Path p : files.sorted().toList()) {
                seeds.add(Files.readAllBytes(p));
            }
        }
        Path findings = Path.of(args[2]);
        Files.createDirectories(findings);
        RequestReaderFuzz fuzz = new RequestReaderFuzz(seed, seeds, findings);
        System.exit(fuzz.run(seconds, seed) ? 0 : 1);
    }

    private boolean run(long seconds, long seed) throws IOException {
        long start = System.nanoTime();
        long deadline = start + seconds * 1_000_000_000L;
        long executions = 0;
        long bytes = 0;
        // The seeds themselves first, unchanged.
        for (byte[] s : seeds) {
            execute(s);
            executions++;
        }
        while (System.nanoTime() < deadline) {
            byte[] input = next();
            execute(input);
            executions++;
            bytes += input.length;
        }
        double elapsed = (System.nanoTime() - start) / 1e9;
        System.out.printf("stat::seed: %d%n", seed);
        System.out.printf("stat::number_of_executed_units: %d%n", executions);
        System.out.printf("stat::average_exec_per_sec: %d%n", (long) (executions / elapsed));
        System.out.printf("stat::bytes_fed: %d%n", bytes);
        System.out.printf("stat::distinct_outcomes: %d (request code by status or ending)%n", outcomes.size());
        System.out.printf("stat::endings: %s%n", endings);
        System.out.printf("stat::faults: %d%n", faults.size());
        faults.forEach((kind, n) -> System.out.printf("fault: %s (%d inputs)%n", kind, n));
        return faults.isEmpty();
    }

    // ---- Inputs.

    private byte[] next() {
        byte[] base;
        if (seeds.isEmpty() || random.nextInt(4) == 0) {
            base = generate();
        } else {
            base = seeds.get(random.nextInt(seeds.size())).clone();
        }
        int mutations = random.nextInt(5);
        for (int i = 0; i < mutations; i++) {
            base = mutate(base);
        }
        return base;
    }

    private byte[] mutate(byte[] in) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        int at = in.length == 0 ? 0 : random.nextInt(in.length);
        switch (random.nextInt(8)) {
            case 0 -> {
                byte[] copy = in.clone();
                if (copy.length > 0) {
                    copy[at] ^= (byte) (1 << random.nextInt(8));
                }
                return copy;
            }
            case 1, 2 -> {
                // A count or a code set to a boundary value, big-endian, 2 or 4 bytes wide.
                byte[] copy = in.clone();
                long v = INTERESTING[random.nextInt(INTERESTING.length)];
                int width = random.nextBoolean() ? 2 : 4;
                for (int i = 0; i < width && at + i < copy.length; i++) {
                    copy[at + i] = (byte) (v >>> (8 * (width - 1 - i)));
                }
                return copy;
            }
            case 3 -> {
                out.write(in, 0, at);
                byte[] noise = new byte[1 + random.nextInt(8)];
                random.nextBytes(noise);
                out.writeBytes(noise);
                out.write(in, at, in.length - at);
            }
            case 4 -> {
                int n = Math.min(in.length - at, 1 + random.nextInt(16));
                out.write(in, 0, at);
                out.write(in, at + n, in.length - at - n);
            }
            case 5 -> {
                // A piece of another input, or another whole request.
                byte[] other = seeds.isEmpty() || random.nextBoolean() ? generate() : seeds.get(random.nextInt(seeds.size()));
                int from = other.length == 0 ? 0 : random.nextInt(other.length);
                out.write(in, 0, at);
                out.write(other, from, other.length - from);
                out.write(in, at, in.length - at);
            }
            case 6 -> {
                byte[] word = DICTIONARY[random.nextInt(DICTIONARY.length)].getBytes(StandardCharsets.UTF_8);
                out.write(in, 0, at);
                if (random.nextBoolean()) {
                    out.write(word.length >> 8);
                    out.write(word.length);
                }
                out.writeBytes(word);
                out.write(in, at, in.length - at);
            }
            default -> {
                int n = Math.min(in.length - at, 1 + random.nextInt(32));
                out.write(in, 0, at + n);
                out.write(in, at, in.length - at);
            }
        }
        return out.toByteArray();
    }

    private String word() {
        return random.nextInt(8) == 0 ? "\u00e9\n%s\u0000" : DICTIONARY[random.nextInt(DICTIONARY.length)];
    }

    /** One to three requests built from the grammar, with a lie about a count now and then. */
    private byte[] generate() {
        PacketBuilder all = new PacketBuilder();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (int n = 1 + random.nextInt(3); n > 0; n--) {
            int[] codes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 16, 18, 20, 22, 27, 28, 29, 30, 32, 38, 40, 44, 48,
                50, 51, 52, 53, 54, 55, 60, 61, 62, 70, 71, 19, 63, 99};
            int code = codes[random.nextInt(codes.length)];
            PacketBuilder p = all.startRequest(random.nextInt(), code);
            int type = code % 10;
            if (code <= 18) {
                p.putUtf(word()).putUtf(word());
                if (code >= 10) {
                    value(p, code - 10);
                }
            } else if (code < 30) {
                String signature = word();
                p.putBoolean(random.nextBoolean()).putUtf(word()).putUtf(signature).putUtf(word());
                for (int i = random.nextInt(4); i > 0; i--) {
                    value(p, random.nextInt(9));
                }
            } else if (code < 50) {
                p.putUtf(word()).putInt(random.nextInt(4)).putInt(count());
                if (code >= 40) {
                    for (int i = random.nextInt(4); i > 0; i--) {
                        value(p, type);
                    }
                }
            } else if (code == 50 || code == 51 || code == 62 || code == 70) {
                p.putUtf(word());
            } else if (code <= 55) {
                if (code % 2 == 0) {
                    p.putUtf(word());
                }
                byte[] b = new byte[random.nextInt(8)];
                random.nextBytes(b);
                p.putInt(random.nextInt(10) == 0 ? count() : b.length).putBytes(b, 0, b.length);
            } else if (code == 60 || code == 61) {
                if (code == 60) {
                    p.putUtf(word());
                }
                p.putUtf(word()).putInt(count());
            } else if (code == 71) {
                p.putUtf(word()).putUtf(word());
                for (int i = random.nextInt(3); i > 0; i--) {
                    value(p, random.nextInt(9));
                }
            }
            ByteBuffer contents = p.contents();
            byte[] built = new byte[contents.remaining()];
            contents.get(built);
            out.writeBytes(built);
        }
        return out.toByteArray();
    }

    private int count() {
        return random.nextInt(10) == 0 ? (int) INTERESTING[random.nextInt(INTERESTING.length)] : random.nextInt(5);
    }

    /** A value of a type in the field codes' order: int, boolean, byte, char, short, long, float, double, object. */
    private void value(PacketBuilder p, int type) {
        switch (type) {
            case 0 -> p.putInt(random.nextInt());
            case 1, 2 -> p.putByte(random.nextInt(256));
            case 3, 4 -> p.putShort((short) random.nextInt());
            case 5 -> p.putLong(random.nextLong());
            case 6 -> p.putFloat(random.nextFloat());
            case 7 -> p.putDouble(random.nextDouble());
            default -> p.putUtf(word());
        }
    }

    // ---- Running one input and judging it.

    private void execute(byte[] input) throws IOException {
        RequestContext context =
            new RequestContext(new ObjectNames(published, serial, ObjectNames.Quotas.DEFAULT), types, members, ebcdic);
        PacketReader reader = new PacketReader(Channels.newChannel(new ByteArrayInputStream(input)));
        long thread = Thread.currentThread().getId();
        String ending;
        int code = -1;
        try {
            ending = "end of stream";
            while (true) {
                int type = reader.readPacketType();
                if (type < 0) {
                    break;
                }
                int id = reader.readInt();
                if (type != PacketBuilder.REQUEST) {
                    ending = "a packet that is not a request";
                    break;
                }
                code = reader.readUnsignedShort();
                long allocatedBefore = threads.getThreadAllocatedBytes(thread);
                long started = System.nanoTime();
                Served served;
                try {
                    served = NativeRequests.read(code, reader, context);
                } catch (ProtocolViolation e) {
                    outcome(code, "violation " + e.status);
                    ending = "protocol violation";
                    break;
                }
                PacketBuilder out = new PacketBuilder().startResponse(id);
                try {
                    served.serve(out);
                } catch (BridgeError e) {
                    out.errorResponse(id, e.status, e.detail());
                }
                checkResponse(code, id, out, input);
                judgeCost(code, input, threads.getThreadAllocatedBytes(thread) - allocatedBefore,
                    System.nanoTime() - started);
            }
        } catch (EOFException e) {
            ending = "end of stream inside a packet";
        } catch (IOException | RuntimeException | Error e) {
            fault("an input ended in " + e.getClass().getName() + " " + where(e), input, e);
            ending = "fault";
        }
        outcome(code, ending);
        endings.merge(ending, 1L, Long::sum);
    }

    /** Codes nobody sends count as one, so that the outcomes stay a measure of the ground covered. */
    private void outcome(int code, String what) {
        outcomes.add((code < 100 ? Integer.toString(code) : "other") + ":" + what);
    }

    /** A request of a few bytes may not cost the server hundreds of megabytes or seconds. */
    private void judgeCost(int code, byte[] input, long allocated, long took) {
        if (allocated > ALLOCATION_LIMIT) {
            fault("a request of code " + code + " made the server allocate more than " + (ALLOCATION_LIMIT >> 20)
                + " MiB", input, null);
        }
        if (took > SLOW_NANOS) {
            fault("a request of code " + code + " took more than " + SLOW_NANOS / 1_000_000_000L + " s", input, null);
        }
    }

    /** The response must have the shape its request code calls for, and nothing after it. */
    private void checkResponse(int code, int id, PacketBuilder out, byte[] input) {
        ByteBuffer r = out.contents().slice();
        String problem = null;
        try {
            if (r.get() != PacketBuilder.RESPONSE || r.getInt() != id) {
                problem = "a response with another type or id";
            } else {
                int status = r.getInt();
                outcome(code, Integer.toString(status));
                if (status == BridgeStatus.INTERNAL_ERROR) {
                    problem = "status 21 (a failure inside the server) for code " + code;
                } else if (status != BridgeStatus.OK) {
                    skip(r, r.getShort() & 0xFFFF);
                } else {
                    payload(r, code);
                }
                if (problem == null && r.hasRemaining()) {
                    problem = "a response to code " + code + " with " + r.remaining() + " bytes more than its shape";
                }
            }
        } catch (RuntimeException e) {
            problem = "a response to code " + code + " shorter than its shape";
        }
        if (problem != null) {
            fault(problem, input, null);
        }
    }

    private static final int[] WIDTHS = {4, 1, 1, 2, 2, 8, 4, 8};

    private static void payload(ByteBuffer r, int code) {
        if (code >= 1 && code <= 9) {
            element(r, code - 1);
        } else if (code >= 20 && code <= 28) {
            element(r, code - 20);
        } else if (code >= 30 && code <= 38) {
            int n = r.getInt();
            if (n < 0) {
                throw new IllegalStateException("negative element count");
            }
            for (int i = 0; i < n; i++) {
                element(r, code - 30);
            }
        } else if (code == 50 || code == 51) {
            skip(r, r.getInt());
        } else if (code == 53 || code == 55 || code == 61 || code == 71) {
            skip(r, r.getShort() & 0xFFFF);
        } else if (code == 62) {
            r.getInt();
        }
    }

    private static void element(ByteBuffer r, int type) {
        skip(r, type == 8 ? r.getShort() & 0xFFFF : WIDTHS[type]);
    }

    private static void skip(ByteBuffer r, int n) {
        r.position(r.position() + n);
    }

    private static String where(Throwable e) {
        for (StackTraceElement frame : e.getStackTrace()) {
            if (frame.getClassName().startsWith("pelo.nativebridge.") && !frame.getClassName().contains("Fuzz")) {
                return "at " + frame.getClassName() + "." + frame.getMethodName() + ":" + frame.getLineNumber();
            }
        }
        return "";
    }

    private void fault(String kind, byte[] input, Throwable e) {
        int seen = faults.merge(kind, 1, Integer::sum);
        if (seen > 1) {
            return;
        }
        System.out.println("FAULT: " + kind);
        try {
            Path file = findings.resolve("fault-" + faults.size() + ".bin");
            Files.write(file, input);
            StringWriter report = new StringWriter();
            report.write(kind + "\n");
            if (e != null) {
                e.printStackTrace(new PrintWriter(report));
            }
            Files.writeString(findings.resolve("fault-" + faults.size() + ".txt"), report.toString());
        } catch (IOException io) {
            System.out.println("could not save the input: " + io);
        }
    }
}
