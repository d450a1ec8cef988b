package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Random;
import java.util.Set;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.packet.builder.Ipv6Addresses;

/** A trace's flow-stable probes as they leave, and the errors about them as they come back. */
class PathPacketsTest {
    private static final EchoAddress HERE = EchoAddress.ipv4(0xC0000201);
    private static final EchoAddress TARGET = EchoAddress.ipv4(0xCB007101);
    private static final EchoAddress ROUTER = EchoAddress.ipv4(0xC6336402);
    private static final EchoAddress HERE6 = v6("2001:db8:1::1");
    private static final EchoAddress TARGET6 = v6("2001:db8:20::1");
    private static final EchoAddress ROUTER6 = v6("2001:db8:11::2");

    private static EchoAddress v6(String text) {
        return EchoAddress.ipv6(Ipv6Addresses.parse(text), 0);
    }

    private record Case(boolean udp, boolean ipv6) {
        PathPackets.Flow flow(int flowId, Authenticators keys) {
            return PathPackets.flow(udp, ipv6 ? HERE6 : HERE, ipv6 ? TARGET6 : TARGET, flowId, 1, 3, keys);
        }
    }

    private static final List<Case> CASES = List.of(new Case(false, false), new Case(true, false), new Case(false, true),
            new Case(true, true));

    private static int u16(byte[] b, int at) {
        return EchoPackets.u16(b, at);
    }

    /** The ones' complement sum of the transport message with its pseudo header: 0xFFFF when its checksum holds. */
    private static long checkSum(byte[] packet, boolean ipv6, boolean udp) {
        int at = ipv6 ? 40 : 20;
        long sum = 0;
        int length = packet.length - at;
        if (udp || ipv6) {
            for (int i = ipv6 ? 8 : 12; i < (ipv6 ? 40 : 20); i += 2) sum += u16(packet, i);
            sum += length + (udp ? 17 : 58);
        }
        for (int i = at; i + 1 < packet.length; i += 2) sum += u16(packet, i);
        while ((sum >>> 16) != 0) sum = (sum & 0xFFFF) + (sum >>> 16);
        return sum;
    }

    /**
     * What routers hash stays for every probe of a flow (ports or identifier and ICMP checksum,
     * the IPv6 flow label); TTL, and for UDP the checksum, tell the probes apart; every checksum
     * holds; another flow differs in what is hashed.
     */
    @Test
    void probesOfAFlowKeepWhatRoutersHash() {
        Random random = new Random(26);
        for (Case c : CASES) {
            PathPackets.Flow flow = c.flow(4242, EchoAnswers.keys(random));
            byte[] template = PathPackets.template(flow, 0, true);
            int at = c.ipv6() ? 40 : 20;
            Set<String> hashed = new HashSet<>();
            Set<Integer> udpChecksums = new HashSet<>();
            for (int index = 0; index < 90; index++) {
                byte[] probe = new byte[template.length];
                PathPackets.write(template, flow, index, probe);
                String context = c + " probe " + index;
                assertEquals(1 + index / 3, probe[c.ipv6() ? 7 : 8] & 0xFF, context);
                assertEquals(0xFFFF, checkSum(probe, c.ipv6(), c.udp()), context);
                if (!c.ipv6()) assertEquals(0, EchoPackets.internetChecksum(probe, 0, 20), context);
                // Addresses, protocol, and the first 8 bytes past the IP header but for the UDP checksum.
                byte[] key = Arrays.copyOfRange(probe, at, at + (c.udp() ? 6 : 4));
                String flowFields = Arrays.toString(key) + (c.ipv6() ? Arrays.toString(Arrays.copyOfRange(probe, 0, 4))
                        + Arrays.toString(Arrays.copyOfRange(probe, 6, 7)) : Arrays.toString(Arrays.copyOfRange(probe, 9, 10)));
                hashed.add(flowFields);
                if (c.udp()) udpChecksums.add(u16(probe, at + 6));
                else assertEquals(flow.identifier(), u16(probe, at + 4), context);
            }
            assertEquals(1, hashed.size(), c + ": " + hashed);
            if (c.udp()) assertEquals(90, udpChecksums.size(), c.toString());
            if (c.udp()) assertTrue(flow.port() >= 33434, c.toString());
            PathPackets.Flow other = c.flow(4243, EchoAnswers.keys(random));
            byte[] otherProbe = new byte[template.length];
            PathPackets.write(PathPackets.template(other, 0, true), other, 0, otherProbe);
            byte[] first = new byte[template.length];
            PathPackets.write(template, flow, 0, first);
            assertNotEquals(Arrays.toString(Arrays.copyOfRange(first, at, at + 4)),
                    Arrays.toString(Arrays.copyOfRange(otherProbe, at, at + 4)), c.toString());
        }
    }

    /** An error quoting a probe: its own router's TTL as quoted, the MPLS label stack of RFC 4884's extensions. */
    private static byte[] error(Case c, byte[] probe, int quotedTtl, int[] labels) {
        boolean ipv6 = c.ipv6();
        int header = ipv6 ? 40 : 20;
        byte[] quote = probe.clone();
        quote[ipv6 ? 7 : 8] = (byte) quotedTtl;
        int original = labels == null ? quote.length : 128;
        int extension = labels == null ? 0 : 4 + 4 + 4 * labels.length;
        byte[] packet = new byte[header + 8 + original + extension];
        if (ipv6) {
            packet[0] = 0x60;
            EchoAnswers.put16(packet, 4, packet.length - 40);
            packet[6] = 58;
            packet[7] = 61;
            ROUTER6.writeTo(packet, 8);
            HERE6.writeTo(packet, 24);
        } else {
            packet[0] = 0x45;
            EchoAnswers.put16(packet, 2, packet.length);
            packet[8] = 61;
            packet[9] = 1;
            ROUTER.writeTo(packet, 12);
            HERE.writeTo(packet, 16);
        }
        packet[header] = (byte) (ipv6 ? 3 : 11);
        if (labels != null) packet[header + (ipv6 ? 4 : 5)] = (byte) (ipv6 ? 128 / 8 : 128 / 4);
        System.arraycopy(quote, 0, packet, header + 8, quote.length);
        if (labels != null) {
            int at = header + 8 + 128;
            packet[at] = 0x20;
            EchoAnswers.put16(packet, at + 4, 4 + 4 * labels.length);
            packet[at + 6] = 1;
            packet[at + 7] = 1;
            for (int i = 0; i < labels.length; i++) {
                int v = labels[i];
                packet[at + 8 + 4 * i] = (byte) (v >>> 24);
                packet[at + 9 + 4 * i] = (byte) (v >>> 16);
                packet[at + 10 + 4 * i] = (byte) (v >>> 8);
                packet[at + 11 + 4 * i] = (byte) v;
            }
            EchoAnswers.put16(packet, at + 2, EchoPackets.internetChecksum(packet, at, packet.length - at));
        }
        int icmp = header;
        if (ipv6) {
            EchoAnswers.put16(packet, icmp + 2, EchoPackets.icmpv6Checksum(packet, 0, icmp, packet.length));
        } else {
            EchoAnswers.put16(packet, icmp + 2, EchoPackets.internetChecksum(packet, icmp, packet.length - icmp));
        }
        return packet;
    }

    /**
     * An error quoting a probe is routed to its flow and read with the quoted TTL and the label
     * stack; a quote with one byte of its authenticator changed is nobody's.
     */
    @Test
    void errorsQuotingAProbeAreItsOthersNobodys() {
        Random random = new Random(4884);
        int[] labels = {100 << 12 | 0 << 9 | 0 << 8 | 1, 200 << 12 | 5 << 9 | 1 << 8 | 255};
        for (Case c : CASES) {
            for (int[] stack : new int[][] {null, labels}) {
                PathPackets.Flow flow = c.flow(7, EchoAnswers.keys(random));
                byte[] template = PathPackets.template(flow, 0, true);
                byte[] probe = new byte[template.length];
                PathPackets.write(template, flow, 4, probe);
                byte[] error = error(c, probe, 1, stack);
                String context = c + " labels " + Arrays.toString(stack);
                assertEquals(EchoPackets.routeOf(flow.target(), flow.identifier()), EchoPackets.route(error, 0), context);
                List<int[]> seen = new ArrayList<>();
                EchoPackets.Answer answer = PathPackets.read(error, 0, flow, seq -> seq, 1234,
                        (seq, arrival, ttl, entries) -> seen.add(new int[] {seq, (int) arrival, ttl, entries.length}));
                EchoPackets.Complaint complaint = (EchoPackets.Complaint) answer;
                assertEquals(5, complaint.seq(), context);
                assertEquals(EchoPackets.Quote.AUTHENTICATED, complaint.quote(), context);
                assertEquals(1, seen.size(), context);
                assertArrayEquals(new int[] {5, 1234, 1, stack == null ? 0 : 2}, seen.get(0), context);
                if (stack != null) {
                    int at = (c.ipv6() ? 40 : 20) + 8;
                    int ext = PathPackets.extensionsAt(error, at, error.length, 128);
                    assertArrayEquals(stack, PathPackets.mplsEntries(error, ext, error.length), context);
                }
                byte[] forged = probe.clone();
                forged[(c.ipv6() ? 40 : 20) + 8 + (c.udp() ? 4 : 2)] ^= 1;
                assertNull(PathPackets.read(error(c, forged, 1, stack), 0, flow, seq -> seq, 1234, null), context);
            }
        }
    }

    /**
     * Damaged errors and replies, cut short at every length or with random bytes changed, are
     * read without a throw: a cut that keeps the authenticator still names its probe, a shorter
     * one nothing, and a changed byte never names another probe.
     */
    @Test
    void damagedAnswersAreReadWithoutAThrow() {
        Random random = new Random(792);
        for (Case c : CASES) {
            PathPackets.Flow flow = c.flow(11, EchoAnswers.keys(random));
            byte[] template = PathPackets.template(flow, 0, true);
            byte[] probe = new byte[template.length];
            PathPackets.write(template, flow, 2, probe);
            for (int[] stack : new int[][] {null, {1 << 12 | 1 << 8 | 9}}) {
                byte[] error = error(c, probe, 1, stack);
                int header = c.ipv6() ? 40 : 20;
                int authenticatorEnd = header + 8 + header + 8 + (c.udp() ? 4 : 2) + 8;
                for (int length = 0; length <= error.length; length++) {
                    byte[] cut = Arrays.copyOf(error, length);
                    // The lengths the headers say stay as they were: a packet cut short on the way.
                    EchoPackets.route(cut, 0);
                    EchoPackets.Answer answer = PathPackets.read(cut, 0, flow, seq -> seq, 0, null);
                    if (answer != null) {
                        assertTrue(length >= authenticatorEnd, c + " cut at " + length);
                        assertEquals(3, answer.seq(), c + " cut at " + length);
                    }
                }
                for (int trial = 0; trial < 2000; trial++) {
                    byte[] damaged = error.clone();
                    for (int n = 1 + random.nextInt(3); n > 0; n--) {
                        damaged[random.nextInt(damaged.length)] ^= 1 + random.nextInt(255);
                    }
                    EchoPackets.route(damaged, random.nextInt(2) == 0 ? 0 : random.nextInt(damaged.length));
                    EchoPackets.Answer answer = PathPackets.read(damaged, 0, flow, seq -> seq, 0, (s, a, t, e) -> { });
                    if (answer != null) assertEquals(3, answer.seq(), c + " trial " + trial);
                }
            }
        }
    }
}
