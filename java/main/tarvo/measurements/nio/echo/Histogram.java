package tarvo.measurements.nio.echo;

import java.util.Arrays;

/**
 * A mergeable log-linear histogram of non-negative microsecond values, kept sparse: only the
 * buckets hit take room, so a target whose round trips cluster costs a few dozen entries however
 * many probes it sent. Values below 128 have a bucket each; above, every power of two is cut into
 * {@value #SUB_BUCKETS} equal buckets, so a bucket is never wider than 1/64 of its lowest value
 * and its middle lies within {@link #RELATIVE_ERROR} of every value in it.
 *
 * <p>Not thread-safe; {@link #frozen()} makes the immutable copy a value hands out.
 */
final class Histogram {
    /** Buckets per power of two above the exact range. */
    static final int SUB_BUCKETS = 64;
    private static final int SUB_BITS = 6;
    /** Values below this have a bucket of their own. */
    static final long EXACT_BELOW = 2 * SUB_BUCKETS;
    /** The middle of a bucket is within this share of any value in it: half a bucket of 1/64. */
    static final double RELATIVE_ERROR = 1.0 / (2 * SUB_BUCKETS);

    private int[] keys;
    private long[] counts;
    private int size;
    private long total;

    private static final int[] NO_KEYS = new int[0];
    private static final long[] NO_COUNTS = new long[0];

    /** Empty, taking no room until its first value: most of a run's many figures never get one. */
    Histogram() {
        this(NO_KEYS, NO_COUNTS, 0, 0);
    }

    private Histogram(int[] keys, long[] counts, int size, long total) {
        this.keys = keys;
        this.counts = counts;
        this.size = size;
        this.total = total;
    }

    /** The bucket of a value; negative values count as 0. */
    static int bucketOf(long value) {
        if (value < EXACT_BELOW) return (int) Math.max(0, value);
        int exponent = 63 - Long.numberOfLeadingZeros(value);
        int sub = (int) (value >>> (exponent - SUB_BITS)) & (SUB_BUCKETS - 1);
        return (int) EXACT_BELOW + (exponent - SUB_BITS - 1) * SUB_BUCKETS + sub;
    }

    /** The lowest value of a bucket. */
    static long lowest(int bucket) {
        if (bucket < EXACT_BELOW) return bucket;
        int above = bucket - (int) EXACT_BELOW;
        int exponent = above / SUB_BUCKETS + SUB_BITS + 1;
        long sub = above % SUB_BUCKETS;
        return (1L << exponent) + (sub << (exponent - SUB_BITS));
    }

    /** How many values a bucket holds. */
    static long width(int bucket) {
        if (bucket < EXACT_BELOW) return 1;
        return 1L << ((bucket - (int) EXACT_BELOW) / SUB_BUCKETS + 1);
    }

    /** The value a bucket stands for: its middle, rounded down. */
    static long middle(int bucket) {
        return lowest(bucket) + (width(bucket) - 1) / 2;
    }

    void add(long value) {
        add(bucketOf(value), 1);
    }

    private void add(int bucket, long count) {
        total += count;
        int at = Arrays.binarySearch(keys, 0, size, bucket);
        if (at >= 0) {
            counts[at] += count;
            return;
        }
        at = -at - 1;
        if (size == keys.length) {
            int room = Math.max(4, size * 2);
            keys = Arrays.copyOf(keys, room);
            counts = Arrays.copyOf(counts, room);
        }
        System.arraycopy(keys, at, keys, at + 1, size - at);
        System.arraycopy(counts, at, counts, at + 1, size - at);
        keys[at] = bucket;
        counts[at] = count;
        size++;
    }

    /** Adds every value of the other histogram. */
    void merge(Histogram other) {
        for (int i = 0; i < other.size; i++) add(other.keys[i], other.counts[i]);
    }

    void clear() {
        size = 0;
        total = 0;
    }

    long total() {
        return total;
    }

    /** Buckets in use: the room this histogram takes. */
    int buckets() {
        return size;
    }

    /** An immutable copy, as small as the buckets in use. */
    Histogram frozen() {
        if (size == 0) return new Histogram();
        return new Histogram(Arrays.copyOf(keys, size), Arrays.copyOf(counts, size), size, total);
    }

    /**
     * The value of rank ceil(percent × total / 100) (nearest rank, at least 1), as its bucket's
     * middle held within [min, max]; -1 when empty.
     */
    long percentile(double percent, long min, long max) {
        if (total == 0) return -1;
        long rank = Math.max(1, (long) Math.ceil(percent / 100.0 * total - 1e-9));
        long seen = 0;
        for (int i = 0; i < size; i++) {
            seen += counts[i];
            if (seen >= rank) return Math.max(min, Math.min(max, middle(keys[i])));
        }
        return max;
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof Histogram)) return false;
        Histogram that = (Histogram) other;
        return total == that.total && Arrays.equals(keys, 0, size, that.keys, 0, that.size)
                && Arrays.equals(counts, 0, size, that.counts, 0, that.size);
    }

    @Override
    public int hashCode() {
        return Long.hashCode(total) * 31 + size;
    }
}
