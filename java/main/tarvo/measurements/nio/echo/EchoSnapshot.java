package tarvo.measurements.nio.echo;

import java.util.List;
import java.util.Objects;

/**
 * The running statistics of a run at one moment ({@link EchoRunning#snapshot()}): an immutable
 * value, one {@link EchoStatistics} per target in the order given and one for the whole run.
 */
public final class EchoSnapshot {
    private final List<EchoStatistics> targets;
    private final EchoStatistics total;
    private final long takenMicros;

    EchoSnapshot(List<EchoStatistics> targets, EchoStatistics total, long takenMicros) {
        this.targets = List.copyOf(targets);
        this.total = Objects.requireNonNull(total);
        this.takenMicros = takenMicros;
    }

    /**
     * Each target's statistics, in the order the targets were given.
     *
     * @return an unmodifiable list
     */
    public List<EchoStatistics> targets() {
        return targets;
    }

    /**
     * The statistics of the whole run: every target's figures added, the jitter pooled over all
     * targets' pairs, percentiles from the merged histograms.
     *
     * @return the statistics, with empty {@link EchoStatistics#target()} and {@link EchoStatistics#address()}
     */
    public EchoStatistics total() {
        return total;
    }

    /**
     * When the snapshot was taken, on the library's microsecond clock (System.nanoTime's, in
     * microseconds), the clock of every time in the results.
     *
     * @return microseconds
     */
    public long takenMicros() {
        return takenMicros;
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof EchoSnapshot)) return false;
        EchoSnapshot that = (EchoSnapshot) other;
        return takenMicros == that.takenMicros && targets.equals(that.targets) && total.equals(that.total);
    }

    @Override
    public int hashCode() {
        return Objects.hash(takenMicros, total);
    }

    @Override
    public String toString() {
        StringBuilder text = new StringBuilder("EchoSnapshot[at ").append(takenMicros).append(" us: ").append(total);
        for (EchoStatistics target : targets) text.append("\n  ").append(target);
        return text.append(']').toString();
    }
}
