package tarvo.measurements.nio.trace;

/**
 * How a trace probes, each method flow-stable: every probe of one flow carries the fields that
 * per-flow load balancers hash unchanged, so that all of them take one path.
 */
public enum TraceMethod {
    /**
     * ICMP (ICMPv6) echo requests whose identifier and checksum stay constant for the flow: a
     * payload word makes up for the sequence and the authenticator. The destination answers
     * with an echo reply.
     */
    ICMP,
    /**
     * UDP datagrams with constant addresses and ports for the flow (the destination port from
     * 33434 on, as traceroute's), told apart by the UDP checksum, which a payload word sets.
     * The destination answers with a Port Unreachable.
     */
    UDP
}
