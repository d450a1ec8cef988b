package tarvo.measurements.nio.packet.builder;

import tarvo.measurements.nio.NativeLibrary;

/**
 * ICMP headers.
 */
public class IcmpPacketBuilder {
    static {
        NativeLibrary.load();
    }

    /**
     * Builds an 8-byte ICMP header with code 0 and the checksum left 0 for
     * {@code fillIPChecksum}. Identifier and sequence are written least
     * significant byte first: 1 and 2 give the bytes 01 00 02 00.
     *
     * @param type ICMP type, low 8 bits used
     * @param identifier low 16 bits used
     * @param sequence low 16 bits used
     * @return the header
     */
    public static native byte[] buildIcmpHeader(int type, int identifier, int sequence);
}
