package tarvo.measurements.nio.echo;

/**
 * The echo requests of one run and the reading of what comes back: replies, and ICMP errors
 * whose quote is one of the run's requests. Pure: bytes in, what they claim out (or null); the
 * times that decide whether a claim counts are {@link EchoMatcher}'s.
 *
 * <p>A request's ICMP payload is the send stamp (4 bytes on the raw stacks, 8 on the MAC-level
 * stack), then the probe's 8-byte authenticator ({@link Authenticators}), then filler bytes that
 * depend on their position only. Identifier and sequence are in network order, as a capture
 * shows them.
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

    private static final int ETHERNET_HEADER = 14;
    private static final int PPPOE_LINK_HEADER = 22;
    private static final int ETHERTYPE_IPV4 = 0x0800;
    private static final int ETHERTYPE_PPPOE_SESSION = 0x8864;
    private static final int PPP_IPV4 = 0x0021;
    private static final int DONT_FRAGMENT = 0x40;

    /**
     * What identifies the requests to one target: its address, the identifier and authenticators
     * of its own, the sequences 1 to count that {@link #read(byte[], int, Run)} takes.
     */
    record Run(int source, int target, int identifier, int count, Authenticators authenticators, int stampBytes,
            int payloadBytes) {
        /** The authenticator that probe number (1 for the first) carries. */
        long authenticator(long number) {
            return authenticators.of(identifier, number);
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
     * A Time Exceeded or Destination Unreachable about probe seq, from the host at address
     * from, its TTL as it arrived and the next hop's MTU of a fragmentation-needed error (0 for
     * none). stamp is the stamp the quote carries (meaningless for HEADER_ONLY); quotedChecksum
     * the probe's ICMP checksum as quoted, which a quote short of the authenticator must still
     * match against the probe's send time.
     */
    record Complaint(int seq, int type, int code, int from, int ttl, int mtu, Quote quote, long stamp,
            int quotedChecksum) implements Answer {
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

    /**
     * Writes the ICMP echo request of probe seq after headers whose IPv4 header starts at
     * ipAt: type of service, DF as asked, the ICMP header and the payload with a zero stamp.
     * Checksums are left for the caller to fill.
     */
    static byte[] request(byte[] headers, int ipAt, Run run, long number, int tos, boolean dontFragment) {
        byte[] packet = new byte[headers.length + ICMP_HEADER + run.payloadBytes()];
        System.arraycopy(headers, 0, packet, 0, headers.length);
        packet[ipAt + 1] = (byte) tos;
        if (dontFragment) packet[ipAt + 6] |= DONT_FRAGMENT;
        else packet[ipAt + 6] &= ~DONT_FRAGMENT;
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
        put16(into, ipAt + 4, (run.identifier() + seq) & 0xFFFF);
        int icmp = ipAt + IPV4_HEADER;
        put16(into, icmp + 6, seq);
        long authenticator = run.authenticator(number);
        int at = icmp + ICMP_HEADER + run.stampBytes();
        for (int i = 0; i < AUTHENTICATOR_BYTES; i++) into[at + i] = (byte) (authenticator >>> (56 - 8 * i));
    }

    /** The ICMP message of probe number carrying stamp, with its checksum field 0. */
    private static void writeIcmp(byte[] into, int at, Run run, long number, long stamp) {
        into[at] = (byte) ECHO_REQUEST;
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

    /** Fills the IPv4 header checksum and the ICMP checksum of a request built by {@link #request}. */
    static void fillChecksums(byte[] packet, int ipAt) {
        put16(packet, ipAt + 10, 0);
        put16(packet, ipAt + 10, internetChecksum(packet, ipAt, IPV4_HEADER));
        int icmp = ipAt + IPV4_HEADER;
        put16(packet, icmp + 2, 0);
        put16(packet, icmp + 2, internetChecksum(packet, icmp, packet.length - icmp));
    }

    static int internetChecksum(byte[] bytes, int from, int length) {
        return (int) (~onesComplementSum(bytes, from, length) & 0xFFFF);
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
     * The ones' complement sum of probe number's ICMP message with a zero stamp: with
     * {@link #checksumWithStamp} the checksum of any stamp at a few operations each.
     */
    static long sumWithoutStamp(Run run, long number) {
        byte[] icmp = new byte[ICMP_HEADER + run.payloadBytes()];
        writeIcmp(icmp, 0, run, number, 0);
        return onesComplementSum(icmp, 0, icmp.length);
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
     * Whom a received IPv4 packet starting at ip may be about: for an echo reply its sender and
     * identifier, for a Time Exceeded or Destination Unreachable those its quote names as the
     * request's destination and identifier, as {@code address << 16 | identifier}; else
     * {@link #NO_ROUTE}. Checks nothing more: {@link #read} does, for the target it names.
     */
    static long route(byte[] packet, int ip) {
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
        return (s32(packet, quote + 16) & 0xFFFFFFFFL) << 16 | u16(packet, quotedIcmp + 4);
    }

    /** The route key of the requests to target with identifier: what {@link #route} gives their answers. */
    static long routeOf(int target, int identifier) {
        return (target & 0xFFFFFFFFL) << 16 | (identifier & 0xFFFF);
    }

    /**
     * What a received IPv4 packet starting at ip claims to be to this run: a Reply, a Complaint,
     * or null (anything else, including our own requests seen on loopback). The run's sequences
     * are 1 to its count.
     */
    static Answer read(byte[] packet, int ip, Run run) {
        return read(packet, ip, run, seq -> seq >= 1 && seq <= run.count() ? seq : -1);
    }

    /** As {@link #read(byte[], int, Run)}, each sequence standing for the probe numbers says. */
    static Answer read(byte[] packet, int ip, Run run, Numbers numbers) {
        if (ip < 0 || packet.length < ip + IPV4_HEADER || (packet[ip] & 0xF0) != 0x40) return null;
        int headerLength = (packet[ip] & 0x0F) * 4;
        int totalLength = u16(packet, ip + 2);
        // A frame may be padded past the packet; a packet cut short is read as far as it goes.
        int end = Math.min(packet.length, ip + totalLength);
        int icmp = ip + headerLength;
        if (headerLength < IPV4_HEADER || end < icmp + ICMP_HEADER) return null;
        if ((packet[ip + 9] & 0xFF) != ICMP || (u16(packet, ip + 6) & 0x1FFF) != 0) return null;
        if (s32(packet, ip + 16) != run.source()) return null;
        int type = packet[icmp] & 0xFF;
        if (type != ECHO_REPLY && type != TIME_EXCEEDED && type != UNREACHABLE) return null;
        // Raw sockets are handed ICMP before the kernel checks it: a damaged one is no answer.
        if (internetChecksum(packet, icmp, end - icmp) != 0) return null;
        if (type == ECHO_REPLY) return reply(packet, ip, icmp, end, run, numbers);
        return complaint(packet, ip, icmp, end, run, numbers);
    }

    private static Reply reply(byte[] packet, int ip, int icmp, int end, Run run, Numbers numbers) {
        if (packet[icmp + 1] != 0 || s32(packet, ip + 12) != run.target()) return null;
        if (u16(packet, icmp + 4) != run.identifier()) return null;
        int seq = u16(packet, icmp + 6);
        long number = numbers.of(seq);
        if (number < 1) return null;
        int payload = icmp + ICMP_HEADER;
        if (end < payload + run.stampBytes() + AUTHENTICATOR_BYTES) return null;
        if (readAuthenticator(packet, payload + run.stampBytes()) != run.authenticator(number)) return null;
        return new Reply(seq, packet[ip + 8] & 0xFF, end - icmp, readStamp(packet, payload, run.stampBytes()));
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
        if ((packet[quote + 9] & 0xFF) != ICMP || s32(packet, quote + 12) != run.source()
                || s32(packet, quote + 16) != run.target()) {
            return null;
        }
        if ((packet[quotedIcmp] & 0xFF) != ECHO_REQUEST || packet[quotedIcmp + 1] != 0
                || u16(packet, quotedIcmp + 4) != run.identifier()) {
            return null;
        }
        int seq = u16(packet, quotedIcmp + 6);
        long number = numbers.of(seq);
        if (number < 1) return null;
        int quotedChecksum = u16(packet, quotedIcmp + 2);
        // What the quote holds of our ICMP message: never past the length it says our packet had.
        int sent = ICMP_HEADER + run.payloadBytes();
        int quotedTotal = u16(packet, quote + 2);
        if (quotedTotal != quotedHeader + sent) return null;
        int held = Math.min(end - quotedIcmp, sent);
        int type = packet[icmp] & 0xFF;
        int code = packet[icmp + 1] & 0xFF;
        int from = s32(packet, ip + 12);
        int ttl = packet[ip + 8] & 0xFF;
        // Fragmentation needed: the next hop's MTU is in the error's header.
        int mtu = type == UNREACHABLE && code == 4 ? u16(packet, icmp + 6) : 0;
        int stampEnd = ICMP_HEADER + run.stampBytes();
        if (held < stampEnd) return new Complaint(seq, type, code, from, ttl, mtu, Quote.HEADER_ONLY, 0, quotedChecksum);
        long stamp = readStamp(packet, quotedIcmp + ICMP_HEADER, run.stampBytes());
        byte[] ours = new byte[sent];
        writeIcmp(ours, 0, run, number, stamp);
        for (int i = stampEnd; i < held; i++) {
            if (ours[i] != packet[quotedIcmp + i]) return null;
        }
        // The checksum follows from the rest, the stamp included: a quote that holds the stamp has it right.
        if (internetChecksum(ours, 0, sent) != quotedChecksum) return null;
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
