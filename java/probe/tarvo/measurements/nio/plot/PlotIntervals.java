package tarvo.measurements.nio.plot;

import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import tarvo.measurements.nio.echo.EchoResult;

/** A target's results grouped into the intervals the picture draws. */
public final class PlotIntervals {
    /** The most intervals a run's picture is cut into, and the probes one interval holds when it can. */
    static final int MOST_INTERVALS = 200;
    static final int PROBES_PER_INTERVAL = 20;

    private PlotIntervals() {
    }

    /**
     * How many consecutive probes of a target one interval takes: smokeping's 20 when there
     * are enough for ten such intervals, fewer in a short run (one each for under 20 probes),
     * more when 20 each would make over 200 intervals.
     *
     * @param probes the probes a target was sent
     * @return probes per interval, at least 1
     */
    public static long probesPerInterval(long probes) {
        long atMost = Math.min(PROBES_PER_INTERVAL, Math.max(1, probes / 10));
        return Math.max(atMost, (probes + MOST_INTERVALS - 1) / MOST_INTERVALS);
    }

    /**
     * Groups results by their scheduled moment: interval k holds the probes scheduled from
     * k × intervalMicros after the start up to the next. Probes never handed to the system
     * are left out, and intervals that hold none are not given (a gap in the picture).
     *
     * @param start the run's start on the wall clock, from which the schedule counts
     * @param results one target's results
     * @param intervalMicros the length of an interval; 0 puts every probe in one of no length
     * @return the intervals in time order
     */
    public static List<PlotInterval> of(Instant start, List<EchoResult> results, long intervalMicros) {
        if (intervalMicros < 0) throw new IllegalArgumentException("an interval below 0: " + intervalMicros);
        Map<Long, Counts> bins = new TreeMap<>();
        for (EchoResult result : results) {
            long key = intervalMicros == 0 ? 0 : Math.floorDiv(result.scheduledMicros(), intervalMicros);
            switch (result.status()) {
                case REPLY -> {
                    Counts counts = bins.computeIfAbsent(key, k -> new Counts());
                    if (result.rttMicros().isPresent()) counts.roundTrips.add(result.rttMicros().getAsLong());
                    else counts.repliesWithoutTime++;
                }
                case LOST -> bins.computeIfAbsent(key, k -> new Counts()).lost++;
                case TIME_EXCEEDED, UNREACHABLE -> bins.computeIfAbsent(key, k -> new Counts()).icmpErrors++;
                case SEND_FAILED -> bins.computeIfAbsent(key, k -> new Counts()).sendFailures++;
                case NOT_SENT -> {
                }
            }
        }
        List<PlotInterval> intervals = new ArrayList<>(bins.size());
        for (Map.Entry<Long, Counts> bin : bins.entrySet()) {
            Counts counts = bin.getValue();
            long[] roundTrips = counts.roundTrips.stream().mapToLong(Long::longValue).toArray();
            Instant from = start.plusNanos(Math.multiplyExact(Math.multiplyExact(bin.getKey(), intervalMicros), 1000L));
            PlotInterval interval = PlotInterval.of(from, intervalMicros, roundTrips, counts.lost, counts.icmpErrors,
                    counts.sendFailures);
            if (counts.repliesWithoutTime > 0) {
                interval = new PlotInterval(from, intervalMicros, interval.replies() + counts.repliesWithoutTime,
                        counts.lost, counts.icmpErrors, counts.sendFailures, interval.spread());
            }
            intervals.add(interval);
        }
        return intervals;
    }

    private static final class Counts {
        final List<Long> roundTrips = new ArrayList<>();
        int repliesWithoutTime;
        int lost;
        int icmpErrors;
        int sendFailures;
    }
}
