// A call of a native function that completes a future instead of waiting: its completion, deadline and cancellation.
package pelo.nativebridge;

import java.lang.System.Logger.Level;
import java.time.Duration;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.function.Supplier;
import pelo.nativebridge.io.LogText;
import pelo.nativebridge.requests.ReaderThread;
import pelo.nativebridge.wire.Callee;

/**
 * The answer of the call is settled where it is met: on the I/O thread that read it, on the timer
 * thread at the deadline, on the thread that cancels the future, or on the thread that found the
 * connection ended. None of these may run the application's code, so each only takes the call off
 * the connection and hands the completion to the call's executor, which turns what was met into
 * the result or the {@link NativeCallException} and completes the future there.
 *
 * <p>Deadlines use the one timer thread that the JDK keeps for {@link
 * CompletableFuture#orTimeout}, so a call in flight holds no thread; the timer only hands the
 * failure on, and an answered call takes its timeout off the timer's queue at once.
 */
final class AsyncCall {
    private static final System.Logger LOG = System.getLogger("pelo.nativebridge");

    /** What the future completes with, from the value the native function returned. */
    interface Check {
        Object apply(Object result) throws NativeCallException;
    }

    static final Check AS_IS = result -> result;

    /**
     * Where a completion runs when the call's executor refuses it, or runs it on a thread that
     * reads connections: the executor of CompletableFuture's own asynchronous methods, which
     * refuses nothing and holds no thread of the server's.
     */
    static final Executor FALLBACK = new CompletableFuture<Void>().defaultExecutor();

    /** The answer taken away from the reader because the future was completed first (cancelled). */
    private static final CallFailure ABANDONED = new CallFailure(BridgeStatus.TIMED_OUT, "abandoned", -1, -1);

    private final int id;
    /** What the call runs, named only should its deadline pass. */
    private final Supplier<Callee> callee;

    private final CompletableFuture<Object> answer;
    private final Map<Integer, CompletableFuture<Object>> waiting;
    private final Runnable release;
    private final Executor executor;
    private final Check check;
    private final Function<Throwable, NativeCallException> failure;
    /** The caller's frames when the call was made, which its failure shows as its own. */
    private final Throwable site = new Throwable();

    private final Future<Object> result;
    private volatile CompletableFuture<Void> timer;

    /**
     * A call of request id, to callee, whose answer comes to answer, found among the connection's waiting
     * calls; release drops its temporary names once it is over, failure makes the caller's
     * exception from what the connection met.
     */
    AsyncCall(
            int id,
            Supplier<Callee> callee,
            CompletableFuture<Object> answer,
            Map<Integer, CompletableFuture<Object>> waiting,
            Runnable release,
            Executor executor,
            Check check,
            Function<Throwable, NativeCallException> failure) {
        this.id = id;
        this.callee = callee;
        this.answer = answer;
        this.waiting = waiting;
        this.release = release;
        this.executor = executor;
        this.check = check;
        this.failure = failure;
        this.result = new Future<>(executor);
        answer.whenComplete(this::answered);
        result.whenComplete((value, thrown) -> abandon());
    }

    /** The future the caller gets. */
    CompletableFuture<Object> result() {
        return result;
    }

    /** Starts the deadline once the request is out; zero is none. */
    void startDeadline(Duration wait) {
        if (wait.isZero() || answer.isDone()) {
            return;
        }
        CompletableFuture<Void> deadline = new CompletableFuture<>();
        deadline.orTimeout(nanos(wait), TimeUnit.NANOSECONDS).whenComplete((none, late) -> {
            // Nothing but the timeout completes it exceptionally.
            if (late != null && waiting.remove(id, answer)) {
                answer.completeExceptionally(CallFailure.timedOut(callee.get(), id, wait));
            }
        });
        timer = deadline;
        if (answer.isDone()) {
            deadline.complete(null); // answered meanwhile, and answered() may have missed the timer
        }
    }

    private static long nanos(Duration wait) {
        try {
            return wait.toNanos();
        } catch (ArithmeticException e) {
            return Long.MAX_VALUE;
        }
    }

    /**
     * The future was completed from outside (cancelled, most likely) before the answer came:
     * the call leaves the connection at once, so that the answer, when it comes, is dropped and
     * an object it names leaves the table, as after a timeout.
     */
    private void abandon() {
        if (waiting.remove(id, answer)) {
            answer.completeExceptionally(ABANDONED);
        }
    }

    /** Where the answer was met: takes the call off the connection and hands the rest on. */
    private void answered(Object value, Throwable met) {
        release.run();
        CompletableFuture<Void> deadline = timer;
        if (deadline != null) {
            deadline.complete(null);
        }
        if (!result.isDone()) {
            hand(() -> settle(value, met));
        }
    }

    private void hand(Runnable completion) {
        try {
            executor.execute(() -> {
                if (Thread.currentThread() instanceof ReaderThread) {
                    FALLBACK.execute(completion); // an executor that ran it on the thread that handed it over
                } else {
                    completion.run();
                }
            });
        } catch (RejectedExecutionException e) {
            handToFallback(completion);
        } catch (RuntimeException | Error e) {
            LOG.log(
                    Level.WARNING,
                    "the executor of a native call failed; its future completes elsewhere",
                    LogText.escape(e));
            handToFallback(completion);
        }
    }

    private static void handToFallback(Runnable completion) {
        try {
            FALLBACK.execute(completion);
        } catch (RuntimeException | Error e) {
            LOG.log(Level.WARNING, "no thread could complete the future of a native call", LogText.escape(e));
        }
    }

    /** On the executor: the result, checked, or the caller's exception, with the caller's frames. */
    private void settle(Object value, Throwable met) {
        if (result.isDone()) {
            return;
        }
        NativeCallException failed;
        if (met == null) {
            try {
                result.complete(check.apply(value));
                return;
            } catch (NativeCallException e) {
                failed = e;
            } catch (RuntimeException | Error e) {
                result.completeExceptionally(e);
                return;
            }
        } else {
            failed = failure.apply(met);
        }
        failed.setStackTrace(site.getStackTrace());
        result.completeExceptionally(failed);
    }

    /** A future whose asynchronous stages run, unless told otherwise, on the executor of the call. */
    static final class Future<T> extends CompletableFuture<T> {
        private final Executor executor;

        Future(Executor executor) {
            this.executor = executor;
        }

        @Override
        public Executor defaultExecutor() {
            return executor;
        }

        @Override
        public <U> CompletableFuture<U> newIncompleteFuture() {
            return new Future<>(executor);
        }
    }
}
