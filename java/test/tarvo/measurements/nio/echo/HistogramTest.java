package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.Random;
import org.junit.jupiter.api.Test;

/** The running figures' histogram and moments against the exact figures of the same values. */
class HistogramTest {
    @Test
    void everyBucketHoldsItsValuesAndItsMiddleIsWithinTheStatedError() {
        for (long value = 0; value < 1 << 20; value += 1 + value / 97) {
            int bucket = Histogram.bucketOf(value);
            long low = Histogram.lowest(bucket);
            assertTrue(low <= value && value < low + Histogram.width(bucket), value + " in bucket " + bucket);
            assertEquals(bucket, Histogram.bucketOf(low));
            if (value > 0) {
                double error = Math.abs(Histogram.middle(bucket) - value) / (double) value;
                assertTrue(error <= Histogram.RELATIVE_ERROR, value + ": " + error);
            }
            if (value < Histogram.EXACT_BELOW) assertEquals(value, Histogram.middle(bucket), "exact below 128");
        }
        assertEquals(Histogram.bucketOf(Long.MAX_VALUE / 2), Histogram.bucketOf(Histogram.lowest(Histogram.bucketOf(Long.MAX_VALUE / 2))));
    }

    /** Percentiles by nearest rank over random round trips, merged from parts as a run merges its targets. */
    @Test
    void percentilesOfMergedPartsAreWithinTheErrorOfTheExactOnes() {
        Random random = new Random(128);
        for (int round = 0; round < 50; round++) {
            int count = 1 + random.nextInt(3000);
            long[] values = new long[count];
            Figures merged = new Figures();
            Figures part = new Figures();
            for (int i = 0; i < count; i++) {
                values[i] = (long) Math.exp(random.nextDouble() * 14);
                part.roundTrip(values[i], false);
                if (random.nextInt(100) == 0 || i == count - 1) {
                    merged.merge(part);
                    part = new Figures();
                }
            }
            long[] sorted = values.clone();
            Arrays.sort(sorted);
            for (double percent : new double[] {1, 50, 90, 99, 99.9, 100}) {
                long exact = sorted[(int) Math.max(1, Math.ceil(percent / 100 * count)) - 1];
                long told = merged.histogram.percentile(percent, merged.rttMin, merged.rttMax);
                assertTrue(Math.abs(told - exact) <= exact * Histogram.RELATIVE_ERROR, percent + "%: " + told + " for " + exact);
            }
            assertEquals(EchoSummary.mean(values), merged.rttMean, 1e-6 * EchoSummary.mean(values));
            assertEquals(EchoSummary.mdev(values), Math.sqrt(merged.rttM2 / merged.rttCount), 1e-6 * (1 + EchoSummary.mdev(values)));
            assertEquals(sorted[0], merged.rttMin);
            assertEquals(sorted[count - 1], merged.rttMax);
            assertTrue(merged.histogram.buckets() <= 14 * 64 / 0.69 + 128, "room: " + merged.histogram.buckets());
        }
    }

    /** Each round trip counts once in the histogram, whether it steps the jitter or not, as the moments count it. */
    @Test
    void eachRoundTripCountsOnceInTheHistogram() {
        Figures figures = new Figures();
        for (int i = 0; i < 100; i++) {
            figures.outcome(new EchoResult.Builder(1 + i, EchoStatus.REPLY, 0).rtt(100 + i % 7, true).build());
            figures.roundTrip(1000, false);
        }
        figures.replaceError(new EchoResult.Builder(101, EchoStatus.REPLY, 0).rtt(100, true).build());
        assertEquals(201, figures.rttCount);
        assertEquals(201, figures.histogram.total());
        Figures merged = new Figures();
        merged.merge(figures);
        merged.merge(figures.copy());
        assertEquals(402, merged.histogram.total());
        // 101 of the 201 are about 100 us: the median is one of them.
        assertTrue(figures.histogram.percentile(50, figures.rttMin, figures.rttMax) < 110);
    }

    @Test
    void aWindowHoldsTheOutcomesOfItsLengthOnly() {
        WindowFigures window = new WindowFigures(10_000_000);
        Figures whole = new Figures();
        for (long at = 0; at < 30_000_000; at += 100_000) {
            EchoResult reply = new EchoResult.Builder(1, EchoStatus.REPLY, 0).rtt(at / 100_000, false).build();
            Figures part = window.at(at, whole);
            whole.outcome(reply);
            part.outcome(reply);
        }
        Figures last = window.sum(29_900_000);
        // The parts of the last 10 s, a second each: 20.0 s to 29.9 s.
        assertEquals(100, last.received);
        assertEquals(200, last.rttMin);
        assertEquals(299, last.rttMax);
        assertEquals(100, last.jitterPairs, "each part goes on from the reply before it");
        assertEquals(0, window.sum(45_000_000).received, "nothing told in the last 10 s");
        assertEquals(300, whole.received);
    }
}
