package tarvo.measurements.nio.trace;

import java.util.List;
import java.util.Objects;
import tarvo.measurements.nio.echo.TraceProbes;

/**
 * A trace's outcome, an immutable value: its hops from the first TTL to the one where the
 * destination answered (or an unreachable ended it), else to the last TTL. Its {@link
 * #toString()} is traceroute's output.
 *
 * @param target the target as it was given
 * @param address the address probed
 * @param source the address probed from
 * @param method how
 * @param flowId the flow all probes belonged to
 * @param firstHop the first TTL
 * @param maxHop the last TTL the trace would probe
 * @param probesPerHop probes of each TTL
 * @param hops the hops, from firstHop on
 * @param reached whether the destination answered
 * @param cancelled whether the trace was cancelled before its end
 * @param elapsedMillis from its start to its end
 */
public record TraceResults(String target, String address, String source, TraceMethod method, int flowId, int firstHop,
        int maxHop, int probesPerHop, List<TraceHop> hops, boolean reached, boolean cancelled, long elapsedMillis) {
    /**
     * Checks and copies the components.
     *
     * @param target as {@link #target()}
     * @param address as {@link #address()}
     * @param source as {@link #source()}
     * @param method as {@link #method()}
     * @param flowId as {@link #flowId()}
     * @param firstHop as {@link #firstHop()}
     * @param maxHop as {@link #maxHop()}
     * @param probesPerHop as {@link #probesPerHop()}
     * @param hops as {@link #hops()}
     * @param reached as {@link #reached()}
     * @param cancelled as {@link #cancelled()}
     * @param elapsedMillis as {@link #elapsedMillis()}
     */
    public TraceResults {
        Objects.requireNonNull(target, "target");
        hops = List.copyOf(hops);
    }

    /**
     * The bytes of each probe, IP header included, as traceroute tells them.
     *
     * @return 60 for IPv4, 80 for IPv6
     */
    public int packetBytes() {
        return (address.indexOf(':') >= 0 ? 40 : 20) + 8 + TraceProbes.PAYLOAD_BYTES;
    }

    /**
     * The hop where the destination answered.
     *
     * @return that hop, or null when it never did
     */
    public TraceHop destinationHop() {
        for (TraceHop hop : hops) {
            if (hop.destination()) return hop;
        }
        return null;
    }

    /** Traceroute's output with {@code -n}: its first line, then a line per hop. */
    @Override
    public String toString() {
        StringBuilder text = new StringBuilder("traceroute to ").append(target).append(" (").append(address)
                .append("), ").append(maxHop).append(" hops max, ").append(packetBytes()).append(" byte packets");
        for (TraceHop hop : hops) text.append('\n').append(hop);
        return text.toString();
    }
}
