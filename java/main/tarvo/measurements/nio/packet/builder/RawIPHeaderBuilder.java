package tarvo.measurements.nio.packet.builder;

import tarvo.measurements.nio.NativeLibrary;

/**
 * IPv4 headers for packets sent through a raw socket stack.
 */
public class RawIPHeaderBuilder {
    static {
        NativeLibrary.load();
    }

    /**
     * Builds a 20-byte IPv4 header without options. The checksum is left 0
     * for {@link #fillIPChecksum}; the total length counts
     * {@code payloadLength} bytes the caller appends, cut to 16 bits.
     *
     * @param source IPv4 source address, read by the rules of Winsock's inet_addr, as
     *        {@link tarvo.measurements.nio.filter.PacketFilters} reads addresses
     * @param destination IPv4 destination address, read the same way
     * @param ttl time to live, low 8 bits used
     * @param typeOfService goes into no field: the type of service byte is always 0
     * @param protocol IP protocol number, low 8 bits used
     * @param identification low 16 bits used
     * @param payloadLength number of bytes that will follow the header
     * @return the header
     * @throws IllegalArgumentException naming the text, when source or destination is no
     *         IPv4 address
     */
    public static native byte[] buildHeader(String source, String destination, int ttl, int typeOfService,
            int protocol, int identification, int payloadLength);

    /**
     * Fills the IPv4 header checksum and, for an unfragmented packet, the TCP,
     * UDP, ICMP or IGMP checksum in place. The IPv4 header always starts at
     * byte 0, whatever link the MAC-level stack has set up (for a whole
     * Ethernet frame use {@link MacLevelIPHeaderBuilder#fillIPChecksum}).
     * Fewer than 20 bytes, or a header length field that claims more than the
     * array holds, leave the array unchanged. A packet whose version (its
     * first four bits) is 6 is an IPv6 packet instead, filled as
     * {@link RawIPv6HeaderBuilder#fillChecksum} says; any other version is
     * read as IPv4.
     *
     * @param packet the whole packet
     */
    public static native void fillIPChecksum(byte[] packet);
}
