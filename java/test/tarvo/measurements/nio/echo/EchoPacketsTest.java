package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.util.Arrays;
import java.util.Random;
import java.util.function.Consumer;
import org.junit.jupiter.api.Test;

/**
 * The reading of replies and quoted errors against requests built as a run builds them, over
 * random runs: what must match, what a byte off anywhere that matters does, and that no prefix
 * of any packet or frame throws.
 */
class EchoPacketsTest {
    private static final int SOURCE = 0xC0000201;
    private static final int TARGET = 0xC6336401;
    private static final int ROUTER = 0xC0000202;

    private static byte[] request(EchoPackets.Run run, int seq, long stamp) {
        return EchoAnswers.request(run, seq, stamp);
    }

    private static byte[] reply(byte[] request, int ttl) {
        return EchoAnswers.reply(request, ttl);
    }

    private static byte[] complaint(int type, int code, byte[] request, int quoted) {
        return EchoAnswers.complaint(ROUTER, type, code, request, quoted);
    }

    private static byte[] sealed(byte[] error) {
        return EchoAnswers.sealed(error);
    }

    private static EchoPackets.Run randomRun(Random random) {
        return EchoAnswers.randomRun(random, SOURCE, TARGET);
    }

    static Authenticators keys(Random random) {
        return EchoAnswers.keys(random);
    }

    @Test
    void repliesAndQuotesOfTheRunMatchAndAnyByteThatMattersOffDoesNot() {
        Random random = new Random(20261216);
        for (int round = 0; round < 2000; round++) {
            EchoPackets.Run run = randomRun(random);
            int seq = 1 + random.nextInt(run.count());
            long stamp = run.stampBytes() == 4 ? random.nextInt() & 0xFFFFFFFFL : random.nextLong() >>> 1;
            byte[] request = request(run, seq, stamp);
            String context = run + " seq " + seq;

            EchoPackets.Reply reply = (EchoPackets.Reply) EchoPackets.read(reply(request, 61), 0, run);
            assertEquals(new EchoPackets.Reply(seq, 61, 8 + run.payloadBytes(), stamp), reply, context);

            int type = random.nextBoolean() ? EchoPackets.TIME_EXCEEDED : EchoPackets.UNREACHABLE;
            int code = random.nextInt(16);
            EchoPackets.Complaint whole = (EchoPackets.Complaint) EchoPackets.read(
                    complaint(type, code, request, request.length), 0, run);
            int checksum = EchoPackets.u16(request, 22);
            assertEquals(new EchoPackets.Complaint(seq, type, code, ROUTER, 63, 0, EchoPackets.Quote.AUTHENTICATED, stamp,
                    checksum), whole, context);
            // RFC 792's eight bytes: nothing of the stamp, left to the send time.
            EchoPackets.Complaint brief = (EchoPackets.Complaint) EchoPackets.read(complaint(type, code, request, 28), 0, run);
            assertEquals(new EchoPackets.Complaint(seq, type, code, ROUTER, 63, 0, EchoPackets.Quote.HEADER_ONLY, 0,
                    checksum), brief, context);
            assertEquals(checksum, EchoPackets.checksumWithStamp(EchoPackets.sumWithoutStamp(run, seq), run, stamp), context);
            // The stamp, and any part of the authenticator short of the whole (request bytes quoted):
            // checked as far as it goes.
            int stampEnd = 28 + run.stampBytes();
            int quoted = stampEnd + random.nextInt(8);
            EchoPackets.Complaint stampOnly = (EchoPackets.Complaint) EchoPackets.read(
                    complaint(type, code, request, quoted), 0, run);
            assertEquals(new EchoPackets.Complaint(seq, type, code, ROUTER, 63, 0, EchoPackets.Quote.STAMP_ONLY, stamp,
                    checksum), stampOnly, context + " quote of " + quoted);
            if (quoted > stampEnd) {
                byte[] wrongPart = complaint(type, code, request, quoted);
                wrongPart[28 + stampEnd + random.nextInt(quoted - stampEnd)] ^= 0x10;
                assertNull(EchoPackets.read(sealed(wrongPart), 0, run), context + " part of the authenticator wrong");
            }
            byte[] otherStamp = complaint(type, code, request, stampEnd);
            otherStamp[28 + 28 + random.nextInt(run.stampBytes())] ^= 0x04;
            assertNull(EchoPackets.read(sealed(otherStamp), 0, run), context + " a stamp the checksum does not cover");

            // One byte off in what identifies the probe: no match.
            byte[] error = complaint(type, code, request, request.length);
            int[] quotedThatMatter = {28 + 9, 28 + 12 + random.nextInt(8), 48, 48 + 1, 48 + 2 + random.nextInt(6),
                    48 + 8 + random.nextInt(run.payloadBytes())};
            for (int at : quotedThatMatter) {
                byte[] forged = error.clone();
                forged[at] ^= 1 << random.nextInt(8);
                assertNull(EchoPackets.read(sealed(forged), 0, run), context + " quote byte " + at);
            }
            // Damaged on the way: the error's or the reply's own checksum no longer adds up.
            byte[] damaged = error.clone();
            damaged[28 + random.nextInt(damaged.length - 28)] ^= 1 << random.nextInt(8);
            assertNull(EchoPackets.read(damaged, 0, run), context + " damaged error");
            byte[] answer = reply(request, 61);
            int[] replyThatMatters = {9, 12 + random.nextInt(8), 20, 21, 24 + random.nextInt(4),
                    28 + run.stampBytes() + random.nextInt(8)};
            for (int at : replyThatMatters) {
                byte[] forged = answer.clone();
                forged[at] ^= 1 << random.nextInt(8);
                assertNull(EchoPackets.read(forged, 0, run), context + " reply byte " + at);
                if (at >= 20) {
                    // Even with its checksum made good again, a changed header or authenticator is not ours.
                    EchoPackets.fillChecksums(forged, 0);
                    Object read = EchoPackets.read(forged, 0, run);
                    boolean otherProbe = at >= 26 && at < 28 && read instanceof EchoPackets.Reply
                            && ((EchoPackets.Reply) read).seq() != seq;
                    if (!otherProbe) assertNull(read, context + " refilled reply byte " + at);
                }
            }
        }
    }

    @Test
    void shortAndMalformedPacketsAreNoMatchAndNeverThrow() {
        Random random = new Random(7);
        for (int round = 0; round < 300; round++) {
            EchoPackets.Run run = randomRun(random);
            byte[] request = request(run, 1, 12345);
            byte[][] whole = {reply(request, 64), complaint(EchoPackets.TIME_EXCEEDED, 0, request, request.length)};
            for (byte[] packet : whole) {
                for (int length = 0; length <= packet.length; length++) {
                    byte[] cut = Arrays.copyOf(packet, length);
                    Object read = EchoPackets.read(cut, 0, run);
                    // A cut reply lacks its authenticator; a cut quote is taken as far as it holds the stamp.
                    // A cut packet fails its checksum; only the whole one is read.
                    if (read != null) assertEquals(packet.length, length, "cut to " + length);
                    EchoPackets.read(ethernet(cut), EchoPackets.ipStartInFrame(ethernet(cut)), run);
                }
                // Lengths that lie: the IPv4 total length and header length, each byte value.
                for (int value = 0; value < 256; value++) {
                    for (int at : new int[] {0, 2, 3, 28, 30, 31}) {
                        if (at >= packet.length) continue;
                        byte[] lying = packet.clone();
                        lying[at] = (byte) value;
                        EchoPackets.read(lying, 0, run);
                        EchoPackets.read(lying, random.nextInt(lying.length + 4) - 2, run);
                    }
                }
            }
        }
    }

    @Test
    void anErrorCountsOnlyWhenItsQuoteHoldsWhatWasSent() {
        EchoPackets.Run run = new EchoPackets.Run(SOURCE, TARGET, 0x1234, 3, keys(new Random(1)), 4, 56);
        byte[] request = request(run, 2, 99);
        // Each case changes the error after the request is quoted.
        Object[][] cases = {
            {"as sent", (Consumer<byte[]>) e -> { }, true},
            {"sequence 4 of 3", (Consumer<byte[]>) e -> e[55] = 4, false},
            {"sequence 0", (Consumer<byte[]>) e -> e[55] = 0, false},
            {"an echo reply quoted", (Consumer<byte[]>) e -> e[48] = 0, false},
            {"UDP quoted", (Consumer<byte[]>) e -> e[37] = 17, false},
            {"the quoted total length one more", (Consumer<byte[]>) e -> e[31]++, false},
            {"another authenticator", (Consumer<byte[]>) e -> e[60] ^= 0x40, false},
            {"the filler changed", (Consumer<byte[]>) e -> e[e.length - 1] ^= 1, false},
            {"the checksum changed", (Consumer<byte[]>) e -> e[51] ^= 1, false},
            {"the stamp changed", (Consumer<byte[]>) e -> e[56] ^= 1, false},
            {"to another host", (Consumer<byte[]>) e -> e[19] ^= 1, false},
            {"a later fragment", (Consumer<byte[]>) e -> e[7] = 1, false},
            {"a redirect", (Consumer<byte[]>) e -> e[20] = 5, false},
            {"a quote with IPv4 options", (Consumer<byte[]>) e -> e[28] = 0x46, false},
        };
        byte[] unsealed = complaint(EchoPackets.TIME_EXCEEDED, 0, request, request.length);
        unsealed[23] ^= 1;
        assertNull(EchoPackets.read(unsealed, 0, run), "the error's own checksum wrong");
        for (Object[] c : cases) {
            byte[] error = complaint(EchoPackets.TIME_EXCEEDED, 0, request, request.length);
            @SuppressWarnings("unchecked")
            Consumer<byte[]> change = (Consumer<byte[]>) c[1];
            change.accept(error);
            sealed(error);
            Object read = EchoPackets.read(error, 0, run);
            assertEquals((Boolean) c[2], read != null, (String) c[0]);
        }
        // Padded past the packet, as Ethernet pads and RFC 4884 extends: the total length bounds it.
        byte[] padded = Arrays.copyOf(complaint(EchoPackets.UNREACHABLE, 1, request, request.length), 200);
        padded[3] = (byte) (20 + 8 + request.length);
        padded[150] = 0x7F;
        assertEquals(2, ((EchoPackets.Complaint) EchoPackets.read(padded, 0, run)).seq());
    }

    @Test
    void aRawStampIsTheLatestTimeWithItsLow32BitsAtOrBeforeTheArrival() {
        long arrival = 5_000_000_123L;
        assertEquals(arrival - 250, EchoPackets.sentFromStamp((arrival - 250) & 0xFFFFFFFFL, 4, arrival));
        assertEquals(arrival, EchoPackets.sentFromStamp(arrival & 0xFFFFFFFFL, 4, arrival));
        // Across a wrap of the low 32 bits.
        long wrapped = (1L << 32) + 10;
        assertEquals((1L << 32) - 5, EchoPackets.sentFromStamp((1L << 32) - 5, 4, wrapped));
        // The MAC-level stack's stamp is the whole time, whatever the arrival.
        assertEquals(1234, EchoPackets.sentFromStamp(1234, 8, arrival));
    }

    @Test
    void framesCarryThePacketAfterEthernetOrAPppoeSession() {
        byte[] packet = new byte[30];
        packet[0] = 0x45;
        assertEquals(14, EchoPackets.ipStartInFrame(ethernet(packet)));
        byte[] session = new byte[22 + packet.length];
        session[12] = (byte) 0x88;
        session[13] = 0x64;
        session[20] = 0x00;
        session[21] = 0x21;
        assertEquals(22, EchoPackets.ipStartInFrame(session));
        session[21] = 0x57;
        assertEquals(-1, EchoPackets.ipStartInFrame(session), "IPv6 in the session");
        assertEquals(-1, EchoPackets.ipStartInFrame(new byte[13]));
    }

    private static byte[] ethernet(byte[] packet) {
        byte[] frame = new byte[14 + packet.length];
        frame[12] = 0x08;
        System.arraycopy(packet, 0, frame, 14, packet.length);
        return frame;
    }
}
