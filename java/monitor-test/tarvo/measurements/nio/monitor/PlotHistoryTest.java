package tarvo.measurements.nio.monitor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.echo.MonitorFixtures;
import tarvo.measurements.nio.plot.PlotInterval;
import tarvo.measurements.nio.plot.Spread;

class PlotHistoryTest {
    private static final String HOST = "192.0.2.1";
    private static final Instant START = Instant.parse("2027-01-02T10:00:00Z");
    /** A probe each 100 ms, 4 probes an interval: intervals of 400 ms. */
    private static final long EVERY = 100_000;
    private static final int PROBES = 4;

    /** Outcomes by probe index: a number is a reply of that many µs; L lost, E an ICMP error, F a failed send, N not sent. */
    private static List<PlotInterval> drawn(Object... outcomes) {
        PlotHistory history = new PlotHistory(120, PROBES);
        history.restart(START, EVERY);
        for (int index = 0; index < outcomes.length; index++) history.add(outcome(outcomes[index], index * EVERY));
        return history.intervals();
    }

    private static EchoResult outcome(Object what, long scheduled) {
        if (what instanceof Integer rtt) return MonitorFixtures.reply(HOST, rtt, 0, scheduled);
        return switch ((String) what) {
            case "L" -> MonitorFixtures.lost(HOST, 0, scheduled);
            case "E" -> MonitorFixtures.error(HOST, 11, 0, 0, scheduled);
            case "F" -> MonitorFixtures.sendFailed(HOST, 10065, scheduled);
            default -> MonitorFixtures.notSent(HOST, scheduled);
        };
    }

    /** An interval as the table writes it: start in ms after START, replies, lost, errors, failures, median (or -1). */
    private static String text(PlotInterval interval) {
        long startMillis = (interval.start().toEpochMilli() - START.toEpochMilli());
        return startMillis + "+" + interval.lengthMicros() / 1000 + "ms " + interval.replies() + "/" + interval.lost() + "/"
                + interval.icmpErrors() + "/" + interval.sendFailures() + " median "
                + interval.spread().map(s -> (long) s.medianMicros()).orElse(-1L);
    }

    static Stream<Arguments> table() {
        return Stream.of(
                Arguments.of("replies only", new Object[] {300, 100, 200, 400}, List.of("0+400ms 4/0/0/0 median 200")),
                Arguments.of("losses", new Object[] {100, "L", "L", 300}, List.of("0+400ms 2/2/0/0 median 100")),
                Arguments.of("all lost", new Object[] {"L", "L", "L", "L"}, List.of("0+400ms 0/4/0/0 median -1")),
                Arguments.of("ICMP errors and failed sends", new Object[] {"E", 50, "F", "E"},
                        List.of("0+400ms 1/0/2/1 median 50")),
                Arguments.of("not sent counts nowhere", new Object[] {"N", 70, "N", "N"}, List.of("0+400ms 1/0/0/0 median 70")),
                Arguments.of("an interval boundary", new Object[] {10, 20, 30, 40, 500, "L", "L", "E", 900},
                        List.of("0+400ms 4/0/0/0 median 20", "400+400ms 1/2/1/0 median 500", "800+400ms 1/0/0/0 median 900")));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("table")
    void intervalsCountEachOutcomeAndTheMedianOfTheirRoundTrips(String name, Object[] outcomes, List<String> expected) {
        List<String> got = new ArrayList<>();
        for (PlotInterval interval : drawn(outcomes)) got.add(text(interval));
        assertEquals(expected, got);
    }

    @Test
    void aClosedIntervalKeepsTheSpreadOfItsRoundTrips() {
        PlotHistory history = new PlotHistory(120, 10);
        history.restart(START, EVERY);
        for (int i = 0; i < 10; i++) history.add(MonitorFixtures.reply(HOST, (i + 1) * 100, 0, i * EVERY));
        history.add(MonitorFixtures.reply(HOST, 5, 0, 10 * EVERY));  // opens the next
        history.add(MonitorFixtures.reply(HOST, 5, 0, 20 * EVERY));  // closes the first
        assertEquals(Optional.of(new Spread(100, 300, 500, 800, 900)), history.intervals().get(0).spread());
    }

    @Test
    void aLossToldAfterTheNextIntervalBeganLandsInItsOwn() {
        PlotHistory history = new PlotHistory(120, PROBES);
        history.restart(START, EVERY);
        history.add(MonitorFixtures.reply(HOST, 100, 0, 0));
        history.add(MonitorFixtures.reply(HOST, 100, 0, 4 * EVERY));
        history.add(MonitorFixtures.lost(HOST, 0, 3 * EVERY));  // its timeout came after probe 4
        List<PlotInterval> intervals = history.intervals();
        assertEquals(List.of(1, 0), intervals.stream().map(PlotInterval::lost).toList());
    }

    @Test
    void theHistoryKeepsItsLastIntervalsOnlyAndARestartKeepsThem() {
        PlotHistory history = new PlotHistory(5, 1);
        history.restart(START, EVERY);
        for (int i = 0; i < 20; i++) history.add(MonitorFixtures.reply(HOST, 100 + i, 0, i * EVERY));
        List<PlotInterval> intervals = history.intervals();
        // Five closed and the two open ones: probes 13 to 19.
        assertEquals(7, intervals.size());
        assertEquals(START.plusMillis(1300), intervals.get(0).start());
        assertEquals(119.0, intervals.get(6).spread().get().medianMicros());

        Instant later = START.plusSeconds(60);
        history.restart(later, 2 * EVERY);
        history.add(MonitorFixtures.reply(HOST, 7, 0, 0));
        intervals = history.intervals();
        assertEquals(6, intervals.size());
        assertEquals(START.plusMillis(1500), intervals.get(0).start());
        PlotInterval last = intervals.get(5);
        assertEquals(later, last.start());
        assertEquals(200_000, last.lengthMicros());
        assertTrue(intervals.get(4).start().isBefore(later));
    }

    @Test
    void outcomesBeforeTheRunIsToldAreLeftOut() {
        PlotHistory history = new PlotHistory();
        history.add(MonitorFixtures.reply(HOST, 100, 0, 0));
        assertEquals(List.of(), history.intervals());
    }
}
