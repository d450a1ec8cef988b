package tarvo.measurements.nio.plot;

import java.time.Instant;
import java.util.Objects;
import java.util.Optional;

/**
 * What one interval of a target's probes came to, as the picture draws it: when it began on
 * the wall clock and how long it lasts, the spread of its round trips, and what did not come
 * back. Probes are counted in the interval of their scheduled moment.
 *
 * @param start when the interval begins
 * @param lengthMicros how long it lasts; 0 for probes that all left at one moment
 * @param replies probes answered with an echo reply
 * @param lost probes that left and got nothing
 * @param icmpErrors probes answered with an ICMP error (Time Exceeded, Unreachable, Packet Too Big)
 * @param sendFailures probes the system refused to send
 * @param spread the replies' round trips; empty when none came with one
 */
public record PlotInterval(Instant start, long lengthMicros, int replies, int lost, int icmpErrors, int sendFailures,
        Optional<Spread> spread) {
    /** Checks the counts are not negative and a spread comes with replies. */
    public PlotInterval {
        Objects.requireNonNull(start);
        Objects.requireNonNull(spread);
        if (lengthMicros < 0 || replies < 0 || lost < 0 || icmpErrors < 0 || sendFailures < 0) {
            throw new IllegalArgumentException("a length or count below 0");
        }
        if (spread.isPresent() && replies == 0) throw new IllegalArgumentException("a spread without replies");
    }

    /**
     * An interval from the round trips of its replies.
     *
     * @param start when the interval begins
     * @param lengthMicros how long it lasts
     * @param roundTripsMicros the replies' round trips, in microseconds
     * @param lost probes lost
     * @param icmpErrors probes answered with an ICMP error
     * @param sendFailures probes not sent for a failure
     * @return the interval
     */
    public static PlotInterval of(Instant start, long lengthMicros, long[] roundTripsMicros, int lost, int icmpErrors,
            int sendFailures) {
        Optional<Spread> spread = roundTripsMicros.length == 0 ? Optional.empty()
                : Optional.of(Spread.of(roundTripsMicros));
        return new PlotInterval(start, lengthMicros, roundTripsMicros.length, lost, icmpErrors, sendFailures, spread);
    }

    /**
     * Probes the interval tried to send: ping's transmitted.
     *
     * @return replies, losses, errors and failed sends together
     */
    public long tried() {
        return (long) replies + lost + icmpErrors + sendFailures;
    }

    /**
     * The share of probes tried that got no echo reply, as ping's packet loss counts it.
     *
     * @return 0 to 100; 0 for an interval that tried none
     */
    public double lossPercent() {
        long tried = tried();
        return tried == 0 ? 0 : 100.0 * (tried - replies) / tried;
    }

    /**
     * When the interval ends.
     *
     * @return its start plus its length
     */
    public Instant end() {
        return start.plus(lengthMicros, java.time.temporal.ChronoUnit.MICROS);
    }
}
