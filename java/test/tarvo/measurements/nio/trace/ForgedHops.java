package tarvo.measurements.nio.trace;

import java.util.logging.Level;
import java.util.logging.Logger;
import tarvo.measurements.nio.RawNetworkStack;

/**
 * A host off a trace's path that knows its flow (the ICMP identifier) and nothing else, run in
 * another namespace with a raw socket of its own: for a while it sends Time Exceeded errors in a
 * router's name about the trace's probes of some sequences, each quoting the probe whole but
 * for the authenticator, which it cannot know.
 *
 * <p>{@code ForgedHops OWN AS TO TARGET IDENTIFIER FIRST LAST MILLIS}: opens its stack on OWN,
 * prints "ready", then for MILLIS sends errors from AS to TO about the probes from TO to TARGET
 * with sequences FIRST to LAST, and prints how many left.
 */
public final class ForgedHops {
    private ForgedHops() {
    }

    public static void main(String[] args) throws Exception {
        Logger.getLogger(RawNetworkStack.class.getName()).setLevel(Level.WARNING);
        int identifier = Integer.parseInt(args[4]);
        int first = Integer.parseInt(args[5]);
        int last = Integer.parseInt(args[6]);
        long until = System.nanoTime() + Long.parseLong(args[7]) * 1_000_000;
        try (RawNetworkStack stack = new RawNetworkStack()) {
            stack.init(new String[] {args[0]});
            System.out.println("ready");
            System.out.flush();
            int sent = 0;
            while (System.nanoTime() - until < 0) {
                for (int seq = first; seq <= last; seq++) {
                    stack.registerPacket(0, error(quad(args[1]), quad(args[2]), quad(args[3]), identifier, seq), -1, -1);
                }
                for (long time : stack.send()) {
                    if (time > 0) sent++;
                }
                Thread.sleep(2);
            }
            System.out.println("sent " + sent);
        }
    }

    /** A Time Exceeded from from to to quoting the ICMP probe to target, its authenticator zeros; the kernel fills the IP checksum. */
    static byte[] error(int from, int to, int target, int identifier, int seq) {
        int payload = 32;
        byte[] packet = new byte[20 + 8 + 20 + 8 + payload];
        ipv4(packet, 0, from, to, 64, packet.length);
        packet[20] = 11;
        ipv4(packet, 28, to, target, 1, 20 + 8 + payload);
        packet[48] = 8;
        packet[52] = (byte) (identifier >>> 8);
        packet[53] = (byte) identifier;
        packet[54] = (byte) (seq >>> 8);
        packet[55] = (byte) seq;
        for (int i = 10; i < payload; i++) packet[56 + i] = (byte) i;
        // The library sends an unstamped packet as it is: the error's checksum is ours to fill.
        long sum = 0;
        for (int i = 20; i < packet.length; i += 2) sum += (packet[i] & 0xFF) << 8 | (packet[i + 1] & 0xFF);
        while ((sum >>> 16) != 0) sum = (sum & 0xFFFF) + (sum >>> 16);
        packet[22] = (byte) (~sum >>> 8);
        packet[23] = (byte) ~sum;
        return packet;
    }

    private static void ipv4(byte[] packet, int at, int from, int to, int ttl, int length) {
        packet[at] = 0x45;
        packet[at + 2] = (byte) (length >>> 8);
        packet[at + 3] = (byte) length;
        packet[at + 8] = (byte) ttl;
        packet[at + 9] = 1;
        for (int i = 0; i < 4; i++) {
            packet[at + 12 + i] = (byte) (from >>> (24 - 8 * i));
            packet[at + 16 + i] = (byte) (to >>> (24 - 8 * i));
        }
    }

    private static int quad(String text) {
        String[] parts = text.split("\\.");
        int value = 0;
        for (String part : parts) value = value << 8 | Integer.parseInt(part);
        return value;
    }
}
