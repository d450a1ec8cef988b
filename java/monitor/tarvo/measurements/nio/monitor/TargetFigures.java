package tarvo.measurements.nio.monitor;

import java.time.Instant;
import java.util.Arrays;
import java.util.List;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.plot.PlotInterval;

/**
 * One series' counters, histograms, last round trip and latency picture's history, from the
 * outcomes a run's listener is told. The listener's thread writes, a scrape reads a copy ({@link #copyTo}); both under this
 * object's lock, so a scrape sees every figure of the same moment (the round trips' count is the
 * replies' count).
 */
final class TargetFigures {
    /** Who this is across reloads: the name, the address and the configured labels. */
    final String identity;
    final String name;
    final String address;
    final String family;
    private final String configuredLabels;
    private volatile String labels;

    private long sent;
    private long replies;
    private long lost;
    private long late;
    private long duplicates;
    /** ICMP errors by type << 8 | code, and send errors by code: few distinct ones each. */
    private final SmallCounts icmpErrors = new SmallCounts();
    private final SmallCounts sendErrors = new SmallCounts();
    private final long[] rtt = new long[Buckets.RTT.length + 1];
    private long rttSum;
    private final long[] lateness = new long[Buckets.LATENESS.length + 1];
    private long latenessSum;
    private long lastRtt = -1;
    private final PlotHistory history = new PlotHistory();

    TargetFigures(String name, String address, String configuredLabels, String stack) {
        this.name = name;
        this.address = address;
        this.family = address.indexOf(':') >= 0 ? "ipv6" : "ipv4";
        this.configuredLabels = configuredLabels;
        this.identity = name + '\0' + address + '\0' + configuredLabels;
        stack(stack);
    }

    /** The stack a run tells it probes on; the series' labels follow it. */
    void stack(String stack) {
        String rendered = Exposition.labels("target", name, "address", address, "family", family, "stack", stack);
        labels = configuredLabels.isEmpty() ? rendered : rendered + "," + configuredLabels;
    }

    String labels() {
        return labels;
    }

    /** A run of this series starts, a probe each intervalMicros from start: its picture counts from there. */
    synchronized void started(Instant start, long intervalMicros) {
        history.restart(start, intervalMicros);
    }

    /** The series' recent intervals for its latency picture, oldest first. */
    synchronized List<PlotInterval> plot() {
        return history.intervals();
    }

    synchronized void result(EchoResult result) {
        history.add(result);
        switch (result.status()) {
            case REPLY -> {
                sent++;
                replies++;
                long micros = result.rttMicros().orElse(0);
                rtt[Buckets.index(Buckets.RTT, micros)]++;
                rttSum += micros;
                lastRtt = micros;
            }
            case LOST -> {
                sent++;
                lost++;
            }
            case TIME_EXCEEDED, UNREACHABLE -> {
                sent++;
                icmpErrors.add(result.icmpType().orElse(255) << 8 | result.icmpCode().orElse(255));
            }
            case SEND_FAILED -> sendErrors.add(result.sendError().orElse(0));
            case NOT_SENT -> {
                return;
            }
        }
        if (result.latenessMicros().isPresent()) {
            long micros = Math.max(0, result.latenessMicros().getAsLong());
            lateness[Buckets.index(Buckets.LATENESS, micros)]++;
            latenessSum += micros;
        }
    }

    synchronized void late() {
        late++;
    }

    synchronized void duplicate() {
        duplicates++;
    }

    /** What a scrape writes of one series, copied at one moment. */
    static final class Copy {
        String labels;
        long sent;
        long replies;
        long lost;
        long late;
        long duplicates;
        final SmallCounts icmpErrors = new SmallCounts();
        final SmallCounts sendErrors = new SmallCounts();
        final long[] rtt = new long[Buckets.RTT.length + 1];
        long rttSum;
        final long[] lateness = new long[Buckets.LATENESS.length + 1];
        long latenessSum;
        long lastRtt;
    }

    synchronized void copyTo(Copy copy) {
        copy.labels = labels;
        copy.sent = sent;
        copy.replies = replies;
        copy.lost = lost;
        copy.late = late;
        copy.duplicates = duplicates;
        icmpErrors.copyTo(copy.icmpErrors);
        sendErrors.copyTo(copy.sendErrors);
        System.arraycopy(rtt, 0, copy.rtt, 0, rtt.length);
        copy.rttSum = rttSum;
        System.arraycopy(lateness, 0, copy.lateness, 0, lateness.length);
        copy.latenessSum = latenessSum;
        copy.lastRtt = lastRtt;
    }

    /** Counts by a small int key, in the order the keys were first seen. */
    static final class SmallCounts {
        int size;
        int[] keys = new int[2];
        long[] counts = new long[2];

        void add(int key) {
            for (int i = 0; i < size; i++) {
                if (keys[i] == key) {
                    counts[i]++;
                    return;
                }
            }
            if (size == keys.length) {
                keys = Arrays.copyOf(keys, size * 2);
                counts = Arrays.copyOf(counts, size * 2);
            }
            keys[size] = key;
            counts[size++] = 1;
        }

        void copyTo(SmallCounts copy) {
            if (copy.keys.length < size) {
                copy.keys = new int[keys.length];
                copy.counts = new long[keys.length];
            }
            System.arraycopy(keys, 0, copy.keys, 0, size);
            System.arraycopy(counts, 0, copy.counts, 0, size);
            copy.size = size;
        }
    }
}
