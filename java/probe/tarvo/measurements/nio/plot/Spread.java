package tarvo.measurements.nio.plot;

import java.util.Arrays;

/**
 * The spread of one interval's round trips as the picture draws it: the 10th, 25th, 50th,
 * 75th and 90th percentiles, in microseconds. A percentile is the round trip of rank
 * ceil(p × n / 100) among the n sorted, as the echo API's summaries count it; a source that
 * keeps histograms rather than round trips gives its own estimates to the constructor.
 *
 * @param p10Micros the 10th percentile
 * @param p25Micros the 25th percentile
 * @param medianMicros the median
 * @param p75Micros the 75th percentile
 * @param p90Micros the 90th percentile
 */
public record Spread(double p10Micros, double p25Micros, double medianMicros, double p75Micros, double p90Micros) {
    /** Checks the percentiles are finite, not negative and in order. */
    public Spread {
        double[] inOrder = {p10Micros, p25Micros, medianMicros, p75Micros, p90Micros};
        for (int i = 0; i < inOrder.length; i++) {
            if (!Double.isFinite(inOrder[i]) || inOrder[i] < 0 || (i > 0 && inOrder[i] < inOrder[i - 1])) {
                throw new IllegalArgumentException("percentiles must be finite, at least 0 and in order: "
                        + Arrays.toString(inOrder));
            }
        }
    }

    /**
     * The spread of some round trips.
     *
     * @param roundTripsMicros at least one round trip, in microseconds, in any order
     * @return their percentiles
     */
    public static Spread of(long[] roundTripsMicros) {
        if (roundTripsMicros.length == 0) throw new IllegalArgumentException("no round trips");
        long[] sorted = roundTripsMicros.clone();
        Arrays.sort(sorted);
        return new Spread(rank(sorted, 10), rank(sorted, 25), rank(sorted, 50), rank(sorted, 75), rank(sorted, 90));
    }

    private static long rank(long[] sorted, int percent) {
        long rank = ((long) percent * sorted.length + 99) / 100;
        return sorted[(int) Math.max(rank, 1) - 1];
    }
}
