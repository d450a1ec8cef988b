package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.NetworkInterface;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.OptionalLong;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.PelkarNetworkStack;
import tarvo.measurements.nio.Probes;
import tarvo.measurements.nio.RawNetworkStack;
import tarvo.measurements.nio.error.MeasurementInitializationException;

/**
 * Echo runs against real answers: this namespace (a test's own) at 192.0.2.1, a router
 * namespace at 192.0.2.2 that forwards to 198.51.100.0/24, where nothing answers, and has no
 * route anywhere else.
 */
@Tag("echo")
class EchoLiveTest {
    private static final String ROUTER = "192.0.2.2";
    private static final String SILENT = "198.51.100.1";
    private static final String NOWHERE = "203.0.113.1";
    private static final String NAMESPACE = "echo-router-" + ProcessHandle.current().pid();
    private static final String ROUTER_NAMESPACE = System.getenv("TARVO_ROUTER_NAMESPACE");

    @BeforeAll
    static void routerBesideUs() throws Exception {
        // These runs open and close the stacks each, as a run did before the engine kept them.
        EchoEngine.idleClose(Duration.ZERO);
        assertEquals(List.of("lo"), interfaces(), "run only inside tests/net/in-private-netns");
        assertTrue(ROUTER_NAMESPACE != null, "TARVO_ROUTER_NAMESPACE names tests/net/router-namespace");
        run(ROUTER_NAMESPACE, "up", NAMESPACE);
    }

    @AfterAll
    static void noRouter() throws Exception {
        EchoEngine.idleClose(EchoEngine.DEFAULT_IDLE_CLOSE);
        run(ROUTER_NAMESPACE, "down", NAMESPACE);
    }

    private static List<String> interfaces() throws Exception {
        List<String> names = new ArrayList<>();
        for (NetworkInterface device : Collections.list(NetworkInterface.getNetworkInterfaces())) {
            names.add(device.getName());
        }
        return names;
    }

    private static String run(String... command) throws Exception {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(process.waitFor(30, TimeUnit.SECONDS), String.join(" ", command));
        assertEquals(0, process.exitValue(), String.join(" ", command) + ": " + output);
        return output;
    }

    private static List<EchoStatus> statuses(EchoResults results) {
        List<EchoStatus> statuses = new ArrayList<>();
        for (EchoResult result : results.results()) statuses.add(result.status());
        return statuses;
    }

    @Test
    void repliesLossAndTheRoutersErrors() throws Exception {
        List<EchoResult> live = new ArrayList<>();
        EchoResults replies = EchoProbe.to(ROUTER).count(3).intervalMillis(5).timeoutMillis(500)
                .listener(live::add).run();
        assertEquals(List.of(EchoStatus.REPLY, EchoStatus.REPLY, EchoStatus.REPLY), statuses(replies), replies.toString());
        assertEquals(3, live.size(), "one result each as it came");
        for (EchoResult result : replies.results()) {
            assertEquals(ROUTER, result.from().orElseThrow());
            assertEquals(64, result.replyTtl().getAsInt());
            assertEquals(64, result.replyBytes().getAsInt());
            long rtt = result.rttMicros().getAsLong();
            assertTrue(rtt >= 0 && rtt < 200_000, result.toString());
            assertEquals(replies.transmitTimesTold(), result.rttFromTransmitTime(), result.toString());
            assertTrue(result.latenessMicros().getAsLong() >= 0, result.toString());
        }
        assertEquals(0, replies.summary().lossPercent());
        assertEquals(3, replies.summary().received());
        assertTrue(replies.summary().jitterMicros().isPresent());

        EchoResults lost = EchoProbe.to(SILENT).count(2).intervalMillis(1).timeoutMillis(200).run();
        assertEquals(List.of(EchoStatus.LOST, EchoStatus.LOST), statuses(lost), lost.toString());
        assertEquals(100, lost.summary().lossPercent());
        assertTrue(lost.results().get(1).latenessMicros().isPresent());

        EchoResults expired = EchoProbe.to(SILENT).ttl(1).count(3).intervalMillis(2).timeoutMillis(500).run();
        assertEquals(List.of(EchoStatus.TIME_EXCEEDED, EchoStatus.TIME_EXCEEDED, EchoStatus.TIME_EXCEEDED),
                statuses(expired), expired.toString());
        EchoResult first = expired.results().get(0);
        assertEquals(ROUTER, first.from().orElseThrow());
        assertEquals(11, first.icmpType().getAsInt());
        assertEquals(0, first.icmpCode().getAsInt());
        assertTrue(first.rttMicros().isPresent());
        assertEquals(3, expired.summary().icmpErrors());
        assertEquals(0, expired.summary().received());

        EchoResults unreachable = EchoProbe.to(NOWHERE).count(2).intervalMillis(2).timeoutMillis(500).run();
        assertEquals(List.of(EchoStatus.UNREACHABLE, EchoStatus.UNREACHABLE), statuses(unreachable),
                unreachable.toString());
        assertEquals(3, unreachable.results().get(1).icmpType().getAsInt());
        assertEquals(0, unreachable.results().get(1).icmpCode().getAsInt(), "network unreachable");

        EchoResults tooBig = EchoProbe.to(SILENT).payloadBytes(1400).count(1).timeoutMillis(500).run();
        EchoResult needsFragments = tooBig.results().get(0);
        assertEquals(EchoStatus.UNREACHABLE, needsFragments.status(), tooBig.toString());
        assertEquals(4, needsFragments.icmpCode().getAsInt(), "fragmentation needed and DF set");
        assertEquals(1280, needsFragments.nextHopMtu().getAsInt());
    }

    /**
     * ping beside the run, to the same target with the run's own identifier: its replies carry
     * the same identifier and sequences; only the authenticators tell them apart.
     */
    @Test
    void noneOfPingsRepliesIsTaken() throws Exception {
        AtomicInteger pingStatus = new AtomicInteger(-1);
        List<Thread> pings = new ArrayList<>();
        EchoListener startsPing = new EchoListener() {
            @Override
            public void started(EchoResults run) {
                Thread ping = new Thread(() -> {
                    try {
                        Process process = new ProcessBuilder("ping", "-q", "-n", "-c", "150", "-i", "0.002", "-e",
                                Integer.toString(run.identifier()), ROUTER).redirectErrorStream(true).start();
                        process.getInputStream().readAllBytes();
                        pingStatus.set(process.waitFor());
                    } catch (Exception e) {
                        pingStatus.set(-2);
                    }
                });
                ping.start();
                pings.add(ping);
                sleep(100);
            }

            @Override
            public void result(EchoResult result) {
            }
        };
        EchoResults results = EchoProbe.to(ROUTER).count(40).intervalMillis(3).timeoutMillis(500).listener(startsPing).run();
        for (Thread ping : pings) ping.join();
        assertEquals(0, pingStatus.get(), "ping got its replies");
        assertEquals(40, results.summary().received(), results.toString());
        assertEquals(0, results.summary().duplicates(), results.toString());
        for (EchoResult result : results.results()) {
            long rtt = result.rttMicros().getAsLong();
            assertTrue(rtt >= 0 && rtt < 100_000, result.toString());
        }
    }

    /**
     * Time Exceeded errors quoting the run's identifier and sequences, but not what the probes
     * carried: sent from the router's side of the link while the probes wait, all ignored.
     */
    @Test
    void aForgedTimeExceededIsIgnored() throws Exception {
        String linkFrames = System.getenv("TARVO_LINK_FRAMES");
        StringBuilder ourMac = new StringBuilder();
        for (byte b : NetworkInterface.getByName("h0").getHardwareAddress()) {
            ourMac.append(String.format("%02x", b & 0xFF));
        }
        List<String> sent = Collections.synchronizedList(new ArrayList<>());
        List<Thread> forging = new ArrayList<>();
        EchoListener forger = new EchoListener() {
            @Override
            public void started(EchoResults run) {
                Thread thread = new Thread(() -> {
                    sleep(50);
                    try {
                        for (int seq = 1; seq <= 3; seq++) {
                            String frame = forgedTimeExceeded(ourMac.toString(), run.identifier(), seq);
                            run("ip", "netns", "exec", NAMESPACE, linkFrames, "send", "r0", frame);
                            sent.add(frame);
                        }
                    } catch (Exception e) {
                        sent.add("failed: " + e);
                    }
                });
                thread.start();
                forging.add(thread);
            }

            @Override
            public void result(EchoResult result) {
            }
        };
        EchoResults results = EchoProbe.to(SILENT).count(3).intervalMillis(1).timeoutMillis(1500).listener(forger).run();
        for (Thread thread : forging) thread.join();
        assertEquals(List.of(EchoStatus.LOST, EchoStatus.LOST, EchoStatus.LOST), statuses(results), results.toString());
        assertEquals(3, sent.size(), sent.toString());
        assertEquals(0, results.summary().icmpErrors());
    }

    /** The probe as a Time Exceeded from the router would quote it, with a zero stamp and authenticator. */
    static String forgedTimeExceeded(String destinationMac, int identifier, int seq) {
        byte[] quoted = new byte[20 + 8 + 56];
        quoted[0] = 0x45;
        quoted[3] = (byte) quoted.length;
        quoted[8] = 1;
        quoted[9] = 1;
        byte[] us = {(byte) 192, 0, 2, 1};
        byte[] silent = {(byte) 198, 51, 100, 1};
        System.arraycopy(us, 0, quoted, 12, 4);
        System.arraycopy(silent, 0, quoted, 16, 4);
        quoted[20] = 8;
        quoted[24] = (byte) (identifier >>> 8);
        quoted[25] = (byte) identifier;
        quoted[27] = (byte) seq;
        fill(quoted, 22, EchoPackets.internetChecksum(quoted, 20, quoted.length - 20));
        byte[] packet = new byte[20 + 8 + quoted.length];
        packet[0] = 0x45;
        packet[3] = (byte) packet.length;
        packet[8] = 64;
        packet[9] = 1;
        System.arraycopy(new byte[] {(byte) 192, 0, 2, 2}, 0, packet, 12, 4);
        System.arraycopy(us, 0, packet, 16, 4);
        fill(packet, 10, EchoPackets.internetChecksum(packet, 0, 20));
        packet[20] = 11;
        System.arraycopy(quoted, 0, packet, 28, quoted.length);
        fill(packet, 22, EchoPackets.internetChecksum(packet, 20, packet.length - 20));
        StringBuilder hex = new StringBuilder(destinationMac).append("020000000002").append("0800");
        for (byte b : packet) hex.append(String.format("%02x", b & 0xFF));
        return hex.toString();
    }

    private static void fill(byte[] bytes, int at, int checksum) {
        bytes[at] = (byte) (checksum >>> 8);
        bytes[at + 1] = (byte) checksum;
    }

    /**
     * A cancel from another thread ends the run at once, on the run's own stacks (closed, the
     * batch with them) and on the caller's (left open).
     */
    @Test
    void cancelEndsARunAtOnce() throws Exception {
        for (boolean callers : new boolean[] {false, true}) {
            RawNetworkStack raw = new RawNetworkStack();
            PelkarNetworkStack pelkar = new PelkarNetworkStack();
            if (callers) {
                raw.init("192.0.2.1");
                pelkar.init("192.0.2.1");
            }
            try {
                CountDownLatch twoReplies = new CountDownLatch(2);
                EchoProbe probe = EchoProbe.to(ROUTER).count(100).intervalMillis(50).timeoutMillis(2000)
                        .listener(result -> twoReplies.countDown());
                if (callers) probe.using(raw, pelkar);
                long[] cancelledAt = new long[1];
                Thread canceller = new Thread(() -> {
                    try {
                        twoReplies.await();
                    } catch (InterruptedException e) {
                        return;
                    }
                    cancelledAt[0] = System.nanoTime();
                    probe.cancel();
                });
                canceller.start();
                EchoResults results = probe.run();
                long tookMillis = (System.nanoTime() - cancelledAt[0]) / 1_000_000;
                canceller.join();
                assertTrue(results.cancelled());
                assertTrue(tookMillis < (callers ? 400 : 250), "ended " + tookMillis + " ms after the cancel");
                EchoSummary summary = results.summary();
                assertTrue(summary.received() >= 2 && summary.notSent() >= 80, results.toString());
                assertEquals(100, summary.received() + summary.lost() + summary.notSent(), results.toString());
                EchoResult last = results.results().get(99);
                assertEquals(EchoStatus.NOT_SENT, last.status());
                if (callers) {
                    // Still open: a second init is refused, and the stack still sends.
                    assertThrows(MeasurementInitializationException.class, () -> raw.init("192.0.2.1"));
                    assertTrue(raw.sendPacket(Probes.echoRequest(1, 1, 8), 28, 0) > 0);
                } else {
                    // Closed with the run: they open again.
                    raw.init("192.0.2.1");
                }
            } finally {
                raw.close();
                pelkar.close();
            }
        }
    }

    /** A cancel while the run still opens its stacks (here from their first log line) is kept for it. */
    @Test
    void aCancelBeforeTheRunHasBegunEndsIt() throws Exception {
        EchoProbe[] probe = new EchoProbe[1];
        probe[0] = EchoProbe.to(ROUTER).count(20).intervalMillis(20).timeoutMillis(500)
                .log((stack, level, message) -> probe[0].cancel());
        EchoResults results = probe[0].run();
        assertTrue(results.cancelled(), results.toString());
        assertEquals(20, results.summary().notSent(), results.toString());
        assertEquals(20, EchoProbe.to(ROUTER).count(20).intervalMillis(0).timeoutMillis(500).run().summary().received(),
                "the next run is not cancelled");
    }

    /**
     * A cancel after the run registered its probes and before its batch took them: nothing is
     * left in the stack's schedule for the next user of the stack class.
     */
    @Test
    void aCancelJustBeforeTheBatchLeavesNoPacketsBehind() throws Exception {
        EchoProbe probe = EchoProbe.to(ROUTER).count(50).intervalMillis(10).timeoutMillis(500);
        Thread[] canceller = new Thread[1];
        probe.hooks(new EchoRun.Hooks(() -> {
            canceller[0] = new Thread(probe::cancel);
            canceller[0].start();
            sleep(50);
        }));
        EchoResults results = probe.run();
        canceller[0].join();
        assertTrue(results.cancelled(), results.toString());
        try (RawNetworkStack raw = new RawNetworkStack()) {
            raw.init("192.0.2.1");
            assertEquals(0, raw.send().length, "probes of the cancelled run still scheduled");
        }
    }

    /** A log receiver that throws an Error while the second stack opens: the first is closed again. */
    @Test
    void aLogErrorWhileOpeningLeavesNoStackOpen() throws Exception {
        for (String failing : new String[] {"raw", "pelkar"}) {
            AssertionError thrown = assertThrows(AssertionError.class, () -> EchoProbe.to(ROUTER).count(1)
                    .log((stack, level, message) -> {
                        if (stack.equals(failing)) throw new AssertionError("log of " + stack);
                    }).run());
            assertEquals("log of " + failing, thrown.getMessage());
            assertEquals(1, EchoProbe.to(ROUTER).count(1).timeoutMillis(500).run().summary().received());
        }
        // An exception is held until the run has ended: the run itself goes as it would.
        List<EchoResult> told = new ArrayList<>();
        IllegalStateException held = assertThrows(IllegalStateException.class, () -> EchoProbe.to(ROUTER).count(2)
                .timeoutMillis(500).listener(told::add).log((stack, level, message) -> {
                    throw new IllegalStateException("every line");
                }).run());
        assertEquals("every line", held.getMessage());
        assertEquals(2, told.size(), "both replies came");
        assertEquals(1, EchoProbe.to(ROUTER).count(1).timeoutMillis(500).run().summary().received());
    }

    @Test
    void usingLeavesTheCallersStacksOpenAndRunRefusesAStackOpenElsewhere() throws Exception {
        try (RawNetworkStack raw = new RawNetworkStack(); PelkarNetworkStack pelkar = new PelkarNetworkStack()) {
            raw.init("192.0.2.1");
            pelkar.init("192.0.2.1");
            EchoResults results = EchoProbe.to(ROUTER).count(3).intervalMillis(2).timeoutMillis(500)
                    .using(raw, pelkar).run();
            assertEquals(3, results.summary().received(), results.toString());
            assertEquals(OptionalLong.of(0), results.summary().localDrops(), "told on the caller's stacks too");
            assertThrows(MeasurementInitializationException.class, () -> pelkar.init("192.0.2.1"), "still open");

            EchoOpenException refused = assertThrows(EchoOpenException.class,
                    () -> EchoProbe.to(ROUTER).count(1).run());
            assertEquals("raw", refused.stack());
            assertEquals("the raw stack (RawNetworkStack) is already open in this process: close it, or run on it"
                    + " with using(sender, listener)", refused.getMessage());
            // The refused run closed nothing of ours; the sender's class decides the kind, not a later stack().
            assertEquals(3, EchoProbe.to(ROUTER).count(3).timeoutMillis(500).using(raw, pelkar)
                    .stack(EchoStack.MAC_LEVEL).run().summary().received());
        }
    }

    private static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
