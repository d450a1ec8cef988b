package tarvo.measurements.nio.echo;

import java.time.Instant;
import java.util.List;
import java.util.Objects;
import java.util.Optional;
import java.util.OptionalLong;

/**
 * What one run sent to one target and got: an immutable value. Handed to
 * {@link EchoListener#started} before the probes leave, with no results yet, and returned by
 * {@link EchoProbe#run()} (and for each target in {@link EchoRunResults#targets()}) with one
 * result per probe, in sequence order; a continuous run's keeps none, its summary comes from its
 * running figures.
 */
public final class EchoResults {
    private final String target;
    private final String address;
    private final String source;
    private final int identifier;
    private final EchoStack stack;
    private final boolean transmitTimesTold;
    private final Optional<String> adapterMac;
    private final Optional<String> gatewayMac;
    private final Instant start;
    private final long startMicros;
    private final boolean cancelled;
    private final List<EchoResult> results;
    private final EchoSummary summary;

    EchoResults(String target, String address, String source, int identifier, EchoStack stack,
            boolean transmitTimesTold, String adapterMac, String gatewayMac, Instant start, long startMicros,
            boolean cancelled, List<EchoResult> results, int duplicates, OptionalLong localDrops, long elapsedMillis) {
        this(target, address, source, identifier, stack, transmitTimesTold, adapterMac, gatewayMac, start, startMicros,
                cancelled, results, new EchoSummary(List.copyOf(results), duplicates, localDrops, elapsedMillis));
    }

    EchoResults(String target, String address, String source, int identifier, EchoStack stack,
            boolean transmitTimesTold, String adapterMac, String gatewayMac, Instant start, long startMicros,
            boolean cancelled, List<EchoResult> results, EchoSummary summary) {
        this.target = target;
        this.address = address;
        this.source = source;
        this.identifier = identifier;
        this.stack = stack;
        this.transmitTimesTold = transmitTimesTold;
        this.adapterMac = Optional.ofNullable(adapterMac);
        this.gatewayMac = Optional.ofNullable(gatewayMac);
        this.start = start;
        this.startMicros = startMicros;
        this.cancelled = cancelled;
        this.results = List.copyOf(results);
        this.summary = summary;
    }

    /**
     * The target as it was given.
     *
     * @return an address or a host name
     */
    public String target() {
        return target;
    }

    /**
     * The target's address that the probes went to: the address given, or the one its name
     * resolved to.
     *
     * @return a dotted quad, or an IPv6 address in RFC 5952's form
     */
    public String address() {
        return address;
    }

    /**
     * The address the probes were sent from and the replies were awaited on, of the target's family.
     *
     * @return a dotted quad, or an IPv6 address in RFC 5952's form
     */
    public String source() {
        return source;
    }

    /**
     * The ICMP identifier of the probes to this target, random for each target of each run, as a
     * capture shows it.
     *
     * @return 0 to 65535
     */
    public int identifier() {
        return identifier;
    }

    /**
     * The stacks the run used.
     *
     * @return the stack
     */
    public EchoStack stack() {
        return stack;
    }

    /**
     * Whether the sending stack's last init got the kernel to tell transmit times.
     *
     * @return true when round trips can start at the kernel's transmit time
     */
    public boolean transmitTimesTold() {
        return transmitTimesTold;
    }

    /**
     * On the MAC-level stack, the MAC address of the adapter it chose.
     *
     * @return six hex pairs joined by colons, or empty on the raw stacks
     */
    public Optional<String> adapterMac() {
        return adapterMac;
    }

    /**
     * On the MAC-level stack, the MAC address of the gateway the frames went to.
     *
     * @return six hex pairs joined by colons, or empty on the raw stacks
     */
    public Optional<String> gatewayMac() {
        return gatewayMac;
    }

    /**
     * The wall-clock time of the run's start ({@link #startMicros()}): the wall clock read as the
     * engine took the run in, moved on by the time from that reading to the start it chose.
     *
     * @return the instant
     */
    public Instant start() {
        return start;
    }

    /**
     * The run's start on the library's microsecond clock (the clock of {@code System.nanoTime()}):
     * the moment the engine chose for the run's schedule, from which every probe's offset counts
     * (its first probe's due time); the same when handed to {@link EchoListener#started}.
     *
     * @return microseconds
     */
    public long startMicros() {
        return startMicros;
    }

    /**
     * A time of the library's clock on the wall clock: the start's wall-clock time plus the time
     * since on the monotonic clock, so that the times of one run agree to the microsecond.
     *
     * @param micros a time on the library's microsecond clock
     * @return the instant
     */
    public Instant wallClock(long micros) {
        return start.plusNanos(Math.multiplyExact(micros - startMicros, 1000L));
    }

    /**
     * Whether {@link EchoProbe#cancel()} ended the run.
     *
     * @return true after a cancel
     */
    public boolean cancelled() {
        return cancelled;
    }

    /**
     * One result per probe, in sequence order; empty when handed to {@link EchoListener#started}.
     *
     * @return an unmodifiable list
     */
    public List<EchoResult> results() {
        return results;
    }

    /**
     * The counts and statistics of the results.
     *
     * @return the summary
     */
    public EchoSummary summary() {
        return summary;
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof EchoResults)) return false;
        EchoResults that = (EchoResults) other;
        return target.equals(that.target) && address.equals(that.address) && source.equals(that.source)
                && identifier == that.identifier && stack == that.stack && transmitTimesTold == that.transmitTimesTold
                && adapterMac.equals(that.adapterMac) && gatewayMac.equals(that.gatewayMac) && start.equals(that.start)
                && startMicros == that.startMicros && cancelled == that.cancelled && results.equals(that.results)
                && summary.equals(that.summary);
    }

    @Override
    public int hashCode() {
        return Objects.hash(target, address, identifier, start, startMicros, results);
    }

    @Override
    public String toString() {
        StringBuilder text = new StringBuilder("EchoResults[").append(target);
        if (!target.equals(address)) text.append(" (").append(address).append(')');
        text.append(" from ").append(source).append(", id ").append(identifier).append(", ").append(stack.word())
                .append(" stack");
        if (cancelled) text.append(", cancelled");
        text.append(": ").append(summary);
        for (EchoResult result : results) text.append("\n  ").append(result);
        return text.append(']').toString();
    }
}
