package tarvo.measurements.nio.echo;

import java.util.Random;

/** Requests as a run builds them and the answers hosts would give, for the tests of their reading. */
final class EchoAnswers {
    private EchoAnswers() {
    }

    /**
     * A 20-byte IPv4 header (or a 40-byte IPv6 one) as the builders make it, then probe number's
     * request after it, carrying stamp.
     */
    static byte[] request(EchoPackets.Run run, long number, long stamp) {
        int length = EchoPackets.ICMP_HEADER + run.payloadBytes();
        byte[] header = run.ipv6() ? ipv6(run.source(), run.target(), 64, length)
                : ipv4(run.source().v4(), run.target().v4(), 64, length);
        byte[] packet = EchoPackets.request(header, 0, run, number, 0, true);
        // The stamp as the library writes it before it refills the checksums.
        int at = header.length + EchoPackets.ICMP_HEADER;
        for (int i = 0; i < run.stampBytes(); i++) {
            int shift = run.stampBytes() == 4 ? 8 * i : 8 * (run.stampBytes() - 1 - i);
            packet[at + i] = (byte) (stamp >>> shift);
        }
        EchoPackets.fillChecksums(packet, 0);
        return packet;
    }

    /** A 40-byte IPv6 header before an ICMPv6 message of payload bytes. */
    static byte[] ipv6(EchoAddress source, EchoAddress destination, int hopLimit, int payload) {
        byte[] header = new byte[40];
        header[0] = 0x60;
        put16(header, 4, payload);
        header[6] = (byte) EchoPackets.ICMPV6;
        header[7] = (byte) hopLimit;
        source.writeTo(header, 8);
        destination.writeTo(header, 24);
        return header;
    }

    /** An IPv6 address of the documentation prefix, 2001:db8:: with the last 16 bits given. */
    static EchoAddress documentation(int last) {
        byte[] bytes = new byte[16];
        bytes[0] = 0x20;
        bytes[1] = 0x01;
        bytes[2] = 0x0d;
        bytes[3] = (byte) 0xb8;
        bytes[14] = (byte) (last >>> 8);
        bytes[15] = (byte) last;
        return EchoAddress.ipv6(bytes, 0);
    }

    static byte[] ipv4(int source, int destination, int ttl, int payload) {
        byte[] header = new byte[20];
        header[0] = 0x45;
        header[2] = (byte) ((20 + payload) >>> 8);
        header[3] = (byte) (20 + payload);
        header[8] = (byte) ttl;
        header[9] = 1;
        put32(header, 12, source);
        put32(header, 16, destination);
        return header;
    }

    /** The target's reply: addresses swapped, type 0 (ICMPv6: 129), the rest echoed. */
    static byte[] reply(byte[] request, int ttl) {
        byte[] reply = request.clone();
        if ((request[0] & 0xF0) == 0x60) {
            System.arraycopy(request, 24, reply, 8, 16);
            System.arraycopy(request, 8, reply, 24, 16);
            reply[7] = (byte) ttl;
            reply[40] = (byte) EchoPackets.V6_ECHO_REPLY;
            EchoPackets.fillChecksums(reply, 0);
            return reply;
        }
        put32(reply, 12, EchoPackets.s32(request, 16));
        put32(reply, 16, EchoPackets.s32(request, 12));
        reply[8] = (byte) ttl;
        reply[20] = 0;
        EchoPackets.fillChecksums(reply, 0);
        return reply;
    }

    /** An error from the host at from quoting the first quoted bytes of the request, with TTL 63. */
    static byte[] complaint(int from, int type, int code, byte[] request, int quoted) {
        byte[] error = new byte[20 + 8 + quoted];
        System.arraycopy(ipv4(from, EchoPackets.s32(request, 12), 63, 8 + quoted), 0, error, 0, 20);
        error[20] = (byte) type;
        error[21] = (byte) code;
        System.arraycopy(request, 0, error, 28, quoted);
        return sealed(error);
    }

    /**
     * An ICMPv6 error from the host at from quoting the first quoted bytes of the IPv6 request,
     * with hop limit 63 and info (a Packet Too Big's MTU) in the word after type, code and checksum.
     */
    static byte[] complaintIpv6(EchoAddress from, int type, int code, int info, byte[] request, int quoted) {
        byte[] error = new byte[40 + 8 + quoted];
        System.arraycopy(ipv6(from, EchoAddress.ipv6(request, 8), 63, 8 + quoted), 0, error, 0, 40);
        error[40] = (byte) type;
        error[41] = (byte) code;
        put32(error, 44, info);
        System.arraycopy(request, 0, error, 48, quoted);
        return sealed(error);
    }

    /** The error's own ICMP checksum filled, after any change to it (ICMPv6's over its pseudo header). */
    static byte[] sealed(byte[] error) {
        if ((error[0] & 0xF0) == 0x60) {
            EchoPackets.fillChecksums(error, 0);
            return error;
        }
        error[22] = 0;
        error[23] = 0;
        int checksum = EchoPackets.internetChecksum(error, 20, error.length - 20);
        error[22] = (byte) (checksum >>> 8);
        error[23] = (byte) checksum;
        return error;
    }

    /** A run between the two addresses with a random identifier, count, stamp size and payload. */
    static EchoPackets.Run randomRun(Random random, int source, int target) {
        int stampBytes = random.nextBoolean() ? 4 : 8;
        return new EchoPackets.Run(source, target, random.nextInt(0x10000), 1 + random.nextInt(50), keys(random),
                stampBytes, stampBytes + 8 + random.nextInt(120));
    }

    /** The same between two IPv6 addresses. */
    static EchoPackets.Run randomRun(Random random, EchoAddress source, EchoAddress target) {
        int stampBytes = random.nextBoolean() ? 4 : 8;
        return new EchoPackets.Run(source, target, random.nextInt(0x10000), 1 + random.nextInt(50), keys(random),
                stampBytes, stampBytes + 8 + random.nextInt(120));
    }

    /** A run's key and nonce, from the test's own random numbers. */
    static Authenticators keys(Random random) {
        return new Authenticators(new SipHash(random.nextLong(), random.nextLong()), random.nextLong());
    }

    static void put32(byte[] bytes, int at, int value) {
        for (int i = 0; i < 4; i++) bytes[at + i] = (byte) (value >>> (24 - 8 * i));
    }

    static void put16(byte[] bytes, int at, int value) {
        bytes[at] = (byte) (value >>> 8);
        bytes[at + 1] = (byte) value;
    }
}
