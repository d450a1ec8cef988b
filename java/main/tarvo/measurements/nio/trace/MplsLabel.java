package tarvo.measurements.nio.trace;

/**
 * One entry of the MPLS label stack a router told in the extensions of its ICMP error (RFC
 * 4884, RFC 4950): the stack its probe arrived with.
 *
 * @param label the 20-bit label
 * @param trafficClass the 3 traffic class bits (once EXP)
 * @param bottom whether it is the bottom of the stack
 * @param ttl the entry's TTL
 */
public record MplsLabel(int label, int trafficClass, boolean bottom, int ttl) {
    /**
     * The entry from its 32-bit word as it travels.
     *
     * @param entry the word
     * @return the entry
     */
    public static MplsLabel of(int entry) {
        return new MplsLabel(entry >>> 12, entry >>> 9 & 7, (entry >>> 8 & 1) != 0, entry & 0xFF);
    }

    /** As traceroute shows it: {@code MPLS Label=100 CoS=0 TTL=1 S=1}. */
    @Override
    public String toString() {
        return "MPLS Label=" + label + " CoS=" + trafficClass + " TTL=" + ttl + " S=" + (bottom ? 1 : 0);
    }
}
