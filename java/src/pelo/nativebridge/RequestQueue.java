// The requests of one connection that wait for its workers, and the threads that serve them.
package pelo.nativebridge;

import java.io.IOException;
import java.lang.System.Logger.Level;
import java.util.ArrayDeque;
import java.util.HashSet;
import java.util.Set;
import java.util.concurrent.RejectedExecutionException;
import pelo.nativebridge.io.LogText;
import pelo.nativebridge.io.WorkerPool;

/**
 * Gives a connection's requests to workers, at most its limit at a time, and keeps those that wait
 * their turn; serves on nested-call threads the requests that native code may be waiting for while
 * every thread of the connection waits for that native code.
 */
final class RequestQueue {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");

    private final NativeConnection connection;
    private final NativeConnection.Services services;
    private final ConnectionWriter writer;
    /** Requests waiting for one of the connection's workers; guarded by itself. */
    private final ArrayDeque<Runnable> pending = new ArrayDeque<>();
    /** The connection's tasks given to the workers and not yet finished; guarded by pending. */
    private int draining;
    /** The threads serving a request of the connection now, workers and nested-call threads; guarded by pending. */
    private final Set<Thread> serving = new HashSet<>();
    /** Of those, the ones that wait for an answer of the connection's native side; guarded by pending. */
    private int waitingThreads;
    /** Nested-call threads serving the connection now; guarded by pending. */
    private int nestedThreads;

    RequestQueue(NativeConnection connection, NativeConnection.Services services, ConnectionWriter writer) {
        this.connection = connection;
        this.services = services;
        this.writer = writer;
    }

    /** A connection that asks more of the server than its limits allow; it is ended, the server goes on. */
    static final class Overloaded extends IOException {
        private static final long serialVersionUID = 1L;

        Overloaded(String reason) {
            super(reason);
        }
    }

    /** Whether no request of the connection is served or waits. */
    boolean idle() {
        synchronized (pending) {
            return draining == 0 && serving.isEmpty() && pending.isEmpty();
        }
    }

    /**
     * Gives a request to the connection's workers: at once while fewer than its limit are busy
     * and it holds no more than its share of a busy pool, else it waits its turn. A connection
     * with more requests waiting than its limit allows is ended, as is one for which no thread
     * can be started; neither touches another connection.
     *
     * <p>A request that cannot start at once while one of the connection's own threads waits for
     * its native side may be what that native code waits for (native code calling Java calling
     * native code, and so on), so it is never queued behind them: it runs on a nested-call thread,
     * one per waiting thread at most, or fails at once when the server has none left.
     */
    void toWorker(int id, Runnable task) throws Overloaded {
        NativeConnection.Limits limits = services.limits();
        WorkerPool pool = services.workers() instanceof WorkerPool shared ? shared : null;
        String refusal;
        synchronized (pending) {
            if (!connection.isOpen()) {
                return; // ended: what it asked for is dropped
            }
            if (draining < limits.workers() && pool != null) {
                hold(pool);
                boolean startedNow;
                try {
                    startedNow = pool.executeNow(() -> drain(task));
                } catch (RejectedExecutionException e) {
                    release(pool);
                    throw new Overloaded("the server is shutting down");
                } catch (RuntimeException | Error e) {
                    release(pool);
                    throw new Overloaded("no worker thread could be started: " + e);
                }
                if (startedNow) {
                    return;
                }
                release(pool);
            }
            // Every worker is busy: a share of them, or a place in the queue, or a nested-call thread.
            boolean mayHold = draining < limits.workers() && (pool == null || pool.mayAdd(draining));
            if (waitingThreads > nestedThreads) {
                refusal = startNested(task);
                if (refusal == null) {
                    return;
                }
            } else if (!mayHold) {
                if (pending.size() >= limits.queuedRequests()) {
                    throw new Overloaded("more than " + limits.queuedRequests() + " requests wait for the connection's "
                            + limits.workers() + " workers");
                }
                pending.add(task);
                return;
            } else {
                refusal = null;
                hold(pool);
            }
        }
        if (refusal != null) {
            writer.sendFromReader(
                    NativeConnection.responseBuilder().errorResponse(id, BridgeStatus.SYSTEM_CALL_FAILED, refusal));
            return;
        }
        try {
            services.workers().execute(() -> drain(task));
        } catch (RejectedExecutionException e) {
            drained(pool);
            throw new Overloaded("the server is shutting down");
        } catch (RuntimeException | Error e) {
            drained(pool);
            throw new Overloaded("no worker thread could be started: " + e);
        }
    }

    /** The calling thread, serving a request of this connection, waits for its native side (or stops waiting). */
    void waitsForNative(boolean waits) {
        synchronized (pending) {
            waitingThreads += waits ? 1 : -1;
        }
        if (waits) {
            serveStalled();
        }
    }

    /**
     * The connection has ended: what waits is dropped, and the threads serving it are interrupted,
     * since the calls they serve are of no use to anyone now; a call that heeds interrupts gives
     * its thread back at once.
     */
    void ended() {
        synchronized (pending) {
            pending.clear();
            for (Thread thread : serving) {
                if (thread != Thread.currentThread()) {
                    thread.interrupt();
                }
            }
        }
    }

    /** One more of the connection's tasks given to the pool; pending is held. */
    private void hold(WorkerPool pool) {
        if (draining++ == 0 && pool != null) {
            pool.owner(1);
        }
    }

    /** One of the connection's tasks given to the pool has ended; pending is held. */
    private void release(WorkerPool pool) {
        if (--draining == 0 && pool != null) {
            pool.owner(-1);
        }
    }

    private void drained(WorkerPool pool) {
        synchronized (pending) {
            release(pool);
        }
    }

    /**
     * Serves the task, then the connection's waiting requests until there are none; while tasks
     * of other connections wait for a thread, the next request goes behind them instead.
     */
    private void drain(Runnable first) {
        WorkerPool pool = services.workers() instanceof WorkerPool shared ? shared : null;
        Runnable task = first;
        while (task != null) {
            runServing(task);
            Runnable next;
            synchronized (pending) {
                next = connection.isOpen() ? pending.poll() : null;
                if (next == null) {
                    release(pool);
                    return;
                }
            }
            if (pool != null && pool.othersWaiting()) {
                Runnable later = next;
                try {
                    pool.execute(() -> drain(later));
                    return;
                } catch (RuntimeException | Error e) {
                    // no turn to wait for: served here
                }
            }
            task = next;
        }
    }

    /**
     * Runs a task of the connection on this thread, which the connection's end interrupts
     * meanwhile. An {@link Error} that escapes it ends the connection.
     */
    private void runServing(Runnable task) {
        Thread self = Thread.currentThread();
        synchronized (pending) {
            if (!connection.isOpen()) {
                return;
            }
            serving.add(self);
        }
        try {
            task.run();
        } catch (RuntimeException e) {
            LOG.log(Level.WARNING, connection.label() + ": serving a request failed", LogText.escape(e));
        } catch (Error e) {
            connection.failedInside(e);
        } finally {
            synchronized (pending) {
                serving.remove(self);
                // An interrupt meant for this connection's call must not reach the next task.
                Thread.interrupted();
            }
        }
    }

    /**
     * Starts a nested-call thread for the task; pending is held. Null when it started, else why
     * the request is refused.
     */
    private String startNested(Runnable task) {
        NativeConnection.NestedCalls nested = services.nested();
        if (!nested.permits().tryAcquire()) {
            return "The Native Bridge server has no thread for another nested call: " + nested.limit()
                    + " nested calls run beyond their connections' workers already";
        }
        nestedThreads++;
        try {
            nested.threads().execute(() -> runNested(task));
            return null;
        } catch (RuntimeException | Error e) {
            nestedThreads--;
            nested.permits().release();
            return "The Native Bridge server has no thread for another nested call: " + e;
        }
    }

    private void runNested(Runnable task) {
        try {
            runServing(task);
        } finally {
            synchronized (pending) {
                nestedThreads--;
            }
            services.nested().permits().release();
            serveStalled();
        }
    }

    /**
     * While more of the connection's threads wait for its native side than nested-call threads
     * serve it, gives its waiting requests to nested-call threads: the native code may wait for
     * one of them. A request for which no thread is left stays in its place.
     */
    private void serveStalled() {
        while (true) {
            synchronized (pending) {
                if (!connection.isOpen() || pending.isEmpty() || waitingThreads <= nestedThreads) {
                    return;
                }
                Runnable task = pending.poll();
                if (startNested(task) != null) {
                    pending.addFirst(task);
                    return;
                }
            }
        }
    }
}
