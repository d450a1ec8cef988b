package tarvo.measurements.nio.echo;

/** What became of one probe. */
public enum EchoStatus {
    /** Its echo reply came. */
    REPLY,
    /** It left and neither a reply nor an error about it came before the run ended. */
    LOST,
    /** The system refused to send it. */
    SEND_FAILED,
    /** It was never handed to the system: the run was cancelled first. */
    NOT_SENT,
    /**
     * A router on the way dropped it when its time to live (hop limit) ran out: ICMP type 11,
     * ICMPv6 type 3, any code.
     */
    TIME_EXCEEDED,
    /**
     * A host on the way reported the destination unreachable (ICMP type 3, ICMPv6 type 1, any
     * code), or the probe too big for the next hop (ICMP type 3 code 4, ICMPv6 Packet Too Big,
     * type 2), with that hop's MTU in {@link EchoResult#nextHopMtu()}.
     */
    UNREACHABLE
}
