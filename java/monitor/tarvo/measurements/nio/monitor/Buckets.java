package tarvo.measurements.nio.monitor;

/**
 * The histograms' bucket bounds, in microseconds, upper bounds included as Prometheus' le is:
 * a 1-2-5 series, so a bucket is at most 2.5 times as wide as the one below it at every scale.
 */
final class Buckets {
    /** Round trips: 10 µs to 10 s, fine enough at the low end for a LAN's tens of microseconds. */
    static final long[] RTT = series(10, 10_000_000);
    /** How late a probe left against its schedule: 5 µs to 1 s. */
    static final long[] LATENESS = series(5, 1_000_000);

    private Buckets() {
    }

    /** 1, 2, 5 times each power of ten from the first to the last, both included. */
    static long[] series(long first, long last) {
        long[] steps = new long[64];
        int n = 0;
        for (long decade = 1; decade <= last; decade *= 10) {
            for (long step : new long[] {1, 2, 5}) {
                long bound = decade * step;
                if (bound >= first && bound <= last) steps[n++] = bound;
            }
        }
        return java.util.Arrays.copyOf(steps, n);
    }

    /** The bucket a value falls in: the first whose bound it does not exceed, else bounds.length. */
    static int index(long[] bounds, long micros) {
        int low = 0;
        int high = bounds.length;
        while (low < high) {
            int middle = (low + high) >>> 1;
            if (bounds[middle] < micros) low = middle + 1;
            else high = middle;
        }
        return low;
    }
}
