package tarvo.measurements.nio.echo;

import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Objects;
import java.util.OptionalDouble;
import java.util.OptionalLong;

/**
 * The counts and statistics of one run, in ping's terms where ping has them: an immutable
 * value. Round-trip statistics cover the replies only; times are microseconds.
 */
public final class EchoSummary {
    private final int count;
    private final int sent;
    private final int sendFailures;
    private final int notSent;
    private final int received;
    private final int icmpErrors;
    private final int lost;
    private final int duplicates;
    private final OptionalLong localDrops;
    private final long[] roundTrips;
    private final long[] lateness;
    private final long elapsedMillis;

    EchoSummary(List<EchoResult> results, int duplicates, OptionalLong localDrops, long elapsedMillis) {
        count = results.size();
        this.duplicates = duplicates;
        this.localDrops = localDrops;
        this.elapsedMillis = elapsedMillis;
        int failed = 0;
        int unsent = 0;
        int replies = 0;
        int errors = 0;
        int missing = 0;
        long[] trips = new long[count];
        long[] late = new long[count];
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
            if (result.latenessMicros().isPresent()) late[lateCount++] = result.latenessMicros().getAsLong();
        }
        sendFailures = failed;
        notSent = unsent;
        received = replies;
        icmpErrors = errors;
        lost = missing;
        sent = count - failed - unsent;
        roundTrips = Arrays.copyOf(trips, replies);
        lateness = Arrays.copyOf(late, lateCount);
    }

    /**
     * Probes handed to the system, sent or refused: ping's "transmitted".
     *
     * @return the count
     */
    public int transmitted() {
        return sent + sendFailures;
    }

    /**
     * Probes that left.
     *
     * @return the count
     */
    public int sent() {
        return sent;
    }

    /**
     * Probes the system refused to send: ping's "errors" of the sending side.
     *
     * @return the count
     */
    public int sendFailures() {
        return sendFailures;
    }

    /**
     * Probes never handed to the system because the run was cancelled.
     *
     * @return the count
     */
    public int notSent() {
        return notSent;
    }

    /**
     * Probes answered by an echo reply.
     *
     * @return the count
     */
    public int received() {
        return received;
    }

    /**
     * Probes answered by a Time Exceeded or Destination Unreachable whose quote is the probe.
     *
     * @return the count
     */
    public int icmpErrors() {
        return icmpErrors;
    }

    /**
     * Probes that left and got neither a reply nor an error.
     *
     * @return the count
     */
    public int lost() {
        return lost;
    }

    /**
     * Replies beyond the first to the same probe; they are not in the statistics.
     *
     * @return the count
     */
    public int duplicates() {
        return duplicates;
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
        return roundTrips.length == 0 ? OptionalLong.empty() : OptionalLong.of(min(roundTrips));
    }

    /**
     * The mean round trip.
     *
     * @return microseconds, or empty without a reply
     */
    public OptionalDouble avgRttMicros() {
        return roundTrips.length == 0 ? OptionalDouble.empty() : OptionalDouble.of(mean(roundTrips));
    }

    /**
     * The longest round trip.
     *
     * @return microseconds, or empty without a reply
     */
    public OptionalLong maxRttMicros() {
        return roundTrips.length == 0 ? OptionalLong.empty() : OptionalLong.of(max(roundTrips));
    }

    /**
     * ping's mdev: the root of the mean square less the squared mean of the round trips.
     *
     * @return microseconds, or empty without a reply
     */
    public OptionalDouble mdevRttMicros() {
        return roundTrips.length == 0 ? OptionalDouble.empty() : OptionalDouble.of(mdev(roundTrips));
    }

    /**
     * A percentile of the round trips by nearest rank: the smallest value with at least that
     * share of the round trips at or below it.
     *
     * @param percent 1 to 100
     * @return microseconds, or empty without a reply
     * @throws IllegalArgumentException for a percent outside 1..100
     */
    public OptionalLong rttPercentileMicros(int percent) {
        if (percent < 1 || percent > 100) throw new IllegalArgumentException("percentile out of 1..100: " + percent);
        return roundTrips.length == 0 ? OptionalLong.empty() : OptionalLong.of(percentile(roundTrips, percent));
    }

    /**
     * The mean absolute difference of the round trips of consecutive answered probes, in
     * sequence order.
     *
     * @return microseconds, or empty with fewer than two replies
     */
    public OptionalDouble jitterMicros() {
        return roundTrips.length < 2 ? OptionalDouble.empty() : OptionalDouble.of(jitter(roundTrips));
    }

    /**
     * The round trips of the replies, in sequence order.
     *
     * @return a copy, microseconds
     */
    public long[] rttMicros() {
        return roundTrips.clone();
    }

    /**
     * How late the probes whose send time is known left, in sequence order.
     *
     * @return a copy, microseconds
     */
    public long[] latenessMicros() {
        return lateness.clone();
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
                && lost == that.lost && duplicates == that.duplicates && localDrops.equals(that.localDrops)
                && elapsedMillis == that.elapsedMillis && Arrays.equals(roundTrips, that.roundTrips)
                && Arrays.equals(lateness, that.lateness);
    }

    @Override
    public int hashCode() {
        return Objects.hash(count, sent, received, icmpErrors, duplicates, elapsedMillis, Arrays.hashCode(roundTrips));
    }

    @Override
    public String toString() {
        StringBuilder text = new StringBuilder(String.format(Locale.ROOT,
                "%d transmitted, %d received, %d errors, %d send failures, %d not sent, %.4g%% loss, time %d ms",
                transmitted(), received, icmpErrors, sendFailures, notSent, lossPercent(), elapsedMillis));
        if (duplicates > 0) text.append(", ").append(duplicates).append(" duplicates");
        if (roundTrips.length > 0) {
            text.append(String.format(Locale.ROOT, "; rtt min/avg/max/mdev = %d/%.1f/%d/%.1f us, p50/p90/p99 = %d/%d/%d us",
                    min(roundTrips), mean(roundTrips), max(roundTrips), mdev(roundTrips),
                    percentile(roundTrips, 50), percentile(roundTrips, 90), percentile(roundTrips, 99)));
            if (roundTrips.length > 1) text.append(String.format(Locale.ROOT, ", jitter %.1f us", jitter(roundTrips)));
        }
        localDrops.ifPresent(drops -> text.append("; dropped on this machine: ").append(drops));
        return text.toString();
    }
}
