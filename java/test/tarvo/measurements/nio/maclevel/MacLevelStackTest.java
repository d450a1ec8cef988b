package tarvo.measurements.nio.maclevel;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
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
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.NativeFailure;
import tarvo.measurements.nio.filter.PacketFilters;
import tarvo.measurements.nio.packet.builder.IcmpPacketBuilder;
import tarvo.measurements.nio.packet.builder.MacLevelIPHeaderBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/**
 * The MAC-level stack end to end, on the veth link of tests/net/in-mac-harness: the capture
 * driver started from the harness's working directory and service database, the far end a
 * namespace that answers pings (and ARP, unless a case silences it). The first case sees the
 * stack as the library loaded it, so it runs first.
 */
@Tag("mac")
@Order(1)
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class MacLevelStackTest {
    private static final String NOT_INITIALIZED = "Network Stack must be initialized before setting Packet filter";
    private static final String MALFORMED = "Malformed Filter instruction. Each instruction must have 4 integers.";
    private static final byte[] ACCESS_CONCENTRATOR = {2, 0x74, 0x76, 0x6D, 0, (byte) 0xAC};
    private static final int SESSION = 0x1234;

    private static MacLink link;

    private final Recorded stack = new Recorded();

    /** The stack's one native instance, with the log lines that reach this object. */
    static final class Recorded extends MacLevelNetworkStack {
        final List<String> lines = Collections.synchronizedList(new ArrayList<>());

        @Override
        public void log(String level, String message) {
            lines.add(level + "|" + message);
        }

        List<String> snapshot() {
            synchronized (lines) {
                return new ArrayList<>(lines);
            }
        }
    }

    @BeforeAll
    static void findTheLink() {
        link = MacLink.fromEnvironment();
    }

    @AfterEach
    void closeTheStack() {
        stack.close();
    }

    interface Body {
        void run() throws Exception;
    }

    /** A hang fails the case, not the whole run. */
    private static void within(int seconds, Body body) {
        assertTimeoutPreemptively(Duration.ofSeconds(seconds), body::run);
    }

    private byte[] echoRequest(int identifier, int sequence) {
        return Frames.echoRequest(link.nearAddress, link.farAddress, identifier, sequence);
    }

    /** Everything the stack hands to a buffer within the timeout. */
    private List<ReceivedPacket> receiveAll(long timeoutMillis) throws MeasurementException {
        PacketList list = new PacketList();
        stack.receive(timeoutMillis, list, null);
        return new ArrayList<>(list.packets());
    }

    private static void assertRefused(String message, Body call) {
        MeasurementException thrown = assertThrows(MeasurementException.class, call::run);
        assertEquals(message, thrown.getMessage());
        assertNull(thrown.getCause(), message);
    }

    private static String serviceState() throws Exception {
        Path record = Paths.get(link.serviceDatabase, "TARVOPACKETVER1.service");
        Matcher state = Pattern.compile("(?m)^state=(\\d+)$").matcher(Files.readString(record, StandardCharsets.UTF_8));
        assertTrue(state.find(), "a state in " + record);
        return state.group(1);
    }

    @Test
    @Order(1)
    void beforeTheFirstInitTheQueriesAnswerZerosAndFiltersAreRefused() {
        within(10, () -> {
            assertArrayEquals(new byte[6], stack.getSourceMac());
            assertArrayEquals(new byte[6], stack.getDestMac());
            assertFalse(stack.isPPPoE());
            assertEquals(0, stack.getPPPoEHeader().length);

            int[][] good = PacketFilters.echoRepliesTo(link.nearAddress);
            for (int[][] filter : new int[][][] {good, {}, null, {{6, 0, 0}}, {null}}) {
                assertRefused(NOT_INITIALIZED, () -> stack.setPacketFilter(filter));
            }
            // No device to configure: nothing happens.
            stack.openListener();
            assertEquals(List.of(), stack.snapshot());
        });
    }

    @Test
    @Order(2)
    void initChoosesTheVethAdapterAndLearnsTheGatewayByArpAndCloseKeepsWhatItLearned() {
        within(20, () -> {
            for (String[] addresses : new String[][] {null, {}, {"203.0.113.7"}}) {
                stack.init(addresses);
                assertArrayEquals(link.nearMac, stack.getSourceMac(), "the near interface's MAC");
                assertArrayEquals(link.farMac, stack.getDestMac(), "the far end's MAC, by ARP");
                assertFalse(stack.isPPPoE());
                assertEquals(0, stack.getPPPoEHeader().length);

                byte[] header = MacLevelIPHeaderBuilder.buildHeader(link.nearAddress, link.farAddress, 64, 0, 1, 7, 8);
                assertEquals(14 + 20, header.length);
                assertArrayEquals(link.farMac, Arrays.copyOfRange(header, 0, 6));
                assertArrayEquals(link.nearMac, Arrays.copyOfRange(header, 6, 12));
                assertArrayEquals(new byte[] {8, 0, 0x45}, Arrays.copyOfRange(header, 12, 15));

                stack.close();
                assertArrayEquals(link.nearMac, stack.getSourceMac(), "kept after close");
                assertArrayEquals(link.farMac, stack.getDestMac(), "kept after close");
                assertFalse(stack.isPPPoE());
            }
            assertFalse(stack.snapshot().stream().anyMatch(line -> line.contains("Listening for PPP")),
                    "the gateway answered ARP, so nothing listened: " + stack.snapshot());
        });
    }

    @Test
    @Order(3)
    void closeStopsTheDriverService() {
        within(10, () -> {
            stack.init((String[]) null);
            assertEquals("4", serviceState(), "running after init");
            stack.close();
            assertEquals("1", serviceState(), "stopped after close");
            assertTrue(stack.snapshot().contains("FINEST|Stopping TarvoPacket service...\n"), stack.snapshot().toString());
        });
    }

    @Test
    @Order(4)
    void anEchoRequestSentAloneIsAnsweredThroughTheFilterInBufferMode() {
        within(15, () -> {
            stack.init((String[]) null);
            stack.setPacketFilter(PacketFilters.echoRepliesTo(link.nearAddress, Frames.IDENTIFIER));
            byte[] request = echoRequest(Frames.IDENTIFIER, 1);
            byte[] asBuilt = request.clone();
            int stampAt = Frames.stampOffset(request);
            assertEquals(14 + 28, stampAt);
            assertEquals(0, stack.sendPacket(request, stampAt, 0), "this stack's send time");
            assertArrayEquals(asBuilt, request, "the stamp does not reach the Java array");
            // Another identifier: its reply is filtered out.
            assertEquals(0, stack.sendPacket(echoRequest(Frames.IDENTIFIER + 1, 2), stampAt, 0));

            List<ReceivedPacket> packets = receiveAll(700);
            assertEquals(1, packets.size(), "only the one reply passes the filter");
            ReceivedPacket reply = packets.get(0);
            assertTrue(Frames.isIcmp(reply.data, 0, Frames.IDENTIFIER), Frames.hex(reply.data));
            assertEquals(1, Frames.sequence(reply.data));
            assertArrayEquals(link.nearMac, Arrays.copyOfRange(reply.data, 0, 6));
            assertArrayEquals(link.farMac, Arrays.copyOfRange(reply.data, 6, 12));
            long stamp = Frames.stamp(reply.data, stampAt);
            assertTrue(stamp > 0 && stamp <= reply.receiveTimeMicros && reply.receiveTimeMicros - stamp < 1_000_000,
                    "stamp " + stamp + " against receive time " + reply.receiveTimeMicros);
            assertTrue(Math.abs(reply.receiveTimeMillis - System.currentTimeMillis()) < 5_000);
            assertArrayEquals(Arrays.copyOfRange(asBuilt, stampAt + 8, asBuilt.length),
                    Arrays.copyOfRange(reply.data, stampAt + 8, reply.data.length), "the rest of the payload");
        });
    }

    @Test
    @Order(5)
    void aScheduleIsAnsweredInCallbackModeWithItsStampsInOrder() {
        within(15, () -> {
            stack.init((String[]) null);
            stack.setPacketFilter(PacketFilters.echoRepliesTo(link.nearAddress, Frames.IDENTIFIER));
            long[] offsets = {0, 20, 40};
            for (int i = 0; i < offsets.length; i++) {
                byte[] request = echoRequest(Frames.IDENTIFIER, 10 + i);
                stack.registerPacket(offsets[i], request, Frames.stampOffset(request), 0);
            }
            assertArrayEquals(new long[] {0, 0, 0}, stack.send(), "every send time of this stack is 0");
            assertEquals(0, stack.send().length, "the batch emptied the schedule");

            List<byte[]> replies = new ArrayList<>();
            long start = System.nanoTime();
            stack.receive(5_000, null, new PacketCallback() {
                @Override
                public boolean callback() {
                    throw new AssertionError("no batch callback without a buffer");
                }

                @Override
                public boolean callback(byte[] packet, long millis, long micros) {
                    replies.add(packet);
                    return replies.size() == offsets.length;
                }
            });
            assertTrue(System.nanoTime() - start < 3_000_000_000L, "true from the callback ended the receive");
            assertEquals(offsets.length, replies.size());
            int stampAt = 14 + 28;
            for (int i = 0; i < offsets.length; i++) {
                assertTrue(Frames.isIcmp(replies.get(i), 0, Frames.IDENTIFIER));
                assertEquals(10 + i, Frames.sequence(replies.get(i)));
                long spacing = Frames.stamp(replies.get(i), stampAt) - Frames.stamp(replies.get(0), stampAt);
                assertTrue(spacing >= offsets[i] * 1000 - 1500 && spacing < offsets[i] * 1000 + 100_000,
                        "stamp of packet " + i + " is " + spacing + " us after the first");
            }
        });
    }

    @Test
    @Order(6)
    void refusedFiltersLeaveTheFilterInForce() {
        within(15, () -> {
            stack.init((String[]) null);
            stack.setPacketFilter(PacketFilters.echoRepliesTo(link.nearAddress, Frames.IDENTIFIER));
            assertRefused("Empty Filter accepted.", () -> stack.setPacketFilter(new int[0][]));
            // Each begins with a whole program that drops every frame: had it been handed over,
            // the reply below would not arrive.
            int[] dropAll = {0x06, 0, 0, 0};
            int[][][] malformed = {
                {dropAll, {1, 2, 3}}, {dropAll, {1, 2, 3, 4, 5}}, {dropAll, null}, {dropAll, {}}, null,
            };
            for (int[][] filter : malformed) assertRefused(MALFORMED, () -> stack.setPacketFilter(filter));
            int[][][] refusedByTheKernel = {
                {{0xFFFF, 0, 0, 0}},                 // no such instruction
                {{0x15, 5, 0, 0}, dropAll},          // a jump out of the program
                {{0x28, 0, 0, 12}},                  // no return at the end
            };
            for (int[][] filter : refusedByTheKernel) {
                MeasurementException thrown = assertThrows(MeasurementException.class, () -> stack.setPacketFilter(filter));
                assertTrue(thrown.getMessage().contains("refused"), thrown.getMessage());
                // The driver's reason rides along; the misuse above carries none.
                NativeFailure cause = assertInstanceOf(NativeFailure.class, thrown.getCause());
                assertTrue(cause.getMessage().startsWith("the capture driver refused the packet filter: "),
                        cause.getMessage());
                assertTrue(cause.code() != 0 && !cause.getMessage().contains("unknown error"), cause.getMessage());
            }

            int stampAt = 14 + 28;
            stack.sendPacket(echoRequest(Frames.IDENTIFIER, 20), stampAt, 0);
            stack.sendPacket(echoRequest(Frames.IDENTIFIER + 1, 21), stampAt, 0);
            List<ReceivedPacket> packets = receiveAll(600);
            assertEquals(1, packets.size(), "the first filter still holds");
            assertEquals(20, Frames.sequence(packets.get(0).data));
        });
    }

    @Test
    @Order(7)
    void aStampRefreshesTheChecksumsUnlessTheFlagIsMinusOne() {
        within(15, () -> {
            stack.init((String[]) null);
            stack.setPacketFilter(PacketFilters.echoRepliesTo(link.nearAddress, Frames.IDENTIFIER));
            MacLink.Capture capture = link.farCaptures(1_500);
            byte[] kept = echoRequest(Frames.IDENTIFIER, 30);
            byte[] refreshed = echoRequest(Frames.IDENTIFIER, 31);
            int stampAt = Frames.stampOffset(kept);
            assertEquals(0, stack.sendPacket(kept, stampAt, -1));
            assertEquals(0, stack.sendPacket(refreshed, stampAt, 0));

            List<ReceivedPacket> replies = receiveAll(600);
            assertEquals(1, replies.size(), "only the refreshed request was answered");
            assertEquals(31, Frames.sequence(replies.get(0).data));

            byte[] keptOnTheWire = null;
            byte[] refreshedOnTheWire = null;
            for (byte[] frame : capture.frames()) {
                if (!Frames.isIcmp(frame, 8, Frames.IDENTIFIER)) continue;
                if (Frames.sequence(frame) == 30) keptOnTheWire = frame;
                if (Frames.sequence(frame) == 31) refreshedOnTheWire = frame;
            }
            assertTrue(keptOnTheWire != null && refreshedOnTheWire != null, "both requests reached the far end");

            byte[] expected = kept.clone();
            System.arraycopy(keptOnTheWire, stampAt, expected, stampAt, 8);
            assertArrayEquals(expected, keptOnTheWire, "with -1 only the 8 stamp bytes change");
            assertNotEquals(0, Frames.stamp(keptOnTheWire, stampAt));
            assertFalse(Frames.checksumsValid(keptOnTheWire, 14), "its ICMP checksum is stale");

            assertTrue(Frames.checksumsValid(refreshedOnTheWire, 14), "stamped, then checksummed");
            assertArrayEquals(Arrays.copyOfRange(refreshedOnTheWire, stampAt, stampAt + 8),
                    Arrays.copyOfRange(replies.get(0).data, stampAt, stampAt + 8), "the reply echoes the stamp sent");
        });
    }

    @Test
    @Order(8)
    void framesTooShortAndStampsOutsideThePacketAreRefusedAndNothingLeaves() {
        within(15, () -> {
            stack.init((String[]) null);
            stack.setPacketFilter(PacketFilters.echoRepliesTo(link.nearAddress, Frames.IDENTIFIER));
            byte[] shortFrame = Arrays.copyOf(echoRequest(Frames.IDENTIFIER, 40), 13);
            List<Body> calls = List.of(
                    () -> stack.sendPacket(shortFrame, -1, -1),
                    () -> stack.registerPacket(0, shortFrame, -1, -1),
                    () -> stack.sendTimedPacket(shortFrame, 0, 0));
            for (Body call : calls) {
                MeasurementException thrown = assertThrows(MeasurementException.class, call::run);
                assertTrue(thrown.getMessage().contains("13"), thrown.getMessage());
            }

            byte[] request = echoRequest(Frames.IDENTIFIER, 41);
            int length = request.length;
            for (int offset : new int[] {-2, length - 7, length, Integer.MAX_VALUE, Integer.MIN_VALUE}) {
                for (Body call : List.<Body>of(() -> stack.sendPacket(request, offset, 0),
                        () -> stack.registerPacket(0, request, offset, 0))) {
                    MeasurementException thrown = assertThrows(MeasurementException.class, call::run);
                    assertTrue(thrown.getMessage().contains(String.valueOf(offset))
                            && thrown.getMessage().contains(String.valueOf(length)), thrown.getMessage());
                }
            }
            assertEquals(0, stack.send().length, "nothing was registered");

            // The last 8 bytes are still the packet's: stamped there, checksums refreshed, answered.
            assertEquals(0, stack.sendPacket(echoRequest(Frames.IDENTIFIER, 42), length - 8, 0));
            List<ReceivedPacket> replies = receiveAll(600);
            assertEquals(1, replies.size(), "only the request stamped at its end left");
            assertEquals(42, Frames.sequence(replies.get(0).data));
        });
    }

    @Test
    @Order(9)
    void aFrameTheDriverRefusesReportsMinusOneAndLogsTheError() {
        within(10, () -> {
            stack.init((String[]) null);
            // One byte more than the interface's MTU carries.
            int mtuFrame = 1500 + 14;
            byte[] head = MacLevelIPHeaderBuilder.buildHeader(link.nearAddress, link.farAddress, 64, 0, 17, 1,
                    mtuFrame + 1 - 34);
            byte[] tooLong = Arrays.copyOf(head, mtuFrame + 1);
            assertEquals(-1, stack.sendPacket(tooLong, -1, -1));

            stack.registerPacket(0, echoRequest(Frames.IDENTIFIER, 50), -1, -1);
            stack.registerPacket(0, tooLong, 14 + 28, 0);
            assertArrayEquals(new long[] {0, -1}, stack.send());

            long failures = stack.snapshot().stream()
                    .filter(line -> line.matches("SEVERE\\|send failed with error: \\d+")).count();
            assertEquals(2, failures, stack.snapshot().toString());
        });
    }

    @Test
    @Order(10)
    void aNewInitConfiguresItsDeviceForListeningAgain() {
        within(15, () -> {
            stack.init((String[]) null);
            receiveAll(150);
            stack.close();
            assertEquals(0, link.nearPromiscuity(), "the closed device left promiscuous mode");

            stack.init((String[]) null);
            stack.sendPacket(echoRequest(Frames.IDENTIFIER, 60), -1, -1);
            AtomicInteger promiscuity = new AtomicInteger(-1);
            AtomicReference<Exception> failure = new AtomicReference<>();
            stack.receive(3_000, null, new PacketCallback() {
                @Override
                public boolean callback() {
                    return true;
                }

                @Override
                public boolean callback(byte[] packet, long millis, long micros) {
                    try {
                        promiscuity.set(link.nearPromiscuity());
                    } catch (Exception e) {
                        failure.set(e);
                    }
                    return true;
                }
            });
            assertEquals(null, failure.get());
            assertEquals(1, promiscuity.get(), "promiscuous during a receive after the new init");
            long listenerLines = stack.snapshot().stream()
                    .filter(line -> line.equals("INFO|Initializing Tarvo driver Read event.")).count();
            assertEquals(2, listenerLines, "each device configured once: " + stack.snapshot());
        });
    }

    @Test
    @Order(11)
    void aPppoeLinkIsLearnedFromItsFramesAndAPlainLinkAfterItGetsEthernetHeadersAgain() {
        within(30, () -> {
            byte[] replyInside = Frames.ipv4(1, Frames.address(link.farAddress), Frames.address(link.nearAddress),
                    Frames.echoReplyMessage(Frames.IDENTIFIER, 70));
            byte[] sessionFrame = Frames.pppoe(link.nearMac, ACCESS_CONCENTRATOR, SESSION, replyInside);
            Process concentrator = null;
            try {
                link.farAnswersArp(false);
                link.forgetNeighbours();
                concentrator = link.farKeepsSending(sessionFrame, 20, 8_000);
                stack.init((String[]) null);
                assertTrue(stack.isPPPoE());
                assertArrayEquals(ACCESS_CONCENTRATOR, stack.getDestMac(), "the concentrator's MAC, from its frame");
                assertArrayEquals(link.nearMac, stack.getSourceMac());
                assertEquals(0, stack.getPPPoEHeader().length, "the session header stays inside");

                int payload = 8 + Frames.PAYLOAD;
                byte[] header = MacLevelIPHeaderBuilder.buildHeader(link.nearAddress, link.farAddress, 64, 0, 1, 5, payload);
                assertEquals(22 + 20, header.length);
                assertArrayEquals(ACCESS_CONCENTRATOR, Arrays.copyOfRange(header, 0, 6));
                assertArrayEquals(link.nearMac, Arrays.copyOfRange(header, 6, 12));
                int pppoeLength = payload + 20 + 2;
                assertArrayEquals(new byte[] {(byte) 0x88, 0x64, 0x11, 0, 0x12, 0x34, 0, (byte) pppoeLength, 0, 0x21, 0x45},
                        Arrays.copyOfRange(header, 12, 23));

                // The filter takes the concentrator's IPv4 in its session, and the checksums
                // of a PPPoE frame start behind its 22-byte link header.
                stack.setPacketFilter(PacketFilters.echoRepliesTo(link.nearAddress, Frames.IDENTIFIER));
                List<ReceivedPacket> frames = receiveAll(400);
                assertFalse(frames.isEmpty(), "session frames passed the filter");
                for (ReceivedPacket frame : frames) assertArrayEquals(sessionFrame, frame.data);
                byte[] request = echoRequest(Frames.IDENTIFIER, 71);
                assertEquals(22 + 28 + Frames.PAYLOAD, request.length);
                assertTrue(Frames.checksumsValid(request, 22));
                assertArrayEquals(Arrays.copyOf(header, 22), Arrays.copyOf(request, 22));

                stack.close();
                assertTrue(stack.isPPPoE(), "kept after close");
                assertArrayEquals(ACCESS_CONCENTRATOR, stack.getDestMac(), "kept after close");
            } finally {
                MacLink.stop(concentrator);
                link.farAnswersArp(true);
            }

            stack.init((String[]) null);
            assertFalse(stack.isPPPoE());
            assertArrayEquals(link.farMac, stack.getDestMac());
            byte[] header = MacLevelIPHeaderBuilder.buildHeader(link.nearAddress, link.farAddress, 64, 0, 1, 6, 8);
            assertEquals(14 + 20, header.length, "no PPPoE header on the plain link");
            assertArrayEquals(new byte[] {8, 0, 0x45}, Arrays.copyOfRange(header, 12, 15));
        });
    }

    @Test
    @Order(12)
    void afterAMacLevelInitTheRawBuilderStillFillsFromByteZero() {
        within(10, () -> {
            stack.init((String[]) null);
            stack.close();
            byte[] ip = RawIPHeaderBuilder.buildHeader(link.nearAddress, link.farAddress, 64, 0, 1, 3, 8 + 8);
            byte[] icmp = IcmpPacketBuilder.buildIcmpHeader(8, Frames.IDENTIFIER, 3);
            byte[] raw = Arrays.copyOf(ip, 20 + 16);
            System.arraycopy(icmp, 0, raw, 20, 8);
            RawIPHeaderBuilder.fillIPChecksum(raw);
            assertTrue(Frames.checksumsValid(raw, 0), Frames.hex(raw));

            byte[] frame = echoRequest(Frames.IDENTIFIER, 3);
            byte[] linkHeader = Arrays.copyOf(frame, 14);
            Arrays.fill(frame, 14 + 10, 14 + 12, (byte) 0);
            Arrays.fill(frame, 14 + 22, 14 + 24, (byte) 0);
            MacLevelIPHeaderBuilder.fillIPChecksum(frame);
            assertTrue(Frames.checksumsValid(frame, 14), Frames.hex(frame));
            assertArrayEquals(linkHeader, Arrays.copyOf(frame, 14), "the link header is left alone");
        });
    }

    @Test
    @Order(13)
    void aFullSizeFrameArrivesWhole() {
        within(15, () -> {
            stack.init((String[]) null);
            int experimental = 253;
            stack.setPacketFilter(PacketFilters.protocolTo(link.nearAddress, experimental));
            byte[] payload = new byte[1500 - 20];
            for (int i = 0; i < payload.length; i++) payload[i] = (byte) (i * 7);
            byte[] full = Frames.ethernet(link.nearMac, link.farMac, 0x0800, Frames.ipv4(experimental,
                    Frames.address(link.farAddress), Frames.address(link.nearAddress), payload));
            assertEquals(1514, full.length);
            Process sender = link.farKeepsSending(full, 50, 3_000);
            try {
                AtomicReference<byte[]> received = new AtomicReference<>();
                stack.receive(3_000, null, new PacketCallback() {
                    @Override
                    public boolean callback() {
                        return true;
                    }

                    @Override
                    public boolean callback(byte[] packet, long millis, long micros) {
                        received.set(packet);
                        return true;
                    }
                });
                assertTrue(received.get() != null, "the frame arrived");
                assertEquals(1514, received.get().length);
                assertArrayEquals(full, received.get());
            } finally {
                MacLink.stop(sender);
            }
        });
    }

    @Test
    @Order(14)
    void closeFromAnotherThreadEndsAReceiveWithinASecond() {
        within(20, () -> {
            stack.init((String[]) null);
            AtomicReference<Throwable> failure = new AtomicReference<>();
            Thread receiver = new Thread(() -> {
                try {
                    stack.receive(15_000, new PacketList(), null);
                } catch (MeasurementException e) {
                    // a receive that a close ended may say so
                } catch (Throwable e) {
                    failure.set(e);
                }
            });
            receiver.start();
            Thread.sleep(300);
            assertTrue(receiver.isAlive(), "still waiting");
            long start = System.nanoTime();
            stack.close();
            receiver.join(1_000);
            long took = (System.nanoTime() - start) / 1_000_000;
            assertFalse(receiver.isAlive(), "the receive still runs " + took + " ms after the close");
            assertEquals(null, failure.get());
        });
    }
}
