package tarvo.measurements.nio.echo;

import java.util.Collections;
import java.util.Objects;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * The engine's side of a trace ({@code tarvo.measurements.nio.trace}): a run of one target on
 * the engine's raw stacks whose probes are flow-stable trace probes instead of echo requests,
 * {@code perHop} of them with each TTL from {@code firstHop} on, all in one schedule. Its
 * results are echo results: a Time Exceeded or Destination Unreachable counts, as an echo
 * probe's error does, only after its probe's send and with the probe's whole authenticator in
 * its quote; what the quote holds besides (its TTL, an MPLS label stack) goes to {@link Quotes}.
 * Meant for the trace package, which is the API to use.
 */
public final class TraceProbes {
    /** Each probe's payload: sequence, checksum word, authenticator, filler. */
    public static final int PAYLOAD_BYTES = PathPackets.PAYLOAD_BYTES;
    /** The first UDP destination port, as traceroute's. */
    public static final int BASE_PORT = PathPackets.BASE_PORT;

    /**
     * What an error that counts quoted, told on the engine's receiving thread before its result
     * (keep it short): the probe's flow (its index in the run), sequence, the error's arrival,
     * the TTL the probe had left and the MPLS label stack entries of its RFC 4884 extensions
     * (32-bit words; none: empty).
     */
    public interface Quotes {
        /**
         * An error that counts quoted this.
         *
         * @param flow the probe's flow, 0 to flows - 1 (its target's index in the run)
         * @param sequence the probe's sequence
         * @param arrivalMicros when the error arrived
         * @param quotedTtl the TTL (hop limit) the quoted probe had left
         * @param mplsEntries the label stack entries, top first
         */
        void seen(int flow, int sequence, long arrivalMicros, int quotedTtl, int[] mplsEntries);
    }

    /**
     * What a trace is, as its settings were checked by the trace package.
     *
     * @param target the address or name
     * @param family which family a name resolves to
     * @param source the address to send from, or null for the route's
     * @param stack RAW or PELKAR
     * @param udp UDP probes, else ICMP echo requests
     * @param flowId the first flow
     * @param flows how many flows, flowId, flowId + 1, … (mod 65536): 1 for a trace, more for a
     *     round of multipath discovery, each a target of the run with its own results
     * @param firstHop the first TTL
     * @param hops how many TTLs
     * @param perHop probes of each TTL
     * @param spacingMillis between two probes
     * @param timeoutMillis each probe's timeout
     * @param tos the type of service (IPv6: traffic class)
     */
    public record Settings(String target, EchoFamily family, String source, EchoStack stack, boolean udp, int flowId,
            int flows, int firstHop, int hops, int perHop, double spacingMillis, long timeoutMillis, int tos) {
    }

    private TraceProbes() {
    }

    /**
     * Starts the trace's probes on the engine: hops × perHop probes of each flow, probe i (from
     * 0) with TTL firstHop + i / perHop and sequence i + 1; the flows' probes take turns, all of
     * them spacingMillis apart in one schedule. Flow f is the run's target f.
     *
     * @param settings what to probe
     * @param listener told each probe's outcome
     * @param log the stacks' lines, or null for their own log
     * @param quotes told what counted errors quote
     * @return the running run
     * @throws MeasurementException as {@link EchoProbe#start()}
     */
    public static EchoRunning start(Settings settings, EchoListener listener, EchoLog log, Quotes quotes)
            throws MeasurementException {
        Objects.requireNonNull(listener, "listener");
        if (settings.stack() == EchoStack.MAC_LEVEL) throw new IllegalArgumentException("a trace runs on the raw stacks");
        if (settings.family() == EchoFamily.BOTH) throw new IllegalArgumentException("a trace follows one family's path");
        if (settings.flows() < 1 || settings.flows() > 0x10000) throw new IllegalArgumentException("flows: " + settings.flows());
        EchoProbe probe = EchoProbe.to(Collections.nCopies(settings.flows(), settings.target())).family(settings.family())
                .stack(settings.stack()).count(settings.hops() * settings.perHop())
                .intervalMillis(Math.min(EchoProbe.MAX_INTERVAL_MILLIS, settings.spacingMillis() * settings.flows()))
                .timeoutMillis(settings.timeoutMillis()).tos(settings.tos()).listener(listener).log(log)
                .source(settings.source())
                .path(new EchoRun.Path(settings.udp(), settings.flowId(), settings.firstHop(), settings.perHop(), quotes));
        return probe.start();
    }

    /**
     * Running figures of one responder or hop, echo's: answers with their round trips, losses;
     * loss, extremes, mean, spread and percentiles from its histogram. Not thread-safe.
     */
    public static final class Tally {
        private final Figures figures = new Figures();

        /**
         * An answer after that round trip.
         *
         * @param rttMicros its round trip
         */
        public void answered(long rttMicros) {
            figures.sent++;
            figures.received++;
            figures.roundTrip(Math.max(0, rttMicros), true);
        }

        /** A probe without an answer. */
        public void lost() {
            figures.sent++;
            figures.lost++;
        }

        /**
         * The figures now, as echo statistics: received counts the answers, of any kind.
         *
         * @param name what they are of
         * @param address its address, or ""
         * @return a value
         */
        public EchoStatistics statistics(String name, String address) {
            return new EchoStatistics(name, address, figures, figures.copy());
        }
    }
}
