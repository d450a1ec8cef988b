package tarvo.measurements.nio.probe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import org.junit.jupiter.api.Test;

/** The probe's packets on the wire, and which packets it takes for replies. */
class EchoTest {
    private static final byte[] TARGET = {(byte) 192, 0, 2, 2};

    private static int word(byte[] packet, int at) {
        return (packet[at] & 0xFF) << 8 | (packet[at + 1] & 0xFF);
    }

    /** The Internet checksum over a range, with the checksum field in it: 0 when it is right. */
    private static int residue(byte[] packet, int from, int to) {
        long sum = 0;
        for (int at = from; at < to; at += 2) sum += at + 1 < to ? word(packet, at) : (packet[at] & 0xFF) << 8;
        while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
        return (int) (~sum & 0xFFFF);
    }

    @Test
    void identifierAndSequenceGoOutInNetworkOrderAsACaptureShowsThem() {
        byte[] packet = Echo.request("192.0.2.1", "192.0.2.2", 9, 0xB8, 0x1234, 0x0102, 40, true);
        assertEquals(20 + 8 + 40, packet.length);
        assertEquals(0x1234, word(packet, 24), "identifier");
        assertEquals(0x0102, word(packet, 26), "sequence");
        assertEquals(8, packet[20], "echo request");
        assertEquals(9, packet[8], "TTL");
        assertEquals((byte) 0xB8, packet[1], "type of service, set by the probe after the builder");
        assertEquals(0, residue(packet, 0, 20), "IPv4 header checksum covers the type of service");
        assertEquals(0, residue(packet, 20, packet.length), "ICMP checksum");
    }

    @Test
    void dontFragmentIsSetOrClearedAsAskedWithTheHeaderChecksumRefilled() {
        for (boolean dontFragment : new boolean[] {true, false}) {
            byte[] packet = Echo.request("192.0.2.1", "192.0.2.2", 64, 0, 0x1234, 1, 56, dontFragment);
            assertEquals(dontFragment ? 0x4000 : 0, word(packet, 6), "flags and fragment offset");
            assertEquals(0, residue(packet, 0, 20), "IPv4 header checksum");
            byte[] frame = Echo.frame("192.0.2.1", "192.0.2.2", 64, 0, 0x1234, 1, 56, dontFragment);
            int ip = Echo.ipStart(frame);
            // Its checksums are filled behind the link header only once a MAC-level stack has set that up.
            assertEquals(dontFragment ? 0x4000 : 0, word(frame, ip + 6), "flags of the frame's packet");
        }
    }

    /** The answer a host gives to a request: addresses swapped, type 0, checksums left aside. */
    private static byte[] answer(byte[] request, int ttl) {
        byte[] reply = request.clone();
        System.arraycopy(request, 16, reply, 12, 4);
        System.arraycopy(request, 12, reply, 16, 4);
        reply[8] = (byte) ttl;
        reply[20] = 0;
        return reply;
    }

    @Test
    void anAnswerToOurRequestIsAReplyWithItsSequenceTtlSizeAndStamp() {
        byte[] request = Echo.request("192.0.2.1", "192.0.2.2", 64, 0, 0x1234, 7, 56, true);
        request[28] = 0x78;
        request[29] = 0x56;
        request[30] = 0x34;
        request[31] = 0x12;
        assertEquals(new Echo.Reply(7, 61, 64, 0x12345678L), Echo.reply(answer(request, 61), TARGET, 0x1234, 10));
    }

    /** Our reply as the MAC-level stack stamps it: 8 bytes at the payload, most significant first. */
    private static byte[] frameStamped(byte[] reply, long stamp) {
        byte[] stamped = reply.clone();
        for (int i = 0; i < 8; i++) stamped[28 + i] = (byte) (stamp >>> (56 - 8 * i));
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

    @Test
    void aFrameOfTheMacStackIsReadBehindEthernetOrPppoeWithItsWholeStamp() {
        long stamp = 0x0102_0304_0506_0708L;
        byte[] reply = frameStamped(answer(Echo.request("192.0.2.1", "192.0.2.2", 64, 0, 0x1234, 7, 56, true), 61),
                stamp);
        Echo.Reply expected = new Echo.Reply(7, 61, 64, stamp, Echo.FRAME_STAMP_BITS);
        assertEquals(expected, Echo.frameReply(frame(0x0800, new byte[0], reply, 0), TARGET, 0x1234, 10));
        assertEquals(expected, Echo.frameReply(frame(0x8864, PPPOE_SESSION, reply, 0), TARGET, 0x1234, 10));
        assertEquals(expected, Echo.frameReply(frame(0x0800, new byte[0], reply, 10), TARGET, 0x1234, 10),
                "an Ethernet frame padded after the packet: its bytes are the IPv4 header's");
    }

    @Test
    void framesThatAreNotOurRepliesAreNotReplies() {
        byte[] reply = frameStamped(answer(Echo.request("192.0.2.1", "192.0.2.2", 64, 0, 0x1234, 7, 8, true), 64),
                99);
        byte[] notIPv4 = PPPOE_SESSION.clone();
        notIPv4[7] = 0x57;
        assertNull(Echo.frameReply(frame(0x0806, new byte[0], reply, 0), TARGET, 0x1234, 10), "ARP");
        assertNull(Echo.frameReply(frame(0x8864, notIPv4, reply, 0), TARGET, 0x1234, 10), "IPv6 over PPPoE");
        assertNull(Echo.frameReply(java.util.Arrays.copyOf(frame(0x0800, new byte[0], reply, 0), 14 + 28 + 7), TARGET,
                0x1234, 10), "no room for the 8-byte stamp");
        assertNull(Echo.frameReply(new byte[13], TARGET, 0x1234, 10), "shorter than an Ethernet header");
        assertNull(Echo.frameReply(frame(0x0800, new byte[0], reply, 0), TARGET, 0x1235, 10), "another identifier");
    }

    @Test
    void everythingElseOnTheSocketIsNotAReply() {
        byte[] request = Echo.request("192.0.2.1", "192.0.2.2", 64, 0, 0x1234, 7, 56, true);
        byte[] reply = answer(request, 64);
        assertNull(Echo.reply(request, TARGET, 0x1234, 10), "our own request, seen on loopback");
        assertNull(Echo.reply(reply, TARGET, 0x1235, 10), "another process's identifier");
        assertNull(Echo.reply(reply, new byte[] {(byte) 192, 0, 2, 3}, 0x1234, 10), "another host");
        assertNull(Echo.reply(reply, TARGET, 0x1234, 6), "a sequence beyond this batch");
        assertNull(Echo.reply(answer(Echo.request("192.0.2.1", "192.0.2.2", 64, 0, 0x1234, 0, 56, true), 64), TARGET,
                0x1234, 10), "sequence 0 is never sent");
        byte[] swappedOrder = reply.clone();
        swappedOrder[24] = 0x34;
        swappedOrder[25] = 0x12;
        assertNull(Echo.reply(swappedOrder, TARGET, 0x1234, 10), "identifier least significant byte first");
        byte[] tooShort = java.util.Arrays.copyOf(reply, 31);
        assertNull(Echo.reply(tooShort, TARGET, 0x1234, 10), "no room for the stamp");
        byte[] udp = reply.clone();
        udp[9] = 17;
        assertNull(Echo.reply(udp, TARGET, 0x1234, 10), "not ICMP");
    }
}
