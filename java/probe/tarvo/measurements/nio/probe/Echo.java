package tarvo.measurements.nio.probe;

import tarvo.measurements.nio.packet.builder.IcmpPacketBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/** The echo requests the probe sends and the replies it recognises as answers to them. */
final class Echo {
    /** IPv4 header and ICMP header: the payload, and with it the send stamp, start here. */
    static final int STAMP_OFFSET = 28;
    static final int ICMP = 1;
    static final int ECHO_REPLY = 0;
    static final int ECHO_REQUEST = 8;

    private Echo() {
    }

    /** One reply to one of our probes, as read from the packet. */
    record Reply(int seq, int ttl, int bytes, long stamp) {
    }

    /**
     * An echo request with filled checksums; the library stamps it and refills them on send.
     * The builder writes identifier and sequence least significant byte first, so they are
     * handed over swapped: on the wire they are in network order, as a capture reads them.
     */
    static byte[] request(String source, String target, int ttl, int tos, int identifier, int seq, int size) {
        byte[] ip = RawIPHeaderBuilder.buildHeader(source, target, ttl, tos, ICMP, identifier + seq, 8 + size);
        byte[] icmp = IcmpPacketBuilder.buildIcmpHeader(ECHO_REQUEST, swapped(identifier), swapped(seq));
        byte[] packet = new byte[ip.length + icmp.length + size];
        System.arraycopy(ip, 0, packet, 0, ip.length);
        System.arraycopy(icmp, 0, packet, ip.length, icmp.length);
        // The builder leaves the type of service 0 whatever it is given; the checksum below covers it.
        packet[1] = (byte) tos;
        for (int i = STAMP_OFFSET + 4; i < packet.length; i++) packet[i] = (byte) (i - STAMP_OFFSET);
        RawIPHeaderBuilder.fillIPChecksum(packet);
        return packet;
    }

    static int swapped(int value) {
        return Short.reverseBytes((short) value) & 0xFFFF;
    }

    /**
     * The reply to one of our probes that the packet is, or null. The receive socket also
     * sees our own requests on loopback and every other ICMP packet for the address.
     */
    static Reply reply(byte[] packet, byte[] target, int identifier, int count) {
        if (packet.length < 20 || (packet[0] & 0xF0) != 0x40) return null;
        int at = (packet[0] & 0x0F) * 4;
        if (at < 20 || packet.length < at + 8 + 4 || (packet[9] & 0xFF) != ICMP) return null;
        for (int i = 0; i < 4; i++) {
            if (packet[12 + i] != target[i]) return null;
        }
        if ((packet[at] & 0xFF) != ECHO_REPLY || (packet[at + 1] & 0xFF) != 0) return null;
        if (bigEndian16(packet, at + 4) != identifier) return null;
        int seq = bigEndian16(packet, at + 6);
        if (seq < 1 || seq > count) return null;
        return new Reply(seq, packet[8] & 0xFF, packet.length - at, stamp(packet, at + 8));
    }

    /** The echoed send stamp: the low 32 bits of the library's microsecond clock, least significant byte first. */
    private static long stamp(byte[] packet, int at) {
        return (packet[at] & 0xFFL) | (packet[at + 1] & 0xFFL) << 8 | (packet[at + 2] & 0xFFL) << 16
                | (packet[at + 3] & 0xFFL) << 24;
    }

    private static int bigEndian16(byte[] packet, int at) {
        return (packet[at] & 0xFF) << 8 | (packet[at + 1] & 0xFF);
    }
}
