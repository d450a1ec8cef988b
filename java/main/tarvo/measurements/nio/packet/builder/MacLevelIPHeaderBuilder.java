package tarvo.measurements.nio.packet.builder;

import tarvo.measurements.nio.NativeLibrary;

/**
 * Link and IPv4 headers for frames sent through the MAC-level stack.
 */
public class MacLevelIPHeaderBuilder {
    static {
        NativeLibrary.load();
    }

    /**
     * Builds the link header the MAC-level stack has set up (14 bytes of
     * Ethernet, or 22 with a PPPoE session header) followed by the same
     * IPv4 header as {@link RawIPHeaderBuilder#buildHeader}. Before the
     * stack has learned its addresses they are zero bytes.
     *
     * @param source IPv4 source address, read as {@link RawIPHeaderBuilder#buildHeader} reads it
     * @param destination IPv4 destination address, read the same way
     * @param ttl time to live, low 8 bits used
     * @param typeOfService goes into no field: the type of service byte is always 0
     * @param protocol IP protocol number, low 8 bits used
     * @param identification low 16 bits used
     * @param payloadLength number of bytes that will follow the IPv4 header
     * @return link header and IPv4 header
     * @throws IllegalArgumentException naming the text, when source or destination is no
     *         IPv4 address
     */
    public static native byte[] buildHeader(String source, String destination, int ttl, int typeOfService,
            int protocol, int identification, int payloadLength);

    /**
     * Fills the checksums as {@link RawIPHeaderBuilder#fillIPChecksum} does,
     * of the IPv4 packet that starts after the link header (14 bytes, 22 on a
     * PPPoE link) once the MAC-level stack has set up its link, and at byte 0
     * before; an IPv6 packet there gets its IPv6 checksums. Fewer than 20 bytes
     * there leave the array unchanged.
     *
     * @param packet the whole frame
     */
    public static native void fillIPChecksum(byte[] packet);
}
