package tarvo.measurements.nio.maclevel;

import java.util.Arrays;
import tarvo.measurements.nio.packet.builder.IcmpPacketBuilder;
import tarvo.measurements.nio.packet.builder.MacLevelIPHeaderBuilder;

/** Frames for the MAC-level tests: echo requests built with the builders, others by hand. */
final class Frames {
    static final int IDENTIFIER = 0x6D51;
    static final int ETHERNET = 14;
    static final int PAYLOAD = 16;

    private Frames() {
    }

    /**
     * An echo request from near to far with the link header the stack has set up, its
     * payload 8 zero bytes for the stamp and 8 bytes of the sequence, checksums filled.
     */
    static byte[] echoRequest(String source, String destination, int identifier, int sequence) {
        byte[] head = MacLevelIPHeaderBuilder.buildHeader(source, destination, 64, 0, 1, sequence, 8 + PAYLOAD);
        byte[] icmp = IcmpPacketBuilder.buildIcmpHeader(8, identifier, sequence);
        byte[] frame = new byte[head.length + icmp.length + PAYLOAD];
        System.arraycopy(head, 0, frame, 0, head.length);
        System.arraycopy(icmp, 0, frame, head.length, icmp.length);
        Arrays.fill(frame, head.length + icmp.length + 8, frame.length, (byte) sequence);
        MacLevelIPHeaderBuilder.fillIPChecksum(frame);
        return frame;
    }

    /** Where the 8-byte stamp of an Ethernet echo frame goes: the start of its ICMP payload. */
    static int stampOffset(byte[] frame) {
        return ipStart(frame) + 28;
    }

    static int ipStart(byte[] frame) {
        return (frame[12] & 0xFF) == 0x88 && (frame[13] & 0xFF) == 0x64 ? 22 : ETHERNET;
    }

    static int icmpStart(byte[] frame) {
        return ipStart(frame) + (frame[ipStart(frame)] & 0x0F) * 4;
    }

    static boolean isIcmp(byte[] frame, int type, int identifier) {
        if (frame.length < ETHERNET + 28 || (frame[12] & 0xFF) != 0x08 || frame[13] != 0) return false;
        int icmp = icmpStart(frame);
        return frame[ETHERNET + 9] == 1 && frame.length >= icmp + 8 && (frame[icmp] & 0xFF) == type
                && littleEndian16(frame, icmp + 4) == identifier;
    }

    /** Identifier and sequence are written least significant byte first. */
    static int sequence(byte[] frame) {
        return littleEndian16(frame, icmpStart(frame) + 6);
    }

    private static int littleEndian16(byte[] bytes, int at) {
        return (bytes[at] & 0xFF) | (bytes[at + 1] & 0xFF) << 8;
    }

    /** The stack's send stamp: microseconds, most significant byte first. */
    static long stamp(byte[] frame, int at) {
        long value = 0;
        for (int i = 0; i < 8; i++) value = value << 8 | (frame[at + i] & 0xFF);
        return value;
    }

    /** The Internet checksum over a range: 0 when the range holds a valid checksum. */
    static int checksum(byte[] bytes, int from, int to) {
        long sum = 0;
        for (int i = from; i < to; i += 2) {
            int high = bytes[i] & 0xFF;
            int low = i + 1 < to ? bytes[i + 1] & 0xFF : 0;
            sum += high << 8 | low;
        }
        while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
        return (int) (~sum & 0xFFFF);
    }

    /** Whether the IPv4 header at ip and its ICMP message carry valid checksums. */
    static boolean checksumsValid(byte[] packet, int ip) {
        int headerEnd = ip + (packet[ip] & 0x0F) * 4;
        int end = ip + ((packet[ip + 2] & 0xFF) << 8 | (packet[ip + 3] & 0xFF));
        return checksum(packet, ip, headerEnd) == 0 && checksum(packet, headerEnd, end) == 0;
    }

    /** An IPv4 packet, far to near, with its header checksum and, for ICMP, the ICMP checksum. */
    static byte[] ipv4(int protocol, byte[] source, byte[] destination, byte[] payload) {
        byte[] packet = new byte[20 + payload.length];
        packet[0] = 0x45;
        packet[2] = (byte) (packet.length >> 8);
        packet[3] = (byte) packet.length;
        packet[8] = 64;
        packet[9] = (byte) protocol;
        System.arraycopy(source, 0, packet, 12, 4);
        System.arraycopy(destination, 0, packet, 16, 4);
        System.arraycopy(payload, 0, packet, 20, payload.length);
        int header = checksum(packet, 0, 20);
        packet[10] = (byte) (header >> 8);
        packet[11] = (byte) header;
        if (protocol == 1) {
            int icmp = checksum(packet, 20, packet.length);
            packet[22] = (byte) (icmp >> 8);
            packet[23] = (byte) icmp;
        }
        return packet;
    }

    /** An ICMP echo reply message with the builder's byte order and a pattern payload. */
    static byte[] echoReplyMessage(int identifier, int sequence) {
        byte[] message = new byte[8 + PAYLOAD];
        System.arraycopy(IcmpPacketBuilder.buildIcmpHeader(0, identifier, sequence), 0, message, 0, 8);
        for (int i = 8; i < message.length; i++) message[i] = (byte) i;
        return message;
    }

    static byte[] ethernet(byte[] destination, byte[] source, int etherType, byte[] payload) {
        byte[] frame = new byte[ETHERNET + payload.length];
        System.arraycopy(destination, 0, frame, 0, 6);
        System.arraycopy(source, 0, frame, 6, 6);
        frame[12] = (byte) (etherType >> 8);
        frame[13] = (byte) etherType;
        System.arraycopy(payload, 0, frame, ETHERNET, payload.length);
        return frame;
    }

    /** A PPPoE session frame carrying IPv4: version and type 0x11, code 0, the session, PPP 0x0021. */
    static byte[] pppoe(byte[] destination, byte[] source, int session, byte[] ip) {
        byte[] payload = new byte[8 + ip.length];
        payload[0] = 0x11;
        payload[2] = (byte) (session >> 8);
        payload[3] = (byte) session;
        payload[4] = (byte) ((ip.length + 2) >> 8);
        payload[5] = (byte) (ip.length + 2);
        payload[7] = 0x21;
        System.arraycopy(ip, 0, payload, 8, ip.length);
        return ethernet(destination, source, 0x8864, payload);
    }

    static byte[] address(String dottedQuad) {
        String[] parts = dottedQuad.split("\\.");
        byte[] bytes = new byte[4];
        for (int i = 0; i < 4; i++) bytes[i] = (byte) Integer.parseInt(parts[i]);
        return bytes;
    }

    static byte[] mac(String text) {
        String[] parts = text.split(":");
        byte[] bytes = new byte[6];
        for (int i = 0; i < 6; i++) bytes[i] = (byte) Integer.parseInt(parts[i], 16);
        return bytes;
    }

    static String hex(byte[] bytes) {
        StringBuilder text = new StringBuilder(bytes.length * 2);
        for (byte b : bytes) text.append(String.format("%02x", b & 0xFF));
        return text.toString();
    }

    static byte[] fromHex(String text) {
        byte[] bytes = new byte[text.length() / 2];
        for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) Integer.parseInt(text.substring(2 * i, 2 * i + 2), 16);
        return bytes;
    }
}
