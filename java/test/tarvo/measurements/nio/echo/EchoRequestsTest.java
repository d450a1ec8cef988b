package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.util.Arrays;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.packet.builder.MacLevelIPHeaderBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/** The run's requests on the wire, and which packets it takes for replies. */
class EchoRequestsTest {
    private static final int SOURCE = 0xC0000201;
    private static final int TARGET = 0xC0000202;
    private static final Authenticators KEYS = new Authenticators(new SipHash(0x0706050403020100L, 0x0f0e0d0c0b0a0908L),
            0x1122_3344_5566_7788L);
    /** Another run's: the same identifier and sequences, another key. */
    private static final Authenticators OTHER_KEYS = new Authenticators(
            new SipHash(0x0706050403020100L, 0x0f0e0d0c0b0a0909L), 0x1122_3344_5566_7788L);

    private static EchoPackets.Run run(int identifier, int count, int stampBytes, int payload) {
        return new EchoPackets.Run(SOURCE, TARGET, identifier, count, KEYS, stampBytes, payload);
    }

    /** A request as the run sends it over a raw stack, checksums filled. */
    private static byte[] request(EchoPackets.Run run, int ttl, int tos, int seq, boolean dontFragment) {
        byte[] headers = RawIPHeaderBuilder.buildHeader("192.0.2.1", "192.0.2.2", ttl, tos, EchoPackets.ICMP, seq,
                EchoPackets.ICMP_HEADER + run.payloadBytes());
        byte[] packet = EchoPackets.request(headers, 0, run, seq, tos, dontFragment);
        EchoPackets.fillChecksums(packet, 0);
        return packet;
    }

    private static int word(byte[] packet, int at) {
        return (packet[at] & 0xFF) << 8 | (packet[at + 1] & 0xFF);
    }

    /** The Internet checksum over a range, with the checksum field in it: 0 when it is right. */
    private static int residue(byte[] packet, int from, int to) {
        return EchoPackets.internetChecksum(packet, from, to - from);
    }

    @Test
    void identifierAndSequenceGoOutInNetworkOrderAsACaptureShowsThem() {
        byte[] packet = request(run(0x1234, 0x0200, 4, 40), 9, 0xB8, 0x0102, true);
        assertEquals(20 + 8 + 40, packet.length);
        assertEquals(0x1234, word(packet, 24), "identifier");
        assertEquals(0x0102, word(packet, 26), "sequence");
        assertEquals(8, packet[20], "echo request");
        assertEquals(9, packet[8], "TTL");
        assertEquals((byte) 0xB8, packet[1], "type of service, set after the builder");
        assertEquals(0, residue(packet, 0, 20), "IPv4 header checksum covers the type of service");
        assertEquals(0, residue(packet, 20, packet.length), "ICMP checksum");
    }

    @Test
    void dontFragmentIsSetOrClearedAsAskedWithTheHeaderChecksumRefilled() {
        for (boolean dontFragment : new boolean[] {true, false}) {
            byte[] packet = request(run(0x1234, 10, 4, 56), 64, 0, 1, dontFragment);
            assertEquals(dontFragment ? 0x4000 : 0, word(packet, 6), "flags and fragment offset");
            assertEquals(0, residue(packet, 0, 20), "IPv4 header checksum");
            byte[] head = MacLevelIPHeaderBuilder.buildHeader("192.0.2.1", "192.0.2.2", 64, 0, EchoPackets.ICMP, 1, 8 + 56);
            byte[] frame = EchoPackets.request(head, head.length - 20, run(0x1234, 10, 8, 56), 1, 0, dontFragment);
            assertEquals(dontFragment ? 0x4000 : 0, word(frame, head.length - 20 + 6), "flags of the frame's packet");
        }
    }

    /** The answer a host gives to a request: addresses swapped, type 0, a TTL of its own. */
    private static byte[] answer(byte[] request, int ttl) {
        byte[] reply = request.clone();
        System.arraycopy(request, 16, reply, 12, 4);
        System.arraycopy(request, 12, reply, 16, 4);
        reply[8] = (byte) ttl;
        reply[20] = 0;
        // As the target's kernel sends it: checksums over what it echoes.
        EchoPackets.fillChecksums(reply, 0);
        return reply;
    }

    @Test
    void anAnswerToOurRequestIsAReplyWithItsSequenceTtlSizeAndStamp() {
        EchoPackets.Run run = run(0x1234, 10, 4, 56);
        byte[] request = request(run, 64, 0, 7, true);
        request[28] = 0x78;
        request[29] = 0x56;
        request[30] = 0x34;
        request[31] = 0x12;
        assertEquals(new EchoPackets.Reply(7, 61, 64, 0x12345678L), EchoPackets.read(answer(request, 61), 0, run));
    }

    /** A reply as the MAC-level stack stamps it: 8 bytes at the payload, most significant first. */
    private static byte[] frameStamped(byte[] reply, long stamp) {
        byte[] stamped = reply.clone();
        for (int i = 0; i < 8; i++) stamped[28 + i] = (byte) (stamp >>> (56 - 8 * i));
        EchoPackets.fillChecksums(stamped, 0);
        return stamped;
    }

    /** A frame from two MAC addresses, EtherType and further link bytes, then the packet and any padding. */
    private static byte[] frame(int etherType, byte[] link, byte[] packet, int padding) {
        byte[] frame = new byte[14 + link.length + packet.length + padding];
        for (int i = 0; i < 12; i++) frame[i] = (byte) (0x20 + i);
        frame[12] = (byte) (etherType >> 8);
        frame[13] = (byte) etherType;
        System.arraycopy(link, 0, frame, 14, link.length);
        System.arraycopy(packet, 0, frame, 14 + link.length, packet.length);
        return frame;
    }

    private static final byte[] PPPOE_SESSION = {0x11, 0, 0x12, 0x34, 0, 0x42, 0, 0x21};

    private static Object frameRead(byte[] frame, EchoPackets.Run run) {
        return EchoPackets.read(frame, EchoPackets.ipStartInFrame(frame), run);
    }

    @Test
    void aFrameOfTheMacStackIsReadBehindEthernetOrPppoeWithItsWholeStamp() {
        long stamp = 0x0102_0304_0506_0708L;
        EchoPackets.Run run = run(0x1234, 10, 8, 56);
        byte[] reply = frameStamped(answer(request(run, 64, 0, 7, true), 61), stamp);
        EchoPackets.Reply expected = new EchoPackets.Reply(7, 61, 64, stamp);
        assertEquals(expected, frameRead(frame(0x0800, new byte[0], reply, 0), run));
        assertEquals(expected, frameRead(frame(0x8864, PPPOE_SESSION, reply, 0), run));
        assertEquals(expected, frameRead(frame(0x0800, new byte[0], reply, 10), run),
                "an Ethernet frame padded after the packet: its bytes are the IPv4 header's");
    }

    @Test
    void framesThatAreNotOurRepliesAreNotReplies() {
        EchoPackets.Run run = run(0x1234, 10, 8, 16);
        byte[] reply = frameStamped(answer(request(run, 64, 0, 7, true), 64), 99);
        byte[] notIPv4 = PPPOE_SESSION.clone();
        notIPv4[7] = 0x57;
        assertNull(frameRead(frame(0x0806, new byte[0], reply, 0), run), "ARP");
        assertNull(frameRead(frame(0x8864, notIPv4, reply, 0), run), "IPv6 over PPPoE");
        assertNull(frameRead(Arrays.copyOf(frame(0x0800, new byte[0], reply, 0), 14 + 28 + 15), run),
                "no room for the stamp and the authenticator");
        assertNull(frameRead(new byte[13], run), "shorter than an Ethernet header");
        assertNull(frameRead(frame(0x0800, new byte[0], reply, 0), run(0x1235, 10, 8, 16)), "another identifier");
    }

    @Test
    void everythingElseOnTheSocketIsNotAReply() {
        EchoPackets.Run run = run(0x1234, 10, 4, 56);
        byte[] request = request(run, 64, 0, 7, true);
        byte[] reply = answer(request, 64);
        assertNull(EchoPackets.read(request, 0, run), "our own request, seen on loopback");
        assertNull(EchoPackets.read(reply, 0, run(0x1235, 10, 4, 56)), "another process's identifier");
        assertNull(EchoPackets.read(reply, 0, new EchoPackets.Run(SOURCE, TARGET + 1, 0x1234, 10, KEYS, 4, 56)),
                "another host");
        assertNull(EchoPackets.read(reply, 0, run(0x1234, 6, 4, 56)), "a sequence beyond this batch");
        assertNull(EchoPackets.read(answer(request(run, 64, 0, 0, true), 64), 0, run), "sequence 0 is never sent");
        byte[] swappedOrder = reply.clone();
        swappedOrder[24] = 0x34;
        swappedOrder[25] = 0x12;
        assertNull(EchoPackets.read(swappedOrder, 0, run), "identifier least significant byte first");
        assertNull(EchoPackets.read(Arrays.copyOf(reply, 31), 0, run), "no room for the stamp");
        byte[] udp = reply.clone();
        udp[9] = 17;
        assertNull(EchoPackets.read(udp, 0, run), "not ICMP");
        assertNull(EchoPackets.read(reply, 0, new EchoPackets.Run(SOURCE, TARGET, 0x1234, 10, OTHER_KEYS, 4, 56)),
                "another run's key");
    }
}
