package tarvo.measurements.nio.packet.builder;

import tarvo.measurements.nio.NativeLibrary;

/**
 * IPv6 headers for packets sent through a raw socket stack, which sends a packet whose first
 * four bits are 6 through its IPv6 socket, header and all.
 */
public class RawIPv6HeaderBuilder {
    static {
        NativeLibrary.load();
    }

    /**
     * Builds a 40-byte IPv6 header: version 6, then the fields below in network order. The
     * arguments are in the order of {@link RawIPHeaderBuilder#buildHeader}'s, each in its IPv6
     * counterpart's place.
     *
     * @param source IPv6 source address in a form of RFC 4291, read as {@link Ipv6Addresses#parse} reads it
     * @param destination IPv6 destination address, read the same way
     * @param hopLimit hop limit, low 8 bits used
     * @param trafficClass traffic class, low 8 bits used
     * @param nextHeader the next header's number (58 for ICMPv6), low 8 bits used
     * @param flowLabel flow label, low 20 bits used
     * @param payloadLength number of bytes that will follow the header, cut to 16 bits
     * @return the header
     * @throws IllegalArgumentException naming the text, when source or destination is no IPv6 address
     */
    public static native byte[] buildHeader(String source, String destination, int hopLimit, int trafficClass,
            int nextHeader, int flowLabel, int payloadLength);

    /**
     * Fills the ICMPv6, UDP or TCP checksum of an IPv6 packet in place, over the IPv6 pseudo header:
     * what {@link RawIPHeaderBuilder#fillIPChecksum} does with a packet whose version is 6. It walks
     * hop-by-hop, routing and destination options headers (the pseudo header takes the routing
     * header's final destination) and a fragment header of a whole packet; a fragment of a larger
     * packet, a header the array cuts short, any other next header, fewer than 40 bytes or a
     * version other than 6 leave the array unchanged. The array's length, not the payload length
     * field, ends the packet.
     *
     * @param packet the whole packet, IPv6 header first
     */
    public static void fillChecksum(byte[] packet) {
        if (packet == null) throw new NullPointerException("packet");
        if (packet.length > 0 && (packet[0] & 0xF0) == 0x60) RawIPHeaderBuilder.fillIPChecksum(packet);
    }
}
