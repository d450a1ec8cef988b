package tarvo.measurements.nio.monitor;

import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.plot.PlotInterval;
import tarvo.measurements.nio.plot.Spread;

/**
 * A series' recent latency picture: its probes grouped by their scheduled moment into intervals
 * of {@link #PROBES_PER_INTERVAL} probes of its schedule, as smokeping groups its pings, the last
 * {@link #MOST_INTERVALS} of them kept. Each interval is a handful of counts and its round trips'
 * percentiles, worked out when it closes from a buffer of its round trips; every array is made at
 * the start, so a series' memory stays as it is however long it runs. Not thread-safe: the
 * series' lock guards it.
 */
final class PlotHistory {
    static final int PROBES_PER_INTERVAL = 20;
    static final int MOST_INTERVALS = 120;

    private final int capacity;
    private final int probesPerInterval;

    /** The closed intervals, a ring: start in wall-clock microseconds, length, counts, percentiles. */
    private final long[] starts;
    private final long[] lengths;
    private final int[] counts;
    private final int[] percentiles;
    private int first;
    private int size;

    /** Two intervals stay open: a loss is told a timeout after its probe, when the next has begun. */
    private final Open older;
    private final Open newer;

    private long runStartMicros;
    private long probeIntervalMicros;
    private boolean started;

    PlotHistory() {
        this(MOST_INTERVALS, PROBES_PER_INTERVAL);
    }

    PlotHistory(int capacity, int probesPerInterval) {
        this.capacity = capacity;
        this.probesPerInterval = probesPerInterval;
        starts = new long[capacity];
        lengths = new long[capacity];
        counts = new int[capacity * Open.COUNTS];
        percentiles = new int[capacity * 5];
        older = new Open(probesPerInterval);
        newer = new Open(probesPerInterval);
    }

    /**
     * A run of this series starts: its schedule counts from start, a probe each intervalMicros.
     * What the run before left open closes now; what it closed stays.
     */
    void restart(Instant start, long intervalMicros) {
        close(older);
        close(newer);
        runStartMicros = micros(start);
        probeIntervalMicros = Math.max(1, intervalMicros);
        started = true;
    }

    void add(EchoResult result) {
        if (!started) return;
        long index = Math.round(result.scheduledMicros() / (double) probeIntervalMicros);
        long key = Math.max(0, index) / probesPerInterval;
        Open into;
        if (newer.open && key <= newer.key) {
            // An outcome of an interval older than both open ones is counted in the older.
            into = key == newer.key || !older.open ? newer : older;
        } else {
            if (newer.open && key == newer.key + 1) {
                close(older);
                older.takeFrom(newer);
            } else {
                close(older);
                close(newer);
            }
            newer.begin(key);
            into = newer;
        }
        switch (result.status()) {
            case REPLY -> {
                into.counts[Open.REPLIES]++;
                if (result.rttMicros().isPresent() && into.roundTrips < into.buffer.length) {
                    into.buffer[into.roundTrips++] = result.rttMicros().getAsLong();
                }
            }
            case LOST -> into.counts[Open.LOST]++;
            case TIME_EXCEEDED, UNREACHABLE -> into.counts[Open.ERRORS]++;
            case SEND_FAILED -> into.counts[Open.FAILURES]++;
            case NOT_SENT -> {
            }
        }
    }

    /** The intervals kept and the open ones, oldest first. */
    List<PlotInterval> intervals() {
        List<PlotInterval> all = new ArrayList<>(size + 2);
        for (int i = 0; i < size; i++) {
            int at = (first + i) % capacity;
            Optional<Spread> spread = Optional.empty();
            if (percentiles[at * 5 + 2] >= 0) {
                int p = at * 5;
                spread = Optional.of(new Spread(percentiles[p], percentiles[p + 1], percentiles[p + 2], percentiles[p + 3],
                        percentiles[p + 4]));
            }
            int c = at * Open.COUNTS;
            all.add(new PlotInterval(instant(starts[at]), lengths[at], counts[c + Open.REPLIES], counts[c + Open.LOST],
                    counts[c + Open.ERRORS], counts[c + Open.FAILURES], spread));
        }
        for (Open open : new Open[] {older, newer}) {
            if (!open.open || open.tried() == 0) continue;
            long[] roundTrips = java.util.Arrays.copyOf(open.buffer, open.roundTrips);
            Optional<Spread> spread = roundTrips.length == 0 ? Optional.empty() : Optional.of(Spread.of(roundTrips));
            all.add(new PlotInterval(instant(startOf(open.key)), lengthMicros(), open.counts[Open.REPLIES],
                    open.counts[Open.LOST], open.counts[Open.ERRORS], open.counts[Open.FAILURES], spread));
        }
        return all;
    }

    private void close(Open open) {
        if (!open.open) return;
        open.open = false;
        if (open.tried() == 0) return;
        int at;
        if (size < capacity) {
            at = (first + size++) % capacity;
        } else {
            at = first;
            first = (first + 1) % capacity;
        }
        starts[at] = startOf(open.key);
        lengths[at] = lengthMicros();
        System.arraycopy(open.counts, 0, counts, at * Open.COUNTS, Open.COUNTS);
        int p = at * 5;
        if (open.roundTrips == 0) {
            for (int k = 0; k < 5; k++) percentiles[p + k] = -1;
        } else {
            Spread spread = Spread.of(java.util.Arrays.copyOf(open.buffer, open.roundTrips));
            percentiles[p] = saturated(spread.p10Micros());
            percentiles[p + 1] = saturated(spread.p25Micros());
            percentiles[p + 2] = saturated(spread.medianMicros());
            percentiles[p + 3] = saturated(spread.p75Micros());
            percentiles[p + 4] = saturated(spread.p90Micros());
        }
    }

    private long lengthMicros() {
        return probeIntervalMicros * probesPerInterval;
    }

    private long startOf(long key) {
        return runStartMicros + key * lengthMicros();
    }

    private static int saturated(double micros) {
        return (int) Math.min(Integer.MAX_VALUE, Math.max(0, micros));
    }

    private static long micros(Instant instant) {
        return instant.getEpochSecond() * 1_000_000L + instant.getNano() / 1000;
    }

    private static Instant instant(long micros) {
        return Instant.ofEpochSecond(Math.floorDiv(micros, 1_000_000L), Math.floorMod(micros, 1_000_000L) * 1000L);
    }

    /** An interval still taking outcomes. */
    private static final class Open {
        static final int REPLIES = 0;
        static final int LOST = 1;
        static final int ERRORS = 2;
        static final int FAILURES = 3;
        static final int COUNTS = 4;

        boolean open;
        long key;
        final int[] counts = new int[COUNTS];
        final long[] buffer;
        int roundTrips;

        Open(int probes) {
            buffer = new long[probes];
        }

        void begin(long key) {
            open = true;
            this.key = key;
            java.util.Arrays.fill(counts, 0);
            roundTrips = 0;
        }

        void takeFrom(Open other) {
            open = other.open;
            key = other.key;
            System.arraycopy(other.counts, 0, counts, 0, COUNTS);
            System.arraycopy(other.buffer, 0, buffer, 0, other.roundTrips);
            roundTrips = other.roundTrips;
            other.open = false;
        }

        long tried() {
            return (long) counts[REPLIES] + counts[LOST] + counts[ERRORS] + counts[FAILURES];
        }
    }
}
