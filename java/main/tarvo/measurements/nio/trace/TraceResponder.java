package tarvo.measurements.nio.trace;

import java.util.List;
import java.util.OptionalInt;

/**
 * One host that answered a hop's probes: an immutable value.
 *
 * @param address its address
 * @param rttMicros the round trips of the probes it answered, in the probes' order
 * @param replyTtl the TTL (hop limit) its last answer arrived with
 * @param icmpType its last answer's ICMP type
 * @param icmpCode its last answer's code
 * @param quotedTtl the TTL its last error quoted, where it was an error
 * @param mpls the MPLS label stack of its last error, top first; empty for none
 */
public record TraceResponder(String address, List<Long> rttMicros, int replyTtl, int icmpType, int icmpCode,
        OptionalInt quotedTtl, List<MplsLabel> mpls) {
    /**
     * Checks and copies the components.
     *
     * @param address as {@link #address()}
     * @param rttMicros as {@link #rttMicros()}
     * @param replyTtl as {@link #replyTtl()}
     * @param icmpType as {@link #icmpType()}
     * @param icmpCode as {@link #icmpCode()}
     * @param quotedTtl as {@link #quotedTtl()}
     * @param mpls as {@link #mpls()}
     */
    public TraceResponder {
        rttMicros = List.copyOf(rttMicros);
        mpls = List.copyOf(mpls);
    }
}
