package tarvo.measurements.nio.packet.builder;

import java.util.Arrays;
import tarvo.measurements.nio.NativeLibrary;

/**
 * Link and IPv6 headers for frames sent through the MAC-level stack: the IPv6 counterpart of
 * {@link MacLevelIPHeaderBuilder}. Native, as that one is: the link state it writes (the MAC
 * addresses and a PPPoE session header, which is never handed to Java) is what the stack's
 * {@code init} learned, read under the library's own lock.
 */
public class MacLevelIPv6HeaderBuilder {
    private static final int IPV6_HEADER = 40;

    static {
        NativeLibrary.load();
    }

    /**
     * Builds the link header of an IPv6 frame followed by the same IPv6 header as
     * {@link RawIPv6HeaderBuilder#buildHeader}. On Ethernet the link header is 14 bytes to the
     * IPv6 default router's MAC address ({@link tarvo.measurements.nio.MacLevelNetworkStack#getIpv6RouterMac}),
     * EtherType 0x86DD; on a PPPoE link it is 22 bytes to the access concentrator, EtherType
     * 0x8864, the session's header with a length of the IPv6 packet plus 2, and PPP protocol
     * 0x0057. Addresses the stack has not learned (before its first {@code init}, or a router
     * whose MAC address it could not learn) are zero bytes.
     *
     * @param source IPv6 source address, read as {@link Ipv6Addresses#parse} reads it
     * @param destination IPv6 destination address, read the same way
     * @param hopLimit hop limit, low 8 bits used
     * @param trafficClass traffic class, low 8 bits used
     * @param nextHeader the next header's number (58 for ICMPv6), low 8 bits used
     * @param flowLabel flow label, low 20 bits used
     * @param payloadLength number of bytes that will follow the IPv6 header, cut to 16 bits
     * @return link header and IPv6 header
     * @throws IllegalArgumentException naming the text, when source or destination is no IPv6 address
     */
    public static native byte[] buildHeader(String source, String destination, int hopLimit, int trafficClass,
            int nextHeader, int flowLabel, int payloadLength);

    /**
     * The link header alone, for an IPv6 packet of ipLength bytes built with
     * {@link RawIPv6HeaderBuilder#buildHeader}: the first bytes of what {@link #buildHeader}
     * builds, 14 on Ethernet, 22 on a PPPoE link (its length field ipLength + 2, cut to 16 bits).
     *
     * @param ipLength the length of the IPv6 packet that follows, header included
     * @return the link header
     */
    public static byte[] buildLinkHeader(int ipLength) {
        byte[] header = buildHeader("::", "::", 0, 0, 0, 0, ipLength - IPV6_HEADER);
        return Arrays.copyOf(header, header.length - IPV6_HEADER);
    }

    /**
     * Fills the ICMPv6, UDP or TCP checksum of the IPv6 packet behind the link header, as
     * {@link MacLevelIPHeaderBuilder#fillIPChecksum} does with a packet of version 6 there.
     *
     * @param frame the whole frame
     */
    public static void fillChecksum(byte[] frame) {
        MacLevelIPHeaderBuilder.fillIPChecksum(frame);
    }
}
