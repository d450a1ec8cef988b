package tarvo.measurements.nio.echo;

/**
 * The flow-stable probes of a trace and the reading of their answers, for IPv4 and IPv6. Every
 * probe of one flow carries the same addresses, protocol and what routers hash after them: for
 * ICMP the identifier and the ICMP checksum (a payload word makes up for the sequence and the
 * authenticator), for UDP both ports; for IPv6 also the flow label. Probes differ in the TTL,
 * the IPv4 identification and, for UDP, the checksum, which a payload word sets to the probe's
 * number. Every checksum is filled here: the library sends the bytes as they are.
 *
 * <p>Payload: ICMP {word, authenticator, filler}; UDP {sequence, word, authenticator, filler}.
 * Probe index i (from 0) goes out with TTL firstHop + i / perHop. An error counts only when its
 * quote holds the whole authenticator: a router that quotes RFC 792's eight bytes stays silent.
 */
final class PathPackets {
    static final int UDP = 17;
    static final int UDP_HEADER = 8;
    /** Traceroute's first destination port. */
    static final int BASE_PORT = 33434;
    /** Each probe's payload: room for the sequence, the word and the authenticator, and filler to 32. */
    static final int PAYLOAD_BYTES = 32;
    private static final int DONT_FRAGMENT = 0x40;
    /** UDP source ports of flows: Linux's ephemeral range. */
    private static final int FIRST_SOURCE_PORT = 32768;
    private static final int SOURCE_PORTS = 28232;

    /** What the reader saw in an error beside what the matcher takes: its quoted TTL and MPLS label stack entries. */
    interface Quoted {
        void seen(int seq, long arrivalMicros, int quotedTtl, int[] mplsEntries);
    }

    /** One flow of a trace: its addresses, protocol, flow fields and authenticators. */
    record Flow(boolean udp, EchoAddress source, EchoAddress target, int identifier, int port, int flowLabel,
            int icmpChecksum, int firstHop, int perHop, Authenticators keys) {
        boolean ipv6() {
            return target.ipv6();
        }

        int ipHeader() {
            return ipv6() ? EchoPackets.IPV6_HEADER : EchoPackets.IPV4_HEADER;
        }

        /** The transport message's length: header and payload. */
        int messageBytes() {
            return (udp ? UDP_HEADER : EchoPackets.ICMP_HEADER) + PAYLOAD_BYTES;
        }

        long authenticator(long number) {
            return keys.of(identifier, number);
        }

        int ttlOf(long index) {
            return (int) Math.min(255, firstHop + index / perHop);
        }
    }

    /** A flow identifier's fields: the ICMP identifier or UDP source port, destination port, flow label, ICMP checksum. */
    static Flow flow(boolean udp, EchoAddress source, EchoAddress target, int flowId, int firstHop, int perHop,
            Authenticators keys) {
        int id = udp ? FIRST_SOURCE_PORT + flowId % SOURCE_PORTS : flowId & 0xFFFF;
        int port = BASE_PORT + flowId / SOURCE_PORTS;
        int label = (flowId + 1) & 0xFFFFF;
        // Any constant but the two zeros does: one that differs between flows.
        int checksum = 1 + (int) ((flowId * 0x9E37L + 0x1234) % 0xFFFD);
        return new Flow(udp, source, target, id, port, label, checksum, firstHop, perHop, keys);
    }

    private PathPackets() {
    }

    /** The packet every probe is written over: the IP header (TTL, ID, checksums to come) and the constant fields. */
    static byte[] template(Flow flow, int tos, boolean dontFragment) {
        int ip = flow.ipHeader();
        byte[] packet = new byte[ip + flow.messageBytes()];
        if (flow.ipv6()) {
            packet[0] = (byte) (0x60 | (tos >>> 4));
            int label = flow.flowLabel();
            packet[1] = (byte) ((tos & 0x0F) << 4 | (label >>> 16));
            packet[2] = (byte) (label >>> 8);
            packet[3] = (byte) label;
            put16(packet, 4, flow.messageBytes());
            packet[6] = (byte) (flow.udp() ? UDP : EchoPackets.ICMPV6);
            packet[7] = 1;
            flow.source().writeTo(packet, 8);
            flow.target().writeTo(packet, 24);
        } else {
            packet[0] = 0x45;
            packet[1] = (byte) tos;
            put16(packet, 2, packet.length);
            if (dontFragment) packet[6] = DONT_FRAGMENT;
            packet[8] = 1;
            packet[9] = (byte) (flow.udp() ? UDP : EchoPackets.ICMP);
            flow.source().writeTo(packet, 12);
            flow.target().writeTo(packet, 16);
        }
        int at = ip;
        if (flow.udp()) {
            put16(packet, at, flow.identifier());
            put16(packet, at + 2, flow.port());
            put16(packet, at + 4, flow.messageBytes());
        } else {
            packet[at] = (byte) (flow.ipv6() ? EchoPackets.V6_ECHO_REQUEST : EchoPackets.ECHO_REQUEST);
            put16(packet, at + 4, flow.identifier());
        }
        int payload = at + (flow.udp() ? UDP_HEADER : EchoPackets.ICMP_HEADER);
        for (int i = flow.udp() ? 12 : 10; i < PAYLOAD_BYTES; i++) packet[payload + i] = (byte) i;
        return packet;
    }

    /** The UDP checksum that tells probe number apart: never 0 (none) nor 0xFFFF (its other form). */
    static int udpChecksumOf(long number) {
        return 1 + (int) ((number - 1) % 0xFFFD);
    }

    /** Probe index's packet into into, a copy of the template, checksums filled. */
    static void write(byte[] template, Flow flow, long index, byte[] into) {
        System.arraycopy(template, 0, into, 0, template.length);
        long number = index + 1;
        int seq = (int) number & 0xFFFF;
        int ttl = flow.ttlOf(index);
        int at = flow.ipHeader();
        if (flow.ipv6()) {
            into[7] = (byte) ttl;
        } else {
            into[8] = (byte) ttl;
            put16(into, 4, seq);
        }
        long authenticator = flow.authenticator(number);
        int word;
        int checksumAt;
        int wanted;
        if (flow.udp()) {
            int payload = at + UDP_HEADER;
            put16(into, payload, seq);
            writeLong(into, payload + 4, authenticator);
            word = payload + 2;
            checksumAt = at + 6;
            wanted = udpChecksumOf(number);
        } else {
            put16(into, at + 6, seq);
            int payload = at + EchoPackets.ICMP_HEADER;
            writeLong(into, payload + 2, authenticator);
            word = payload;
            checksumAt = at + 2;
            wanted = flow.icmpChecksum();
        }
        // The sum with the checksum and the word both 0; the word brings it to what the checksum must be.
        long sum = fold(pseudoSum(flow) + onesSum(into, at, flow.messageBytes()));
        put16(into, word, (int) fold((~wanted & 0xFFFF) + (~sum & 0xFFFF)));
        put16(into, checksumAt, wanted);
        if (!flow.ipv6()) {
            put16(into, 10, 0);
            put16(into, 10, EchoPackets.internetChecksum(into, 0, EchoPackets.IPV4_HEADER));
        }
    }

    /** The pseudo header's part of the transport checksum: UDP's on both families, ICMPv6's; none for ICMP. */
    private static long pseudoSum(Flow flow) {
        if (!flow.udp() && !flow.ipv6()) return 0;
        int protocol = flow.udp() ? UDP : EchoPackets.ICMPV6;
        return flow.source().wordSum() + flow.target().wordSum() + flow.messageBytes() + protocol;
    }

    // ---------------------------------------------------------------- answers

    /**
     * What a packet starting at ip claims to be to this flow: an echo reply to one of its ICMP
     * probes, or an error whose quote is one of its probes with the whole authenticator; null for
     * anything else. A quote's TTL and MPLS label stack go to quoted.
     */
    static EchoPackets.Answer read(byte[] packet, int ip, Flow flow, EchoPackets.Numbers numbers, long arrival,
            Quoted quoted) {
        if (flow.ipv6()) return readIpv6(packet, ip, flow, numbers, arrival, quoted);
        if (ip < 0 || packet.length < ip + EchoPackets.IPV4_HEADER || (packet[ip] & 0xF0) != 0x40) return null;
        int headerLength = (packet[ip] & 0x0F) * 4;
        int end = Math.min(packet.length, ip + u16(packet, ip + 2));
        int icmp = ip + headerLength;
        if (headerLength < EchoPackets.IPV4_HEADER || end < icmp + EchoPackets.ICMP_HEADER) return null;
        if ((packet[ip + 9] & 0xFF) != EchoPackets.ICMP || (u16(packet, ip + 6) & 0x1FFF) != 0) return null;
        if (!flow.source().at(packet, ip + 16)) return null;
        int type = packet[icmp] & 0xFF;
        if (EchoPackets.internetChecksum(packet, icmp, end - icmp) != 0) return null;
        int ttl = packet[ip + 8] & 0xFF;
        if (type == EchoPackets.ECHO_REPLY) return reply(packet, icmp, end, flow, numbers, ip + 12, ttl);
        if (type != EchoPackets.TIME_EXCEEDED && type != EchoPackets.UNREACHABLE) return null;
        int quote = icmp + EchoPackets.ICMP_HEADER;
        if (end < quote + EchoPackets.IPV4_HEADER || (packet[quote] & 0xF0) != 0x40) return null;
        int quotedHeader = (packet[quote] & 0x0F) * 4;
        if (quotedHeader < EchoPackets.IPV4_HEADER) return null;
        if ((packet[quote + 9] & 0xFF) != (flow.udp() ? UDP : EchoPackets.ICMP) || !flow.source().at(packet, quote + 12)
                || !flow.target().at(packet, quote + 16)) {
            return null;
        }
        if (u16(packet, quote + 2) != quotedHeader + flow.messageBytes()) return null;
        int code = packet[icmp + 1] & 0xFF;
        int mtu = type == EchoPackets.UNREACHABLE && code == 4 ? u16(packet, icmp + 6) : 0;
        // RFC 4884: the original datagram's length in 32-bit words.
        int extensions = extensionsAt(packet, quote, end, (packet[icmp + 5] & 0xFF) * 4);
        return quoted(packet, quote + quotedHeader, end, flow, numbers, type, code,
                EchoAddress.ipv4(EchoPackets.s32(packet, ip + 12)), ttl, mtu, packet[quote + 8] & 0xFF,
                extensions, arrival, quoted);
    }

    private static EchoPackets.Answer readIpv6(byte[] packet, int ip, Flow flow, EchoPackets.Numbers numbers, long arrival,
            Quoted quoted) {
        if (ip < 0 || packet.length < ip + EchoPackets.IPV6_HEADER || (packet[ip] & 0xF0) != 0x60) return null;
        int end = EchoPackets.ipv6End(packet, ip);
        int icmp = EchoPackets.icmpv6Start(packet, ip, end);
        if (icmp < 0 || end < icmp + EchoPackets.ICMP_HEADER) return null;
        if (!flow.source().at(packet, ip + 24)) return null;
        int type = packet[icmp] & 0xFF;
        if (EchoPackets.icmpv6Checksum(packet, ip, icmp, end) != 0) return null;
        int ttl = packet[ip + 7] & 0xFF;
        if (type == EchoPackets.V6_ECHO_REPLY) return reply(packet, icmp, end, flow, numbers, ip + 8, ttl);
        if (type != EchoPackets.V6_UNREACHABLE && type != EchoPackets.V6_TIME_EXCEEDED
                && type != EchoPackets.V6_PACKET_TOO_BIG) {
            return null;
        }
        int quote = icmp + EchoPackets.ICMP_HEADER;
        if (end < quote + EchoPackets.IPV6_HEADER || (packet[quote] & 0xF0) != 0x60) return null;
        if ((packet[quote + 6] & 0xFF) != (flow.udp() ? UDP : EchoPackets.ICMPV6) || !flow.source().at(packet, quote + 8)
                || !flow.target().at(packet, quote + 24)) {
            return null;
        }
        if (u16(packet, quote + 4) != flow.messageBytes()) return null;
        int code = packet[icmp + 1] & 0xFF;
        int mtu = type == EchoPackets.V6_PACKET_TOO_BIG
                ? (int) Math.min(EchoPackets.s32(packet, icmp + 4) & 0xFFFFFFFFL, Integer.MAX_VALUE) : 0;
        // RFC 4884 for ICMPv6: the length in 64-bit words, in the first byte after the type's checksum.
        int length = type == EchoPackets.V6_PACKET_TOO_BIG ? 0 : (packet[icmp + 4] & 0xFF) * 8;
        int extensions = type == EchoPackets.V6_PACKET_TOO_BIG ? -1 : extensionsAt(packet, quote, end, length);
        return quoted(packet, quote + EchoPackets.IPV6_HEADER, end, flow, numbers, type, code,
                EchoAddress.ipv6(packet, ip + 8), ttl, mtu, packet[quote + 7] & 0xFF, extensions, arrival, quoted);
    }

    private static EchoPackets.Reply reply(byte[] packet, int icmp, int end, Flow flow, EchoPackets.Numbers numbers,
            int senderAt, int ttl) {
        if (flow.udp() || packet[icmp + 1] != 0 || !flow.target().at(packet, senderAt)) return null;
        if (u16(packet, icmp + 4) != flow.identifier()) return null;
        int seq = u16(packet, icmp + 6);
        long number = numbers.of(seq);
        if (number < 1) return null;
        int payload = icmp + EchoPackets.ICMP_HEADER;
        if (end < payload + 2 + EchoPackets.AUTHENTICATOR_BYTES) return null;
        if (readLong(packet, payload + 2) != flow.authenticator(number)) return null;
        return new EchoPackets.Reply(seq, ttl, end - icmp, 0);
    }

    /** The quoted probe at at: one of the flow's, with its authenticator whole, or null. */
    private static EchoPackets.Complaint quoted(byte[] packet, int at, int end, Flow flow, EchoPackets.Numbers numbers,
            int type, int code, EchoAddress from, int ttl, int mtu, int quotedTtl, int extensions, long arrival,
            Quoted quoted) {
        int seq;
        int authenticatorAt;
        int checksum;
        if (flow.udp()) {
            if (end < at + UDP_HEADER + 4 + EchoPackets.AUTHENTICATOR_BYTES) return null;
            if (u16(packet, at) != flow.identifier() || u16(packet, at + 2) != flow.port()) return null;
            seq = u16(packet, at + UDP_HEADER);
            authenticatorAt = at + UDP_HEADER + 4;
            checksum = u16(packet, at + 6);
        } else {
            if (end < at + EchoPackets.ICMP_HEADER + 2 + EchoPackets.AUTHENTICATOR_BYTES) return null;
            int request = flow.ipv6() ? EchoPackets.V6_ECHO_REQUEST : EchoPackets.ECHO_REQUEST;
            if ((packet[at] & 0xFF) != request || packet[at + 1] != 0 || u16(packet, at + 4) != flow.identifier()) {
                return null;
            }
            seq = u16(packet, at + 6);
            authenticatorAt = at + EchoPackets.ICMP_HEADER + 2;
            checksum = u16(packet, at + 2);
        }
        long number = numbers.of(seq);
        if (number < 1 || readLong(packet, authenticatorAt) != flow.authenticator(number)) return null;
        if (quoted != null) quoted.seen(seq, arrival, quotedTtl, mplsEntries(packet, extensions, end));
        return new EchoPackets.Complaint(seq, type, code, from, ttl, mtu, EchoPackets.Quote.AUTHENTICATED, 0, checksum);
    }

    // ---------------------------------------------------------------- RFC 4884 extensions

    private static final int[] NO_ENTRIES = new int[0];
    /** RFC 4884's least original datagram before extensions. */
    private static final int LEAST_ORIGINAL = 128;
    private static final int MPLS_CLASS = 1;
    private static final int MPLS_INCOMING_STACK = 1;

    /**
     * Where the extension structure of an error with its quote at quote starts: after the
     * original datagram's length as the header tells (RFC 4884), or at 128 bytes for the routers
     * of before RFC 4884 that tell no length (its section 5); -1 for none.
     */
    static int extensionsAt(byte[] packet, int quote, int end, int length) {
        int at = length > 0 ? quote + length : quote + LEAST_ORIGINAL;
        if (length > 0 && length < LEAST_ORIGINAL) return -1;
        if (end < at + 4 || (packet[at] & 0xF0) != 0x20) return -1;
        // A checksum of 0 is none; one that is given must hold.
        if (u16(packet, at + 2) != 0 && EchoPackets.internetChecksum(packet, at, end - at) != 0) return -1;
        return at;
    }

    /** The MPLS label stack entries of the extension structure at at (RFC 4950), as 32-bit words; none for -1. */
    static int[] mplsEntries(byte[] packet, int at, int end) {
        if (at < 0) return NO_ENTRIES;
        for (int object = at + 4; object + 4 <= end; ) {
            int length = u16(packet, object);
            if (length < 4 || object + length > end) return NO_ENTRIES;
            if ((packet[object + 2] & 0xFF) == MPLS_CLASS && (packet[object + 3] & 0xFF) == MPLS_INCOMING_STACK) {
                int[] entries = new int[(length - 4) / 4];
                for (int i = 0; i < entries.length; i++) entries[i] = EchoPackets.s32(packet, object + 4 + 4 * i);
                return entries;
            }
            object += length;
        }
        return NO_ENTRIES;
    }

    // ---------------------------------------------------------------- bytes

    private static long onesSum(byte[] bytes, int from, int length) {
        long sum = 0;
        for (int i = 0; i + 1 < length; i += 2) sum += u16(bytes, from + i);
        if ((length & 1) != 0) sum += (bytes[from + length - 1] & 0xFF) << 8;
        return sum;
    }

    private static long fold(long sum) {
        while ((sum >>> 16) != 0) sum = (sum & 0xFFFF) + (sum >>> 16);
        return sum;
    }

    private static int u16(byte[] bytes, int at) {
        return EchoPackets.u16(bytes, at);
    }

    private static void put16(byte[] bytes, int at, int value) {
        bytes[at] = (byte) (value >>> 8);
        bytes[at + 1] = (byte) value;
    }

    private static void writeLong(byte[] bytes, int at, long value) {
        for (int i = 0; i < 8; i++) bytes[at + i] = (byte) (value >>> (56 - 8 * i));
    }

    private static long readLong(byte[] bytes, int at) {
        long value = 0;
        for (int i = 0; i < 8; i++) value = value << 8 | (bytes[at + i] & 0xFF);
        return value;
    }
}
