// Durations counted in fixed buckets, for percentiles read now and then while many threads add to them.
package pelo.nativebridge;

import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;

/**
 * Counts durations in nanoseconds into buckets made once: exact below four nanoseconds, then four
 * per power of two, so a percentile read back is at most a quarter above the true one. Adding a
 * duration takes one atomic increment and allocates nothing; durations beyond about 18 minutes
 * share the last bucket. The longest duration is kept exactly.
 */
final class LatencyHistogram {
    private static final int SUB_BITS = 2;
    private static final int SUBS = 1 << SUB_BITS;
    private static final int TOP_BIT = 40;
    static final int BUCKETS = (TOP_BIT - SUB_BITS + 2) * SUBS;

    private final AtomicLongArray counts = new AtomicLongArray(BUCKETS);
    private final AtomicLong max = new AtomicLong();

    void record(long nanos) {
        long value = Math.max(nanos, 0);
        counts.incrementAndGet(bucket(value));
        long longest = max.get();
        while (value > longest && !max.compareAndSet(longest, value)) {
            longest = max.get();
        }
    }

    static int bucket(long value) {
        if (value < SUBS) {
            return (int) value;
        }
        int top = 63 - Long.numberOfLeadingZeros(value);
        if (top > TOP_BIT) {
            return BUCKETS - 1;
        }
        return (top - SUB_BITS + 1) * SUBS + (int) ((value >>> (top - SUB_BITS)) & (SUBS - 1));
    }

    /** The largest duration that falls into the bucket. */
    static long upperBound(int bucket) {
        if (bucket < SUBS) {
            return bucket;
        }
        int octave = bucket / SUBS;
        long width = 1L << (octave - 1);
        return (long) (SUBS + bucket % SUBS) * width + width - 1;
    }

    /** How many durations were counted. */
    long count() {
        long total = 0;
        for (int i = 0; i < BUCKETS; i++) {
            total += counts.get(i);
        }
        return total;
    }

    /**
     * The duration that the given share of those counted did not exceed, as the upper bound of its
     * bucket (never above the longest); 0 when none was counted.
     */
    long percentile(double share) {
        long[] snapshot = new long[BUCKETS];
        long total = 0;
        for (int i = 0; i < BUCKETS; i++) {
            snapshot[i] = counts.get(i);
            total += snapshot[i];
        }
        if (total == 0) {
            return 0;
        }
        long rank = Math.max(1, (long) Math.ceil(share * total));
        long seen = 0;
        for (int i = 0; i < BUCKETS; i++) {
            seen += snapshot[i];
            if (seen >= rank) {
                return Math.min(upperBound(i), max.get());
            }
        }
        return max.get();
    }

    long max() {
        return max.get();
    }
}
