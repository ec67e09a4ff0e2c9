// Attacks on a server in this JVM by peers that take more than their share, with the figures of each: run by
// scripts/attack.sh.
package pelo.nativebridge;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Consumer;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.RequestCodes;

/**
 * {@code AttackDriver <attack>}: starts a server with its default settings (and a narrower
 * connection limit per user where the server has that setting), runs the attack while a healthy
 * peer calls a method every 10 ms, and prints one line: the peak and final heap in use, the
 * JVM's threads at the end of the attack, the healthy peer's worst latency, and what the attack
 * met. Uses nothing but what every version of the server has, so that the same driver measures
 * the code before and after a change.
 */
public final class AttackDriver {
    private static final int CALL_INT = RequestCodes.CALL_METHOD + JavaType.INT.ordinal();
    private static final int CALL_VOID = RequestCodes.CALL_METHOD + JavaType.VOID.ordinal();
    private static final int GET_INTS = RequestCodes.GET_ARRAY + JavaType.INT.ordinal();

    private AttackDriver() {}

    /** What the attacks call. */
    public static final class Target {
        Target() {}

        public int quick() {
            return 2;
        }

        public static void sleep(long millis) throws InterruptedException {
            Thread.sleep(millis);
        }

        public int down(int depth) throws NativeCallException {
            return (Integer) NativeConnection.current().invokeRegistered("down", depth) + 1;
        }
    }

    interface Attack {
        String run(NativeBridgeServer server) throws Exception;
    }

    public static void main(String[] args) throws Exception {
        String name = args.length > 0 ? args[0] : "";
        Attack attack = switch (name) {
            case "unread-runs" ->
                server -> unread(server, GET_INTS, b -> b.utf("big").i(0).i(16_000), 18_200);
            case "unread-small" ->
                server -> unread(
                        server, RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"), 6_000_000);
            case "nested" -> AttackDriver::nested;
            case "closed-sleepers" -> AttackDriver::closedSleepers;
            case "connections" -> AttackDriver::connections;
            default -> null;
        };
        if (attack == null) {
            System.err.println("usage: AttackDriver unread-runs|unread-small|nested|closed-sleepers|connections");
            System.exit(2);
            return;
        }
        Path directory = Files.createTempDirectory("attack");
        NativeBridgeServer.Builder builder = NativeBridgeServer.builder().socketPath(directory.resolve("s/server"));
        try {
            // A narrower limit where the server has one, so the attack meets it within the descriptors.
            NativeBridgeServer.Builder.class
                    .getMethod("maxConnectionsPerUser", int.class)
                    .invoke(builder, 1000);
        } catch (NoSuchMethodException e) {
            // a server without the setting
        }
        NativeBridgeServer server = builder.build();
        server.publish("target", new Target());
        server.publish("fixture", new Fixture());
        server.publish("big", new int[16_000]);
        server.start();
        Healthy healthy = new Healthy(server.socketPath());
        Thread sampler = new Thread(AttackDriver::sampleHeap, "heap-sampler");
        sampler.setDaemon(true);
        sampler.start();
        String met;
        try {
            met = attack.run(server);
        } catch (Throwable t) {
            met = "attack failed: " + t;
        }
        int threads = ManagementFactory.getThreadMXBean().getThreadCount();
        String health = healthy.stop();
        System.gc();
        long finalHeap = used();
        System.out.printf(
                "ATTACK %s: peak heap %d MB, heap after GC %d MB, %d threads at the end; healthy peer: %s; %s%n",
                name, PEAK.get() >> 20, finalHeap >> 20, threads, health, met);
        System.out.flush();
        Runtime.getRuntime().halt(0);
    }

    private static final AtomicLong PEAK = new AtomicLong();

    private static long used() {
        Runtime runtime = Runtime.getRuntime();
        return runtime.totalMemory() - runtime.freeMemory();
    }

    private static void sampleHeap() {
        while (true) {
            PEAK.accumulateAndGet(used(), Math::max);
            try {
                Thread.sleep(20);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    /** A peer that calls a quick method every 10 ms and keeps its worst wait. */
    private static final class Healthy {
        private final Thread thread;
        private volatile boolean running = true;
        private volatile long worstNanos;
        private volatile long calls;
        private volatile String failure;
        private volatile long waitingSince;

        Healthy(Path socket) throws IOException {
            ScriptedPeer peer = ScriptedPeer.connect(socket);
            thread = new Thread(
                    () -> {
                        try (peer) {
                            while (running) {
                                long start = System.nanoTime();
                                waitingSince = start;
                                peer.ok(
                                        CALL_INT,
                                        b -> b.z(false).utf("quick").utf("").utf("target"));
                                peer.i32();
                                waitingSince = 0;
                                worstNanos = Math.max(worstNanos, System.nanoTime() - start);
                                calls++;
                                Thread.sleep(10);
                            }
                        } catch (Throwable t) {
                            failure = t.toString();
                        }
                    },
                    "healthy");
            thread.setDaemon(true);
            thread.start();
        }

        String stop() throws InterruptedException {
            running = false;
            thread.join(ScriptedPeer.TIMEOUT.toMillis() + 1000);
            long since = waitingSince;
            long worst = Math.max(worstNanos, since == 0 ? 0 : System.nanoTime() - since);
            return calls + " calls, worst latency " + Duration.ofNanos(worst).toMillis() + " ms"
                    + (failure != null ? ", then " + failure : "");
        }
    }

    /** One peer sends count requests and reads nothing. */
    private static String unread(NativeBridgeServer server, int code, Consumer<ScriptedPeer.Bytes> payload, int count)
            throws IOException {
        ScriptedPeer.Bytes request = new ScriptedPeer.Bytes().b(1).i(7).s(code);
        payload.accept(request);
        byte[] packet = request.toByteArray();
        ScriptedPeer flood = ScriptedPeer.connect(server.socketPath());
        long sent = flood.flood(packet, count, Duration.ofSeconds(3));
        return "the server took " + sent / packet.length + " of " + count + " requests before it stopped reading; "
                + server.connections().size() + " connections open";
    }

    /** Chains of 64, 100 and 200 nested calls, each given 20 s to come back. */
    private static String nested(NativeBridgeServer server) throws Exception {
        StringBuilder met = new StringBuilder();
        for (int depth : new int[] {63, 64, 100, 200}) {
            long start = System.nanoTime();
            String outcome;
            try (ScriptedPeer peer = ScriptedPeer.connect(server.socketPath())) {
                outcome = chain(peer, depth);
            } catch (IOException e) {
                outcome = "no answer (" + e.getMessage() + ")";
            }
            met.append("depth ")
                    .append(depth)
                    .append(": ")
                    .append(outcome)
                    .append(" in ")
                    .append(Duration.ofNanos(System.nanoTime() - start).toMillis())
                    .append(" ms; ");
        }
        return met.toString();
    }

    /** Plays the native side of a chain; the outermost call's value, or how it failed. */
    private static String chain(ScriptedPeer peer, int depth) throws IOException {
        Deque<Integer> calls = new ArrayDeque<>();
        Deque<Integer> invocations = new ArrayDeque<>();
        calls.push(peer.request(CALL_INT, down(depth)));
        String refusal = null;
        for (int level = depth; level >= 1; level--) {
            int type = peer.u8();
            int id = peer.i32();
            if (type == 2) {
                calls.pop();
                int status = peer.i32();
                refusal = "status " + status + " " + (status == 0 ? "" : peer.utf());
                break;
            }
            peer.u16();
            peer.utf();
            peer.u16();
            peer.u8();
            peer.i32();
            invocations.push(id);
            if (level > 1) {
                calls.push(peer.request(CALL_INT, down(level - 1)));
            }
        }
        if (refusal == null) {
            peer.respond(invocations.pop(), 'I', out -> out.i(0));
        } else {
            peer.respondError(invocations.pop(), 22, "its call was refused", 0, 0);
        }
        ScriptedPeer.Reply reply = null;
        int value = 0;
        while (!calls.isEmpty()) {
            reply = peer.reply(calls.pop());
            value = reply.status() == 0 ? peer.i32() : 0;
            if (!invocations.isEmpty()) {
                int answer = value;
                if (reply.status() == 0) {
                    peer.respond(invocations.pop(), 'I', out -> out.i(answer));
                } else {
                    peer.respondError(invocations.pop(), 22, "its call failed", 0, 0);
                }
            }
        }
        return refusal != null ? "refused: " + refusal : "answered " + value;
    }

    private static Consumer<ScriptedPeer.Bytes> down(int depth) {
        return b -> b.z(false).utf("down").utf("I").utf("target").i(depth);
    }

    /** Eight peers each send 64 calls of a 30 s sleep and close at once; the healthy peer goes on for 20 s. */
    private static String closedSleepers(NativeBridgeServer server) throws Exception {
        for (int p = 0; p < 8; p++) {
            try (ScriptedPeer peer = ScriptedPeer.connect(server.socketPath())) {
                for (int i = 0; i < 64; i++) {
                    peer.request(
                            CALL_VOID,
                            b -> b.z(true)
                                    .utf("sleep")
                                    .utf("J")
                                    .utf(Target.class.getName())
                                    .l(30_000));
                }
            }
        }
        Thread.sleep(20_000);
        return "8 peers sent 64 sleeps of 30 s each and closed";
    }

    /** One user opens 3,000 connections and sends nothing. */
    private static String connections(NativeBridgeServer server) throws Exception {
        List<ScriptedPeer> peers = new ArrayList<>();
        for (int i = 0; i < 3000; i++) {
            peers.add(ScriptedPeer.connect(server.socketPath()));
        }
        Thread.sleep(2000);
        int open = server.connections().size();
        for (ScriptedPeer peer : peers) {
            peer.close();
        }
        return "3000 connections made, " + open + " open on the server";
    }
}
