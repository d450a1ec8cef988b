package tarvo.measurements.nio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.InetAddress;
import java.net.NetworkInterface;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.MeasurementInitializationException;
import tarvo.measurements.nio.error.NativeFailure;

/**
 * Both raw stacks on IPv6 beside a router namespace (tests/net/router-namespace): 2001:db8:1::1
 * here, the router 2001:db8:1::2, which forwards to 2001:db8:2::/64 over a link of MTU 1280 where
 * nothing answers and has no route elsewhere. Echo requests are built here byte by byte; the
 * router's kernel answers them, or complains about them with an ICMPv6 error, and what arrives
 * comes behind the IPv6 header the library puts in front.
 */
@Tag("live")
class RawStackIpv6LiveTest {
    private static final String HERE = "2001:db8:1::1";
    private static final String ROUTER = "2001:db8:1::2";
    /** Behind the router, on its link of MTU 1280: silent. */
    private static final String BEYOND = "2001:db8:2::1";
    /** Nowhere the router has a route to. */
    private static final String NO_ROUTE = "2001:db8:ff::1";
    private static final String HERE_V4 = "192.0.2.1";
    private static final String ROUTER_V4 = "192.0.2.2";
    private static final int IDENTIFIER = 0x6C1A;
    /** IPv6 header and ICMPv6 echo header: the payload, and the send stamp, start here. */
    private static final int STAMP_OFFSET = 48;

    private static String script;
    private static String router;

    private final RawNetworkStack raw = new RawNetworkStack();
    private final PelkarNetworkStack pelkar = new PelkarNetworkStack();

    @BeforeAll
    static void routerUp() throws Exception {
        List<String> devices = new ArrayList<>();
        for (NetworkInterface device : Collections.list(NetworkInterface.getNetworkInterfaces())) {
            devices.add(device.getName());
        }
        assertEquals(List.of("lo"), devices, "run only inside tests/net/in-private-netns");
        script = System.getenv("TARVO_ROUTER_NAMESPACE");
        assertTrue(script != null, "TARVO_ROUTER_NAMESPACE names tests/net/router-namespace");
        router = "raw-ipv6-" + ProcessHandle.current().pid();
        run(script, "up", router);
    }

    @AfterAll
    static void routerDown() throws Exception {
        if (router != null) run(script, "down", router);
    }

    @AfterEach
    void closeBoth() {
        raw.close();
        pelkar.close();
    }

    private static String run(String... command) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(process.waitFor(30, TimeUnit.SECONDS), String.join(" ", command));
        assertEquals(0, process.exitValue(), String.join(" ", command) + ": " + output);
        return output;
    }

    private static byte[] address(String literal) throws IOException {
        // A literal: no name is looked up.
        return InetAddress.getByName(literal).getAddress();
    }

    /**
     * An echo request from here to destination, written out field by field: version 6, hop
     * limit, next header 58, the addresses, then type 128, code 0, a zero checksum, the
     * identifier and sequence in network order and a payload of payloadLength bytes.
     */
    private static byte[] echoRequest(String destination, int hopLimit, int sequence, int payloadLength)
            throws IOException {
        int icmpLength = 8 + payloadLength;
        byte[] packet = new byte[40 + icmpLength];
        packet[0] = 0x60;
        packet[4] = (byte) (icmpLength >> 8);
        packet[5] = (byte) icmpLength;
        packet[6] = 58;
        packet[7] = (byte) hopLimit;
        System.arraycopy(address(HERE), 0, packet, 8, 16);
        System.arraycopy(address(destination), 0, packet, 24, 16);
        packet[40] = (byte) 128;
        packet[44] = (byte) (IDENTIFIER >> 8);
        packet[45] = (byte) IDENTIFIER;
        packet[46] = (byte) (sequence >> 8);
        packet[47] = (byte) sequence;
        for (int i = STAMP_OFFSET; i < packet.length; i++) packet[i] = (byte) (i * 3);
        return packet;
    }

    /** The same to the router over IPv4, ICMP identifier and sequence as on the wire. */
    private static byte[] ipv4EchoRequest(int sequence) throws IOException {
        byte[] packet = new byte[28 + 16];
        packet[0] = 0x45;
        packet[3] = (byte) packet.length;
        packet[8] = 64;
        packet[9] = 1;
        System.arraycopy(address(HERE_V4), 0, packet, 12, 4);
        System.arraycopy(address(ROUTER_V4), 0, packet, 16, 4);
        packet[20] = 8;
        packet[24] = (byte) (IDENTIFIER >> 8);
        packet[25] = (byte) IDENTIFIER;
        packet[26] = (byte) (sequence >> 8);
        packet[27] = (byte) sequence;
        return packet;
    }

    private static int u8(byte[] p, int at) {
        return p[at] & 0xFF;
    }

    private static int u16(byte[] p, int at) {
        return u8(p, at) << 8 | u8(p, at + 1);
    }

    private static byte[] range(byte[] p, int from, int to) {
        return Arrays.copyOfRange(p, from, to);
    }

    /** The packets of one ICMPv6 type that arrive within the timeout, each behind its header. */
    private static List<ReceivedPacket> icmpv6(NetworkStack stack, long timeoutMillis, int type) throws Exception {
        PacketList list = new PacketList();
        stack.receive(timeoutMillis, list, null);
        List<ReceivedPacket> found = new ArrayList<>();
        for (ReceivedPacket packet : list.packets()) {
            if (packet.data.length >= 48 && (packet.data[0] & 0xF0) == 0x60 && u8(packet.data, 40) == type) {
                found.add(packet);
            }
        }
        return found;
    }

    /** The header the library put in front of an ICMPv6 message from source to here. */
    private static void assertHeader(byte[] packet, String source, int hopLimit) throws IOException {
        assertEquals(0x60, packet[0] & 0xF0, "version 6");
        assertEquals(packet.length - 40, u16(packet, 4), "payload length: the ICMPv6 message");
        assertEquals(58, u8(packet, 6), "next header ICMPv6");
        assertEquals(hopLimit, u8(packet, 7), "hop limit as it arrived");
        assertArrayEquals(address(source), range(packet, 8, 24), "source");
        assertArrayEquals(address(HERE), range(packet, 24, 40), "destination, from the packet info");
    }

    /** The probe an ICMPv6 error quotes: its IPv6 header, then our echo header. */
    private static void assertQuotes(byte[] error, String destination, int sequence) throws IOException {
        int quote = 48;
        assertEquals(0x60, error[quote] & 0xF0);
        assertArrayEquals(address(HERE), range(error, quote + 8, quote + 24));
        assertArrayEquals(address(destination), range(error, quote + 24, quote + 40));
        assertEquals(128, u8(error, quote + 40));
        assertEquals(IDENTIFIER, u16(error, quote + 44));
        assertEquals(sequence, u16(error, quote + 46));
    }

    @Test
    void bothStacksSendAStampedEchoRequestAndHandOverTheReplyBehindItsHeader() throws Exception {
        int sequence = 1;
        for (NetworkStack stack : new NetworkStack[] {raw, pelkar}) {
            stack.init(new String[] {HERE});
            assertTrue(stack.transmitTimesTold(), "the kernel tells IPv6 transmit times");
            byte[] request = echoRequest(ROUTER, 64, sequence, 24);
            byte[] sent = request.clone();
            long sendTime = stack.sendPacket(request, STAMP_OFFSET, 0);
            assertTrue(sendTime > 0);
            assertArrayEquals(sent, request, "the stamp and checksum go into a copy");
            assertArrayEquals(new int[] {0}, stack.sendErrors());
            long transmitted = stack.transmitTimes()[0];
            assertTrue(transmitted >= sendTime - 2 && transmitted < sendTime + 100_000, "transmit time " + transmitted
                    + " beside send time " + sendTime);

            List<ReceivedPacket> replies = icmpv6(stack, 300, 129);
            assertEquals(1, replies.size(), "one reply, from the router's kernel, so our checksum was right");
            byte[] reply = replies.get(0).data;
            assertHeader(reply, ROUTER, 64);
            assertEquals(IDENTIFIER, u16(reply, 44));
            assertEquals(sequence, u16(reply, 46));
            long stamp = (reply[48] & 0xFFL) | (reply[49] & 0xFFL) << 8 | (reply[50] & 0xFFL) << 16
                    | (reply[51] & 0xFFL) << 24;
            assertTrue(((sendTime - stamp) & 0xFFFFFFFFL) < 1000, "the stamp written before the send: " + stamp);
            assertArrayEquals(range(sent, 52, sent.length), range(reply, 52, reply.length), "the payload echoed");
            long receivedAt = replies.get(0).receiveTimeMicros;
            assertTrue(receivedAt > transmitted && receivedAt < transmitted + 100_000);
            stack.close();
            sequence++;
        }
    }

    @Test
    void oneBatchSendsBothFamiliesOnItsScheduleAndTellsEach() throws Exception {
        raw.init(new String[] {HERE_V4, HERE});
        raw.registerPacketMicros(0, ipv4EchoRequest(7), 28, 0);
        raw.registerPacketMicros(2000, echoRequest(ROUTER, 64, 8, 16), STAMP_OFFSET, 0);
        long[] sendTimes = raw.send();
        long start = raw.batchStartMicros();
        assertEquals(2, sendTimes.length);
        assertTrue(sendTimes[0] >= start && sendTimes[1] >= start + 2000, Arrays.toString(sendTimes) + " from " + start);
        assertArrayEquals(new int[] {0, 0}, raw.sendErrors());
        long[] transmitted = raw.transmitTimes();
        long[] stamps = raw.sendStamps();
        for (int i = 0; i < 2; i++) {
            assertTrue(transmitted[i] >= sendTimes[i] - 2 && transmitted[i] < sendTimes[i] + 100_000,
                    "packet " + i + ": " + Arrays.toString(transmitted));
            assertTrue(stamps[i] > 0 && stamps[i] <= sendTimes[i], "packet " + i + ": " + Arrays.toString(stamps));
        }

        PacketList list = new PacketList();
        raw.receive(300, list, null);
        ReceivedPacket ipv4Reply = null;
        ReceivedPacket ipv6Reply = null;
        for (ReceivedPacket packet : list.packets()) {
            byte[] p = packet.data;
            if ((p[0] & 0xF0) == 0x40 && p.length >= 28 && p[20] == 0 && u16(p, 24) == IDENTIFIER) ipv4Reply = packet;
            if ((p[0] & 0xF0) == 0x60 && p.length >= 48 && u8(p, 40) == 129 && u16(p, 44) == IDENTIFIER) {
                ipv6Reply = packet;
            }
        }
        assertNotNull(ipv4Reply, "the IPv4 reply, its header as the kernel gave it");
        assertNotNull(ipv6Reply, "the IPv6 reply, behind the header the library put in front");
        assertArrayEquals(address(ROUTER_V4), range(ipv4Reply.data, 12, 16));
        assertEquals(7, u16(ipv4Reply.data, 26));
        assertHeader(ipv6Reply.data, ROUTER, 64);
        assertEquals(8, u16(ipv6Reply.data, 46));
        assertTrue(ipv4Reply.receiveTimeMicros > transmitted[0] && ipv6Reply.receiveTimeMicros > transmitted[1]);
    }

    /**
     * The two send sockets count their sends apart: with the families taking turns, each
     * packet's transmit time still lies between its own send and the next packet's, so no stamp
     * went to the other family's packet of the same count.
     */
    @Test
    void transmitTimesGoToTheirOwnPacketsWhenTheFamiliesTakeTurns() throws Exception {
        raw.init(new String[] {HERE, HERE_V4});
        int count = 64;
        for (int i = 0; i < count; i++) {
            // IPv6 first: its stamps are read after IPv4's, which would take its packets if keys were shared.
            byte[] packet = i % 2 == 1 ? ipv4EchoRequest(100 + i) : echoRequest(ROUTER, 64, 100 + i, 8);
            raw.registerPacketMicros(i * 100L, packet, i % 2 == 1 ? 28 : STAMP_OFFSET, 0);
        }
        long[] sent = raw.send();
        long[] transmitted = raw.transmitTimes();
        for (int i = 0; i < count; i++) {
            String shown = "packet " + i + ": sent " + sent[i] + ", transmitted " + transmitted[i];
            assertTrue(transmitted[i] >= sent[i] - 2, shown);
            if (i + 1 < count) assertTrue(transmitted[i] <= sent[i + 1], shown + ", next sent " + sent[i + 1]);
        }
        assertArrayEquals(new int[count], raw.sendErrors());
    }

    /** Each error from the router's kernel, its code and what it says, and the probe it quotes. */
    @Test
    void theRoutersIcmpv6ErrorsArriveBehindTheirHeader() throws Exception {
        pelkar.init(new String[] {HERE});
        record Complaint(String destination, int hopLimit, int payload, int type, int code, long word) {
        }
        Complaint[] complaints = {
            new Complaint(BEYOND, 1, 16, 3, 0, 0),      // Time Exceeded: hop limit 1 at the router
            new Complaint(NO_ROUTE, 64, 16, 1, 0, 0),   // Destination Unreachable: no route
            new Complaint(BEYOND, 64, 1400 - 48, 2, 0, 1280),  // Packet Too Big for the link beyond
        };
        int sequence = 20;
        for (Complaint complaint : complaints) {
            byte[] probe = echoRequest(complaint.destination(), complaint.hopLimit(), sequence, complaint.payload());
            assertTrue(pelkar.sendPacket(probe, STAMP_OFFSET, 0) > 0);
            List<ReceivedPacket> errors = icmpv6(pelkar, 300, complaint.type());
            assertEquals(1, errors.size(), "type " + complaint.type());
            byte[] error = errors.get(0).data;
            assertHeader(error, ROUTER, 64);
            assertEquals(complaint.code(), u8(error, 41));
            long word = (long) u16(error, 44) << 16 | u16(error, 46);
            assertEquals(complaint.word(), word, "the error's second word: 0, or the next hop's MTU");
            assertQuotes(error, complaint.destination(), sequence);
            sequence++;
        }
    }

    /** A receive on both families wakes for the IPv6 socket as for the IPv4 one. */
    @Test
    void theReceiveWaitWakesForAnIcmpv6Arrival() throws Exception {
        raw.init(new String[] {HERE, HERE_V4});
        long[] handedAt = {0};
        Thread late = new Thread(() -> {
            try {
                Thread.sleep(150);
                raw.sendPacket(echoRequest(ROUTER, 64, 30, 8), STAMP_OFFSET, 0);
            } catch (Exception e) {
                throw new RuntimeException(e);
            }
        });
        long started = System.nanoTime();
        late.start();
        raw.receive(3000, null, new PacketCallback() {
            @Override
            public boolean callback() {
                return false;
            }

            @Override
            public boolean callback(byte[] packet, long millis, long micros) {
                boolean reply = (packet[0] & 0xF0) == 0x60 && u8(packet, 40) == 129 && u16(packet, 46) == 30;
                if (reply) handedAt[0] = System.nanoTime();
                return reply;
            }
        });
        late.join();
        assertTrue(handedAt[0] > 0, "the reply was handed over");
        long waited = (handedAt[0] - started) / 1_000_000;
        assertTrue(waited < 1500, "handed over " + waited + " ms into a 3 s wait");
    }

    /** With the IPv4 queue full, what waits in the IPv6 queue is still handed over among the first. */
    @Test
    void aFullQueueOfOneFamilyKeepsTheOtherWaitingForAFewReadsAtMost() throws Exception {
        raw.init(new String[] {"127.0.0.1", "::1"});
        for (int i = 0; i < 100; i++) {
            byte[] request = Probes.echoRequest(IDENTIFIER, 200 + i, 8);
            assertTrue(raw.sendPacket(request, -1, -1) > 0);
        }
        byte[] loopbackRequest = echoRequest(ROUTER, 64, 300, 8);
        System.arraycopy(address("::1"), 0, loopbackRequest, 8, 16);
        System.arraycopy(address("::1"), 0, loopbackRequest, 24, 16);
        assertTrue(raw.sendPacket(loopbackRequest, STAMP_OFFSET, 0) > 0);
        PacketList list = new PacketList();
        raw.receive(300, list, null);
        List<ReceivedPacket> packets = list.packets();
        int firstIpv6 = -1;
        int ipv4 = 0;
        for (int i = 0; i < packets.size(); i++) {
            if ((packets.get(i).data[0] & 0xF0) == 0x60) {
                if (firstIpv6 < 0) firstIpv6 = i;
            } else {
                ipv4++;
            }
        }
        assertEquals(200, ipv4, "each request and its reply on 127.0.0.1");
        assertTrue(firstIpv6 >= 0 && firstIpv6 <= 17, "the first IPv6 packet handed over as packet " + firstIpv6);
        assertEquals(202, packets.size(), "and the IPv6 request and reply on ::1");
    }

    @Test
    void packetsOfAFamilyTheStackWasNotOpenedOnFailToSend() throws Exception {
        raw.init(new String[] {HERE});
        assertEquals(-1, raw.sendPacket(ipv4EchoRequest(40), -1, -1));
        assertArrayEquals(new int[] {10047}, raw.sendErrors(), "WSAEAFNOSUPPORT");
        raw.close();
        pelkar.init(new String[] {HERE_V4});
        pelkar.registerPacket(0, echoRequest(ROUTER, 64, 41, 8), -1, -1);
        pelkar.registerPacket(0, ipv4EchoRequest(42), -1, 0);
        long[] times = pelkar.send();
        assertEquals(-1, times[0]);
        assertTrue(times[1] > 0);
        assertArrayEquals(new int[] {10047, 0}, pelkar.sendErrors());
    }

    @Test
    void anIpv6PacketMustHoldItsHeader() throws Exception {
        raw.init(new String[] {HERE});
        byte[] cut = Arrays.copyOf(echoRequest(ROUTER, 64, 50, 8), 39);
        MeasurementException refused = assertThrows(MeasurementException.class, () -> raw.sendPacket(cut, -1, -1));
        assertEquals("Native : packet of 39 bytes is shorter than 40 bytes (timestamp offset -1)", refused.getMessage());
        assertThrows(MeasurementException.class, () -> raw.registerPacket(0, cut, -1, -1));
        // An IPv4 packet of the same length is long enough.
        assertEquals(-1, raw.sendPacket(Arrays.copyOf(ipv4EchoRequest(51), 39), -1, -1));
        assertArrayEquals(new int[] {10047}, raw.sendErrors());
    }

    /**
     * The first address opens its family; a second opens the other family when it is an address
     * of that family, and is not read otherwise. Told by what each stack then sends.
     */
    @Test
    void theFirstAddressOpensItsFamilyAndASecondOfTheOtherFamilyOpensThatToo() throws Exception {
        record Opening(String[] addresses, boolean ipv4, boolean ipv6) {
        }
        Opening[] openings = {
            new Opening(new String[] {HERE}, false, true),
            new Opening(new String[] {HERE_V4, HERE}, true, true),
            new Opening(new String[] {HERE, HERE_V4}, true, true),
            new Opening(new String[] {HERE, "not an address"}, false, true),
            new Opening(new String[] {HERE, "::1"}, false, true),
            new Opening(new String[] {HERE_V4, "fe80::1%h0", HERE}, true, false),
            new Opening(new String[] {"::ffff:192.0.2.1", HERE_V4}, true, false),
        };
        for (Opening opening : openings) {
            String shown = Arrays.toString(opening.addresses());
            if (opening.addresses()[0].startsWith("::ffff:")) {
                // An IPv4-mapped address is no IPv6 address of this host's.
                MeasurementInitializationException refused = assertThrows(MeasurementInitializationException.class,
                        () -> raw.init(opening.addresses()));
                assertEquals(10049, ((NativeFailure) refused.getCause()).socketError(), shown);
                continue;
            }
            raw.init(opening.addresses());
            raw.sendPacket(ipv4EchoRequest(60), -1, -1);
            assertEquals(opening.ipv4() ? 0 : 10047, raw.sendErrors()[0], shown + ": IPv4");
            raw.sendPacket(echoRequest(ROUTER, 64, 61, 8), -1, 0);
            assertEquals(opening.ipv6() ? 0 : 10047, raw.sendErrors()[0], shown + ": IPv6");
            raw.close();
        }
    }

    @Test
    void anIpv6AddressNotOfThisHostIsRefusedWithItsReason() throws Exception {
        List<String> lines = new ArrayList<>();
        try (Probes.LogLines log = new Probes.LogLines()) {
            MeasurementInitializationException refused = assertThrows(MeasurementInitializationException.class,
                    () -> raw.init(new String[] {"2001:db8:1::99"}));
            assertEquals("Uninitialized network stack", refused.getMessage());
            NativeFailure failure = (NativeFailure) refused.getCause();
            assertEquals(10049, failure.socketError(), failure.getMessage());
            lines.addAll(log.snapshot());
        }
        assertEquals(List.of("INFO|Initializing Listener with Address 2001:db8:1::99",
                "SEVERE|bind failed for recvsock 2001:db8:1::99"), lines);
        raw.init(new String[] {HERE});
    }
}
