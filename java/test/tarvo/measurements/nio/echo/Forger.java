package tarvo.measurements.nio.echo;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.logging.Level;
import java.util.logging.Logger;
import tarvo.measurements.nio.RawNetworkStack;

/**
 * A host beside the run that knows its identifier (the probe prints it) and nothing else, run in
 * another namespace with a raw socket of its own: it sends Time Exceeded errors about one probe,
 * every one of the 65,536 quoted checksums twice, once in RFC 792's short quote and once with a
 * stamp of its choosing after the ICMP header, all at once.
 *
 * <p>{@code Forger FROM TO TARGET SEQ PAYLOAD}: opens its stack, prints "ready", reads the
 * identifier from a line of standard input, then sends errors from FROM to TO (the run's source)
 * about the probe from TO to TARGET and prints how many left. IPv6 addresses make them ICMPv6
 * Time Exceeded errors quoting the IPv6 probe.
 */
public final class Forger {
    private Forger() {
    }

    public static void main(String[] args) throws Exception {
        Logger.getLogger(RawNetworkStack.class.getName()).setLevel(Level.WARNING);
        boolean ipv6 = args[0].indexOf(':') >= 0;
        int seq = Integer.parseInt(args[3]);
        int payload = Integer.parseInt(args[4]);
        try (RawNetworkStack stack = new RawNetworkStack()) {
            stack.init(args[0]);
            System.out.println("ready");
            System.out.flush();
            int identifier = Integer.parseInt(new BufferedReader(new InputStreamReader(System.in,
                    StandardCharsets.UTF_8)).readLine().trim());
            // A stamp that would put the send 6 s after the arrival: a round trip of minus 6 s.
            long stamp = System.nanoTime() / 1000 + 6_000_000;
            for (int checksum = 0; checksum < 0x10000; checksum++) {
                for (long quoted : new long[] {-1, stamp}) {
                    byte[] error = ipv6 ? errorIpv6(address(args[0]), address(args[1]), address(args[2]), identifier, seq,
                            payload, checksum, quoted)
                            : error(Targets.dottedQuad(args[0]), Targets.dottedQuad(args[1]), Targets.dottedQuad(args[2]),
                                    identifier, seq, payload, checksum, quoted);
                    stack.registerPacket(0, error, -1, -1);
                }
            }
            int sent = 0;
            for (long time : stack.send()) {
                if (time > 0) sent++;
            }
            System.out.println("sent " + sent);
        }
    }

    private static EchoAddress address(String text) {
        return EchoAddress.ipv6(tarvo.measurements.nio.packet.builder.Ipv6Addresses.parse(text), 0);
    }

    /** An ICMPv6 Time Exceeded quoting the IPv6 probe's headers with that checksum, and the stamp unless it is -1. */
    static byte[] errorIpv6(EchoAddress from, EchoAddress to, EchoAddress target, int identifier, int seq, int payload,
            int checksum, long stamp) {
        byte[] probe = new byte[40 + 8 + (stamp < 0 ? 0 : 4)];
        // The probe as it would have arrived at the router: from the run's source to its target, hop limit spent.
        System.arraycopy(EchoAnswers.ipv6(to, target, 1, 8 + payload), 0, probe, 0, 40);
        probe[40] = (byte) EchoPackets.V6_ECHO_REQUEST;
        EchoAnswers.put16(probe, 42, checksum);
        EchoAnswers.put16(probe, 44, identifier);
        EchoAnswers.put16(probe, 46, seq);
        for (int i = 0; stamp >= 0 && i < 4; i++) probe[48 + i] = (byte) (stamp >>> (8 * i));
        return EchoAnswers.complaintIpv6(from, EchoPackets.V6_TIME_EXCEEDED, 0, 0, probe, probe.length);
    }

    /** A Time Exceeded quoting the probe's headers with that checksum, and the stamp unless it is -1. */
    static byte[] error(int from, int to, int target, int identifier, int seq, int payload, int checksum, long stamp) {
        int quoted = 20 + 8 + (stamp < 0 ? 0 : 4);
        byte[] packet = new byte[20 + 8 + quoted];
        System.arraycopy(EchoAnswers.ipv4(from, to, 64, 8 + quoted), 0, packet, 0, 20);
        packet[20] = (byte) EchoPackets.TIME_EXCEEDED;
        // The probe as it would have left: from the run's source to its target, TTL spent.
        byte[] probe = EchoAnswers.ipv4(to, target, 1, 8 + payload);
        System.arraycopy(probe, 0, packet, 28, 20);
        packet[48] = (byte) EchoPackets.ECHO_REQUEST;
        EchoAnswers.put16(packet, 50, checksum);
        EchoAnswers.put16(packet, 52, identifier);
        EchoAnswers.put16(packet, 54, seq);
        for (int i = 0; stamp >= 0 && i < 4; i++) packet[56 + i] = (byte) (stamp >>> (8 * i));
        EchoAnswers.put16(packet, 10, EchoPackets.internetChecksum(packet, 0, 20));
        return EchoAnswers.sealed(packet);
    }
}
