package tarvo.measurements.nio.plot;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.time.Instant;
import java.util.List;
import java.util.Optional;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.echo.EchoStack;
import tarvo.measurements.nio.echo.ProbeFixtures;

/** A target's results grouped into the picture's intervals. */
class PlotIntervalsTest {
    private static final Instant START = Instant.parse("2027-01-02T10:00:00Z");
    private static final long T0 = 1_000_000;

    @ParameterizedTest(name = "an interval of {0} us")
    @CsvSource({"0", "1", "9223372036854775", "9223372036854776", "9223372036854775807"})
    void anIntervalEndsItsLengthAfterItsStart(long lengthMicros) {
        Instant start = Instant.EPOCH;
        PlotInterval interval = PlotInterval.of(start, lengthMicros, new long[0], 1, 0, 0);
        assertEquals(java.time.Duration.of(lengthMicros, java.time.temporal.ChronoUnit.MICROS),
                java.time.Duration.between(start, interval.end()));
    }

    @Test
    void probesFallInTheIntervalOfTheirScheduledMomentByOutcome() {
        // Probes every 100 ms, two to an interval of 200 ms; the third interval holds nothing.
        EchoResults run = new ProbeFixtures("t", "192.0.2.1", "192.0.2.9", 7, EchoStack.RAW, START, T0)
                .reply(1, 0, T0, null, T0 + 300, 64, 64)
                .reply(2, 100, T0 + 100_000, null, T0 + 100_500, 64, 64)
                .lost(3, 200, T0 + 200_000, null)
                .error(4, 300, T0 + 300_000, T0 + 300_900, "192.0.2.254", 11, 0)
                .sendFailed(5, 400, 10040)
                .notSent(6, 500)
                .reply(7, 800, T0 + 800_000, null, T0 + 800_700, 64, 64)
                .build();
        List<PlotInterval> intervals = PlotIntervals.of(START, run.results(), 200_000);
        assertEquals(List.of(
                new PlotInterval(START, 200_000, 2, 0, 0, 0, Optional.of(new Spread(300, 300, 300, 500, 500))),
                new PlotInterval(START.plusMillis(200), 200_000, 0, 1, 1, 0, Optional.empty()),
                new PlotInterval(START.plusMillis(400), 200_000, 0, 0, 0, 1, Optional.empty()),
                new PlotInterval(START.plusMillis(800), 200_000, 1, 0, 0, 0, Optional.of(new Spread(700, 700, 700, 700, 700)))),
                intervals);
        assertEquals(100, intervals.get(1).lossPercent());
        // All at once: one interval of no length.
        List<PlotInterval> atOnce = PlotIntervals.of(START, run.results(), 0);
        assertEquals(1, atOnce.size());
        assertEquals(6, atOnce.get(0).tried());
        assertEquals(50, atOnce.get(0).lossPercent());
    }

    @ParameterizedTest(name = "{0} probes: {1} an interval")
    @CsvSource({"0, 1", "1, 1", "19, 1", "20, 2", "100, 10", "200, 20", "1000, 20", "4000, 20", "4001, 21", "10000, 50"})
    void aRunIsCutIntoIntervalsOfUpToTwentyProbesAndAtMostTwoHundred(long probes, long perInterval) {
        assertEquals(perInterval, PlotIntervals.probesPerInterval(probes));
    }
}
