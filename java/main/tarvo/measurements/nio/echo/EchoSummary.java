package tarvo.measurements.nio.echo;

import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Objects;
import java.util.OptionalDouble;
import java.util.OptionalLong;

/**
 * The counts and statistics of one run, or of one target of a run, in ping's terms where ping
 * has them: an immutable value. Round-trip statistics cover the replies only; times are
 * microseconds. A finite run's summaries are exact, made from its results; a continuous run's
 * (which keeps no results) come from its running figures: the same counts, extremes, mean and
 * spread, with percentiles from the histogram of {@link EchoStatistics} and no arrays of round
 * trips.
 */
public final class EchoSummary {
    private final int count;
    private final long sent;
    private final long sendFailures;
    private final long notSent;
    private final long received;
    private final long icmpErrors;
    private final long lost;
    private final long duplicates;
    private final long late;
    private final OptionalLong localDrops;
    private final long[] roundTrips;
    private final long[] lateness;
    private final long elapsedMillis;
    /** Whether roundTrips holds every reply's round trip; else the figures below stand for them. */
    private final boolean exact;
    private final double jitterSum;
    private final long jitterPairs;
    /** Streamed only. */
    private final Figures figures;

    EchoSummary(List<EchoResult> results, int duplicates, OptionalLong localDrops, long elapsedMillis) {
        this(results, duplicates, 0, localDrops, elapsedMillis);
    }

    EchoSummary(List<EchoResult> results, long duplicates, long late, OptionalLong localDrops, long elapsedMillis) {
        count = results.size();
        this.duplicates = duplicates;
        this.late = late;
        this.localDrops = localDrops;
        this.elapsedMillis = elapsedMillis;
        int failed = 0;
        int unsent = 0;
        int replies = 0;
        int errors = 0;
        int missing = 0;
        long[] trips = new long[count];
        long[] slow = new long[count];
        int lateCount = 0;
        for (EchoResult result : results) {
            switch (result.status()) {
                case REPLY:
                    trips[replies++] = result.rttMicros().orElseThrow();
                    break;
                case SEND_FAILED:
                    failed++;
                    break;
                case NOT_SENT:
                    unsent++;
                    break;
                case LOST:
                    missing++;
                    break;
                default:
                    errors++;
                    break;
            }
            if (result.latenessMicros().isPresent()) slow[lateCount++] = result.latenessMicros().getAsLong();
        }
        sendFailures = failed;
        notSent = unsent;
        received = replies;
        icmpErrors = errors;
        lost = missing;
        sent = count - failed - unsent;
        roundTrips = Arrays.copyOf(trips, replies);
        lateness = Arrays.copyOf(slow, lateCount);
        exact = true;
        double sum = 0;
        for (int i = 1; i < roundTrips.length; i++) sum += Math.abs(roundTrips[i] - roundTrips[i - 1]);
        jitterSum = sum;
        jitterPairs = Math.max(0, roundTrips.length - 1);
        figures = null;
    }

    /** From running figures: a continuous run's, whose results were streamed. */
    EchoSummary(Figures running, OptionalLong localDrops, long elapsedMillis) {
        figures = running.copy();
        sent = figures.sent;
        sendFailures = figures.sendFailures;
        notSent = figures.notSent;
        received = figures.received;
        icmpErrors = figures.icmpErrors;
        lost = figures.lost;
        duplicates = figures.duplicates;
        late = figures.late;
        count = (int) Math.min(Integer.MAX_VALUE, sent + sendFailures + notSent);
        this.localDrops = localDrops;
        this.elapsedMillis = elapsedMillis;
        roundTrips = new long[0];
        lateness = new long[0];
        exact = false;
        jitterSum = figures.jitterSum;
        jitterPairs = figures.jitterPairs;
    }

    private EchoSummary(List<EchoSummary> parts, OptionalLong localDrops, long elapsedMillis) {
        boolean all = true;
        long c = 0;
        long[] sums = new long[8];
        double jitter = 0;
        long pairs = 0;
        int trips = 0;
        int slow = 0;
        for (EchoSummary part : parts) {
            all &= part.exact;
            c += part.count;
            sums[0] += part.sent;
            sums[1] += part.sendFailures;
            sums[2] += part.notSent;
            sums[3] += part.received;
            sums[4] += part.icmpErrors;
            sums[5] += part.lost;
            sums[6] += part.duplicates;
            sums[7] += part.late;
            jitter += part.jitterSum;
            pairs += part.jitterPairs;
            trips += part.roundTrips.length;
            slow += part.lateness.length;
        }
        count = (int) Math.min(Integer.MAX_VALUE, c);
        sent = sums[0];
        sendFailures = sums[1];
        notSent = sums[2];
        received = sums[3];
        icmpErrors = sums[4];
        lost = sums[5];
        duplicates = sums[6];
        late = sums[7];
        this.localDrops = localDrops;
        this.elapsedMillis = elapsedMillis;
        exact = all;
        jitterSum = jitter;
        jitterPairs = pairs;
        if (all) {
            roundTrips = new long[trips];
            lateness = new long[slow];
            int t = 0;
            int l = 0;
            for (EchoSummary part : parts) {
                System.arraycopy(part.roundTrips, 0, roundTrips, t, part.roundTrips.length);
                t += part.roundTrips.length;
                System.arraycopy(part.lateness, 0, lateness, l, part.lateness.length);
                l += part.lateness.length;
            }
            figures = null;
        } else {
            Figures merged = new Figures();
            for (EchoSummary part : parts) merged.merge(part.asFigures());
            roundTrips = new long[0];
            lateness = new long[0];
            figures = merged;
        }
    }

    /** The summary of a whole run from its targets' summaries, in their order. */
    static EchoSummary of(List<EchoSummary> parts, OptionalLong localDrops, long elapsedMillis) {
        return new EchoSummary(parts, localDrops, elapsedMillis);
    }

    /** This summary's round trips and lateness as figures, for a merge: exact ones made up from the arrays. */
    private Figures asFigures() {
        if (!exact) return figures;
        Figures made = new Figures();
        for (long rtt : roundTrips) made.roundTrip(rtt, false);
        for (long late : lateness) made.lateness(late);
        return made;
    }

    /**
     * Probes handed to the system, sent or refused: ping's "transmitted".
     *
     * @return the count
     */
    public int transmitted() {
        return (int) Math.min(Integer.MAX_VALUE, sent + sendFailures);
    }

    /**
     * Probes that left.
     *
     * @return the count
     */
    public int sent() {
        return (int) Math.min(Integer.MAX_VALUE, sent);
    }

    /**
     * Probes the system refused to send: ping's "errors" of the sending side.
     *
     * @return the count
     */
    public int sendFailures() {
        return (int) Math.min(Integer.MAX_VALUE, sendFailures);
    }

    /**
     * Probes never handed to the system because the run was cancelled.
     *
     * @return the count
     */
    public int notSent() {
        return (int) Math.min(Integer.MAX_VALUE, notSent);
    }

    /**
     * Probes answered by an echo reply within their timeout.
     *
     * @return the count
     */
    public int received() {
        return (int) Math.min(Integer.MAX_VALUE, received);
    }

    /**
     * Probes answered by a Time Exceeded or Destination Unreachable whose quote is the probe.
     *
     * @return the count
     */
    public int icmpErrors() {
        return (int) Math.min(Integer.MAX_VALUE, icmpErrors);
    }

    /**
     * Probes that left and got neither a reply nor an error within their timeout.
     *
     * @return the count
     */
    public int lost() {
        return (int) Math.min(Integer.MAX_VALUE, lost);
    }

    /**
     * Replies beyond the first to the same probe; they are not in the statistics.
     *
     * @return the count
     */
    public int duplicates() {
        return (int) Math.min(Integer.MAX_VALUE, duplicates);
    }

    /**
     * Answers that came after their probe's timeout, once it was lost: ping's late replies. Their
     * probes count as lost; the answers are in no other count nor in the statistics.
     *
     * @return the count
     */
    public int late() {
        return (int) Math.min(Integer.MAX_VALUE, late);
    }
    /**
     * Packets the receive queue of this machine dropped before the run read them, as the raw stack
     * that listened told them during the run; up to that many lost replies never reached the run.
     *
     * @return the count, or empty where the stack does not tell it
     */
    public OptionalLong localDrops() {
        return localDrops;
    }

    /**
     * The share of transmitted probes without a reply, as ping reports it.
     *
     * @return percent, 0 when nothing was transmitted
     */
    public double lossPercent() {
        int transmitted = transmitted();
        return transmitted == 0 ? 0 : 100.0 * (transmitted - received) / transmitted;
    }

    /**
     * From the run's start to the last send the library tried, a failed one at its scheduled
     * time, in whole milliseconds (ping's "time", which counts a local error as a send).
     *
     * @return milliseconds
     */
    public long elapsedMillis() {
        return elapsedMillis;
    }

    /**
     * The shortest round trip.
     *
     * @return microseconds, or empty without a reply
     */
    public OptionalLong minRttMicros() {
        if (received == 0) return OptionalLong.empty();
        return OptionalLong.of(exact ? min(roundTrips) : figures.rttMin);
    }

    /**
     * The mean round trip.
     *
     * @return microseconds, or empty without a reply
     */
    public OptionalDouble avgRttMicros() {
        if (received == 0) return OptionalDouble.empty();
        return OptionalDouble.of(exact ? mean(roundTrips) : figures.rttMean);
    }

    /**
     * The longest round trip.
     *
     * @return microseconds, or empty without a reply
     */
    public OptionalLong maxRttMicros() {
        if (received == 0) return OptionalLong.empty();
        return OptionalLong.of(exact ? max(roundTrips) : figures.rttMax);
    }

    /**
     * ping's mdev: the root of the mean square less the squared mean of the round trips.
     *
     * @return microseconds, or empty without a reply
     */
    public OptionalDouble mdevRttMicros() {
        if (received == 0) return OptionalDouble.empty();
        return OptionalDouble.of(exact ? mdev(roundTrips) : Math.sqrt(Math.max(0, figures.rttM2 / figures.rttCount)));
    }

    /**
     * A percentile of the round trips by nearest rank: the smallest value with at least that
     * share of the round trips at or below it; for a summary from running figures, from their
     * histogram, within {@link EchoStatistics#relativeError()} of it.
     *
     * @param percent 1 to 100
     * @return microseconds, or empty without a reply
     * @throws IllegalArgumentException for a percent outside 1..100
     */
    public OptionalLong rttPercentileMicros(int percent) {
        if (percent < 1 || percent > 100) throw new IllegalArgumentException("percentile out of 1..100: " + percent);
        if (received == 0) return OptionalLong.empty();
        return OptionalLong.of(exact ? percentile(roundTrips, percent)
                : figures.histogram.percentile(percent, figures.rttMin, figures.rttMax));
    }

    /**
     * The mean absolute difference of the round trips of consecutive answered probes, in
     * sequence order (for a summary from running figures, in the order they were told); over a
     * run of many targets, every target's pairs pooled.
     *
     * @return microseconds, or empty with fewer than two replies in a row
     */
    public OptionalDouble jitterMicros() {
        return jitterPairs == 0 ? OptionalDouble.empty() : OptionalDouble.of(jitterSum / jitterPairs);
    }

    /**
     * The round trips of the replies, in sequence order (over many targets, target by target).
     *
     * @return a copy, microseconds; empty for a summary from running figures
     */
    public long[] rttMicros() {
        return roundTrips.clone();
    }

    /**
     * How late the probes whose send time is known left, in sequence order (over many targets,
     * target by target).
     *
     * @return a copy, microseconds; empty for a summary from running figures
     */
    public long[] latenessMicros() {
        return lateness.clone();
    }

    /**
     * The least lateness of the probes whose send time is known.
     *
     * @return microseconds, or empty when none is known
     */
    public OptionalLong minLatenessMicros() {
        if (exact) return lateness.length == 0 ? OptionalLong.empty() : OptionalLong.of(min(lateness));
        return figures.lateCount == 0 ? OptionalLong.empty() : OptionalLong.of(figures.lateMin);
    }

    /**
     * The mean lateness of the probes whose send time is known.
     *
     * @return microseconds, or empty when none is known
     */
    public OptionalDouble avgLatenessMicros() {
        if (exact) return lateness.length == 0 ? OptionalDouble.empty() : OptionalDouble.of(mean(lateness));
        return figures.lateCount == 0 ? OptionalDouble.empty() : OptionalDouble.of(figures.lateSum / figures.lateCount);
    }

    /**
     * The greatest lateness of the probes whose send time is known.
     *
     * @return microseconds, or empty when none is known
     */
    public OptionalLong maxLatenessMicros() {
        if (exact) return lateness.length == 0 ? OptionalLong.empty() : OptionalLong.of(max(lateness));
        return figures.lateCount == 0 ? OptionalLong.empty() : OptionalLong.of(figures.lateMax);
    }

    static long min(long[] values) {
        return Arrays.stream(values).min().orElse(0);
    }

    static long max(long[] values) {
        return Arrays.stream(values).max().orElse(0);
    }

    static double mean(long[] values) {
        double sum = 0;
        for (long v : values) sum += v;
        return sum / values.length;
    }

    static double mdev(long[] values) {
        double mean = mean(values);
        double squares = 0;
        for (long v : values) squares += (double) v * v;
        return Math.sqrt(Math.max(0, squares / values.length - mean * mean));
    }

    static long percentile(long[] values, int percent) {
        long[] sorted = values.clone();
        Arrays.sort(sorted);
        long rank = ((long) percent * sorted.length + 99) / 100;
        return sorted[(int) Math.max(rank, 1) - 1];
    }

    static double jitter(long[] inOrder) {
        double sum = 0;
        for (int i = 1; i < inOrder.length; i++) sum += Math.abs(inOrder[i] - inOrder[i - 1]);
        return sum / (inOrder.length - 1);
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof EchoSummary)) return false;
        EchoSummary that = (EchoSummary) other;
        return count == that.count && sent == that.sent && sendFailures == that.sendFailures
                && notSent == that.notSent && received == that.received && icmpErrors == that.icmpErrors
                && lost == that.lost && duplicates == that.duplicates && late == that.late
                && localDrops.equals(that.localDrops) && elapsedMillis == that.elapsedMillis && exact == that.exact
                && Arrays.equals(roundTrips, that.roundTrips) && Arrays.equals(lateness, that.lateness)
                && Double.compare(jitterSum, that.jitterSum) == 0 && jitterPairs == that.jitterPairs
                && minRttMicros().equals(that.minRttMicros()) && maxRttMicros().equals(that.maxRttMicros())
                && avgRttMicros().equals(that.avgRttMicros()) && mdevRttMicros().equals(that.mdevRttMicros())
                && (exact || figures.histogram.equals(that.figures.histogram));
    }

    @Override
    public int hashCode() {
        return Objects.hash(count, sent, received, icmpErrors, duplicates, late, elapsedMillis, Arrays.hashCode(roundTrips));
    }

    @Override
    public String toString() {
        StringBuilder text = new StringBuilder(String.format(Locale.ROOT,
                "%d transmitted, %d received, %d errors, %d send failures, %d not sent, %.4g%% loss, time %d ms",
                transmitted(), received, icmpErrors, sendFailures, notSent, lossPercent(), elapsedMillis));
        if (duplicates > 0) text.append(", ").append(duplicates).append(" duplicates");
        if (late > 0) text.append(", ").append(late).append(" late");
        if (received > 0) {
            text.append(String.format(Locale.ROOT, "; rtt min/avg/max/mdev = %d/%.1f/%d/%.1f us, p50/p90/p99 = %d/%d/%d us",
                    minRttMicros().getAsLong(), avgRttMicros().getAsDouble(), maxRttMicros().getAsLong(),
                    mdevRttMicros().getAsDouble(), rttPercentileMicros(50).getAsLong(),
                    rttPercentileMicros(90).getAsLong(), rttPercentileMicros(99).getAsLong()));
            if (jitterPairs > 0) text.append(String.format(Locale.ROOT, ", jitter %.1f us", jitterSum / jitterPairs));
        }
        localDrops.ifPresent(drops -> text.append("; dropped on this machine: ").append(drops));
        return text.toString();
    }
}
