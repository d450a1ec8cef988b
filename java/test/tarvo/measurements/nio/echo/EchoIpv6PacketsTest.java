package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.packet.builder.RawIPv6HeaderBuilder;

/**
 * ICMPv6 answers read as the raw stacks hand them over (behind the 40-byte header the library
 * writes) and as a frame carries them (behind its link header, perhaps after extension
 * headers), against requests built as a run builds them: replies, Time Exceeded, Destination
 * Unreachable and Packet Too Big, what must match, and what the matcher makes of them.
 */
class EchoIpv6PacketsTest {
    private static final EchoAddress SOURCE = EchoAnswers.documentation(0x0101);
    private static final EchoAddress TARGET = EchoAnswers.documentation(0x0201);
    private static final EchoAddress ROUTER = EchoAnswers.documentation(0x0102);

    private static EchoPackets.Run randomRun(Random random) {
        return EchoAnswers.randomRun(random, SOURCE, TARGET);
    }

    private static int errorType(Random random) {
        int[] types = {EchoPackets.V6_UNREACHABLE, EchoPackets.V6_PACKET_TOO_BIG, EchoPackets.V6_TIME_EXCEEDED};
        return types[random.nextInt(types.length)];
    }

    @Test
    void repliesAndQuotesOfAnIpv6RunMatchAndAnyByteThatMattersOffDoesNot() {
        Random random = new Random(4443);
        for (int round = 0; round < 2000; round++) {
            EchoPackets.Run run = randomRun(random);
            int seq = 1 + random.nextInt(run.count());
            long stamp = run.stampBytes() == 4 ? random.nextInt() & 0xFFFFFFFFL : random.nextLong() >>> 1;
            byte[] request = EchoAnswers.request(run, seq, stamp);
            String context = run + " seq " + seq;
            int checksum = EchoPackets.u16(request, 42);
            if (round % 100 == 0) {
                // The ICMPv6 checksum over the pseudo header, as the library fills it after the stamp.
                byte[] filled = request.clone();
                filled[42] = 0;
                filled[43] = 0;
                RawIPv6HeaderBuilder.fillChecksum(filled);
                assertArrayEquals(request, filled, context);
            }

            byte[] answer = EchoAnswers.reply(request, 61);
            assertEquals(new EchoPackets.Reply(seq, 61, 8 + run.payloadBytes(), stamp), EchoPackets.read(answer, 0, run),
                    context);
            assertEquals(EchoPackets.routeOf(TARGET, run.identifier()), EchoPackets.route(answer, 0), context);

            int type = errorType(random);
            int code = random.nextInt(7);
            int mtu = type == EchoPackets.V6_PACKET_TOO_BIG ? 1280 + random.nextInt(9000) : 0;
            byte[] error = EchoAnswers.complaintIpv6(ROUTER, type, code, mtu, request, request.length);
            assertEquals(new EchoPackets.Complaint(seq, type, code, ROUTER, 63, mtu, EchoPackets.Quote.AUTHENTICATED, stamp,
                    checksum), EchoPackets.read(error, 0, run), context);
            assertEquals(EchoPackets.routeOf(TARGET, run.identifier()), EchoPackets.route(error, 0), context);
            assertEquals(checksum, EchoPackets.checksumWithStamp(EchoPackets.sumWithoutStamp(run, seq), run, stamp), context);
            // Any quote short of the authenticator's end, which RFC 4443 has every router quote: none.
            int authenticated = 48 + run.stampBytes() + EchoPackets.AUTHENTICATOR_BYTES;
            for (int quoted : new int[] {48, 48 + run.stampBytes(), 48 + random.nextInt(authenticated - 48)}) {
                assertNull(EchoPackets.read(EchoAnswers.complaintIpv6(ROUTER, type, code, mtu, request, quoted), 0, run),
                        context + " quote of " + quoted);
            }

            // One byte off in what identifies the probe: the quoted next header, addresses, payload
            // length, type, code, identifier, sequence, checksum or payload.
            int[] quotedThatMatter = {48 + 6, 48 + 8 + random.nextInt(32), 48 + 4 + random.nextInt(2), 88, 89,
                    90 + random.nextInt(6), 96 + random.nextInt(run.payloadBytes())};
            for (int at : quotedThatMatter) {
                byte[] forged = error.clone();
                forged[at] ^= 1 << random.nextInt(8);
                assertNull(EchoPackets.read(EchoAnswers.sealed(forged), 0, run), context + " quote byte " + at);
            }
            byte[] damaged = error.clone();
            damaged[40 + random.nextInt(damaged.length - 40)] ^= 1 << random.nextInt(8);
            assertNull(EchoPackets.read(damaged, 0, run), context + " damaged error");
            // The reply's next header, its addresses (from the target, to our source), type, code, identifier and authenticator.
            int[] replyThatMatters = {6, 8 + random.nextInt(32), 40, 41, 44 + random.nextInt(2),
                    48 + run.stampBytes() + random.nextInt(8)};
            for (int at : replyThatMatters) {
                byte[] forged = answer.clone();
                forged[at] ^= 1 << random.nextInt(8);
                assertNull(EchoPackets.read(forged, 0, run), context + " reply byte " + at);
                if (at >= 8) {
                    EchoPackets.fillChecksums(forged, 0);
                    assertNull(EchoPackets.read(forged, 0, run), context + " refilled reply byte " + at);
                }
            }
        }
    }

    @Test
    void theFamiliesNeverMeet() {
        Random random = new Random(6);
        EchoPackets.Run v6 = randomRun(random);
        EchoPackets.Run v4 = new EchoPackets.Run(0xC0000201, 0xC6336401, v6.identifier(), v6.count(), v6.authenticators(),
                v6.stampBytes(), v6.payloadBytes());
        byte[] v6Reply = EchoAnswers.reply(EchoAnswers.request(v6, 1, 5), 64);
        byte[] v4Reply = EchoAnswers.reply(EchoAnswers.request(v4, 1, 5), 64);
        assertNull(EchoPackets.read(v6Reply, 0, v4), "an ICMPv6 reply to an IPv4 run");
        assertNull(EchoPackets.read(v4Reply, 0, v6), "an ICMP reply to an IPv6 run");
        assertNotEquals(EchoPackets.route(v4Reply, 0), EchoPackets.route(v6Reply, 0));
        assertTrue(EchoPackets.route(v6Reply, 0) >= 0, "no IPv6 key is NO_ROUTE nor negative");
        // ICMPv6's types are read as ICMPv6's: its 3 is a Time Exceeded, ICMP's 3 a Destination Unreachable.
        assertEquals(EchoStatus.TIME_EXCEEDED, EchoPackets.statusOf(true, 3));
        assertEquals(EchoStatus.UNREACHABLE, EchoPackets.statusOf(true, 1));
        assertEquals(EchoStatus.UNREACHABLE, EchoPackets.statusOf(true, 2));
        assertEquals(EchoStatus.UNREACHABLE, EchoPackets.statusOf(false, 3));
        assertEquals(EchoStatus.TIME_EXCEEDED, EchoPackets.statusOf(false, 11));
        // An ICMPv6 Parameter Problem, a redirect or an echo request (ours, on loopback) is no answer.
        byte[] request = EchoAnswers.request(v6, 1, 5);
        assertNull(EchoPackets.read(request, 0, v6), "our own request");
        assertNull(EchoPackets.read(EchoAnswers.complaintIpv6(ROUTER, 4, 0, 6, request, request.length), 0, v6),
                "a parameter problem");
        assertEquals(EchoPackets.NO_ROUTE, EchoPackets.route(EchoAnswers.complaintIpv6(ROUTER, 137, 0, 0, request, 48), 0));
    }

    /** A reply behind extension headers, as a frame may carry it: read past them; a fragment of a larger one is not. */
    @Test
    void extensionHeadersAreWalkedAndAFragmentOfALargerPacketIsNoAnswer() {
        EchoPackets.Run run = randomRun(new Random(2460));
        byte[] reply = EchoAnswers.reply(EchoAnswers.request(run, 3, 77), 64);
        EchoPackets.Reply expected = new EchoPackets.Reply(3, 64, 8 + run.payloadBytes(), 77);
        record Case(String name, byte[] headers, boolean read) {
        }
        List<Case> cases = new ArrayList<>();
        cases.add(new Case("none", new byte[0], true));
        cases.add(new Case("hop-by-hop", extension(0, 8), true));
        cases.add(new Case("destination options of 16 bytes", extension(60, 16), true));
        cases.add(new Case("hop-by-hop, routing, destination options",
                concat(extension(0, 8), extension(43, 24), extension(60, 8)), true));
        cases.add(new Case("fragment of a whole packet", fragment(0, false), true));
        cases.add(new Case("first fragment", fragment(0, true), false));
        cases.add(new Case("a later fragment", fragment(185, false), false));
        cases.add(new Case("no next header", extension(59, 8), false));
        for (Case c : cases) {
            byte[] packet = withHeaders(reply, c.headers());
            assertEquals(c.read() ? expected : null, EchoPackets.read(packet, 0, run), c.name());
            assertEquals(c.read() ? EchoPackets.routeOf(TARGET, run.identifier()) : EchoPackets.NO_ROUTE,
                    EchoPackets.route(packet, 0), c.name());
        }
    }

    /** An extension header of that type and length whose next header is filled in by {@link #withHeaders}. */
    private static byte[] extension(int type, int length) {
        byte[] header = new byte[length];
        header[0] = (byte) type;
        header[1] = (byte) (length / 8 - 1);
        return header;
    }

    private static byte[] fragment(int offsetUnits, boolean more) {
        byte[] header = new byte[8];
        header[0] = 44;
        EchoAnswers.put16(header, 2, offsetUnits << 3 | (more ? 1 : 0));
        return header;
    }

    private static byte[] concat(byte[]... parts) {
        int length = 0;
        for (byte[] part : parts) length += part.length;
        byte[] all = new byte[length];
        int at = 0;
        for (byte[] part : parts) {
            System.arraycopy(part, 0, all, at, part.length);
            at += part.length;
        }
        return all;
    }

    /**
     * The packet with the headers put between its IPv6 header and its ICMPv6 message, each one's
     * first byte (kept as its own type) made the next one's and the last one's 58.
     */
    private static byte[] withHeaders(byte[] packet, byte[] headers) {
        byte[] out = new byte[packet.length + headers.length];
        System.arraycopy(packet, 0, out, 0, 40);
        System.arraycopy(headers, 0, out, 40, headers.length);
        System.arraycopy(packet, 40, out, 40 + headers.length, packet.length - 40);
        int previous = 6;
        for (int at = 40; at < 40 + headers.length;) {
            int type = out[at] & 0xFF;
            int length = type == 44 ? 8 : ((out[at + 1] & 0xFF) + 1) * 8;
            out[previous] = (byte) type;
            out[at] = (byte) EchoPackets.ICMPV6;
            previous = at;
            at += length;
        }
        EchoAnswers.put16(out, 4, out.length - 40);
        return out;
    }

    /** Frames of EtherType 0x86DD (and PPPoE with PPP protocol 0x0057) carry the IPv6 packet after the link header. */
    @Test
    void framesCarryTheIpv6PacketAfterEthernetOrAPppoeSession() {
        EchoPackets.Run run = randomRun(new Random(0x86DD));
        byte[] reply = EchoAnswers.reply(EchoAnswers.request(run, 2, 9), 64);
        byte[] ethernet = new byte[14 + reply.length + 11];
        ethernet[12] = (byte) 0x86;
        ethernet[13] = (byte) 0xDD;
        System.arraycopy(reply, 0, ethernet, 14, reply.length);
        assertEquals(14, EchoPackets.ipv6StartInFrame(ethernet));
        assertEquals(-1, EchoPackets.ipStartInFrame(ethernet), "no IPv4 in it");
        assertEquals(14, EchoPackets.packetStartInFrame(ethernet), "where the engine reads a frame from");
        EchoPackets.Reply expected = new EchoPackets.Reply(2, 64, 8 + run.payloadBytes(), 9);
        assertEquals(expected, EchoPackets.read(ethernet, EchoPackets.ipv6StartInFrame(ethernet), run),
                "padded after the packet: its payload length bounds it");
        byte[] session = new byte[22 + reply.length];
        session[12] = (byte) 0x88;
        session[13] = 0x64;
        session[21] = 0x57;
        System.arraycopy(reply, 0, session, 22, reply.length);
        assertEquals(22, EchoPackets.ipv6StartInFrame(session));
        assertEquals(expected, EchoPackets.read(session, 22, run));
        session[21] = 0x21;
        assertEquals(-1, EchoPackets.ipv6StartInFrame(session), "IPv4 in the session");
        ethernet[13] = 0x00;
        assertEquals(-1, EchoPackets.ipv6StartInFrame(ethernet), "IPv4's EtherType");
        assertEquals(-1, EchoPackets.ipv6StartInFrame(new byte[13]));
    }

    @Test
    void shortAndMalformedPacketsAreNoMatchAndNeverThrow() {
        Random random = new Random(40);
        for (int round = 0; round < 200; round++) {
            EchoPackets.Run run = randomRun(random);
            byte[] request = EchoAnswers.request(run, 1, 12345);
            byte[][] whole = {EchoAnswers.reply(request, 64),
                EchoAnswers.complaintIpv6(ROUTER, errorType(random), 0, 1280, request, request.length)};
            for (byte[] packet : whole) {
                for (int length = 0; length <= packet.length; length++) {
                    byte[] cut = Arrays.copyOf(packet, length);
                    Object read = EchoPackets.read(cut, 0, run);
                    EchoPackets.route(cut, 0);
                    if (read != null) assertEquals(packet.length, length, "cut to " + length);
                }
                // Lengths and next headers that lie, each byte value.
                for (int value = 0; value < 256; value++) {
                    for (int at : new int[] {0, 4, 5, 6, 48 + 4, 48 + 5, 48 + 6}) {
                        if (at >= packet.length) continue;
                        byte[] lying = packet.clone();
                        lying[at] = (byte) value;
                        EchoPackets.read(lying, 0, run);
                        EchoPackets.route(lying, 0);
                        EchoPackets.read(lying, random.nextInt(lying.length + 4) - 2, run);
                    }
                }
            }
        }
    }

    /**
     * What the matcher makes of ICMPv6: the router's errors as statuses, with the MTU of a Packet
     * Too Big and the RFC 5952 texts; short quotes, forged with every checksum before the probe
     * left, beside its stamp after, or the probe's own cut short, never counted (RFC 4443 has
     * every error quote the whole probe up to 1280 bytes).
     */
    @Test
    void theMatcherTellsIcmpv6ErrorsAndCountsNoShortQuote() {
        Random random = new Random(1280);
        EchoPackets.Run drawn = randomRun(random);
        EchoPackets.Run run = new EchoPackets.Run(SOURCE, TARGET, drawn.identifier(), 6, drawn.authenticators(), 4, 56);
        long reading = 70_000_000_000L;
        long start = reading + 20;
        long[] offsets = EchoRun.offsets(6, 1);
        EchoMatcher matcher = new EchoMatcher(run, false, offsets, 10_000_000);
        matcher.handedOver(0, 6, 0, reading);
        long[] sends = new long[6];
        long[] stamps = new long[6];
        for (int i = 0; i < 6; i++) {
            sends[i] = start + offsets[i] + 5;
            stamps[i] = sends[i] - 2;
        }
        List<EchoMatcher.Told> told = new ArrayList<>();
        byte[][] requests = new byte[7][];
        for (int seq = 1; seq <= 6; seq++) requests[seq] = EchoAnswers.request(run, seq, stamps[seq - 1] & 0xFFFFFFFFL);
        // Before the probe could have left, every checksum in a short quote: nothing counts.
        for (int checksum = 0; checksum < 0x10000; checksum++) {
            byte[] forged = requests[6].clone();
            EchoAnswers.put16(forged, 42, checksum);
            told.addAll(matcher.arrived(EchoAnswers.complaintIpv6(ROUTER, 3, 0, 0, forged, 48), 0, reading + 4000));
        }
        assertEquals(List.of(), told);
        told.addAll(matcher.arrived(EchoAnswers.reply(requests[1], 64), 0, sends[0] + 30));
        told.addAll(matcher.arrived(EchoAnswers.complaintIpv6(ROUTER, 3, 0, 0, requests[2], requests[2].length), 0,
                sends[1] + 40));
        told.addAll(matcher.arrived(EchoAnswers.complaintIpv6(ROUTER, 1, 0, 0, requests[3], requests[3].length), 0,
                sends[2] + 40));
        told.addAll(matcher.arrived(EchoAnswers.complaintIpv6(ROUTER, 2, 0, 1280, requests[4], requests[4].length), 0,
                sends[3] + 40));
        // Short quotes, one from beside the real stamp and the real one: no compliant router sends either.
        byte[] beside = EchoAnswers.request(run, 5, (stamps[4] + 1) & 0xFFFFFFFFL);
        told.addAll(matcher.arrived(EchoAnswers.complaintIpv6(ROUTER, 3, 0, 0, beside, 48), 0, sends[4] + 40));
        told.addAll(matcher.arrived(EchoAnswers.complaintIpv6(ROUTER, 1, 3, 0, requests[5], 48), 0, sends[4] + 50));
        assertEquals(List.of(), told, "held until their batch is told");
        long[] transmits = new long[6];
        Arrays.fill(transmits, -1);
        told.addAll(matcher.sent(0, 6, 0, start, sends, transmits, new int[6], stamps));
        assertEquals(4, told.size(), "the authenticated ones alone: " + told);
        List<EchoResult> results = matcher.results(false);
        assertEquals(List.of(EchoStatus.REPLY, EchoStatus.TIME_EXCEEDED, EchoStatus.UNREACHABLE, EchoStatus.UNREACHABLE,
                EchoStatus.LOST, EchoStatus.LOST), results.stream().map(EchoResult::status).toList(), results.toString());
        assertEquals("2001:db8::201", results.get(0).from().orElseThrow());
        assertEquals("2001:db8::201", results.get(5).address());
        assertEquals("2001:db8::102", results.get(1).from().orElseThrow());
        assertEquals(1280, results.get(3).nextHopMtu().getAsInt());
        assertEquals(2, results.get(3).icmpType().getAsInt());
        assertTrue(results.get(2).nextHopMtu().isEmpty());
        // Cut just short of the authenticator's end: still no quote of ours.
        byte[] cut = EchoAnswers.complaintIpv6(ROUTER, 1, 3, 0, requests[6], 40 + 8 + 4 + EchoPackets.AUTHENTICATOR_BYTES - 1);
        assertEquals(List.of(), matcher.arrived(cut, 0, sends[5] + 50));
    }
}
