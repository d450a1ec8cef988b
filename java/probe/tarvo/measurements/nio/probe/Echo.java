package tarvo.measurements.nio.probe;

import tarvo.measurements.nio.packet.builder.IcmpPacketBuilder;
import tarvo.measurements.nio.packet.builder.MacLevelIPHeaderBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/**
 * The echo requests the probe sends and the replies it recognises as answers to them:
 * IPv4 packets for the raw stacks, whole Ethernet frames for the MAC-level stack.
 */
final class Echo {
    /** IPv4 header and ICMP header: the payload, and with it the send stamp, start here. */
    static final int STAMP_OFFSET = 28;
    static final int ICMP = 1;
    static final int ECHO_REPLY = 0;
    static final int ECHO_REQUEST = 8;
    /** The raw stacks' stamp: the low 32 bits of the microsecond clock, least significant byte first. */
    static final int RAW_STAMP_BITS = 32;
    /** The MAC-level stack's stamp: all 64 bits of the microsecond clock, most significant byte first. */
    static final int FRAME_STAMP_BITS = 64;

    private static final int ETHERNET_HEADER = 14;
    private static final int PPPOE_LINK_HEADER = 22;
    private static final int ETHERTYPE_IPV4 = 0x0800;
    private static final int ETHERTYPE_PPPOE_SESSION = 0x8864;
    private static final int PPP_IPV4 = 0x0021;
    /** The don't-fragment bit of the IPv4 flags, in the header's seventh byte. */
    private static final int DONT_FRAGMENT = 0x40;

    private Echo() {
    }

    /**
     * One reply to one of our probes, as read from the packet. The stamp holds stampBits
     * of the send time: 32 (the raw stacks) or 64 (the MAC-level stack).
     */
    record Reply(int seq, int ttl, int bytes, long stamp, int stampBits) {
        Reply(int seq, int ttl, int bytes, long stamp) {
            this(seq, ttl, bytes, stamp, RAW_STAMP_BITS);
        }
    }

    /**
     * An echo request with filled checksums; the library stamps it and refills them on send.
     * The builder writes identifier and sequence least significant byte first, so they are
     * handed over swapped: on the wire they are in network order, as a capture reads them.
     */
    static byte[] request(String source, String target, int ttl, int tos, int identifier, int seq, int size,
            boolean dontFragment) {
        byte[] ip = RawIPHeaderBuilder.buildHeader(source, target, ttl, tos, ICMP, identifier + seq, 8 + size);
        byte[] packet = withEcho(ip, 0, tos, dontFragment, identifier, seq, size);
        RawIPHeaderBuilder.fillIPChecksum(packet);
        return packet;
    }

    /**
     * The same request as a whole frame for the MAC-level stack: the link header the stack
     * has set up (Ethernet to the gateway, or PPPoE), then the IPv4 packet. Its stamp goes
     * to {@link #frameStampOffset}.
     */
    static byte[] frame(String source, String target, int ttl, int tos, int identifier, int seq, int size,
            boolean dontFragment) {
        byte[] head = MacLevelIPHeaderBuilder.buildHeader(source, target, ttl, tos, ICMP, identifier + seq, 8 + size);
        byte[] frame = withEcho(head, head.length - 20, tos, dontFragment, identifier, seq, size);
        // Fills the checksums of the IPv4 packet after the link header.
        MacLevelIPHeaderBuilder.fillIPChecksum(frame);
        return frame;
    }

    /** Where the 8-byte stamp of a frame from {@link #frame} goes: the start of its ICMP payload. */
    static int frameStampOffset(byte[] frame) {
        return ipStart(frame) + STAMP_OFFSET;
    }

    /** The headers, then the ICMP header and the payload; checksums still to be filled. */
    private static byte[] withEcho(byte[] headers, int ipAt, int tos, boolean dontFragment, int identifier, int seq,
            int size) {
        byte[] icmp = IcmpPacketBuilder.buildIcmpHeader(ECHO_REQUEST, swapped(identifier), swapped(seq));
        byte[] packet = new byte[headers.length + icmp.length + size];
        System.arraycopy(headers, 0, packet, 0, headers.length);
        System.arraycopy(icmp, 0, packet, headers.length, icmp.length);
        // The builder leaves the type of service 0 whatever it is given; the checksum filled after covers it.
        packet[ipAt + 1] = (byte) tos;
        // The builder sets no flags: DF as ping -M do|dont asks, likewise covered by the checksum filled after.
        if (dontFragment) packet[ipAt + 6] |= DONT_FRAGMENT;
        else packet[ipAt + 6] &= ~DONT_FRAGMENT;
        int payload = ipAt + STAMP_OFFSET;
        for (int i = payload + 4; i < packet.length; i++) packet[i] = (byte) (i - payload);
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
        return reply(packet, 0, target, identifier, count, RAW_STAMP_BITS);
    }

    /**
     * The reply to one of our probes that a frame from the MAC-level stack is, or null: an
     * IPv4 packet straight on Ethernet or in a PPPoE session, stamped with 8 bytes.
     */
    static Reply frameReply(byte[] frame, byte[] target, int identifier, int count) {
        int ip = ipStart(frame);
        return ip < 0 ? null : reply(frame, ip, target, identifier, count, FRAME_STAMP_BITS);
    }

    /** Where the IPv4 packet of a frame starts, by its EtherType; -1 for anything else. */
    static int ipStart(byte[] frame) {
        if (frame.length < ETHERNET_HEADER) return -1;
        int etherType = bigEndian16(frame, 12);
        if (etherType == ETHERTYPE_IPV4) return ETHERNET_HEADER;
        if (etherType == ETHERTYPE_PPPOE_SESSION && frame.length >= PPPOE_LINK_HEADER
                && bigEndian16(frame, 20) == PPP_IPV4) {
            return PPPOE_LINK_HEADER;
        }
        return -1;
    }

    private static Reply reply(byte[] packet, int ip, byte[] target, int identifier, int count, int stampBits) {
        int stampBytes = stampBits / 8;
        if (packet.length < ip + 20 || (packet[ip] & 0xF0) != 0x40) return null;
        int at = ip + (packet[ip] & 0x0F) * 4;
        if (at < ip + 20 || packet.length < at + 8 + stampBytes || (packet[ip + 9] & 0xFF) != ICMP) return null;
        for (int i = 0; i < 4; i++) {
            if (packet[ip + 12 + i] != target[i]) return null;
        }
        if ((packet[at] & 0xFF) != ECHO_REPLY || (packet[at + 1] & 0xFF) != 0) return null;
        if (bigEndian16(packet, at + 4) != identifier) return null;
        int seq = bigEndian16(packet, at + 6);
        if (seq < 1 || seq > count) return null;
        int ttl = packet[ip + 8] & 0xFF;
        if (stampBits == RAW_STAMP_BITS) return new Reply(seq, ttl, packet.length - at, rawStamp(packet, at + 8));
        // A frame may carry padding after the packet: its length is the IPv4 header's.
        int bytes = ip + bigEndian16(packet, ip + 2) - at;
        return new Reply(seq, ttl, bytes, frameStamp(packet, at + 8), FRAME_STAMP_BITS);
    }

    /** The raw stacks' stamp: the low 32 bits of the library's microsecond clock, least significant byte first. */
    private static long rawStamp(byte[] packet, int at) {
        return (packet[at] & 0xFFL) | (packet[at + 1] & 0xFFL) << 8 | (packet[at + 2] & 0xFFL) << 16
                | (packet[at + 3] & 0xFFL) << 24;
    }

    /** The MAC-level stack's stamp: the whole microsecond clock, most significant byte first. */
    private static long frameStamp(byte[] packet, int at) {
        long value = 0;
        for (int i = 0; i < 8; i++) value = value << 8 | (packet[at + i] & 0xFF);
        return value;
    }

    private static int bigEndian16(byte[] packet, int at) {
        return (packet[at] & 0xFF) << 8 | (packet[at + 1] & 0xFF);
    }
}
