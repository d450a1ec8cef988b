package tarvo.measurements.nio.maclevel;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.PacketList;
import tarvo.measurements.nio.ReceivedPacket;
import tarvo.measurements.nio.echo.EchoEngine;
import tarvo.measurements.nio.echo.EchoProbe;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.echo.EchoRunResults;
import tarvo.measurements.nio.echo.EchoStack;
import tarvo.measurements.nio.echo.EchoStatus;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.filter.PacketFilters;
import tarvo.measurements.nio.packet.builder.Icmpv6PacketBuilder;
import tarvo.measurements.nio.packet.builder.Ipv6Addresses;
import tarvo.measurements.nio.packet.builder.MacLevelIPv6HeaderBuilder;
import tarvo.measurements.nio.packet.builder.RawIPv6HeaderBuilder;

/**
 * IPv6 through the MAC-level stack, on the link of tests/net/in-mac-harness --ipv6: both ends
 * speak IPv6 as well (2001:db8:6::1 here, 2001:db8:6::2 there), and the far end's kernel is the
 * IPv6 default router, answering pings, Neighbor Solicitations and, for what it cannot route,
 * with Destination Unreachable. Frames are built as the echo API would build them: the link
 * header of {@link MacLevelIPv6HeaderBuilder}, the IPv6 header of {@link RawIPv6HeaderBuilder}
 * and the echo header of {@link Icmpv6PacketBuilder}.
 */
@Tag("mac6")
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class MacLevelIpv6Test {
    private static final int IDENTIFIER = 0x6D56;
    private static final int PAYLOAD = 16;
    private static final byte[] ACCESS_CONCENTRATOR = {2, 0x74, 0x76, 0x6D, 0, (byte) 0xAC};
    private static final String NOWHERE = "2001:db8:7::9";

    private static MacLink link;
    private static String near6;
    private static String far6;

    private final Recorded stack = new Recorded();

    static final class Recorded extends MacLevelNetworkStack {
        final List<String> lines = Collections.synchronizedList(new ArrayList<>());

        @Override
        public void log(String level, String message) {
            lines.add(level + "|" + message);
        }
    }

    @BeforeAll
    static void findTheLink() {
        link = MacLink.fromEnvironment();
        near6 = System.getenv("TARVO_MAC_NEAR_ADDRESS6");
        far6 = System.getenv("TARVO_MAC_FAR_ADDRESS6");
        if (near6 == null || far6 == null) fail("refusing to run: these tests run only inside in-mac-harness --ipv6");
    }

    @AfterEach
    void closeTheStack() {
        stack.close();
    }

    interface Body {
        void run() throws Exception;
    }

    private static void within(int seconds, Body body) {
        assertTimeoutPreemptively(Duration.ofSeconds(seconds), body::run);
    }

    /** An echo request with the link header the stack has set up, 8 zero bytes for the stamp, 8 of the sequence. */
    private static byte[] echoRequest(String destination, int identifier, int sequence, int hopLimit) {
        int ipLength = 40 + 8 + PAYLOAD;
        byte[] linkHeader = MacLevelIPv6HeaderBuilder.buildLinkHeader(ipLength);
        byte[] ip = RawIPv6HeaderBuilder.buildHeader(near6, destination, hopLimit, 0, 58, 0, 8 + PAYLOAD);
        byte[] echo = Icmpv6PacketBuilder.buildEchoHeader(Icmpv6PacketBuilder.ECHO_REQUEST, identifier, sequence);
        byte[] frame = new byte[linkHeader.length + ipLength];
        System.arraycopy(linkHeader, 0, frame, 0, linkHeader.length);
        System.arraycopy(ip, 0, frame, linkHeader.length, 40);
        System.arraycopy(echo, 0, frame, linkHeader.length + 40, 8);
        Arrays.fill(frame, frame.length - 8, frame.length, (byte) sequence);
        MacLevelIPv6HeaderBuilder.fillChecksum(frame);
        return frame;
    }

    private static int ipStart(byte[] frame) {
        return (frame[12] & 0xFF) == 0x88 && (frame[13] & 0xFF) == 0x64 ? 22 : 14;
    }

    private static int stampOffset(byte[] frame) {
        return ipStart(frame) + 48;
    }

    private static int word(byte[] bytes, int at) {
        return (bytes[at] & 0xFF) << 8 | (bytes[at + 1] & 0xFF);
    }

    /** Whether the frame carries ICMPv6 of this type (and, for echoes, identifier) straight behind its IPv6 header. */
    private static boolean isIcmpv6(byte[] frame, int type, int identifier) {
        int ip = ipStart(frame);
        if (frame.length < ip + 48 || (frame[ip] & 0xF0) != 0x60 || frame[ip + 6] != 58) return false;
        if ((frame[ip + 40] & 0xFF) != type) return false;
        return type != 128 && type != 129 || word(frame, ip + 44) == identifier;
    }

    private static int sequence(byte[] frame) {
        return word(frame, ipStart(frame) + 46);
    }

    /** The ICMPv6 checksum over the pseudo header and the message holds. */
    private static boolean icmpv6ChecksumValid(byte[] frame) {
        int ip = ipStart(frame);
        int length = word(frame, ip + 4);
        long sum = 0;
        for (int i = ip + 8; i < ip + 40; i += 2) sum += word(frame, i);
        sum += length + 58;
        for (int i = ip + 40; i < ip + 40 + length; i += 2) {
            sum += (frame[i] & 0xFF) << 8 | (i + 1 < ip + 40 + length ? frame[i + 1] & 0xFF : 0);
        }
        while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
        return sum == 0xFFFF;
    }

    private List<ReceivedPacket> receiveAll(long timeoutMillis) throws MeasurementException {
        PacketList list = new PacketList();
        stack.receive(timeoutMillis, list, null);
        return new ArrayList<>(list.packets());
    }

    private static boolean isSolicitationFor(byte[] frame, byte[] target) {
        return frame.length >= 78 && word(frame, 12) == 0x86DD && frame[20] == 58 && (frame[54] & 0xFF) == 135
                && Arrays.equals(Arrays.copyOfRange(frame, 62, 78), target);
    }

    @Test
    @Order(1)
    void initLearnsTheRoutersMacBySolicitationOrFromTheNeighbourTable() {
        within(20, () -> {
            MacLink.run("ip", "-6", "neigh", "flush", "dev", link.nearInterface);
            MacLink.Capture capture = link.farCaptures(1_500);
            stack.init((String[]) null);
            assertEquals(far6, stack.getIpv6Router());
            assertArrayEquals(new String[] {near6}, stack.getIpv6Addresses());
            assertArrayEquals(link.farMac, stack.getIpv6RouterMac(), "the far end's answer to the solicitation");
            assertArrayEquals(link.farMac, stack.getDestMac(), "IPv4 as before");
            assertTrue(stack.lines.contains("INFO|IPv6 router address : " + far6 + "\n"), stack.lines.toString());

            byte[] header = MacLevelIPv6HeaderBuilder.buildHeader(near6, far6, 64, 0, 58, 0, 8 + PAYLOAD);
            assertEquals(14 + 40, header.length);
            assertArrayEquals(link.farMac, Arrays.copyOfRange(header, 0, 6));
            assertArrayEquals(link.nearMac, Arrays.copyOfRange(header, 6, 12));
            assertArrayEquals(new byte[] {(byte) 0x86, (byte) 0xDD}, Arrays.copyOfRange(header, 12, 14));
            assertArrayEquals(RawIPv6HeaderBuilder.buildHeader(near6, far6, 64, 0, 58, 0, 8 + PAYLOAD),
                    Arrays.copyOfRange(header, 14, 54), "the same IPv6 header as the raw builder's");
            assertArrayEquals(Arrays.copyOf(header, 14), MacLevelIPv6HeaderBuilder.buildLinkHeader(40 + 8 + PAYLOAD));
            stack.close();
            assertArrayEquals(link.farMac, stack.getIpv6RouterMac(), "kept after close");

            byte[] farAddress = Ipv6Addresses.parse(far6);
            boolean solicited = false;
            for (byte[] frame : capture.frames()) solicited |= isSolicitationFor(frame, farAddress);
            assertTrue(solicited, "the router's MAC came by a solicitation");

            byte[] entered = {2, 0, 0, 0, 0x0C, 0x06};
            MacLink.run("ip", "-6", "neigh", "replace", far6, "lladdr", "02:00:00:00:0c:06", "dev", link.nearInterface,
                    "nud", "permanent");
            try {
                stack.init((String[]) null);
                assertArrayEquals(entered, stack.getIpv6RouterMac(), "a static neighbour entry comes first");
                assertArrayEquals(entered, Arrays.copyOf(MacLevelIPv6HeaderBuilder.buildLinkHeader(40), 6));
            } finally {
                MacLink.run("ip", "-6", "neigh", "flush", "dev", link.nearInterface, "nud", "all");
            }
        });
    }

    @Test
    @Order(2)
    void echoRepliesComeBackThroughTheIcmpv6FilterWithTheirStamps() {
        within(15, () -> {
            stack.init((String[]) null);
            stack.setPacketFilter(PacketFilters.echoAnswersToIpv6(near6, IDENTIFIER));
            byte[] request = echoRequest(far6, IDENTIFIER, 1, 64);
            byte[] asBuilt = request.clone();
            int stampAt = stampOffset(request);
            assertEquals(14 + 48, stampAt);
            assertEquals(0, stack.sendPacket(request, stampAt, 0));
            assertArrayEquals(asBuilt, request, "the stamp does not reach the Java array");
            // Another identifier: its reply is filtered out. A stamp without a
            // checksum refresh: the router drops it.
            assertEquals(0, stack.sendPacket(echoRequest(far6, IDENTIFIER + 1, 2, 64), stampAt, 0));
            assertEquals(0, stack.sendPacket(echoRequest(far6, IDENTIFIER, 3, 64), stampAt, -1));

            List<ReceivedPacket> packets = receiveAll(700);
            assertEquals(1, packets.size(), "the one reply: " + packets.size());
            byte[] reply = packets.get(0).data;
            assertTrue(isIcmpv6(reply, 129, IDENTIFIER), Frames.hex(reply));
            assertEquals(1, sequence(reply));
            assertArrayEquals(link.nearMac, Arrays.copyOfRange(reply, 0, 6));
            assertArrayEquals(link.farMac, Arrays.copyOfRange(reply, 6, 12));
            assertEquals(far6, Ipv6Addresses.format(Arrays.copyOfRange(reply, 14 + 8, 14 + 24)));
            long stamp = Frames.stamp(reply, stampAt);
            long received = packets.get(0).receiveTimeMicros;
            assertTrue(stamp > 0 && stamp <= received && received - stamp < 1_000_000,
                    "stamp " + stamp + " against receive time " + received);
        });
    }

    @Test
    @Order(3)
    void aScheduleOfIpv6FramesIsAnsweredInOrderAndAnErrorPassesTheFilter() {
        within(15, () -> {
            stack.init((String[]) null);
            stack.setPacketFilter(PacketFilters.echoAnswersToIpv6(near6, IDENTIFIER));
            long[] offsets = {0, 20, 40};
            for (int i = 0; i < offsets.length; i++) {
                byte[] request = echoRequest(far6, IDENTIFIER, 10 + i, 64);
                stack.registerPacket(offsets[i], request, stampOffset(request), 0);
            }
            // Beyond the router, which has no route there.
            byte[] lost = echoRequest(NOWHERE, IDENTIFIER, 20, 64);
            stack.registerPacket(60, lost, stampOffset(lost), 0);
            assertArrayEquals(new long[] {0, 0, 0, 0}, stack.send());

            List<byte[]> answers = new ArrayList<>();
            stack.receive(5_000, null, new PacketCallback() {
                @Override
                public boolean callback() {
                    return false;
                }

                @Override
                public boolean callback(byte[] packet, long millis, long micros) {
                    answers.add(packet);
                    return answers.size() == offsets.length + 1;
                }
            });
            assertEquals(offsets.length + 1, answers.size());
            for (int i = 0; i < offsets.length; i++) {
                assertTrue(isIcmpv6(answers.get(i), 129, IDENTIFIER), Frames.hex(answers.get(i)));
                assertEquals(10 + i, sequence(answers.get(i)));
            }
            byte[] error = answers.get(offsets.length);
            assertTrue(isIcmpv6(error, 1, 0), "Destination Unreachable: " + Frames.hex(error));
            assertEquals(0, error[14 + 41], "code 0, no route");
            assertEquals(far6, Ipv6Addresses.format(Arrays.copyOfRange(error, 14 + 8, 14 + 24)));
            // The quote: our request, from its IPv6 header on.
            assertArrayEquals(Arrays.copyOfRange(lost, 14 + 24, 14 + 40), Arrays.copyOfRange(error, 14 + 48 + 24, 14 + 48 + 40));
        });
    }

    @Test
    @Order(4)
    void onAPppoeLinkIpv6GoesToTheConcentratorAsPppProtocol0x0057() {
        within(30, () -> {
            byte[] near4 = Frames.address(link.nearAddress);
            byte[] session = Frames.pppoe(link.nearMac, ACCESS_CONCENTRATOR, 0x1234, Frames.ipv4(1,
                    Frames.address(link.farAddress), near4, Frames.echoReplyMessage(Frames.IDENTIFIER, 70)));
            byte[] reply6 = pppoe6(link.nearMac, ACCESS_CONCENTRATOR, echoReply6(far6, near6, IDENTIFIER, 71));
            Process concentrator = null;
            Process replies = null;
            try {
                // Nothing but the concentrator's frames on the link while the stack listens for them.
                link.farAnswersArp(false);
                link.inFar("sysctl", "-qw", "net.ipv6.conf." + link.farInterface + ".disable_ipv6=1");
                MacLink.run("ip", "neigh", "flush", "dev", link.nearInterface);
                MacLink.run("ip", "-6", "neigh", "flush", "dev", link.nearInterface);
                concentrator = link.farKeepsSending(session, 20, 8_000);
                stack.init((String[]) null);
                assertTrue(stack.isPPPoE());
                assertArrayEquals(ACCESS_CONCENTRATOR, stack.getIpv6RouterMac(), "IPv6 frames go to the concentrator");

                int payload = 8 + PAYLOAD;
                byte[] header = MacLevelIPv6HeaderBuilder.buildHeader(near6, far6, 64, 0, 58, 0, payload);
                assertEquals(22 + 40, header.length);
                assertArrayEquals(ACCESS_CONCENTRATOR, Arrays.copyOfRange(header, 0, 6));
                assertArrayEquals(link.nearMac, Arrays.copyOfRange(header, 6, 12));
                int pppoeLength = payload + 40 + 2;
                assertArrayEquals(new byte[] {(byte) 0x88, 0x64, 0x11, 0, 0x12, 0x34, 0, (byte) pppoeLength, 0, 0x57, 0x60},
                        Arrays.copyOfRange(header, 12, 23));

                // The IPv6 filter takes the session's IPv6 and not its IPv4.
                stack.setPacketFilter(PacketFilters.echoAnswersToIpv6(near6, IDENTIFIER));
                replies = link.farKeepsSending(reply6, 20, 8_000);
                List<ReceivedPacket> frames = receiveAll(400);
                assertFalse(frames.isEmpty(), "the session's ICMPv6 passed the filter");
                for (ReceivedPacket frame : frames) assertArrayEquals(reply6, frame.data);

                MacLink.Capture capture = link.farCaptures(1_000);
                byte[] request = echoRequest(far6, IDENTIFIER, 72, 64);
                assertEquals(22 + 40 + 8 + PAYLOAD, request.length);
                assertTrue(icmpv6ChecksumValid(request));
                assertEquals(0, stack.sendPacket(request, stampOffset(request), 0));
                byte[] onTheWire = null;
                for (byte[] frame : capture.frames()) {
                    if (word(frame, 12) == 0x8864 && word(frame, 20) == 0x0057 && isIcmpv6(frame, 128, IDENTIFIER)) {
                        onTheWire = frame;
                    }
                }
                assertNotNull(onTheWire, "the request reached the concentrator");
                assertArrayEquals(Arrays.copyOf(request, 22), Arrays.copyOf(onTheWire, 22));
                assertTrue(Frames.stamp(onTheWire, stampOffset(onTheWire)) != 0, "stamped");
                assertTrue(icmpv6ChecksumValid(onTheWire), "stamped, then its ICMPv6 checksum filled behind the 22 bytes");
            } finally {
                MacLink.stop(concentrator);
                MacLink.stop(replies);
                link.farAnswersArp(true);
                link.inFar("sysctl", "-qw", "net.ipv6.conf." + link.farInterface + ".disable_ipv6=0");
                link.inFar("ip", "-6", "addr", "replace", far6 + "/64", "dev", link.farInterface, "nodad");
            }
        });
    }

    @Test
    @Order(5)
    void anEchoRunSendsBothFamiliesAsFramesInOneScheduleAndReadsTheirAnswers() {
        String far4 = System.getenv("TARVO_MAC_FAR_ADDRESS");
        within(30, () -> {
            EchoEngine.idleClose(Duration.ZERO);
            try {
                EchoRunResults run = EchoProbe.to(far4, far6, NOWHERE).stack(EchoStack.MAC_LEVEL).count(3)
                        .intervalMillis(20).timeoutMillis(1000).runAll();
                List<EchoResults> targets = run.targets();
                for (int t = 0; t < 2; t++) {
                    EchoResults results = targets.get(t);
                    assertEquals(3, results.summary().received(), results.toString());
                    for (EchoResult result : results.results()) {
                        assertTrue(result.rttMicros().getAsLong() > 0 && result.rttMicros().getAsLong() < 1_000_000,
                                result.toString());
                    }
                }
                // Frames went to the far end, the gateway and the IPv6 router both.
                assertEquals(Frames.hex(link.farMac), Frames.hex(macOf(targets.get(1).gatewayMac().orElseThrow())));
                for (EchoResult result : targets.get(2).results()) {
                    assertEquals(EchoStatus.UNREACHABLE, result.status(), targets.get(2).toString());
                    assertEquals(far6, result.from().orElseThrow());
                }
            } finally {
                EchoEngine.idleClose(EchoEngine.DEFAULT_IDLE_CLOSE);
            }
        });
    }

    private static byte[] macOf(String text) {
        String[] parts = text.split(":");
        byte[] mac = new byte[parts.length];
        for (int i = 0; i < mac.length; i++) mac[i] = (byte) Integer.parseInt(parts[i], 16);
        return mac;
    }

    /** An ICMPv6 echo reply packet, its checksum filled. */
    private static byte[] echoReply6(String source, String destination, int identifier, int sequence) {
        byte[] packet = new byte[40 + 8 + PAYLOAD];
        System.arraycopy(RawIPv6HeaderBuilder.buildHeader(source, destination, 64, 0, 58, 0, 8 + PAYLOAD), 0, packet, 0, 40);
        System.arraycopy(Icmpv6PacketBuilder.buildEchoHeader(Icmpv6PacketBuilder.ECHO_REPLY, identifier, sequence), 0,
                packet, 40, 8);
        RawIPv6HeaderBuilder.fillChecksum(packet);
        return packet;
    }

    /** A PPPoE session frame carrying IPv6: version and type 0x11, code 0, session 0x1234, PPP 0x0057. */
    private static byte[] pppoe6(byte[] destination, byte[] source, byte[] ip) {
        byte[] frame = Frames.pppoe(destination, source, 0x1234, ip);
        frame[21] = 0x57;
        return frame;
    }
}
