package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** When a run's probes are due: targets in turn, spread over each interval, never faster than the rate. */
class RunScheduleTest {
    /** Every probe of a run in the order its cursor hands them out: {offset, round, target}. */
    private static List<long[]> walk(RunSchedule schedule) {
        List<long[]> probes = new ArrayList<>();
        RunSchedule.Cursor cursor = new RunSchedule.Cursor(schedule);
        while (!cursor.done()) {
            probes.add(new long[] {cursor.offset(), cursor.round, cursor.target});
            cursor.next();
        }
        return probes;
    }

    @ParameterizedTest(name = "{0} targets x {1} every {2} ms, rate {3}/s")
    @CsvSource({
        // targets, count, interval ms, rate, the spacing and interval it must come to (µs)
        "1, 5, 10, 0, 10000, 10000",
        "4, 3, 10, 0, 2500, 10000",
        "10000, 1, 10, 50000, 20, 200000",
        "3, 4, 1, 1000, 1000, 3000",
        "5, 2, 0, 0, 0, 0",
        "1, 3, 1, 100, 10000, 10000",
    })
    void targetsTakeTurnsSpreadOverTheIntervalAndNeverFasterThanTheRate(int targets, int count, double intervalMillis,
            double rate, double spacing, double interval) {
        RunSchedule schedule = new RunSchedule(targets, count, intervalMillis, rate);
        assertEquals(spacing, schedule.spacingMicros, 1e-9);
        assertEquals(interval, schedule.intervalMicros, 1e-9);
        List<long[]> probes = walk(schedule);
        assertEquals((long) targets * count, probes.size());
        long[] last = null;
        for (long[] probe : probes) {
            assertEquals(Math.round(probe[1] * interval + probe[2] * spacing), probe[0], "round-robin by target");
            if (last != null) {
                // In due order, and apart by the rate's gap, within the microsecond the rounding takes.
                assertTrue(probe[0] >= last[0], "in due order");
                if (rate > 0) assertTrue(probe[0] - last[0] >= 1e6 / rate - 1, "closer than the rate allows");
                if (probe[1] == last[1]) assertEquals(last[2] + 1, probe[2], "the next target");
            }
            last = probe;
        }
        // Each target's own probes are one interval apart.
        if (count > 1) assertEquals(Math.round(interval), probes.get(targets)[0] - probes.get(0)[0], 1);
    }

    /**
     * The slowest rate over a great many targets puts late probes past what a long holds: their
     * due time is Long.MAX_VALUE (never), whatever the run's start, and never wraps round to the past.
     */
    @ParameterizedTest(name = "{0} targets at {1}/s from {2}: round {3}, target {4}, {5} on")
    @CsvSource({
        // targets, rate, origin, round, target, k, due (-1: never)
        "1, 0.001, 1000, 0, 0, 1, 1000001000",
        "1000000, 0.001, 0, 65534, 999999, 0, -1",
        "1000000, 0.001, 4611686018427387903, 5000, 0, 1, -1",
        "1000000, 0.001, -9223372036854775000, 9000, 0, 0, -223372036854775000",
        "1000000, 0.001, -9223372036854775000, 9, 0, 0, -9214372036854775000",
        "3, 0.001, 9223372036854775000, 0, 2, 1, -1",
        "2, 0.001, 5, 65534, 1, 1, -1",
    })
    void aDueTimeBeyondALongIsNever(int targets, double rate, long origin, long round, int target, int k, long due) {
        RunSchedule schedule = new RunSchedule(targets, 65535, 1000, rate);
        long told = schedule.due(origin, round, target, k);
        assertEquals(due == -1 ? Long.MAX_VALUE : due, told);
        assertTrue(told >= origin, "wrapped round");
    }

    @ParameterizedTest(name = "{3} of {0} probes {1} us apart are due within {2} us")
    @CsvSource({"10000, 20, 50000, 2501", "10000, 0, 1000, 10000", "3, 50, 100, 3", "2, 100, 0, 1"})
    void theProbesDueSoonAreCounted(int count, double intervalMicros, long micros, long expected) {
        assertEquals(expected, new RunSchedule(1, count, intervalMicros / 1000, 0).dueWithin(micros, 1_000_000));
    }
}
