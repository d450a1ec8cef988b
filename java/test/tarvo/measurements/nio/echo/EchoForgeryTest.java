package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.net.NetworkInterface;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.RawNetworkStack;

/**
 * Answers from hosts that are not the target, played from the router's namespace: a stranger who
 * knows the run's identifier, a host on the path that copies what it sees, and packets another
 * user of the stack left behind.
 */
@Tag("echo")
class EchoForgeryTest {
    private static final String SILENT = "198.51.100.1";
    private static RouterNamespace router;

    @BeforeAll
    static void routerBesideUs() throws Exception {
        // These runs open and close the stacks each, as a run did before the engine kept them.
        EchoEngine.idleClose(Duration.ZERO);
        router = RouterNamespace.up("echo-forgery-" + ProcessHandle.current().pid());
    }

    @AfterAll
    static void noRouter() throws Exception {
        EchoEngine.idleClose(EchoEngine.DEFAULT_IDLE_CLOSE);
        router.down();
    }

    private static List<EchoStatus> statuses(EchoResults results) {
        List<EchoStatus> statuses = new ArrayList<>();
        for (EchoResult result : results.results()) statuses.add(result.status());
        return statuses;
    }

    private static void noNegativeRoundTrip(EchoResults results) {
        for (EchoResult result : results.results()) {
            if (result.rttMicros().isPresent()) assertTrue(result.rttMicros().getAsLong() >= 0, result.toString());
        }
    }

    /** Each listener call of a run that starts something when told the run has started. */
    private static EchoListener onStart(Consumer<EchoResults> action) {
        return new EchoListener() {
            @Override
            public void started(EchoResults run) {
                action.accept(run);
            }

            @Override
            public void result(EchoResult result) {
            }
        };
    }

    /**
     * A host beside the run that read its identifier sends, before the second probe leaves, a
     * Time Exceeded about it with every quoted checksum, once quoting RFC 792's eight bytes and
     * once with a stamp of its own after them: 131,072 errors, none of which counts.
     */
    @Test
    void errorsForgedWithEveryChecksumByAHostThatKnowsTheIdentifierCountForNothing() throws Exception {
        Process forger = router.javaInRouter(Forger.class, RouterNamespace.ROUTER, RouterNamespace.HERE, SILENT, "2",
                "56");
        BufferedReader said = new BufferedReader(new InputStreamReader(forger.getInputStream(), StandardCharsets.UTF_8));
        assertEquals("ready", said.readLine());
        PrintStream told = new PrintStream(forger.getOutputStream(), true, StandardCharsets.UTF_8);
        long[] forgedBy = new long[1];
        Thread waiting = new Thread(() -> {
            try {
                assertEquals("sent 131072", said.readLine());
                forgedBy[0] = System.nanoTime() / 1000;
            } catch (Exception e) {
                forgedBy[0] = -1;
            }
        });
        waiting.start();
        EchoResults results = EchoProbe.to(SILENT).count(2).intervalMillis(1500).timeoutMillis(300)
                .listener(onStart(run -> told.println(run.identifier()))).run();
        waiting.join();
        assertTrue(forger.waitFor(30, TimeUnit.SECONDS));
        assertTrue(forgedBy[0] > 0, "the forger sent every error");
        assertTrue(forgedBy[0] < results.results().get(1).sendMicros().getAsLong(), "all of them before the probe left");
        assertEquals(List.of(EchoStatus.LOST, EchoStatus.LOST), statuses(results), results.toString());
        assertEquals(0, results.summary().icmpErrors());
        noNegativeRoundTrip(results);
    }

    /**
     * A host on the path sees the first probe and answers at once for it and for every probe the
     * run has yet to send, from the silent target: it gets the one probe it saw, with a round trip
     * that is not negative, and none of the others.
     */
    @Test
    void aHostOnThePathThatCopiesTheFirstProbeAnswersThatOneOnly() throws Exception {
        RouterNamespace.Capture capture = router.capture(3000);
        byte[] here = NetworkInterface.getByName("h0").getHardwareAddress();
        List<String> copied = Collections.synchronizedList(new ArrayList<>());
        List<Thread> copier = new ArrayList<>();
        int count = 5;
        EchoResults results = EchoProbe.to(SILENT).count(count).intervalMillis(300).timeoutMillis(300)
                .listener(onStart(run -> {
                    Thread thread = new Thread(() -> {
                        try {
                            byte[] first = firstProbe(capture, run.identifier());
                            for (int seq = 1; seq <= count; seq++) {
                                router.sendFrame(RouterNamespace.hex(copiedReply(first, here, seq)));
                                copied.add("seq " + seq);
                            }
                        } catch (Exception e) {
                            copied.add("failed: " + e);
                        }
                    });
                    thread.start();
                    copier.add(thread);
                })).run();
        for (Thread thread : copier) thread.join();
        assertEquals(count, copied.size(), copied.toString());
        List<EchoStatus> expected = new ArrayList<>(Collections.nCopies(count, EchoStatus.LOST));
        expected.set(0, EchoStatus.REPLY);
        assertEquals(expected, statuses(results), results.toString());
        assertEquals(0, results.summary().duplicates());
        noNegativeRoundTrip(results);
        capture.all();
    }

    /** The first echo request with the identifier that the capture sees, as a frame. */
    private static byte[] firstProbe(RouterNamespace.Capture capture, int identifier) throws Exception {
        for (String line = capture.next(2000); line != null; line = capture.next(2000)) {
            byte[] frame = RouterNamespace.bytes(line);
            if (isEchoRequest(frame, identifier) && EchoPackets.u16(frame, 14 + (frame[14] & 0x0F) * 4 + 6) == 1) {
                return frame;
            }
        }
        throw new AssertionError("the first probe never passed the router");
    }

    /** The reply the target would give to the probe in the frame, for sequence seq, sent back to us. */
    private static byte[] copiedReply(byte[] probeFrame, byte[] ourMac, int seq) {
        byte[] frame = probeFrame.clone();
        System.arraycopy(probeFrame, 0, frame, 6, 6);
        System.arraycopy(ourMac, 0, frame, 0, 6);
        byte[] packet = Arrays.copyOfRange(frame, 14, frame.length);
        System.arraycopy(probeFrame, 14 + 16, packet, 12, 4);
        System.arraycopy(probeFrame, 14 + 12, packet, 16, 4);
        packet[8] = 64;
        packet[20] = 0;
        EchoAnswers.put16(packet, 26, seq);
        EchoPackets.fillChecksums(packet, 0);
        System.arraycopy(packet, 0, frame, 14, packet.length);
        return frame;
    }

    /**
     * Another object of the stack class registered packets (one at once, one for 3 s later) and
     * closed the stack: the next run sends none of them and leaves none behind.
     */
    @Test
    void packetsAnotherObjectLeftRegisteredNeverGoOutWithARun() throws Exception {
        int marker = 0xBEEF;
        try (RawNetworkStack other = new RawNetworkStack()) {
            other.init(RouterNamespace.HERE);
            other.registerPacket(0, stray(marker), -1, -1);
            other.registerPacketMicros(3_000_000, stray(marker), -1, -1);
        }
        RouterNamespace.Capture capture = router.capture(1500);
        long began = System.nanoTime();
        EchoResults results = EchoProbe.to(RouterNamespace.ROUTER).count(3).intervalMillis(5).timeoutMillis(300).run();
        long tookMillis = (System.nanoTime() - began) / 1_000_000;
        assertEquals(3, results.summary().received(), results.toString());
        assertTrue(tookMillis < 1500, "the run took " + tookMillis + " ms");
        List<String> frames = capture.all();
        assertFalse(frames.isEmpty(), "the capture saw the run's probes");
        for (String frame : frames) assertFalse(isEchoRequest(RouterNamespace.bytes(frame), marker), "went out: " + frame);
        try (RawNetworkStack other = new RawNetworkStack()) {
            other.init(RouterNamespace.HERE);
            assertEquals(0, other.send().length, "left behind");
        }
    }

    /** An echo request to the router with the marker as its identifier. */
    private static byte[] stray(int marker) {
        byte[] packet = new byte[20 + 8 + 16];
        System.arraycopy(EchoAnswers.ipv4(Targets.dottedQuad(RouterNamespace.HERE), Targets.dottedQuad(RouterNamespace.ROUTER),
                64, 8 + 16), 0, packet, 0, 20);
        packet[20] = 8;
        EchoAnswers.put16(packet, 24, marker);
        EchoAnswers.put16(packet, 26, 1);
        EchoPackets.fillChecksums(packet, 0);
        return packet;
    }

    private static boolean isEchoRequest(byte[] frame, int identifier) {
        if (frame.length < 14 + 28 || EchoPackets.u16(frame, 12) != 0x0800 || frame[14 + 9] != 1) return false;
        int icmp = 14 + (frame[14] & 0x0F) * 4;
        return frame.length >= icmp + 8 && frame[icmp] == 8 && EchoPackets.u16(frame, icmp + 4) == identifier;
    }
}
