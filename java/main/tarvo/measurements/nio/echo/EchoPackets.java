package tarvo.measurements.nio.echo;

/**
 * The echo requests of one run and the reading of what comes back: replies, and ICMP errors
 * whose quote is one of the run's requests, for IPv4 (ICMP) and IPv6 (ICMPv6) alike. Pure: bytes
 * in, what they claim out (or null); the times that decide whether a claim counts are
 * {@link EchoMatcher}'s.
 *
 * <p>A request's ICMP payload is the send stamp (4 bytes on the raw stacks, 8 on the MAC-level
 * stack), then the probe's 8-byte authenticator ({@link Authenticators}), then filler bytes that
 * depend on their position only. Identifier and sequence are in network order, as a capture
 * shows them. Everything received is read from the start of its IP packet, whatever came before
 * it: a raw stack hands IPv6 over behind a 40-byte header of its own making, a frame behind its
 * link header ({@link #ipStartInFrame}, {@link #ipv6StartInFrame}).
 */
final class EchoPackets {
    static final int ICMP = 1;
    static final int ECHO_REPLY = 0;
    static final int UNREACHABLE = 3;
    static final int ECHO_REQUEST = 8;
    static final int TIME_EXCEEDED = 11;
    static final int AUTHENTICATOR_BYTES = Authenticators.BYTES;
    static final int IPV4_HEADER = 20;
    static final int ICMP_HEADER = 8;

    static final int ICMPV6 = 58;
    static final int V6_UNREACHABLE = 1;
    static final int V6_PACKET_TOO_BIG = 2;
    static final int V6_TIME_EXCEEDED = 3;
    static final int V6_ECHO_REQUEST = 128;
    static final int V6_ECHO_REPLY = 129;
    static final int IPV6_HEADER = 40;

    /** IPv6 extension headers a packet may carry before its ICMPv6 message. */
    private static final int HOP_BY_HOP = 0;
    private static final int ROUTING = 43;
    private static final int FRAGMENT = 44;
    private static final int DESTINATION_OPTIONS = 60;

    private static final int ETHERNET_HEADER = 14;
    private static final int PPPOE_LINK_HEADER = 22;
    private static final int ETHERTYPE_IPV4 = 0x0800;
    private static final int ETHERTYPE_PPPOE_SESSION = 0x8864;
    private static final int PPP_IPV4 = 0x0021;
    private static final int ETHERTYPE_IPV6 = 0x86DD;
    private static final int PPP_IPV6 = 0x0057;
    private static final int DONT_FRAGMENT = 0x40;

    /**
     * What identifies the requests to one target: its address, the identifier and authenticators
     * of its own, the sequences 1 to count that {@link #read(byte[], int, Run)} takes.
     */
    record Run(EchoAddress source, EchoAddress target, int identifier, int count, Authenticators authenticators,
            int stampBytes, int payloadBytes) {
        /** Between two IPv4 addresses. */
        Run(int source, int target, int identifier, int count, Authenticators authenticators, int stampBytes,
                int payloadBytes) {
            this(EchoAddress.ipv4(source), EchoAddress.ipv4(target), identifier, count, authenticators, stampBytes,
                    payloadBytes);
        }

        /** The authenticator that probe number (1 for the first) carries. */
        long authenticator(long number) {
            return authenticators.of(identifier, number);
        }

        /** ICMPv6 to an IPv6 target, else ICMP. */
        boolean ipv6() {
            return target.ipv6();
        }

        /** The IP header before each request. */
        int ipHeader() {
            return ipv6() ? IPV6_HEADER : IPV4_HEADER;
        }
    }

    /** Which probe a sequence on the wire stands for: its number, from 1, or -1 for none. */
    interface Numbers {
        long of(int seq);
    }

    /** Where an answer goes: its target's address and identifier as one key, or {@link #NO_ROUTE}. */
    static final long NO_ROUTE = -1;

    /** What an answer claims; null from {@link #read} for anything that is not about the run. */
    sealed interface Answer permits Reply, Complaint {
        int seq();
    }

    /**
     * A reply to probe seq carrying the probe's authenticator; stamp is what it echoes
     * (stampBytes of the send time), ttl the reply's, bytes its ICMP length.
     */
    record Reply(int seq, int ttl, int bytes, long stamp) implements Answer {
    }

    /** How much of the probe an error's quote holds, which decides how far it can be checked. */
    enum Quote {
        /** The whole authenticator, found right: the error is about a probe of the run. */
        AUTHENTICATED,
        /** The stamp and less than the authenticator (what it holds of it found right). */
        STAMP_ONLY,
        /** Nothing of the payload: RFC 792's eight bytes of the ICMP header. */
        HEADER_ONLY
    }

    /**
     * A Time Exceeded or Destination Unreachable (on IPv6 also a Packet Too Big) about probe seq,
     * of the wire's type and code, from the host at address from, its TTL (hop limit) as it
     * arrived and the next hop's MTU of a fragmentation-needed error or a Packet Too Big (0 for
     * none). stamp is the stamp the quote carries (meaningless for HEADER_ONLY); quotedChecksum
     * the probe's ICMP checksum as quoted, which a quote short of the authenticator must still
     * match against the probe's send time.
     */
    record Complaint(int seq, int type, int code, EchoAddress from, int ttl, int mtu, Quote quote, long stamp,
            int quotedChecksum) implements Answer {
        /** From an IPv4 host. */
        Complaint(int seq, int type, int code, int from, int ttl, int mtu, Quote quote, long stamp, int quotedChecksum) {
            this(seq, type, code, EchoAddress.ipv4(from), ttl, mtu, quote, stamp, quotedChecksum);
        }
    }

    /**
     * What an error of that type says of its probe: ICMP's Time Exceeded (11) and ICMPv6's (3)
     * are the one, every other error read (Destination Unreachable of either family, ICMPv6's
     * Packet Too Big) the other.
     */
    static EchoStatus statusOf(boolean ipv6, int type) {
        return type == (ipv6 ? V6_TIME_EXCEEDED : TIME_EXCEEDED) ? EchoStatus.TIME_EXCEEDED : EchoStatus.UNREACHABLE;
    }

    private EchoPackets() {
    }

    /** Where the IPv4 packet of a frame starts, by its EtherType; -1 for anything else. */
    static int ipStartInFrame(byte[] frame) {
        if (frame.length < ETHERNET_HEADER) return -1;
        int etherType = u16(frame, 12);
        if (etherType == ETHERTYPE_IPV4) return ETHERNET_HEADER;
        if (etherType == ETHERTYPE_PPPOE_SESSION && frame.length >= PPPOE_LINK_HEADER && u16(frame, 20) == PPP_IPV4) {
            return PPPOE_LINK_HEADER;
        }
        return -1;
    }

    /** Where the IP packet of a frame starts, of either family, read by its version from there on; -1 for anything else. */
    static int packetStartInFrame(byte[] frame) {
        int ipv4 = ipStartInFrame(frame);
        return ipv4 >= 0 ? ipv4 : ipv6StartInFrame(frame);
    }

    /** Where the IPv6 packet of a frame starts, by its EtherType (or PPP protocol); -1 for anything else. */
    static int ipv6StartInFrame(byte[] frame) {
        if (frame.length < ETHERNET_HEADER) return -1;
        int etherType = u16(frame, 12);
        if (etherType == ETHERTYPE_IPV6) return ETHERNET_HEADER;
        if (etherType == ETHERTYPE_PPPOE_SESSION && frame.length >= PPPOE_LINK_HEADER && u16(frame, 20) == PPP_IPV6) {
            return PPPOE_LINK_HEADER;
        }
        return -1;
    }

    /**
     * Writes the echo request of probe seq after headers whose IP header starts at ipAt: on
     * IPv4 the type of service and DF as asked (an IPv6 header carries its traffic class from
     * the builder, and IPv6 has no DF: routers never fragment), then the ICMP or ICMPv6 header
     * and the payload with a zero stamp. Checksums are left for the caller to fill.
     */
    static byte[] request(byte[] headers, int ipAt, Run run, long number, int tos, boolean dontFragment) {
        byte[] packet = new byte[headers.length + ICMP_HEADER + run.payloadBytes()];
        System.arraycopy(headers, 0, packet, 0, headers.length);
        if (!run.ipv6()) {
            packet[ipAt + 1] = (byte) tos;
            if (dontFragment) packet[ipAt + 6] |= DONT_FRAGMENT;
            else packet[ipAt + 6] &= ~DONT_FRAGMENT;
        }
        writeIcmp(packet, headers.length, run, number, 0);
        return packet;
    }

    /**
     * Writes probe number's request into into, a copy of template (a request of the same run
     * from {@link #request}): IPv4 identification, ICMP sequence and authenticator; the
     * checksums are left for the library, which refills them after stamping.
     */
    static void requestFrom(byte[] template, int ipAt, Run run, long number, byte[] into) {
        System.arraycopy(template, 0, into, 0, template.length);
        int seq = (int) number & 0xFFFF;
        if (!run.ipv6()) put16(into, ipAt + 4, (run.identifier() + seq) & 0xFFFF);
        int icmp = ipAt + run.ipHeader();
        put16(into, icmp + 6, seq);
        long authenticator = run.authenticator(number);
        int at = icmp + ICMP_HEADER + run.stampBytes();
        for (int i = 0; i < AUTHENTICATOR_BYTES; i++) into[at + i] = (byte) (authenticator >>> (56 - 8 * i));
    }

    /** The ICMP message of probe number carrying stamp, with its checksum field 0. */
    private static void writeIcmp(byte[] into, int at, Run run, long number, long stamp) {
        into[at] = (byte) (run.ipv6() ? V6_ECHO_REQUEST : ECHO_REQUEST);
        into[at + 1] = 0;
        into[at + 2] = 0;
        into[at + 3] = 0;
        put16(into, at + 4, run.identifier());
        put16(into, at + 6, (int) number & 0xFFFF);
        int payload = at + ICMP_HEADER;
        writeStamp(into, payload, run.stampBytes(), stamp);
        long authenticator = run.authenticator(number);
        for (int i = 0; i < AUTHENTICATOR_BYTES; i++) {
            into[payload + run.stampBytes() + i] = (byte) (authenticator >>> (56 - 8 * i));
        }
        for (int i = run.stampBytes() + AUTHENTICATOR_BYTES; i < run.payloadBytes(); i++) into[payload + i] = (byte) i;
    }

    /** The raw stacks' stamp is little-endian, the MAC-level stack's big-endian. */
    private static void writeStamp(byte[] into, int at, int stampBytes, long stamp) {
        for (int i = 0; i < stampBytes; i++) {
            int shift = stampBytes == 4 ? 8 * i : 8 * (stampBytes - 1 - i);
            into[at + i] = (byte) (stamp >>> shift);
        }
    }

    private static long readStamp(byte[] from, int at, int stampBytes) {
        long value = 0;
        for (int i = 0; i < stampBytes; i++) {
            int shift = stampBytes == 4 ? 8 * i : 8 * (stampBytes - 1 - i);
            value |= (from[at + i] & 0xFFL) << shift;
        }
        return value;
    }

    /**
     * Fills the IPv4 header checksum and the ICMP checksum of a request built by {@link #request},
     * or of an IPv6 packet without extension headers the ICMPv6 checksum over its pseudo header.
     */
    static void fillChecksums(byte[] packet, int ipAt) {
        if ((packet[ipAt] & 0xF0) == 0x60) {
            int icmp = ipAt + IPV6_HEADER;
            put16(packet, icmp + 2, 0);
            put16(packet, icmp + 2, icmpv6Checksum(packet, ipAt, icmp, packet.length));
            return;
        }
        put16(packet, ipAt + 10, 0);
        put16(packet, ipAt + 10, internetChecksum(packet, ipAt, IPV4_HEADER));
        int icmp = ipAt + IPV4_HEADER;
        put16(packet, icmp + 2, 0);
        put16(packet, icmp + 2, internetChecksum(packet, icmp, packet.length - icmp));
    }

    static int internetChecksum(byte[] bytes, int from, int length) {
        return (int) (~onesComplementSum(bytes, from, length) & 0xFFFF);
    }

    /**
     * The ICMPv6 checksum of the message from icmp to end of the IPv6 packet at ip, over the
     * pseudo header of its source, its destination (the final one: a packet read here has
     * arrived), its length and next header 58: 0 for a message that checks out.
     */
    static int icmpv6Checksum(byte[] packet, int ip, int icmp, int end) {
        int length = end - icmp;
        // Source and destination lie side by side in the header: their 16 words at once.
        long sum = onesComplementSum(packet, ip + 8, 32) + (length >>> 16) + (length & 0xFFFF) + ICMPV6
                + onesComplementSum(packet, icmp, length);
        return (int) (~fold(sum) & 0xFFFF);
    }

    /** The IPv6 pseudo header's sum for an ICMPv6 message of length bytes between the two. */
    private static long pseudoHeaderSum(EchoAddress source, EchoAddress destination, int length) {
        return source.wordSum() + destination.wordSum() + (length >>> 16) + (length & 0xFFFF) + ICMPV6;
    }

    /** The checksum of the run's ICMP message of length bytes at at: ICMPv6's over the run's pseudo header. */
    private static int icmpChecksum(Run run, byte[] message, int at, int length) {
        if (!run.ipv6()) return internetChecksum(message, at, length);
        long sum = pseudoHeaderSum(run.source(), run.target(), length) + onesComplementSum(message, at, length);
        return (int) (~fold(sum) & 0xFFFF);
    }

    private static long onesComplementSum(byte[] bytes, int from, int length) {
        long sum = 0;
        for (int i = 0; i + 1 < length; i += 2) sum += u16(bytes, from + i);
        if ((length & 1) != 0) sum += (bytes[from + length - 1] & 0xFF) << 8;
        return fold(sum);
    }

    private static long fold(long sum) {
        while ((sum >>> 16) != 0) sum = (sum & 0xFFFF) + (sum >>> 16);
        return sum;
    }

    /**
     * The ones' complement sum of probe number's ICMP message with a zero stamp (and on IPv6 of
     * its pseudo header): with {@link #checksumWithStamp} the checksum of any stamp at a few
     * operations each.
     */
    static long sumWithoutStamp(Run run, long number) {
        byte[] icmp = new byte[ICMP_HEADER + run.payloadBytes()];
        writeIcmp(icmp, 0, run, number, 0);
        long sum = onesComplementSum(icmp, 0, icmp.length);
        return run.ipv6() ? fold(sum + pseudoHeaderSum(run.source(), run.target(), icmp.length)) : sum;
    }

    /** The checksum of the message {@link #sumWithoutStamp} summed, carrying stamp. */
    static int checksumWithStamp(long sumWithoutStamp, Run run, long stamp) {
        // The stamp starts the payload, at an even offset: its bytes pair up as 16-bit words.
        byte[] bytes = new byte[8];
        writeStamp(bytes, 0, run.stampBytes(), stamp);
        long sum = sumWithoutStamp;
        for (int i = 0; i < run.stampBytes(); i += 2) sum += u16(bytes, i);
        return (int) (~fold(sum) & 0xFFFF);
    }

    /**
     * Whom a received packet starting at ip may be about: for an echo reply its sender and
     * identifier, for an error those its quote names as the request's destination and
     * identifier, as the route key of {@link #routeOf}; else {@link #NO_ROUTE}. Checks nothing
     * more: {@link #read} does, for the target it names.
     */
    static long route(byte[] packet, int ip) {
        if (ip >= 0 && packet.length > ip && (packet[ip] & 0xF0) == 0x60) return routeIpv6(packet, ip);
        if (ip < 0 || packet.length < ip + IPV4_HEADER + ICMP_HEADER || (packet[ip] & 0xF0) != 0x40) return NO_ROUTE;
        if ((packet[ip + 9] & 0xFF) != ICMP) return NO_ROUTE;
        int icmp = ip + (packet[ip] & 0x0F) * 4;
        if (packet.length < icmp + ICMP_HEADER) return NO_ROUTE;
        int type = packet[icmp] & 0xFF;
        if (type == ECHO_REPLY) return (s32(packet, ip + 12) & 0xFFFFFFFFL) << 16 | u16(packet, icmp + 4);
        if (type != TIME_EXCEEDED && type != UNREACHABLE) return NO_ROUTE;
        int quote = icmp + ICMP_HEADER;
        if (packet.length < quote + IPV4_HEADER || (packet[quote] & 0xF0) != 0x40) return NO_ROUTE;
        int quotedIcmp = quote + (packet[quote] & 0x0F) * 4;
        if (packet.length < quotedIcmp + ICMP_HEADER) return NO_ROUTE;
        // A trace's UDP probe goes by its source port, as an echo request by its identifier.
        int flowAt = (packet[quote + 9] & 0xFF) == PathPackets.UDP ? quotedIcmp : quotedIcmp + 4;
        return (s32(packet, quote + 16) & 0xFFFFFFFFL) << 16 | u16(packet, flowAt);
    }

    private static long routeIpv6(byte[] packet, int ip) {
        int end = ipv6End(packet, ip);
        int icmp = icmpv6Start(packet, ip, end);
        if (icmp < 0 || end < icmp + ICMP_HEADER) return NO_ROUTE;
        int type = packet[icmp] & 0xFF;
        if (type == V6_ECHO_REPLY) return EchoAddress.ipv6RouteBits(packet, ip + 8) << 16 | u16(packet, icmp + 4);
        if (!ipv6Error(type)) return NO_ROUTE;
        // Our requests carry no extension headers: a quote that does is not of one.
        int quote = icmp + ICMP_HEADER;
        int next = end < quote + IPV6_HEADER ? -1 : packet[quote + 6] & 0xFF;
        if (end < quote + IPV6_HEADER + ICMP_HEADER || (packet[quote] & 0xF0) != 0x60
                || next != ICMPV6 && next != PathPackets.UDP) {
            return NO_ROUTE;
        }
        int flowAt = quote + IPV6_HEADER + (next == PathPackets.UDP ? 0 : 4);
        return EchoAddress.ipv6RouteBits(packet, quote + 24) << 16 | u16(packet, flowAt);
    }

    private static boolean ipv6Error(int type) {
        return type == V6_UNREACHABLE || type == V6_PACKET_TOO_BIG || type == V6_TIME_EXCEEDED;
    }

    /** Where the IPv6 packet at ip ends: its payload length says, a frame may pad it, a packet cut short ends sooner. */
    static int ipv6End(byte[] packet, int ip) {
        if (packet.length < ip + IPV6_HEADER) return -1;
        return Math.min(packet.length, ip + IPV6_HEADER + u16(packet, ip + 4));
    }

    /**
     * Where the ICMPv6 message of the IPv6 packet at ip starts, past hop-by-hop, routing and
     * destination options headers and the fragment header of a whole packet; -1 for a fragment
     * of a larger one, any other next header, or headers that run past end.
     */
    static int icmpv6Start(byte[] packet, int ip, int end) {
        if (end < 0) return -1;
        int next = packet[ip + 6] & 0xFF;
        int at = ip + IPV6_HEADER;
        while (next != ICMPV6) {
            if (end < at + 8) return -1;
            int length;
            if (next == FRAGMENT) {
                // Offset or more fragments: a part of a larger packet.
                if ((u16(packet, at + 2) & 0xFFF9) != 0) return -1;
                length = 8;
            } else if (next == HOP_BY_HOP || next == ROUTING || next == DESTINATION_OPTIONS) {
                length = ((packet[at + 1] & 0xFF) + 1) * 8;
            } else {
                return -1;
            }
            next = packet[at] & 0xFF;
            at += length;
        }
        return at;
    }

    /** The route key of the requests to target with identifier: what {@link #route} gives their answers. */
    static long routeOf(EchoAddress target, int identifier) {
        return target.routeBits() << 16 | (identifier & 0xFFFF);
    }

    static long routeOf(int target, int identifier) {
        return routeOf(EchoAddress.ipv4(target), identifier);
    }

    /**
     * What a received packet starting at ip claims to be to this run: a Reply, a Complaint, or
     * null (anything else, including our own requests seen on loopback and packets of the
     * other family). The run's sequences are 1 to its count.
     */
    static Answer read(byte[] packet, int ip, Run run) {
        return read(packet, ip, run, seq -> seq >= 1 && seq <= run.count() ? seq : -1);
    }

    /** As {@link #read(byte[], int, Run)}, each sequence standing for the probe numbers says. */
    static Answer read(byte[] packet, int ip, Run run, Numbers numbers) {
        if (run.ipv6()) return readIpv6(packet, ip, run, numbers);
        if (ip < 0 || packet.length < ip + IPV4_HEADER || (packet[ip] & 0xF0) != 0x40) return null;
        int headerLength = (packet[ip] & 0x0F) * 4;
        int totalLength = u16(packet, ip + 2);
        // A frame may be padded past the packet; a packet cut short is read as far as it goes.
        int end = Math.min(packet.length, ip + totalLength);
        int icmp = ip + headerLength;
        if (headerLength < IPV4_HEADER || end < icmp + ICMP_HEADER) return null;
        if ((packet[ip + 9] & 0xFF) != ICMP || (u16(packet, ip + 6) & 0x1FFF) != 0) return null;
        if (!run.source().at(packet, ip + 16)) return null;
        int type = packet[icmp] & 0xFF;
        if (type != ECHO_REPLY && type != TIME_EXCEEDED && type != UNREACHABLE) return null;
        // Raw sockets are handed ICMP before the kernel checks it: a damaged one is no answer.
        if (internetChecksum(packet, icmp, end - icmp) != 0) return null;
        if (type == ECHO_REPLY) return reply(packet, icmp, end, run, numbers, ip + 12, packet[ip + 8] & 0xFF);
        return complaint(packet, ip, icmp, end, run, numbers);
    }

    /** The same for IPv6: the raw stacks' header of their own making, or a frame's real one. */
    private static Answer readIpv6(byte[] packet, int ip, Run run, Numbers numbers) {
        if (ip < 0 || packet.length < ip + IPV6_HEADER || (packet[ip] & 0xF0) != 0x60) return null;
        int end = ipv6End(packet, ip);
        int icmp = icmpv6Start(packet, ip, end);
        if (icmp < 0 || end < icmp + ICMP_HEADER) return null;
        if (!run.source().at(packet, ip + 24)) return null;
        int type = packet[icmp] & 0xFF;
        if (type != V6_ECHO_REPLY && !ipv6Error(type)) return null;
        if (icmpv6Checksum(packet, ip, icmp, end) != 0) return null;
        if (type == V6_ECHO_REPLY) return reply(packet, icmp, end, run, numbers, ip + 8, packet[ip + 7] & 0xFF);
        return complaintIpv6(packet, ip, icmp, end, run, numbers);
    }

    /** An echo reply from the address at senderAt that arrived with that TTL (hop limit). */
    private static Reply reply(byte[] packet, int icmp, int end, Run run, Numbers numbers, int senderAt, int ttl) {
        if (packet[icmp + 1] != 0 || !run.target().at(packet, senderAt)) return null;
        if (u16(packet, icmp + 4) != run.identifier()) return null;
        int seq = u16(packet, icmp + 6);
        long number = numbers.of(seq);
        if (number < 1) return null;
        int payload = icmp + ICMP_HEADER;
        if (end < payload + run.stampBytes() + AUTHENTICATOR_BYTES) return null;
        if (readAuthenticator(packet, payload + run.stampBytes()) != run.authenticator(number)) return null;
        return new Reply(seq, ttl, end - icmp, readStamp(packet, payload, run.stampBytes()));
    }

    /**
     * An error is about one of our requests when its quote is one: addresses, protocol, type,
     * identifier, sequence, and every byte of the payload it holds. A quote that holds the whole
     * authenticator names its probe for sure; a shorter one only says how far it can be checked.
     */
    private static Complaint complaint(byte[] packet, int ip, int icmp, int end, Run run, Numbers numbers) {
        int quote = icmp + ICMP_HEADER;
        if (end < quote + IPV4_HEADER || (packet[quote] & 0xF0) != 0x40) return null;
        int quotedHeader = (packet[quote] & 0x0F) * 4;
        int quotedIcmp = quote + quotedHeader;
        if (quotedHeader < IPV4_HEADER || end < quotedIcmp + ICMP_HEADER) return null;
        if ((packet[quote + 9] & 0xFF) != ICMP || !run.source().at(packet, quote + 12)
                || !run.target().at(packet, quote + 16)) {
            return null;
        }
        // What the quote holds of our ICMP message: never past the length it says our packet had.
        if (u16(packet, quote + 2) != quotedHeader + ICMP_HEADER + run.payloadBytes()) return null;
        int type = packet[icmp] & 0xFF;
        int code = packet[icmp + 1] & 0xFF;
        // Fragmentation needed: the next hop's MTU is in the error's header.
        int mtu = type == UNREACHABLE && code == 4 ? u16(packet, icmp + 6) : 0;
        return quoted(packet, quotedIcmp, end, run, numbers, type, code, EchoAddress.ipv4(s32(packet, ip + 12)),
                packet[ip + 8] & 0xFF, mtu);
    }

    /** The same for an ICMPv6 error, which quotes as much of the probe as fits in 1280 bytes. */
    private static Complaint complaintIpv6(byte[] packet, int ip, int icmp, int end, Run run, Numbers numbers) {
        int quote = icmp + ICMP_HEADER;
        int quotedIcmp = quote + IPV6_HEADER;
        if (end < quotedIcmp + ICMP_HEADER || (packet[quote] & 0xF0) != 0x60) return null;
        if ((packet[quote + 6] & 0xFF) != ICMPV6 || !run.source().at(packet, quote + 8)
                || !run.target().at(packet, quote + 24)) {
            return null;
        }
        if (u16(packet, quote + 4) != ICMP_HEADER + run.payloadBytes()) return null;
        // RFC 4443 has every error quote as much of the probe as fits in 1280 bytes, the
        // authenticator always among it: a shorter quote is no router's, and could be a guess.
        if (end < quotedIcmp + ICMP_HEADER + run.stampBytes() + AUTHENTICATOR_BYTES) return null;
        int type = packet[icmp] & 0xFF;
        int code = packet[icmp + 1] & 0xFF;
        // A Packet Too Big names the next hop's MTU in 32 bits.
        int mtu = type == V6_PACKET_TOO_BIG ? (int) Math.min(s32(packet, icmp + 4) & 0xFFFFFFFFL, Integer.MAX_VALUE) : 0;
        return quoted(packet, quotedIcmp, end, run, numbers, type, code, EchoAddress.ipv6(packet, ip + 8),
                packet[ip + 7] & 0xFF, mtu);
    }

    /** The quoted request at quotedIcmp, its IP header found ours: which probe, and how far the quote proves it. */
    private static Complaint quoted(byte[] packet, int quotedIcmp, int end, Run run, Numbers numbers, int type, int code,
            EchoAddress from, int ttl, int mtu) {
        int request = run.ipv6() ? V6_ECHO_REQUEST : ECHO_REQUEST;
        if ((packet[quotedIcmp] & 0xFF) != request || packet[quotedIcmp + 1] != 0
                || u16(packet, quotedIcmp + 4) != run.identifier()) {
            return null;
        }
        int seq = u16(packet, quotedIcmp + 6);
        long number = numbers.of(seq);
        if (number < 1) return null;
        int quotedChecksum = u16(packet, quotedIcmp + 2);
        int sent = ICMP_HEADER + run.payloadBytes();
        int held = Math.min(end - quotedIcmp, sent);
        int stampEnd = ICMP_HEADER + run.stampBytes();
        if (held < stampEnd) return new Complaint(seq, type, code, from, ttl, mtu, Quote.HEADER_ONLY, 0, quotedChecksum);
        long stamp = readStamp(packet, quotedIcmp + ICMP_HEADER, run.stampBytes());
        byte[] ours = new byte[sent];
        writeIcmp(ours, 0, run, number, stamp);
        for (int i = stampEnd; i < held; i++) {
            if (ours[i] != packet[quotedIcmp + i]) return null;
        }
        // The checksum follows from the rest, the stamp included: a quote that holds the stamp has it right.
        if (icmpChecksum(run, ours, 0, sent) != quotedChecksum) return null;
        Quote holds = held >= stampEnd + AUTHENTICATOR_BYTES ? Quote.AUTHENTICATED : Quote.STAMP_ONLY;
        return new Complaint(seq, type, code, from, ttl, mtu, holds, stamp, quotedChecksum);
    }

    /**
     * The send time a stamp carries, given when the answer arrived: a raw stack's stamp holds
     * the low 32 bits of the microsecond clock only, so it is the latest such time at or
     * before the arrival; the MAC-level stack's holds all of it.
     */
    static long sentFromStamp(long stamp, int stampBytes, long arrival) {
        if (stampBytes == 8) return stamp;
        return arrival - ((arrival - stamp) & 0xFFFFFFFFL);
    }

    private static long readAuthenticator(byte[] packet, int at) {
        long value = 0;
        for (int i = 0; i < AUTHENTICATOR_BYTES; i++) value = value << 8 | (packet[at + i] & 0xFF);
        return value;
    }

    static int u16(byte[] bytes, int at) {
        return (bytes[at] & 0xFF) << 8 | (bytes[at + 1] & 0xFF);
    }

    static int s32(byte[] bytes, int at) {
        return (bytes[at] & 0xFF) << 24 | (bytes[at + 1] & 0xFF) << 16 | (bytes[at + 2] & 0xFF) << 8 | (bytes[at + 3] & 0xFF);
    }

    private static void put16(byte[] bytes, int at, int value) {
        bytes[at] = (byte) (value >>> 8);
        bytes[at + 1] = (byte) value;
    }

    /** An address as four bytes, most significant first, for the builders' dotted text. */
    static String dotted(int address) {
        return (address >>> 24) + "." + (address >>> 16 & 0xFF) + "." + (address >>> 8 & 0xFF) + "." + (address & 0xFF);
    }
}
