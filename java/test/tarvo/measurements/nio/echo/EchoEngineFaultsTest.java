package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.NetworkInterface;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * What the engine must hold to under a hostile run: an answer after its probe's timeout is late
 * however soon the receiving thread looks at deadlines, what a finite run streams is what it
 * keeps, and a run that joins an engine whose stack failed under another run still ends.
 */
@Tag("echo")
class EchoEngineFaultsTest {
    private static final String SILENT = "198.51.100.2";
    private static RouterNamespace router;

    @BeforeAll
    static void routerBesideUs() throws Exception {
        router = RouterNamespace.up("echo-faults-" + ProcessHandle.current().pid());
        router.inRouter("ip", "neigh", "add", SILENT, "lladdr", "02:00:00:00:00:02", "dev", "d0", "nud", "permanent");
    }

    @AfterAll
    static void noRouter() throws Exception {
        router.down();
    }

    /**
     * A host on the path answers every probe of a silent target just after its timeout, while
     * the probes keep coming: no answer may count as a reply, since none came within its timeout.
     */
    @Test
    void anAnswerAfterItsTimeoutIsNeverAReply() throws Exception {
        int count = 12;
        long timeoutMillis = 100;
        RouterNamespace.Capture capture = router.capture(6000);
        byte[] here = NetworkInterface.getByName("h0").getHardwareAddress();
        List<String> failures = Collections.synchronizedList(new ArrayList<>());
        List<EchoResult> replies = Collections.synchronizedList(new ArrayList<>());
        List<EchoResult> late = Collections.synchronizedList(new ArrayList<>());
        Thread answerer = new Thread(() -> {
            try {
                for (int answered = 0; answered < count; ) {
                    String line = capture.next(3000);
                    if (line == null) return;
                    long seen = System.nanoTime();
                    byte[] frame = RouterNamespace.bytes(line);
                    if (frame.length < 14 + 28 || EchoPackets.u16(frame, 12) != 0x0800 || frame[14 + 9] != 1) continue;
                    int icmp = 14 + (frame[14] & 0x0F) * 4;
                    if (frame[icmp] != 8) continue;
                    long wait = timeoutMillis + 2 - (System.nanoTime() - seen) / 1_000_000;
                    if (wait > 0) Thread.sleep(wait);
                    router.sendFrame(RouterNamespace.hex(reply(frame, here)));
                    answered++;
                }
            } catch (Exception e) {
                failures.add(e.toString());
            }
        });
        answerer.start();
        EchoRunResults run = EchoProbe.to(SILENT).count(count).intervalMillis(60).timeoutMillis(timeoutMillis)
                .listener(new EchoListener() {
                    @Override
                    public void result(EchoResult result) {
                        if (result.status() == EchoStatus.REPLY) replies.add(result);
                    }

                    @Override
                    public void late(EchoResult result) {
                        late.add(result);
                    }
                }).runAll();
        answerer.join();
        capture.all();
        assertEquals(List.of(), failures);
        List<EchoResult> tooLate = new ArrayList<>();
        for (EchoResult reply : replies) {
            if (reply.rttMicros().getAsLong() > timeoutMillis * 1000) tooLate.add(reply);
        }
        assertEquals(List.of(), tooLate, "replies counted after their timeout (late told: " + late.size() + ", replies: " + replies.size() + ")");
        assertEquals(0, run.summary().received(), run.summary().toString());
    }

    /** Every result a finite run streams is the one it keeps for that probe, and its figures are its summary's. */
    @Test
    void aFiniteRunStreamsTheResultsItKeeps() throws Exception {
        Map<Integer, EchoResult> streamed = Collections.synchronizedMap(new TreeMap<>());
        EchoRunning running = EchoProbe.to("127.0.0.1").count(10).intervalMillis(5)
                .listener(result -> streamed.put(result.sequence(), result)).start();
        EchoRunResults run = running.await();
        EchoResults results = run.targets().get(0);
        List<String> differ = new ArrayList<>();
        for (EchoResult kept : results.results()) {
            EchoResult told = streamed.get(kept.sequence());
            if (!kept.equals(told)) differ.add("told " + told + ", kept " + kept);
        }
        assertEquals(List.of(), differ);
        EchoStatistics figures = running.snapshot().targets().get(0);
        assertEquals(results.summary().minRttMicros(), figures.minMicros());
        assertEquals(results.summary().maxRttMicros(), figures.maxMicros());
    }

    /** A run that joins while a stack failure ends another run ends too, with the failure or without it. */
    @Test
    void aRunStartedOnAFailedEngineEnds() throws Exception {
        AtomicInteger batches = new AtomicInteger();
        AtomicInteger told = new AtomicInteger();
        CountDownLatch broke = new CountDownLatch(1);
        EchoRunning failing = EchoProbe.to("127.0.0.1").count(50).intervalMillis(10)
                .hooks(new EchoRun.Hooks(() -> {
                    if (batches.incrementAndGet() == 3) {
                        broke.countDown();
                        throw new IllegalStateException("the stack failed");
                    }
                }))
                // A slow first call keeps the failed run from ending before the next one joins.
                .listener(result -> {
                    if (told.getAndIncrement() == 0) sleep(300);
                }).start();
        broke.await();
        Thread.sleep(50);
        EchoRunning later = EchoProbe.to("127.0.0.2").count(3).intervalMillis(10).timeoutMillis(200).start();
        try {
            assertTimeoutPreemptively(Duration.ofSeconds(5), () -> {
                try {
                    later.await();
                } catch (IllegalStateException e) {
                    // Told the failure: it ended.
                }
            }, "a run joined after the failure never ends");
        } finally {
            // Else the engine stays failed with it, and every later run of this VM waits with it.
            later.cancel();
            try {
                failing.await();
            } catch (IllegalStateException e) {
                assertTrue(e.getMessage().contains("failed"), e.toString());
            }
        }
    }

    private static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** The target's reply to the probe in the frame, sent back to us. */
    private static byte[] reply(byte[] probeFrame, byte[] ourMac) {
        byte[] frame = probeFrame.clone();
        System.arraycopy(probeFrame, 0, frame, 6, 6);
        System.arraycopy(ourMac, 0, frame, 0, 6);
        byte[] packet = Arrays.copyOfRange(frame, 14, frame.length);
        System.arraycopy(probeFrame, 14 + 16, packet, 12, 4);
        System.arraycopy(probeFrame, 14 + 12, packet, 16, 4);
        packet[8] = 64;
        packet[20] = 0;
        EchoPackets.fillChecksums(packet, 0);
        System.arraycopy(packet, 0, frame, 14, packet.length);
        return frame;
    }
}
