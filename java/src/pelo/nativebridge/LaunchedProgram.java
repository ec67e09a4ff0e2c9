// A native program started by the server: its connection and its process.
package pelo.nativebridge;

import java.time.Duration;
import java.util.concurrent.TimeUnit;

/**
 * The handle that {@link NativeBridgeServer#launch} returns. The process gives the exit status and
 * the standard streams; the connection calls the program's functions.
 */
public final class LaunchedProgram implements AutoCloseable {
    private final NativeConnection connection;
    private final Process process;

    LaunchedProgram(NativeConnection connection, Process process) {
        this.connection = connection;
        this.process = process;
    }

    /**
     * The program's connection, through which Java calls its functions.
     *
     * @return the connection
     */
    public NativeConnection connection() {
        return connection;
    }

    /**
     * The launched process: the launcher, which became the program when it ran it.
     *
     * @return the process
     */
    public Process process() {
        return process;
    }

    /**
     * Asks the program to exit and waits for its exit status.
     *
     * @param timeout the longest wait for the process to end
     * @return the exit status (0 after the exit request), or -1 when it did not end in time
     * @throws InterruptedException when the waiting thread is interrupted
     */
    public int exit(Duration timeout) throws InterruptedException {
        try {
            connection.requestExit();
        } catch (NativeCallException alreadyGone) {
            // the program has ended or is ending; its exit status tells how
        }
        if (!process.waitFor(timeout.toNanos(), TimeUnit.NANOSECONDS)) {
            return -1;
        }
        return process.exitValue();
    }

    /** Ends the program: an exit request first, then, after a grace period, the process is killed. */
    @Override
    public void close() {
        try {
            if (process.isAlive() && exit(Duration.ofSeconds(5)) < 0) {
                process.destroyForcibly();
                process.waitFor(5, TimeUnit.SECONDS);
            }
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        } finally {
            connection.close();
        }
    }
}
