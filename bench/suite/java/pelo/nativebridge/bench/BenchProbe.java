// What the benchmarks ask of the server itself while they load it: its open connections and its heap.
package pelo.nativebridge.bench;

import pelo.nativebridge.NativeBridgeServer;

/** Published as "probe" beside the object the benchmarks work on; called through a connection of its own. */
public final class BenchProbe {
    private final NativeBridgeServer server;

    BenchProbe(NativeBridgeServer server) {
        this.server = server;
    }

    /**
     * The connections the server holds open now, the caller's own among them.
     *
     * @return their number
     */
    public int connections() {
        return server.connections().size();
    }

    /**
     * The heap in use once a full collection has run, so what is counted is what the server keeps.
     *
     * @return bytes
     */
    public long heapUsed() {
        Runtime runtime = Runtime.getRuntime();
        System.gc();
        return runtime.totalMemory() - runtime.freeMemory();
    }

    /**
     * The CPU time this process has used, every thread together: the server's side of a
     * request's cost, which the native process's clock does not see.
     *
     * @return nanoseconds, -1 where the platform does not tell
     */
    public long cpuNanos() {
        java.lang.management.OperatingSystemMXBean os = java.lang.management.ManagementFactory.getOperatingSystemMXBean();
        return os instanceof com.sun.management.OperatingSystemMXBean unix ? unix.getProcessCpuTime() : -1;
    }
}
