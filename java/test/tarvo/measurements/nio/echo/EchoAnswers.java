package tarvo.measurements.nio.echo;

import java.util.Random;

/** Requests as a run builds them and the answers hosts would give, for the tests of their reading. */
final class EchoAnswers {
    private EchoAnswers() {
    }

    /** A 20-byte IPv4 header as the builders make it, then probe number's request after it, carrying stamp. */
    static byte[] request(EchoPackets.Run run, long number, long stamp) {
        byte[] header = ipv4(run.source(), run.target(), 64, EchoPackets.ICMP_HEADER + run.payloadBytes());
        byte[] packet = EchoPackets.request(header, 0, run, number, 0, true);
        // The stamp as the library writes it before it refills the checksums.
        for (int i = 0; i < run.stampBytes(); i++) {
            int shift = run.stampBytes() == 4 ? 8 * i : 8 * (run.stampBytes() - 1 - i);
            packet[28 + i] = (byte) (stamp >>> shift);
        }
        EchoPackets.fillChecksums(packet, 0);
        return packet;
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

    /** The target's reply: addresses swapped, type 0, the rest echoed. */
    static byte[] reply(byte[] request, int ttl) {
        byte[] reply = request.clone();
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

    /** The error's own ICMP checksum filled, after any change to it. */
    static byte[] sealed(byte[] error) {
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
