// Durations counted in fixed buckets, for percentiles read now and then while many threads add to them.
package pelo.nativebridge.monitor;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;

/**
 * Counts durations in nanoseconds into buckets made once: exact below four nanoseconds, then four
 * per power of two, so a percentile read back is at most a quarter above the true one. Durations
 * beyond about 18 minutes share the last bucket. The longest duration is kept exactly.
 *
 * <p>Of the buckets, only those met are held: a connection's durations mostly fall into a handful
 * of them, and thousands of connections each holding all of them would take more than the rest of
 * their figures together. A duration takes one atomic increment, after a look along the buckets met
 * before; it allocates only when its bucket is new and those held are all taken, a few times in
 * the histogram's life at most.
 */
public final class LatencyHistogram {
    private static final int SUB_BITS = 2;
    private static final int SUBS = 1 << SUB_BITS;
    private static final int TOP_BIT = 40;
    public static final int BUCKETS = (TOP_BIT - SUB_BITS + 2) * SUBS;
    /**
     * A slot holds its bucket's number plus one above COUNT_BITS and the bucket's count below, so
     * that one atomic increment counts a duration and zero is a slot not yet taken.
     */
    private static final int COUNT_BITS = 56;

    private static final long COUNT_MASK = (1L << COUNT_BITS) - 1;
    private static final int FIRST_SLOTS = 4;
    private static final VarHandle SLOT = MethodHandles.arrayElementVarHandle(long[].class);
    private static final VarHandle MAX;
    private static final VarHandle NEXT;

    static {
        try {
            MethodHandles.Lookup lookup = MethodHandles.lookup();
            MAX = lookup.findVarHandle(LatencyHistogram.class, "max", long.class);
            NEXT = lookup.findVarHandle(Slots.class, "next", Slots.class);
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    /**
     * Slots taken in order, each by one bucket for good, so that a bucket is found in the first
     * slot that holds it or is free; once every slot is taken, the buckets met later go on to the
     * next, larger part, made by whoever needs it first.
     */
    private static final class Slots {
        final long[] slots;
        /** The slots of every part before this one and this one's. */
        final int held;

        volatile Slots next;

        Slots(int size, int before) {
            slots = new long[size];
            held = before + size;
        }
    }

    private final Slots first = new Slots(FIRST_SLOTS, 0);

    @SuppressWarnings("unused") // through MAX
    private volatile long max;

    public void record(long nanos) {
        long value = Math.max(nanos, 0);
        long tag = (long) (bucket(value) + 1) << COUNT_BITS;
        for (Slots part = first; ; part = following(part)) {
            if (count(part.slots, tag)) {
                break;
            }
        }
        long longest = (long) MAX.getVolatile(this);
        while (value > longest && !MAX.compareAndSet(this, longest, value)) {
            longest = (long) MAX.getVolatile(this);
        }
    }

    /** Counts one in the slot of the tag's bucket, taking a free one for it; false when every slot holds another. */
    private static boolean count(long[] slots, long tag) {
        for (int i = 0; i < slots.length; i++) {
            long slot = (long) SLOT.getVolatile(slots, i);
            if (slot == 0) {
                if (SLOT.compareAndSet(slots, i, 0L, tag + 1)) {
                    return true;
                }
                // Taken meanwhile, perhaps by the same bucket.
                slot = (long) SLOT.getVolatile(slots, i);
            }
            if ((slot & ~COUNT_MASK) == tag) {
                SLOT.getAndAdd(slots, i, 1L);
                return true;
            }
        }
        return false;
    }

    /** The part after the one given, made now if none is; never asked of the last, as the last holds every bucket. */
    private static Slots following(Slots part) {
        Slots next = part.next;
        if (next == null) {
            Slots made = new Slots(Math.min(2 * part.slots.length, BUCKETS - part.held), part.held);
            next = NEXT.compareAndSet(part, null, made) ? made : part.next;
        }
        return next;
    }

    public static int bucket(long value) {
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
    public static long upperBound(int bucket) {
        if (bucket < SUBS) {
            return bucket;
        }
        int octave = bucket / SUBS;
        long width = 1L << (octave - 1);
        return (long) (SUBS + bucket % SUBS) * width + width - 1;
    }

    /** Every bucket's count as it is now. */
    private long[] snapshot() {
        long[] counts = new long[BUCKETS];
        for (Slots part = first; part != null; part = part.next) {
            for (int i = 0; i < part.slots.length; i++) {
                long slot = (long) SLOT.getVolatile(part.slots, i);
                if (slot != 0) {
                    counts[(int) (slot >>> COUNT_BITS) - 1] += slot & COUNT_MASK;
                }
            }
        }
        return counts;
    }

    /** How many durations were counted. */
    public long count() {
        long total = 0;
        for (long count : snapshot()) {
            total += count;
        }
        return total;
    }

    /**
     * The duration that the given share of those counted did not exceed, as the upper bound of its
     * bucket (never above the longest); 0 when none was counted.
     */
    public long percentile(double share) {
        long[] snapshot = snapshot();
        long total = 0;
        for (long count : snapshot) {
            total += count;
        }
        if (total == 0) {
            return 0;
        }
        long rank = Math.max(1, (long) Math.ceil(share * total));
        long seen = 0;
        for (int i = 0; i < BUCKETS; i++) {
            seen += snapshot[i];
            if (seen >= rank) {
                return Math.min(upperBound(i), max());
            }
        }
        return max();
    }

    public long max() {
        return (long) MAX.getVolatile(this);
    }
}
