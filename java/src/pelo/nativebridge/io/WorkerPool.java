// The server's worker threads: at most a given number in all, idle ones kept for a while, a few awake.
package pelo.nativebridge.io;

import java.util.ArrayDeque;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.BiFunction;

/**
 * Runs tasks on at most {@code limit} threads; tasks beyond that wait their turn in order. Every
 * connection gives the pool at most its own number of tasks at a time (see NativeConnection), so
 * what waits here is bounded by the connections, not by what a peer sends. A thread that cannot be
 * started fails the {@link #execute} that needed it, with the error the platform gave, and the pool
 * goes on with the threads it has.
 *
 * <p>Waking a parked thread costs more than a short request takes to serve, and a peer that calls
 * again and again sends its next request soon after the answer. So a thread that has finished its
 * task first spins for a while, watching for the next, before it parks; a task given meanwhile is
 * taken with no wake-up at all. At most {@code spinners} threads spin at a time (see
 * {@link #spinnersFor}): a spinner on a processor that another thread needs only delays it.
 */
public final class WorkerPool implements Executor {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");
    private static final long KEEP_IDLE_NANOS = TimeUnit.SECONDS.toNanos(60);

    private final int limit;
    private final ThreadStarter starter;
    private final BiFunction<Runnable, String, Thread> threads;
    private final String prefix;
    private final long spinNanos;
    private final int spinnerLimit;
    private final AtomicInteger serial = new AtomicInteger();
    private final ArrayDeque<Runnable> waiting = new ArrayDeque<>();
    /** The size of waiting, for spinners to watch without taking the lock. */
    private volatile int queued;

    private int started;
    /** Threads parked in {@link #next} for a task. */
    private int idle;
    /** Threads spinning for a task, each counted until it has one or parks. */
    private int spinning;

    private boolean shutdown;
    /** Connections with tasks given to the pool and not finished, among which its threads are shared. */
    private final AtomicInteger owners = new AtomicInteger();

    /** Starts a thread; tests put one here that fails the way a thread limit does. */
    public interface ThreadStarter {
        /** The thread that starts every thread of the server. */
        ThreadStarter PLATFORM = Thread::start;

        void start(Thread thread);
    }

    /** A pool whose threads spin for at most spinNanos, at most spinners of them at once. */
    public WorkerPool(int limit, ThreadStarter starter, String prefix, long spinNanos, int spinners) {
        this(limit, starter, prefix, spinNanos, spinners, WorkerPool::daemon);
    }

    /** As the other constructor, with the threads made by threads (a task and a name). */
    public WorkerPool(
            int limit,
            ThreadStarter starter,
            String prefix,
            long spinNanos,
            int spinners,
            BiFunction<Runnable, String, Thread> threads) {
        this.limit = limit;
        this.starter = starter;
        this.prefix = prefix;
        this.spinNanos = spinNanos;
        this.spinnerLimit = spinNanos > 0 ? spinners : 0;
        this.threads = threads;
    }

    /**
     * How many threads may spin at once on a machine of this many processors: none on two or
     * fewer, where the peer's own threads, often on the same processors, would wait for the
     * spinner; else one per two spare processors, two at most.
     */
    public static int spinnersFor(int processors) {
        return processors <= 2 ? 0 : Math.min((processors - 1) / 2, 2);
    }

    private static Thread daemon(Runnable task, String name) {
        Thread thread = new Thread(task, name);
        thread.setDaemon(true);
        return thread;
    }

    @Override
    public void execute(Runnable task) {
        submit(task, false);
    }

    /** Gives the task to a thread; with onlyNow, false when none is free and none may start, nothing done. */
    private boolean submit(Runnable task, boolean onlyNow) {
        synchronized (this) {
            if (shutdown) {
                throw new RejectedExecutionException("the server is shutting down");
            }
            boolean waitingThread = spinning + idle > waiting.size();
            if (onlyNow && !waitingThread && started >= limit) {
                return false;
            }
            if (waitingThread || started >= limit) {
                waiting.add(task);
                queued = waiting.size();
                // A spinner sees the task by itself; only a task beyond the spinners needs a parked thread.
                if (waiting.size() > spinning) {
                    notify();
                }
                return true;
            }
            started++;
        }
        // The thread keeps what it was made with while it lives: the task, with all the request it
        // carries, is handed over once and not kept past it.
        AtomicReference<Runnable> first = new AtomicReference<>(task);
        Thread thread = threads.apply(() -> work(first.getAndSet(null)), prefix + "-" + serial.incrementAndGet());
        try {
            starter.start(thread);
        } catch (RuntimeException | Error e) {
            synchronized (this) {
                started--;
            }
            throw e;
        }
        return true;
    }

    /**
     * Runs the task at once, on a thread that waits for work or on a new one within the limit;
     * false, with nothing done, when every thread is busy and no more may start.
     */
    public boolean executeNow(Runnable task) {
        return submit(task, true);
    }

    /** Whether tasks wait for a thread: a task that has finished should let them go first. */
    public boolean othersWaiting() {
        return queued > 0;
    }

    /** A connection begins (+1) or ends (-1) holding tasks of the pool. */
    public void owner(int change) {
        owners.addAndGet(change);
    }

    /**
     * Whether a connection holding this many tasks may give the pool one more: always while a
     * thread is free, else only below its share of the threads among the connections holding
     * some, so that one peer cannot take the threads that another waits for.
     */
    public synchronized boolean mayAdd(int held) {
        boolean free = spinning + idle > waiting.size() || started < limit;
        return free || held < Math.max(1, limit / Math.max(1, owners.get()));
    }

    /** Lets every thread end once it has nothing to do, and refuses new tasks. */
    public synchronized void shutdown() {
        shutdown = true;
        notifyAll();
    }

    /** Threads running or idle now. */
    public synchronized int threads() {
        return started;
    }

    /** Threads serving a task, threads waiting for one (spinning or parked), and tasks waiting for a thread. */
    public record Load(int busy, int idle, int queued) {}

    public synchronized Load load() {
        return new Load(started - idle - spinning, idle + spinning, waiting.size());
    }

    /** The most threads that spin at once. */
    public int spinnerLimit() {
        return spinnerLimit;
    }

    private void work(Runnable first) {
        Runnable task = first;
        first = null; // not kept while the thread waits for its next task
        try {
            while (task != null) {
                try {
                    task.run();
                } catch (RuntimeException | Error e) {
                    // The server's tasks catch their own failures; one that escapes still ends no other task.
                    LOG.log(System.Logger.Level.WARNING, "a task of the server's workers failed", LogText.escape(e));
                }
                task = spin();
                if (task == null) {
                    task = next();
                }
            }
        } finally {
            ThreadSelector.release();
        }
    }

    /** Watches for a task for a while without parking, when fewer than the limit already do; null when none came. */
    private Runnable spin() {
        synchronized (this) {
            if (spinning >= spinnerLimit || shutdown) {
                return null;
            }
            if (!waiting.isEmpty()) {
                return take();
            }
            spinning++;
        }
        long deadline = System.nanoTime() + spinNanos;
        boolean counted = true;
        try {
            do {
                if (queued > 0) {
                    synchronized (this) {
                        if (!waiting.isEmpty()) {
                            spinning--;
                            counted = false;
                            return take();
                        }
                    }
                }
                Thread.onSpinWait();
            } while (System.nanoTime() - deadline < 0);
        } finally {
            if (counted) {
                synchronized (this) {
                    spinning--;
                }
            }
        }
        return null;
    }

    /** The first waiting task; the lock is held and there is one. */
    private Runnable take() {
        Runnable task = waiting.poll();
        queued = waiting.size();
        return task;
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
            if (waiting.isEmpty()) {
                started--;
                return null;
            }
            return take();
        } finally {
            idle--;
        }
    }
}
