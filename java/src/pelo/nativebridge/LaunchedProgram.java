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

    /** How long a connection's end waits for the program's exit status: a program that ends closes its socket first. */
    private static final long EXIT_STATUS_WAIT_MILLIS = 2000;

    /**
     * How the program stands once its connection has ended, for the texts of the calls that end
     * failed: its exit status, or that it still runs.
     */
    static String howItEnded(Process process) {
        try {
            if (process.waitFor(EXIT_STATUS_WAIT_MILLIS, TimeUnit.MILLISECONDS)) {
                return "; the launched program (process " + process.pid() + ") ended with exit status "
                        + process.exitValue();
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return "; the launched program (process " + process.pid() + ") is still running";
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
