package tarvo.measurements.nio.echo;

import java.util.List;
import java.util.Objects;

/**
 * What a run of any number of targets sent and got ({@link EchoRunning#await()}): an immutable
 * value, one {@link EchoResults} per target in the order given and one summary of the whole run.
 * A continuous run streams its results to the listener and keeps none: each target's
 * {@link EchoResults#results()} is then empty and its summary comes from its running figures.
 */
public final class EchoRunResults {
    private final List<EchoResults> targets;
    private final EchoSummary summary;
    private final boolean cancelled;

    EchoRunResults(List<EchoResults> targets, EchoSummary summary, boolean cancelled) {
        this.targets = List.copyOf(targets);
        this.summary = Objects.requireNonNull(summary);
        this.cancelled = cancelled;
    }

    /**
     * Each target's results, in the order the targets were given.
     *
     * @return an unmodifiable list
     */
    public List<EchoResults> targets() {
        return targets;
    }

    /**
     * The summary of the whole run: every target's counts added, the round trips of all of them
     * together (the jitter pooled over each target's own pairs).
     *
     * @return the summary
     */
    public EchoSummary summary() {
        return summary;
    }

    /**
     * Whether a cancel ended the run (always, for a continuous run).
     *
     * @return true after a cancel
     */
    public boolean cancelled() {
        return cancelled;
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof EchoRunResults)) return false;
        EchoRunResults that = (EchoRunResults) other;
        return cancelled == that.cancelled && targets.equals(that.targets) && summary.equals(that.summary);
    }

    @Override
    public int hashCode() {
        return Objects.hash(targets, summary, cancelled);
    }

    @Override
    public String toString() {
        StringBuilder text = new StringBuilder("EchoRunResults[").append(targets.size()).append(" targets");
        if (cancelled) text.append(", cancelled");
        text.append(": ").append(summary);
        for (EchoResults target : targets) {
            text.append("\n  ").append(target.target()).append(": ").append(target.summary());
        }
        return text.append(']').toString();
    }
}
