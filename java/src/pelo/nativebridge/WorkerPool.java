// The server's worker threads: at most a given number in all, idle ones kept for a while.
package pelo.nativebridge;

import java.util.ArrayDeque;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Runs tasks on at most {@code limit} threads; tasks beyond that wait their turn in order. Every
 * connection gives the pool at most its own number of tasks at a time (see NativeConnection), so
 * what waits here is bounded by the connections, not by what a peer sends. A thread that cannot be
 * started fails the {@link #execute} that needed it, with the error the platform gave, and the pool
 * goes on with the threads it has.
 */
final class WorkerPool implements Executor {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    private static final long KEEP_IDLE_NANOS = TimeUnit.SECONDS.toNanos(60);

    private final int limit;
    private final ThreadStarter starter;
    private final String prefix;
    private final AtomicInteger serial = new AtomicInteger();
    private final ArrayDeque<Runnable> waiting = new ArrayDeque<>();
    private int threads;
    private int idle;
    private boolean shutdown;

    /** Starts a thread; tests put one here that fails the way a thread limit does. */
    interface ThreadStarter {
        /** The thread that starts every thread of the server. */
        ThreadStarter PLATFORM = Thread::start;

        void start(Thread thread);
    }

    WorkerPool(int limit, ThreadStarter starter, String prefix) {
        this.limit = limit;
        this.starter = starter;
        this.prefix = prefix;
    }

    @Override
    public void execute(Runnable task) {
        synchronized (this) {
            if (shutdown) {
                throw new RejectedExecutionException("the server is shutting down");
            }
            if (idle > waiting.size() || threads >= limit) {
                waiting.add(task);
                notify();
                return;
            }
            threads++;
        }
        Thread thread = new Thread(() -> work(task), prefix + "-" + serial.incrementAndGet());
        thread.setDaemon(true);
        try {
            starter.start(thread);
        } catch (RuntimeException | Error e) {
            synchronized (this) {
                threads--;
            }
            throw e;
        }
    }

    /** Lets every thread end once it has nothing to do, and refuses new tasks. */
    synchronized void shutdown() {
        shutdown = true;
        notifyAll();
    }

    /** Threads running or idle now. */
    synchronized int threads() {
        return threads;
    }

    private void work(Runnable first) {
        Runnable task = first;
        while (task != null) {
            try {
                task.run();
            } catch (RuntimeException | Error e) {
                // The server's tasks catch their own failures; one that escapes still ends no other task.
                LOG.log(System.Logger.Level.WARNING, "a task of the server's workers failed", LogText.escape(e));
            }
            task = next();
        }
    }

    /** The next waiting task, or null (the thread then ends) once it has waited long enough for one. */
    private synchronized Runnable next() {
        long deadline = System.nanoTime() + KEEP_IDLE_NANOS;
        idle++;
        try {
            while (waiting.isEmpty() && !shutdown) {
                long left = deadline - System.nanoTime();
                if (left <= 0) {
                    break;
                }
                try {
                    TimeUnit.NANOSECONDS.timedWait(this, left);
                } catch (InterruptedException e) {
                    break;
                }
            }
            Runnable task = waiting.poll();
            if (task == null) {
                threads--;
            }
            return task;
        } finally {
            idle--;
        }
    }
}
