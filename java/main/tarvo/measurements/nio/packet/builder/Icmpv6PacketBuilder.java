package tarvo.measurements.nio.packet.builder;

import tarvo.measurements.nio.NativeLibrary;

/**
 * ICMPv6 echo headers (RFC 4443, 4.1).
 */
public class Icmpv6PacketBuilder {
    /** An echo request's type. */
    public static final int ECHO_REQUEST = 128;
    /** An echo reply's type. */
    public static final int ECHO_REPLY = 129;

    static {
        NativeLibrary.load();
    }

    /**
     * Builds an 8-byte ICMPv6 echo header with code 0 and the checksum left 0 for
     * {@link RawIPv6HeaderBuilder#fillChecksum}. Identifier and sequence are in network order, as
     * ping and a capture show them (unlike {@link IcmpPacketBuilder#buildIcmpHeader}): 1 and 2 give
     * the bytes 00 01 00 02.
     *
     * @param type ICMPv6 type ({@link #ECHO_REQUEST} or {@link #ECHO_REPLY}), low 8 bits used
     * @param identifier low 16 bits used
     * @param sequence low 16 bits used
     * @return the header
     */
    public static native byte[] buildEchoHeader(int type, int identifier, int sequence);
}
