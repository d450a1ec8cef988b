package tarvo.measurements.nio.echo;

import java.util.Locale;
import java.util.Objects;
import java.util.OptionalDouble;
import java.util.OptionalLong;

/**
 * Running statistics of one target, or of a whole run, as an immutable value: the outcomes told
 * to the listener so far, counted as they were told (a round trip as its result gave it), and the
 * same over a sliding window ({@link #window()}). Percentiles come from a log-linear histogram
 * whose buckets are at most 1/64 of their lowest value wide; a percentile is its bucket's middle,
 * within {@link #relativeError()} of the round trip of that rank (exact below 128 µs), held
 * between the smallest and the largest round trip. Times are microseconds.
 *
 * <p>A probe in flight (sent, no outcome yet) counts in {@link #sent()} only once its outcome is
 * told: {@link #sent()} counts the probes that left and have an outcome.
 */
public final class EchoStatistics {
    private final String target;
    private final String address;
    private final long sent;
    private final long sendFailures;
    private final long notSent;
    private final long received;
    private final long icmpErrors;
    private final long lost;
    private final long late;
    private final long duplicates;
    private final long rttMin;
    private final long rttMax;
    private final double rttMean;
    private final double rttM2;
    private final double jitterSum;
    private final long jitterPairs;
    private final Histogram histogram;
    private final EchoStatistics window;

    /** Figures of the whole time, and of the window (null: this is the window, its own window). */
    EchoStatistics(String target, String address, Figures whole, Figures window) {
        this.target = Objects.requireNonNull(target);
        this.address = Objects.requireNonNull(address);
        sent = whole.sent;
        sendFailures = whole.sendFailures;
        notSent = whole.notSent;
        received = whole.received;
        icmpErrors = whole.icmpErrors;
        lost = whole.lost;
        late = whole.late;
        duplicates = whole.duplicates;
        rttMin = whole.rttMin;
        rttMax = whole.rttMax;
        rttMean = whole.rttMean;
        rttM2 = whole.rttM2;
        jitterSum = whole.jitterSum;
        jitterPairs = whole.jitterPairs;
        histogram = whole.histogram.frozen();
        this.window = window == null ? this : new EchoStatistics(target, address, window, null);
    }

    /**
     * The target as it was given; empty for the statistics of a whole run.
     *
     * @return an address or a host name, or ""
     */
    public String target() {
        return target;
    }

    /**
     * The target's address; empty for the statistics of a whole run.
     *
     * @return a dotted quad or an IPv6 address in RFC 5952's form, or ""
     */
    public String address() {
        return address;
    }

    /**
     * Probes handed to the system, sent or refused, with an outcome told: ping's "transmitted".
     *
     * @return the count
     */
    public long transmitted() {
        return sent + sendFailures;
    }

    /**
     * Probes that left and whose outcome was told (a reply, an ICMP error, or lost).
     *
     * @return the count
     */
    public long sent() {
        return sent;
    }

    /**
     * Probes the system refused to send.
     *
     * @return the count
     */
    public long sendFailures() {
        return sendFailures;
    }

    /**
     * Probes a cancel kept back after they were due to be handed over.
     *
     * @return the count
     */
    public long notSent() {
        return notSent;
    }

    /**
     * Probes answered by an echo reply within their timeout.
     *
     * @return the count
     */
    public long received() {
        return received;
    }

    /**
     * Probes answered by a Time Exceeded or Destination Unreachable within their timeout.
     *
     * @return the count
     */
    public long icmpErrors() {
        return icmpErrors;
    }

    /**
     * Probes told lost: nothing came within their timeout.
     *
     * @return the count
     */
    public long lost() {
        return lost;
    }

    /**
     * Answers that came after their probe was told lost (ping's late replies); their probes stay
     * lost, and they are in no other figure.
     *
     * @return the count
     */
    public long late() {
        return late;
    }

    /**
     * Replies beyond the first to the same probe.
     *
     * @return the count
     */
    public long duplicates() {
        return duplicates;
    }

    /**
     * The share of probes with an outcome that got no reply: lost, answered by an ICMP error or
     * refused, over those and the replies; probes in flight do not count.
     *
     * @return percent, 0 when no probe has an outcome yet
     */
    public double lossPercent() {
        long decided = received + lost + icmpErrors + sendFailures;
        return decided == 0 ? 0 : 100.0 * (decided - received) / decided;
    }

    /**
     * The shortest round trip.
     *
     * @return microseconds, or empty without a reply
     */
    public OptionalLong minMicros() {
        return received == 0 ? OptionalLong.empty() : OptionalLong.of(rttMin);
    }

    /**
     * The mean round trip.
     *
     * @return microseconds, or empty without a reply
     */
    public OptionalDouble avgMicros() {
        return received == 0 ? OptionalDouble.empty() : OptionalDouble.of(rttMean);
    }

    /**
     * The longest round trip.
     *
     * @return microseconds, or empty without a reply
     */
    public OptionalLong maxMicros() {
        return received == 0 ? OptionalLong.empty() : OptionalLong.of(rttMax);
    }

    /**
     * ping's mdev: the root of the mean square less the squared mean of the round trips.
     *
     * @return microseconds, or empty without a reply
     */
    public OptionalDouble mdevMicros() {
        return received == 0 ? OptionalDouble.empty() : OptionalDouble.of(Math.sqrt(Math.max(0, rttM2 / received)));
    }

    /**
     * The mean absolute difference of the round trips of consecutive replies, in the order they
     * were told; over a whole run, the pairs of all its targets pooled.
     *
     * @return microseconds, or empty without two replies in a row
     */
    public OptionalDouble jitterMicros() {
        return jitterPairs == 0 ? OptionalDouble.empty() : OptionalDouble.of(jitterSum / jitterPairs);
    }

    /**
     * A percentile of the round trips by nearest rank, from the histogram: within
     * {@link #relativeError()} of the round trip of that rank.
     *
     * @param percent more than 0, at most 100
     * @return microseconds, or empty without a reply
     * @throws IllegalArgumentException for a percent outside that range
     */
    public OptionalLong percentileMicros(double percent) {
        if (!(percent > 0 && percent <= 100)) throw new IllegalArgumentException("percentile out of (0, 100]: " + percent);
        return received == 0 ? OptionalLong.empty() : OptionalLong.of(histogram.percentile(percent, rttMin, rttMax));
    }

    /**
     * The histogram's stated bound: a percentile lies within this share of the round trip of its
     * rank.
     *
     * @return 1/128, just under 0.8%
     */
    public double relativeError() {
        return Histogram.RELATIVE_ERROR;
    }

    /**
     * The same statistics over the run's sliding window ({@link EchoProbe#statisticsWindow}): the
     * outcomes told in its last length, in steps of a tenth of it. The window's own window is
     * itself.
     *
     * @return the window's statistics
     */
    public EchoStatistics window() {
        return window;
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof EchoStatistics)) return false;
        EchoStatistics that = (EchoStatistics) other;
        return target.equals(that.target) && address.equals(that.address) && sent == that.sent
                && sendFailures == that.sendFailures && notSent == that.notSent && received == that.received
                && icmpErrors == that.icmpErrors && lost == that.lost && late == that.late
                && duplicates == that.duplicates && rttMin == that.rttMin && rttMax == that.rttMax
                && Double.compare(rttMean, that.rttMean) == 0 && Double.compare(rttM2, that.rttM2) == 0
                && Double.compare(jitterSum, that.jitterSum) == 0 && jitterPairs == that.jitterPairs
                && histogram.equals(that.histogram)
                && (window == this ? that.window == that : window.equals(that.window));
    }

    @Override
    public int hashCode() {
        return Objects.hash(target, sent, received, lost, late, rttMin, rttMax);
    }

    @Override
    public String toString() {
        StringBuilder text = new StringBuilder("EchoStatistics[");
        text.append(target.isEmpty() ? "all targets" : target);
        if (!address.equals(target) && !address.isEmpty()) text.append(" (").append(address).append(')');
        text.append(String.format(Locale.ROOT, ": %d transmitted, %d received, %d errors, %d send failures, %d lost,"
                + " %.4g%% loss", transmitted(), received, icmpErrors, sendFailures, lost, lossPercent()));
        if (late > 0) text.append(", ").append(late).append(" late");
        if (duplicates > 0) text.append(", ").append(duplicates).append(" duplicates");
        if (notSent > 0) text.append(", ").append(notSent).append(" not sent");
        if (received > 0) {
            text.append(String.format(Locale.ROOT, "; rtt min/avg/max/mdev = %d/%.1f/%d/%.1f us, p50/p90/p99 = %d/%d/%d us",
                    rttMin, rttMean, rttMax, mdevMicros().getAsDouble(), percentileMicros(50).getAsLong(),
                    percentileMicros(90).getAsLong(), percentileMicros(99).getAsLong()));
            if (jitterPairs > 0) text.append(String.format(Locale.ROOT, ", jitter %.1f us", jitterSum / jitterPairs));
        }
        if (window != this) text.append("; window: ").append(window.windowText());
        return text.append(']').toString();
    }

    private String windowText() {
        String text = String.format(Locale.ROOT, "%d transmitted, %d received, %.4g%% loss", transmitted(), received,
                lossPercent());
        return received == 0 ? text : text + String.format(Locale.ROOT, ", rtt avg %.1f us", rttMean);
    }
}
