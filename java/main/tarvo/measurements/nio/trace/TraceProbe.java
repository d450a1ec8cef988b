package tarvo.measurements.nio.trace;

import java.util.List;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.OptionalLong;
import tarvo.measurements.nio.echo.EchoStatus;

/**
 * What became of one probe of a trace: an immutable value. An answer is a Time Exceeded or
 * Destination Unreachable whose quote held the probe with its authenticator, or the
 * destination's echo reply; it came after the probe's send and before its timeout.
 *
 * @param ttl the probe's TTL (hop limit): its hop
 * @param sequence its sequence in the trace, from 1
 * @param status what came back: {@code TIME_EXCEEDED}, {@code UNREACHABLE} (a UDP trace's
 *        destination answers so), {@code REPLY} (an ICMP trace's destination), or {@code LOST},
 *        {@code SEND_FAILED}, {@code NOT_SENT}
 * @param from who answered
 * @param rttMicros from the kernel's transmit time where told, else the send time, to the
 *        kernel's arrival stamp
 * @param rttFromTransmitTime whether the round trip starts at the kernel's transmit time
 * @param replyTtl the answer's TTL (hop limit) as it arrived
 * @param icmpType the answer's ICMP (ICMPv6) type
 * @param icmpCode its code
 * @param quotedTtl the TTL the probe had left where it was quoted (an error's)
 * @param mpls the MPLS label stack the error's extensions told, top first; empty for none
 * @param destination whether the trace's destination answered it
 */
public record TraceProbe(int ttl, int sequence, EchoStatus status, Optional<String> from, OptionalLong rttMicros,
        boolean rttFromTransmitTime, OptionalInt replyTtl, OptionalInt icmpType, OptionalInt icmpCode,
        OptionalInt quotedTtl, List<MplsLabel> mpls, boolean destination) {
    /**
     * Checks and copies the components.
     *
     * @param ttl as {@link #ttl()}
     * @param sequence as {@link #sequence()}
     * @param status as {@link #status()}
     * @param from as {@link #from()}
     * @param rttMicros as {@link #rttMicros()}
     * @param rttFromTransmitTime as {@link #rttFromTransmitTime()}
     * @param replyTtl as {@link #replyTtl()}
     * @param icmpType as {@link #icmpType()}
     * @param icmpCode as {@link #icmpCode()}
     * @param quotedTtl as {@link #quotedTtl()}
     * @param mpls as {@link #mpls()}
     * @param destination as {@link #destination()}
     */
    public TraceProbe {
        mpls = List.copyOf(mpls);
    }

    /**
     * Whether somebody answered it.
     *
     * @return true for an answer that counts
     */
    public boolean answered() {
        return from.isPresent();
    }

    /**
     * Traceroute's mark for what an unreachable answer says: {@code !N} network, {@code !H}
     * host, {@code !P} protocol, {@code !F} fragmentation needed, {@code !S} source route
     * failed, {@code !X} prohibited, {@code !V} host precedence, {@code !C} precedence cutoff,
     * {@code !<code>} for other codes; "" for everything else (the destination's own Port
     * Unreachable among it).
     *
     * @return the mark or ""
     */
    public String annotation() {
        if (status != EchoStatus.UNREACHABLE || destination && isPortUnreachable()) return "";
        int code = icmpCode.orElse(0);
        boolean ipv6 = from.map(address -> address.indexOf(':') >= 0).orElse(false);
        if (ipv6) {
            // ICMPv6's Packet Too Big is told as an unreachable too.
            if (icmpType.orElse(1) == 2) return "!F";
            return switch (code) {
                case 0 -> "!N";
                case 1, 5, 6 -> "!X";
                case 2, 3 -> "!H";
                case 4 -> "";
                default -> "!<" + code + ">";
            };
        }
        return switch (code) {
            case 0, 6, 8, 11 -> "!N";
            case 1, 7, 12 -> "!H";
            case 2 -> "!P";
            case 3 -> "";
            case 4 -> "!F";
            case 5 -> "!S";
            case 9, 10, 13 -> "!X";
            case 14 -> "!V";
            case 15 -> "!C";
            default -> "!<" + code + ">";
        };
    }

    private boolean isPortUnreachable() {
        boolean ipv6 = from.map(address -> address.indexOf(':') >= 0).orElse(false);
        return icmpCode.orElse(-1) == (ipv6 ? 4 : 3);
    }

    /**
     * Whether the answer ends the trace: the destination's, or an unreachable one of any host.
     *
     * @return true when no hop past it can answer
     */
    public boolean ends() {
        return destination || status == EchoStatus.UNREACHABLE;
    }
}
