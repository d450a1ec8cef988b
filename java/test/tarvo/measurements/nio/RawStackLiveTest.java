package tarvo.measurements.nio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.MeasurementInitializationException;

/** Both raw stacks on real sockets, inside a network namespace holding only lo. */
@Tag("live")
class RawStackLiveTest {
    private static final String[] LOOPBACK = {Probes.LOOPBACK};

    private final RawNetworkStack raw = new RawNetworkStack();
    private final PelkarNetworkStack pelkar = new PelkarNetworkStack();
    private Probes.LogLines log;

    @BeforeEach
    void recordLog() {
        log = new Probes.LogLines();
    }

    @AfterEach
    void closeBoth() {
        raw.close();
        pelkar.close();
        raw.setCallbackBufferSize(10);
        log.close();
    }

    /** Packets of ours of one ICMP type that arrive within the timeout. */
    private static List<byte[]> collect(NetworkStack stack, long timeoutMillis, int type) throws Exception {
        PacketList list = new PacketList();
        stack.receive(timeoutMillis, list, null);
        List<byte[]> ours = new ArrayList<>();
        for (ReceivedPacket packet : list.packets()) {
            if (Probes.isOurs(packet.data, type)) ours.add(packet.data);
        }
        return ours;
    }

    private static void assertRefused(Class<? extends Throwable> type, String message, Executable call) {
        Throwable thrown = assertThrows(type, call);
        assertEquals(message, thrown.getMessage());
    }

    @Test
    void everyEntryRefusesAStackThatIsNotOpen() {
        byte[] packet = Probes.echoRequest(1, 8);
        String uninitialized = "Uninitialized network stack";
        raw.close();
        assertTrue(log.snapshot().isEmpty(), "close of a closed stack logs nothing");

        Class<MeasurementInitializationException> mie = MeasurementInitializationException.class;
        assertRefused(mie, uninitialized, () -> raw.receive(1000, null, null));
        assertRefused(mie, uninitialized, () -> raw.registerPacket(0, packet, -1, -1));
        assertRefused(mie, uninitialized, () -> raw.send());
        assertRefused(mie, uninitialized, () -> raw.sendPacket(packet, -1, -1));
        long start = System.nanoTime();
        assertRefused(mie, uninitialized, () -> raw.sendTimedPacket(packet, 120, 0));
        assertTrue(System.nanoTime() - start >= 119_000_000L, "the delay is slept before the check");

        for (String[] addresses : new String[][] {null, {}, {null}}) {
            assertRefused(mie, uninitialized, () -> raw.init(addresses));
        }
        assertTrue(log.snapshot().isEmpty(), "nothing was opened for an empty address list");
    }

    @Test
    void initOpensLogsAndRefusesASecondInit() throws Exception {
        raw.init(LOOPBACK);
        assertRefused(MeasurementInitializationException.class, "Network Stack must close before re initialization",
                () -> raw.init(LOOPBACK));
        assertTrue(raw.sendPacket(Probes.echoRequest(2, 8), -1, -1) > 0, "still open after the refused init");
        assertRefused(MeasurementException.class, "Native : No Buffer or callback context.",
                () -> raw.receive(1000, null, null));
        raw.close();

        List<String> lines = log.snapshot();
        assertEquals("INFO|Initializing Listener with Address 127.0.0.1", lines.get(0));
        assertEquals("INFO|Socket initialization completed succesfully", lines.get(1));
        assertTrue(lines.get(2).matches("INFO\\|Closing socket \\d+\\."), lines.get(2));
        assertEquals(3, lines.size(), lines.toString());
    }

    @Test
    void anAddressNotOnTheMachineFailsToBindAndLeaksNothing() throws Exception {
        int descriptors = openSockets();
        for (int i = 0; i < 20; i++) {
            assertRefused(MeasurementInitializationException.class, "Uninitialized network stack",
                    () -> raw.init(new String[] {"10.1.2.3"}));
        }
        assertEquals(descriptors, openSockets(), "a failed init closes what it opened");
        assertTrue(log.snapshot().contains("SEVERE|bind failed for recvsock 10.1.2.3"), log.snapshot().toString());
        raw.init(LOOPBACK);
    }

    private static int openSockets() {
        return OpenSockets.count();
    }

    @Test
    void theTwoStacksOpenAndCloseIndependently() throws Exception {
        raw.init(LOOPBACK);
        pelkar.init(LOOPBACK);
        raw.close();
        assertThrows(MeasurementInitializationException.class, () -> raw.sendPacket(Probes.echoRequest(3, 8), -1, -1));

        assertTrue(pelkar.sendPacket(Probes.echoRequest(3, 8), -1, -1) > 0);
        assertEquals(1, collect(pelkar, 300, 0).size(), "pelkar still receives its echo reply");

        raw.init(LOOPBACK);
        pelkar.close();
        assertTrue(raw.sendPacket(Probes.echoRequest(4, 8), -1, -1) > 0);
        assertEquals(1, collect(raw, 300, 0).size());
    }

    @Test
    void aStampedEchoRequestComesBackWithItsStamp() throws Exception {
        raw.init(LOOPBACK);
        byte[] request = Probes.echoRequest(5, 16);
        byte[] original = request.clone();
        long sendTime = raw.sendPacket(request, Probes.STAMP_OFFSET, 0);
        assertArrayEquals(original, request, "the stamp does not reach the Java array");

        List<ReceivedPacket> replies = new ArrayList<>();
        raw.receive(2000, null, new PacketCallback() {
            @Override
            public boolean callback() {
                throw new AssertionError("no batch callback without a buffer");
            }

            @Override
            public boolean callback(byte[] packet, long millis, long micros) {
                if (Probes.isOurs(packet, 0)) replies.add(new ReceivedPacket(packet, millis, micros));
                return !replies.isEmpty();
            }
        });
        assertEquals(1, replies.size(), "the kernel answered, so the refreshed checksums were right");
        ReceivedPacket reply = replies.get(0);
        long stampToSend = (sendTime - Probes.stamp(reply.data)) & 0xFFFFFFFFL;
        assertTrue(stampToSend < 5_000, "stamp taken just before the send time: " + stampToSend + " us");
        assertTrue(reply.receiveTimeMicros >= sendTime && reply.receiveTimeMicros - sendTime < 1_000_000);
        assertTrue(Math.abs(reply.receiveTimeMillis - System.currentTimeMillis()) < 5_000);
    }

    @Test
    void aStampWithoutChecksumRefreshIsDroppedByTheKernel() throws Exception {
        raw.init(LOOPBACK);
        raw.sendPacket(Probes.echoRequest(6, 16), Probes.STAMP_OFFSET, -1);
        assertEquals(1, collect(raw, 400, 8).size(), "the request itself went out");
        raw.sendPacket(Probes.echoRequest(6, 16), Probes.STAMP_OFFSET, -1);
        assertEquals(0, collect(raw, 400, 0).size(), "its stale ICMP checksum got no reply");

        // Without a stamp the packet goes out byte for byte, checksums and all.
        byte[] request = Probes.echoRequest(7, 16);
        raw.sendPacket(request, -1, 0);
        List<byte[]> replies = collect(raw, 400, 0);
        assertEquals(1, replies.size());
        for (int i = Probes.STAMP_OFFSET; i < request.length; i++) assertEquals(7, replies.get(0)[i]);
    }

    @Test
    void aScheduleLeavesInRegistrationOrderWithItsSpacing() throws Exception {
        raw.init(LOOPBACK);
        long[] offsets = {0, 15, 30, 30, 60};
        for (int i = 0; i < offsets.length; i++) {
            raw.registerPacket(offsets[i], Probes.echoRequest(10 + i, 16), Probes.STAMP_OFFSET, 0);
        }
        long[] sendTimes = raw.send();
        assertEquals(offsets.length, sendTimes.length);
        for (int i = 1; i < offsets.length; i++) {
            double spacing = (sendTimes[i] - sendTimes[0]) / 1000.0;
            assertTrue(spacing >= offsets[i] - 1.5 && spacing < offsets[i] + 15, i + ": " + spacing + " ms");
        }
        assertEquals(0, raw.send().length, "the batch emptied the schedule");

        List<byte[]> replies = collect(raw, 400, 0);
        assertEquals(offsets.length, replies.size());
        for (int i = 0; i < offsets.length; i++) {
            assertEquals(10 + i, Probes.sequence(replies.get(i)));
            long stampToSend = (sendTimes[i] - Probes.stamp(replies.get(i))) & 0xFFFFFFFFL;
            assertTrue(stampToSend < 5_000, "stamp of packet " + i);
        }
    }

    @Test
    void theThreeDeliveryModesOverTheSocket() throws Exception {
        raw.init(LOOPBACK);
        // Buffer only: everything to the deadline, no callback.
        for (int i = 0; i < 3; i++) raw.sendPacket(Probes.echoRequest(20 + i, 8), -1, -1);
        long start = System.nanoTime();
        PacketList list = new PacketList();
        raw.receive(400, list, null);
        assertTrue(System.nanoTime() - start >= 290_000_000L, "runs until less than 100 ms remain");
        assertEquals(6, list.size(), "three requests and three replies");
        for (ReceivedPacket packet : list.packets()) assertEquals(36, packet.data.length);

        // Callback only: true ends the call.
        for (int i = 0; i < 3; i++) raw.sendPacket(Probes.echoRequest(30 + i, 8), -1, -1);
        List<Integer> seen = new ArrayList<>();
        start = System.nanoTime();
        raw.receive(10_000, null, new PacketCallback() {
            @Override
            public boolean callback() {
                return true;
            }

            @Override
            public boolean callback(byte[] packet, long millis, long micros) {
                seen.add(Probes.sequence(packet));
                return seen.size() == 2;
            }
        });
        assertTrue(System.nanoTime() - start < 5_000_000_000L);
        assertEquals(2, seen.size());

        // Both: a batch callback each time more than the buffer size were added, and once at the end.
        collect(raw, 150, 0);
        raw.setCallbackBufferSize(3);
        for (int i = 0; i < 5; i++) raw.sendPacket(Probes.echoRequest(40 + i, 8), -1, -1);
        PacketList batched = new PacketList();
        List<Integer> batchSizes = new ArrayList<>();
        raw.receive(400, batched, new PacketCallback() {
            @Override
            public boolean callback() {
                batchSizes.add(batched.size());
                return false;
            }

            @Override
            public boolean callback(byte[] packet, long millis, long micros) {
                throw new AssertionError("no per-packet callback with a buffer");
            }
        });
        assertEquals(List.of(4, 4, 2), batchSizes);
        assertEquals(0, batched.size(), "cleared after the final batch");
    }

    @Test
    void aTimedPacketWaitsItsDelayAndANegativeDelayNotAtAll() throws Exception {
        raw.init(LOOPBACK);
        long start = System.nanoTime();
        assertTrue(raw.sendTimedPacket(Probes.echoRequest(80, 8), Integer.MIN_VALUE, 0) > 0);
        assertTrue(System.nanoTime() - start < 100_000_000L, "no sleep for a negative delay");
        start = System.nanoTime();
        assertTrue(raw.sendTimedPacket(Probes.echoRequest(81, 8), 80, 0) > 0);
        assertTrue(System.nanoTime() - start >= 79_000_000L);
        List<byte[]> replies = collect(raw, 300, 0);
        assertEquals(2, replies.size());
        assertEquals(80, replies.get(0)[Probes.STAMP_OFFSET], "sent unchanged, without a stamp");
    }

    @Test
    void packetsThatDoNotFitAreRefusedBeforeAnythingIsSent() throws Exception {
        raw.init(LOOPBACK);
        Object[][] cases = {
            {19, -1, "Native : packet of 19 bytes is shorter than 20 bytes (timestamp offset -1)"},
            {0, 0, "Native : packet of 0 bytes is shorter than 20 bytes (timestamp offset 0)"},
            {28, 25, "Native : timestamp offset 25 leaves no room for the 4-byte stamp in a packet of 28 bytes"},
            {28, -2, "Native : timestamp offset -2 leaves no room for the 4-byte stamp in a packet of 28 bytes"},
            {28, Integer.MAX_VALUE,
                "Native : timestamp offset 2147483647 leaves no room for the 4-byte stamp in a packet of 28 bytes"},
        };
        for (Object[] c : cases) {
            byte[] packet = new byte[(Integer) c[0]];
            int offset = (Integer) c[1];
            String message = (String) c[2];
            assertRefused(MeasurementException.class, message, () -> raw.sendPacket(packet, offset, 0));
            assertRefused(MeasurementException.class, message, () -> raw.registerPacket(0, packet, offset, 0));
            if (offset == -1) {
                assertRefused(MeasurementException.class, message, () -> raw.sendTimedPacket(packet, 0, 0));
            }
        }
        assertEquals(0, raw.send().length, "nothing was registered");
        assertRefused(NullPointerException.class, "packet must not be null", () -> raw.sendPacket(null, -1, -1));
        assertRefused(NullPointerException.class, "packet must not be null", () -> raw.registerPacket(0, null, -1, -1));
        assertRefused(NullPointerException.class, "packet must not be null", () -> raw.sendTimedPacket(null, 0, 0));

        // The last place a stamp fits.
        byte[] request = Probes.echoRequest(50, 4);
        assertTrue(raw.sendPacket(request, request.length - 4, 0) > 0);
        assertEquals(1, collect(raw, 300, 0).size());
    }

    @Test
    void failedSendsAndOversizedDatagramsAreLogged() throws Exception {
        raw.init(LOOPBACK);
        byte[] tooLong = new byte[70_000];
        System.arraycopy(Probes.echoRequest(60, 8), 0, tooLong, 0, 36);
        assertEquals(-1, raw.sendPacket(tooLong, -1, -1));
        raw.registerPacket(0, tooLong, -1, -1);
        raw.registerPacket(0, Probes.echoRequest(61, 8), -1, -1);
        long[] times = raw.send();
        assertEquals(-1, times[0]);
        assertTrue(times[1] > 0, "a failed send does not stop the batch");
        assertTrue(log.snapshot().contains("SEVERE|send failed with error: 10040"), log.snapshot().toString());
        collect(raw, 200, 0);

        // A datagram beyond the 2048-byte receive buffer is consumed and logged.
        raw.sendPacket(Probes.echoRequest(62, 3000), -1, -1);
        raw.sendPacket(Probes.echoRequest(63, 8), -1, -1);
        List<byte[]> replies = collect(raw, 400, 0);
        assertEquals(1, replies.size());
        assertEquals(63, Probes.sequence(replies.get(0)));
        assertTrue(log.snapshot().contains("SEVERE|Socket Error : 10040"), log.snapshot().toString());
    }

    @Test
    void oneReceiveDeliversAHundredThousandPackets() throws Exception {
        raw.init(LOOPBACK);
        pelkar.init(LOOPBACK);
        AtomicBoolean done = new AtomicBoolean();
        Thread sender = new Thread(() -> {
            byte[] request = Probes.echoRequest(70, 8);
            try {
                while (!done.get()) pelkar.sendPacket(request, -1, -1);
            } catch (MeasurementException e) {
                throw new IllegalStateException(e);
            }
        });
        long[] count = {0};
        sender.start();
        try {
            raw.receive(120_000, null, new PacketCallback() {
                @Override
                public boolean callback() {
                    return true;
                }

                @Override
                public boolean callback(byte[] packet, long millis, long micros) {
                    return ++count[0] >= 100_000;
                }
            });
        } finally {
            done.set(true);
            sender.join();
        }
        assertEquals(100_000, count[0]);
        assertFalse(log.snapshot().stream().anyMatch(line -> line.startsWith("SEVERE")), log.snapshot().toString());
    }
}
