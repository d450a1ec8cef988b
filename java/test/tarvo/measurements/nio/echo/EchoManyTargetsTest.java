package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.NetworkInterface;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * Runs of many targets against the router namespace: it answers for itself (192.0.2.2,
 * 198.51.100.254) and, by a local route, for every address of 198.18.0.0/24; 198.51.100.1 to .3
 * are neighbours on its far link that never answer; it has no route to 203.0.113.0/24, so probes
 * there draw a Destination Unreachable.
 */
@Tag("echo")
class EchoManyTargetsTest {
    private static final String ROUTER = RouterNamespace.ROUTER;
    private static final List<String> SILENT = List.of("198.51.100.1", "198.51.100.2", "198.51.100.3");
    private static final List<String> UNREACHABLE = List.of("203.0.113.1", "203.0.113.2");
    private static RouterNamespace router;

    @BeforeAll
    static void routerBesideUs() throws Exception {
        router = RouterNamespace.up("echo-many-" + ProcessHandle.current().pid());
        router.inRouter("ip", "route", "add", "local", "198.18.0.0/24", "dev", "lo");
        for (int i = 2; i <= 3; i++) {
            router.inRouter("ip", "neigh", "add", "198.51.100." + i, "lladdr", "02:00:00:00:00:0" + i, "dev", "d0", "nud",
                    "permanent");
        }
    }

    @AfterAll
    static void noRouter() throws Exception {
        router.down();
    }

    private static List<String> answering(int from, int count) {
        List<String> targets = new ArrayList<>();
        for (int i = from; i < from + count; i++) targets.add("198.18.0." + i);
        return targets;
    }

    /** What a listener was told, in order, each with the library's clock when it was. */
    private static class Told implements EchoListener {
        final List<EchoResults> started = Collections.synchronizedList(new ArrayList<>());
        final List<EchoResult> results = Collections.synchronizedList(new ArrayList<>());
        final List<Long> at = Collections.synchronizedList(new ArrayList<>());
        final List<EchoResult> late = Collections.synchronizedList(new ArrayList<>());
        final List<EchoResult> duplicates = Collections.synchronizedList(new ArrayList<>());
        volatile EchoRunResults finished;

        @Override
        public void started(EchoResults run) {
            started.add(run);
        }

        @Override
        public void result(EchoResult result) {
            results.add(result);
            at.add(System.nanoTime() / 1000);
        }

        @Override
        public void late(EchoResult result) {
            late.add(result);
        }

        @Override
        public void duplicate(EchoResult result) {
            duplicates.add(result);
        }

        @Override
        public void finished(EchoRunResults results) {
            finished = results;
        }
    }

    private static List<EchoStatus> statuses(EchoResults results) {
        List<EchoStatus> statuses = new ArrayList<>();
        for (EchoResult result : results.results()) statuses.add(result.status());
        return statuses;
    }

    /**
     * One run: answering targets (one of them twice, one on loopback from another source), silent
     * ones and unreachable ones. Each gets its own outcomes, with identifiers of its own; the
     * answers are told before any loss, whose deadline comes later; the errors count per target.
     */
    @Test
    void manyTargetsSomeSilentSomeUnreachableSomeAnswering() throws Exception {
        List<String> answering = new ArrayList<>(List.of(ROUTER, "198.51.100.254", ROUTER, "127.0.0.1"));
        answering.addAll(answering(1, 20));
        List<String> targets = new ArrayList<>(answering);
        targets.addAll(SILENT);
        targets.addAll(UNREACHABLE);
        Told told = new Told();
        long timeoutMillis = 300;
        EchoRunResults run = EchoProbe.to(targets).count(2).intervalMillis(100).timeoutMillis(timeoutMillis)
                .listener(told).runAll();

        assertEquals(targets.size(), run.targets().size());
        Set<Long> routes = new HashSet<>();
        for (int t = 0; t < targets.size(); t++) {
            EchoResults one = run.targets().get(t);
            String target = targets.get(t);
            assertEquals(target, one.target(), "in the order given");
            assertTrue(routes.add((long) Targets.dottedQuad(one.address()) << 16 | one.identifier()),
                    "a target to the same address with the same identifier: " + one);
            assertEquals(target.equals("127.0.0.1") ? "127.0.0.1" : RouterNamespace.HERE, one.source(), one.toString());
            List<EchoStatus> expected = answering.contains(target) ? List.of(EchoStatus.REPLY, EchoStatus.REPLY)
                    : SILENT.contains(target) ? List.of(EchoStatus.LOST, EchoStatus.LOST)
                    : List.of(EchoStatus.UNREACHABLE, EchoStatus.UNREACHABLE);
            assertEquals(expected, statuses(one), one.toString());
            for (EchoResult result : one.results()) {
                assertEquals(target, result.target());
                if (result.status() == EchoStatus.REPLY) {
                    assertEquals(target, result.from().orElseThrow());
                    assertTrue(result.rttMicros().getAsLong() < 50_000, "slowed down by the others: " + result);
                }
                if (result.status() == EchoStatus.UNREACHABLE) {
                    assertEquals(ROUTER, result.from().orElseThrow());
                    assertEquals(0, result.icmpCode().getAsInt(), "network unreachable");
                }
                assertTrue(result.latenessMicros().orElse(0) >= 0, "early: " + result);
            }
            assertEquals(UNREACHABLE.contains(target) ? 2 : 0, one.summary().icmpErrors(), one.toString());
            assertEquals(0, one.summary().duplicates(), one.toString());
            // Spread over each interval: target t leaves t / n of the interval after the first.
            assertEquals(Math.round(100_000.0 * t / targets.size()), one.results().get(0).scheduledMicros());
            assertEquals(Math.round(100_000 + 100_000.0 * t / targets.size()), one.results().get(1).scheduledMicros());
        }
        EchoSummary summary = run.summary();
        assertEquals(2 * answering.size(), summary.received(), summary.toString());
        assertEquals(2 * SILENT.size(), summary.lost());
        assertEquals(2 * UNREACHABLE.size(), summary.icmpErrors());
        assertEquals(2 * targets.size(), summary.transmitted());
        assertFalse(run.cancelled());

        // Told as they happened: every answer before the first loss, each loss at its deadline.
        assertEquals(targets.size(), told.started.size(), "started once per target");
        assertEquals(2 * targets.size(), told.results.size(), "one outcome per probe");
        assertEquals(run, told.finished, "finished with what the run returned");
        int firstLoss = -1;
        for (int i = 0; i < told.results.size(); i++) {
            EchoResult result = told.results.get(i);
            assertTrue(targets.contains(result.target()), result.toString());
            if (result.status() == EchoStatus.LOST) {
                if (firstLoss < 0) firstLoss = i;
                long deadline = result.sendMicros().getAsLong() + timeoutMillis * 1000;
                long when = told.at.get(i);
                assertTrue(when >= deadline && when < deadline + 1_000_000, "lost told " + (when - deadline) + " us after its deadline");
            } else if (result.status() == EchoStatus.REPLY) {
                assertTrue(firstLoss < 0, "a reply held back behind a loss: " + told.results);
            }
        }
    }

    /**
     * A target this namespace has no route to (an unreachable route) among answering ones: the
     * kernel refuses each of its probes, SEND_FAILED with its code, and the others answer as they
     * would without it. A run none of whose targets has a route fails before it sends, naming it.
     */
    @Test
    void aTargetWithoutARouteChangesNothingForTheOthers() throws Exception {
        String unrouted = "203.0.113.77";
        RouterNamespace.run("ip", "route", "add", "unreachable", unrouted + "/32");
        try {
            List<String> targets = List.of(ROUTER, unrouted, "127.0.0.1");
            Told told = new Told();
            EchoRunResults run = EchoProbe.to(targets).count(3).intervalMillis(20).timeoutMillis(500).listener(told)
                    .runAll();
            for (int t = 0; t < targets.size(); t++) {
                EchoResults one = run.targets().get(t);
                if (!targets.get(t).equals(unrouted)) {
                    assertEquals(List.of(EchoStatus.REPLY, EchoStatus.REPLY, EchoStatus.REPLY), statuses(one), one.toString());
                    continue;
                }
                assertEquals(RouterNamespace.HERE, one.source(), "the first routed target's source");
                assertEquals(List.of(EchoStatus.SEND_FAILED, EchoStatus.SEND_FAILED, EchoStatus.SEND_FAILED), statuses(one),
                        one.toString());
                for (EchoResult result : one.results()) assertEquals(10065, result.sendError().getAsInt(), "no route to host");
                assertEquals(3, one.summary().sendFailures(), one.toString());
            }
            assertEquals(6, run.summary().received(), run.summary().toString());
            assertEquals(9, told.results.size(), "every outcome told");

            MeasurementException alone = assertThrows(MeasurementException.class,
                    () -> EchoProbe.to(unrouted, unrouted).count(1).runAll());
            assertTrue(alone.getMessage().startsWith("no route to " + unrouted + ": "), alone.getMessage());
        } finally {
            RouterNamespace.run("ip", "route", "del", "unreachable", unrouted + "/32");
        }
    }

    /** Each probe's loss is told at its deadline, the first long before the run ends. */
    @Test
    void eachLossIsToldAtItsDeadlineBeforeTheRunEnds() throws Exception {
        Told told = new Told();
        long began = System.nanoTime() / 1000;
        EchoResults results = EchoProbe.to(SILENT.get(0)).count(3).intervalMillis(400).timeoutMillis(150).listener(told).run();
        long ended = System.nanoTime() / 1000;
        assertEquals(List.of(EchoStatus.LOST, EchoStatus.LOST, EchoStatus.LOST), statuses(results), results.toString());
        assertEquals(3, told.results.size());
        for (int i = 0; i < 3; i++) {
            long deadline = told.results.get(i).sendMicros().getAsLong() + 150_000;
            assertTrue(told.at.get(i) >= deadline, "told before its deadline");
            assertTrue(told.at.get(i) < deadline + 1_000_000, "told " + (told.at.get(i) - deadline) + " us after its deadline");
        }
        assertTrue(told.at.get(0) < ended - 500_000, "the first loss was told at the end");
        // The run ends when the last probe is lost, not a timeout after the last one left as before.
        assertTrue(ended - began < 3_000_000, "took " + (ended - began) + " us");
    }

    /**
     * A reply after its probe was told lost is late: told to late(), counted in late() and in
     * nothing else. Played by a host on the path that copies the first probe of a silent target
     * and answers it only after its timeout.
     */
    @Test
    void aReplyAfterTheTimeoutIsLate() throws Exception {
        RouterNamespace.Capture capture = router.capture(4000);
        byte[] here = NetworkInterface.getByName("h0").getHardwareAddress();
        List<String> failures = Collections.synchronizedList(new ArrayList<>());
        List<Thread> copier = new ArrayList<>();
        Told told = new Told() {
            @Override
            public void started(EchoResults run) {
                super.started(run);
                Thread thread = new Thread(() -> {
                    try {
                        byte[] first = firstProbe(capture, run.identifier());
                        Thread.sleep(400);
                        router.sendFrame(RouterNamespace.hex(reply(first, here)));
                    } catch (Exception e) {
                        failures.add(e.toString());
                    }
                });
                thread.start();
                copier.add(thread);
            }
        };
        EchoRunning running = EchoProbe.to(SILENT.get(0)).count(2).intervalMillis(1200).timeoutMillis(150).listener(told)
                .start();
        EchoRunResults run = running.await();
        for (Thread thread : copier) thread.join();
        capture.all();
        assertEquals(List.of(), failures);
        EchoResults results = run.targets().get(0);
        assertEquals(List.of(EchoStatus.LOST, EchoStatus.LOST), statuses(results), results.toString());
        assertEquals(1, told.late.size(), told.late.toString());
        EchoResult late = told.late.get(0);
        assertTrue(late.late() && late.status() == EchoStatus.REPLY && late.sequence() == 1, late.toString());
        assertTrue(late.rttMicros().getAsLong() > 150_000, late.toString());
        assertEquals(1, results.summary().late());
        assertEquals(0, results.summary().received());
        assertEquals(0, results.summary().duplicates());
        assertEquals(2, results.summary().lost());
        EchoStatistics statistics = running.snapshot().targets().get(0);
        assertEquals(1, statistics.late());
        assertEquals(2, statistics.lost());
        assertEquals(0, statistics.received());
        assertEquals(List.of(EchoStatus.LOST, EchoStatus.LOST), told.results.stream().map(EchoResult::status).toList());
    }

    private static byte[] firstProbe(RouterNamespace.Capture capture, int identifier) throws Exception {
        for (String line = capture.next(3000); line != null; line = capture.next(3000)) {
            byte[] frame = RouterNamespace.bytes(line);
            if (frame.length < 14 + 28 || EchoPackets.u16(frame, 12) != 0x0800 || frame[14 + 9] != 1) continue;
            int icmp = 14 + (frame[14] & 0x0F) * 4;
            if (frame[icmp] == 8 && EchoPackets.u16(frame, icmp + 4) == identifier && EchoPackets.u16(frame, icmp + 6) == 1) {
                return frame;
            }
        }
        throw new AssertionError("the first probe never passed the router");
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

    /**
     * A continuous run cancelled after two seconds: its results were streamed, none kept, and its
     * running statistics are those the streamed results give, target by target.
     */
    @Test
    void aContinuousRunsStatisticsAreThoseOfItsStreamedResults() throws Exception {
        List<String> targets = new ArrayList<>(List.of(ROUTER, SILENT.get(0)));
        targets.addAll(answering(30, 6));
        Told told = new Told();
        EchoRunning running = EchoProbe.to(targets).continuous().intervalMillis(40).timeoutMillis(200)
                .statisticsWindow(Duration.ofSeconds(1)).listener(told).start();
        Thread.sleep(1000);
        EchoSnapshot early = running.snapshot();
        Thread.sleep(1000);
        running.cancel();
        EchoRunResults run = running.await();
        EchoSnapshot last = running.snapshot();
        assertTrue(run.cancelled());
        assertTrue(early.takenMicros() < last.takenMicros());

        Map<String, List<EchoResult>> streamed = new HashMap<>();
        for (String target : targets) streamed.put(target, new ArrayList<>());
        for (EchoResult result : told.results) streamed.get(result.target()).add(result);
        for (int t = 0; t < targets.size(); t++) {
            String target = targets.get(t);
            List<EchoResult> mine = streamed.get(target);
            EchoStatistics statistics = last.targets().get(t);
            EchoStatistics before = early.targets().get(t);
            assertEquals(target, statistics.target());
            assertTrue(mine.size() >= 40, target + ": " + mine.size() + " results in 2 s at 40 ms");
            assertTrue(before.transmitted() < statistics.transmitted(), "the early snapshot is earlier");
            assertEquals(mine.size(), statistics.transmitted() + statistics.notSent(), statistics.toString());
            long[] rtts = mine.stream().filter(r -> r.status() == EchoStatus.REPLY).mapToLong(r -> r.rttMicros().getAsLong())
                    .toArray();
            long lost = mine.stream().filter(r -> r.status() == EchoStatus.LOST).count();
            assertEquals(rtts.length, statistics.received(), statistics.toString());
            assertEquals(lost, statistics.lost(), statistics.toString());
            if (target.equals(SILENT.get(0))) {
                assertEquals(mine.size(), lost + statistics.notSent(), statistics.toString());
            } else {
                // A probe in flight at the cancel is lost then.
                assertTrue(lost + statistics.notSent() <= 2, statistics.toString());
            }
            EchoResults results = run.targets().get(t);
            assertEquals(List.of(), results.results(), "streamed, not kept");
            assertEquals(statistics.received(), results.summary().received());
            assertEquals(statistics.lost(), results.summary().lost());
            if (rtts.length == 0) {
                assertTrue(statistics.minMicros().isEmpty() && statistics.percentileMicros(50).isEmpty());
                continue;
            }
            assertEquals(EchoSummary.min(rtts), statistics.minMicros().getAsLong());
            assertEquals(EchoSummary.max(rtts), statistics.maxMicros().getAsLong());
            assertEquals(EchoSummary.mean(rtts), statistics.avgMicros().getAsDouble(), 1e-9 * EchoSummary.mean(rtts));
            assertEquals(EchoSummary.mdev(rtts), statistics.mdevMicros().getAsDouble(), 1e-6 * (1 + EchoSummary.mdev(rtts)));
            assertEquals(EchoSummary.jitter(rtts), statistics.jitterMicros().getAsDouble(), 1e-9 * (1 + EchoSummary.jitter(rtts)));
            for (int percent : new int[] {50, 90, 99, 100}) {
                long exact = EchoSummary.percentile(rtts, percent);
                long fromHistogram = statistics.percentileMicros(percent).getAsLong();
                assertTrue(Math.abs(fromHistogram - exact) <= exact * statistics.relativeError(), percent + "%: " + fromHistogram + " for " + exact);
            }
            assertEquals(statistics.minMicros(), results.summary().minRttMicros());
            assertEquals(statistics.percentileMicros(90), results.summary().rttPercentileMicros(90));
            EchoStatistics window = statistics.window();
            assertTrue(window.received() >= 10 && window.received() < statistics.received(), window.toString());
            assertEquals(window, window.window());
        }
        EchoStatistics total = last.total();
        long received = 0;
        for (EchoStatistics one : last.targets()) received += one.received();
        assertEquals(received, total.received());
        assertEquals(run.summary().received(), total.received());
        assertNotEquals(0, total.lost());
    }
}
