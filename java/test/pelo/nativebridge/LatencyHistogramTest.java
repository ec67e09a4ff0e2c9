// Percentiles of the latency histogram against the exact ones, and its counts when many threads meet new buckets at
// once.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CyclicBarrier;
import java.util.stream.LongStream;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.monitor.LatencyHistogram;

class LatencyHistogramTest {
    /** Durations recorded, in order, and what a histogram of them must read back. */
    record Durations(String name, long[] nanos) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Durations> durations() {
        Random random = new Random(7);
        return Stream.of(
                new Durations("one", new long[] {1234}),
                new Durations("below four, exact", new long[] {0, 1, 2, 3, 3}),
                new Durations("negative counts as zero", new long[] {-5, 0, 7}),
                new Durations("a few buckets", new long[] {900, 1000, 1100, 1000, 5000, 1000, 1000}),
                new Durations(
                        "one in every bucket, largest first",
                        LongStream.range(0, LatencyHistogram.BUCKETS)
                                .map(b -> LatencyHistogram.upperBound(LatencyHistogram.BUCKETS - 1 - (int) b))
                                .toArray()),
                new Durations(
                        "spread over nine powers of ten",
                        LongStream.range(0, 20_000)
                                .map(i -> (long) Math.pow(10, 9 * random.nextDouble()))
                                .toArray()),
                new Durations("beyond the last bucket", new long[] {1L << 45, Long.MAX_VALUE, 10}));
    }

    @ParameterizedTest
    @MethodSource("durations")
    void percentilesReadAtMostAQuarterAboveTheTrueOnesAndNeverAboveTheLongest(Durations d) {
        LatencyHistogram histogram = new LatencyHistogram();
        for (long nanos : d.nanos) {
            histogram.record(nanos);
        }
        long[] sorted = LongStream.of(d.nanos).map(n -> Math.max(n, 0)).sorted().toArray();
        long longest = sorted[sorted.length - 1];
        assertEquals(sorted.length, histogram.count());
        assertEquals(longest, histogram.max());
        for (double share : new double[] {0.0, 0.01, 0.25, 0.5, 0.9, 0.99, 1.0}) {
            // Beyond the last bucket a duration reads as that bucket's bound, below the true one.
            long truth = Math.min(
                    sorted[(int) Math.max(0, Math.ceil(share * sorted.length) - 1)],
                    LatencyHistogram.upperBound(LatencyHistogram.BUCKETS - 1));
            long read = histogram.percentile(share);
            assertTrue(
                    read >= truth && read <= Math.max(truth + truth / 4, truth) && read <= longest,
                    "share " + share + ": read " + read + ", true " + truth);
        }
    }

    @Test
    void anEmptyHistogramReadsZero() {
        LatencyHistogram histogram = new LatencyHistogram();
        assertEquals(
                List.of(0L, 0L, 0L, 0L),
                List.of(histogram.count(), histogram.percentile(0.5), histogram.percentile(0.99), histogram.max()));
    }

    @Test
    void threadsMeetingNewBucketsAtOnceLoseNoCount() throws Exception {
        int threads = 8;
        int rounds = 50;
        LatencyHistogram histogram = new LatencyHistogram();
        CyclicBarrier start = new CyclicBarrier(threads);
        List<Thread> running = new ArrayList<>();
        List<Throwable> failures = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            // Each thread goes through every bucket, in an order of its own, so that the slots are
            // taken and new parts made while the others count.
            int[] order = new Random(t)
                    .ints(0, LatencyHistogram.BUCKETS)
                    .distinct()
                    .limit(LatencyHistogram.BUCKETS)
                    .toArray();
            Thread thread = new Thread(() -> {
                try {
                    start.await();
                    for (int r = 0; r < rounds; r++) {
                        for (int bucket : order) {
                            histogram.record(LatencyHistogram.upperBound(bucket));
                        }
                    }
                } catch (Exception | Error e) {
                    synchronized (failures) {
                        failures.add(e);
                    }
                }
            });
            thread.start();
            running.add(thread);
        }
        for (Thread thread : running) {
            thread.join();
        }
        assertEquals(List.of(), failures);
        long each = (long) threads * rounds;
        assertEquals(each * LatencyHistogram.BUCKETS, histogram.count());
        // Every bucket counted the same: the percentile at each bucket's last rank is its bound.
        long[] bounds = new long[LatencyHistogram.BUCKETS];
        long[] read = new long[LatencyHistogram.BUCKETS];
        for (int b = 0; b < bounds.length; b++) {
            bounds[b] = LatencyHistogram.upperBound(b);
            read[b] = histogram.percentile((double) (b + 1) / LatencyHistogram.BUCKETS);
        }
        assertEquals(Arrays.toString(bounds), Arrays.toString(read));
    }
}
