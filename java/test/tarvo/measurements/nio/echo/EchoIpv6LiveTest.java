package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.PelkarNetworkStack;
import tarvo.measurements.nio.RawNetworkStack;

/**
 * Echo runs to IPv6 targets beside the router namespace (tests/net/router-namespace): 2001:db8:1::1
 * here, the router 2001:db8:1::2, which forwards to 2001:db8:2::/64 over a link of MTU 1280
 * where nothing answers and has no route elsewhere; its kernel answers and complains. A third
 * namespace behind the router plays a stranger who knows a run's identifier.
 */
@Tag("echo")
class EchoIpv6LiveTest {
    private static final String HERE = "2001:db8:1::1";
    private static final String ROUTER = "2001:db8:1::2";
    private static final String ROUTER_V4 = RouterNamespace.ROUTER;
    /** Behind the router's link of MTU 1280, a neighbour that never answers. */
    private static final String SILENT = "2001:db8:2::1";
    /** Where the router has no route to. */
    private static final String NOWHERE = "2001:db8:3::1";
    /** The stranger, behind the router on a link of its own. */
    private static final String STRANGER = "2001:db8:4::2";

    private static RouterNamespace router;
    private static String stranger;

    @BeforeAll
    static void routerBesideUs() throws Exception {
        EchoEngine.idleClose(Duration.ZERO);
        router = RouterNamespace.up("echo-ipv6-" + ProcessHandle.current().pid());
    }

    @AfterAll
    static void noRouter() throws Exception {
        EchoEngine.idleClose(EchoEngine.DEFAULT_IDLE_CLOSE);
        if (stranger != null) RouterNamespace.run("ip", "netns", "delete", stranger);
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

    /**
     * Replies on both raw stacks, and the router's errors: hop limit 1 spent at the router, no
     * route beyond it, and a 1400-byte probe over its 1280 link.
     */
    @Test
    void repliesOnBothRawStacksAndTheRoutersIcmpv6Errors() throws Exception {
        for (EchoStack stack : new EchoStack[] {EchoStack.RAW, EchoStack.PELKAR}) {
            EchoResults replies = EchoProbe.to(ROUTER).stack(stack).count(3).intervalMillis(5).timeoutMillis(500).run();
            assertEquals(List.of(EchoStatus.REPLY, EchoStatus.REPLY, EchoStatus.REPLY), statuses(replies), replies.toString());
            assertEquals(ROUTER, replies.address());
            assertEquals(HERE, replies.source(), "the route's source");
            assertEquals(stack, replies.stack());
            for (EchoResult reply : replies.results()) {
                assertEquals(ROUTER, reply.from().orElseThrow());
                assertEquals(64, reply.replyTtl().getAsInt(), "the hop limit it came with");
                assertEquals(64, reply.replyBytes().getAsInt());
                assertEquals(replies.transmitTimesTold(), reply.rttFromTransmitTime(), reply.toString());
                long rtt = reply.rttMicros().getAsLong();
                assertTrue(rtt >= 0 && rtt < 200_000, reply.toString());
            }
        }

        // On the caller's stacks, open on both families.
        try (RawNetworkStack raw = new RawNetworkStack(); PelkarNetworkStack pelkar = new PelkarNetworkStack()) {
            raw.init(new String[] {HERE, RouterNamespace.HERE});
            pelkar.init(new String[] {HERE, RouterNamespace.HERE});
            EchoRunResults both = EchoProbe.to(ROUTER, ROUTER_V4).count(3).intervalMillis(2).timeoutMillis(500)
                    .using(pelkar, raw).runAll();
            assertEquals(6, both.summary().received(), both.toString());
        }

        EchoResults expired = EchoProbe.to(SILENT).hopLimit(1).count(2).intervalMillis(2).timeoutMillis(500).run();
        assertEquals(List.of(EchoStatus.TIME_EXCEEDED, EchoStatus.TIME_EXCEEDED), statuses(expired), expired.toString());
        EchoResult first = expired.results().get(0);
        assertEquals(ROUTER, first.from().orElseThrow());
        assertEquals(3, first.icmpType().getAsInt(), "ICMPv6 Time Exceeded");
        assertEquals(0, first.icmpCode().getAsInt(), "hop limit exceeded in transit");
        assertEquals(2, expired.summary().icmpErrors());
        noNegativeRoundTrip(expired);

        EchoResults unreachable = EchoProbe.to(NOWHERE).count(2).intervalMillis(2).timeoutMillis(500).run();
        assertEquals(List.of(EchoStatus.UNREACHABLE, EchoStatus.UNREACHABLE), statuses(unreachable), unreachable.toString());
        assertEquals(1, unreachable.results().get(1).icmpType().getAsInt(), "ICMPv6 Destination Unreachable");
        assertEquals(0, unreachable.results().get(1).icmpCode().getAsInt(), "no route");

        // 40 + 8 + 1352 = 1400 bytes.
        EchoResults tooBig = EchoProbe.to(SILENT).payloadBytes(1352).count(1).timeoutMillis(500).run();
        EchoResult packetTooBig = tooBig.results().get(0);
        assertEquals(EchoStatus.UNREACHABLE, packetTooBig.status(), tooBig.toString());
        assertEquals(2, packetTooBig.icmpType().getAsInt(), "ICMPv6 Packet Too Big");
        assertEquals(1280, packetTooBig.nextHopMtu().getAsInt());
        assertEquals(ROUTER, packetTooBig.from().orElseThrow());
    }

    /**
     * One run of an IPv4 and an IPv6 target, every probe due at once: one batch holds both
     * families, each with the type of service (traffic class) and TTL (hop limit) asked for.
     */
    @Test
    void aRunOfBothFamiliesSendsThemInOneBatch() throws Exception {
        RouterNamespace.Capture capture = router.capture(1500);
        EchoRunResults run = EchoProbe.to(ROUTER_V4, ROUTER).count(3).intervalMillis(0).timeoutMillis(500).tos(0xB8)
                .hopLimit(7).runAll();
        List<String> frames = capture.all();
        EchoResults v4 = run.targets().get(0);
        EchoResults v6 = run.targets().get(1);
        assertEquals(3, v4.summary().received(), v4.toString());
        assertEquals(3, v6.summary().received(), v6.toString());
        assertEquals(ROUTER_V4, v4.address());
        assertEquals(ROUTER, v6.address());
        assertEquals(RouterNamespace.HERE, v4.source());
        assertEquals(HERE, v6.source());
        int v4Seen = 0;
        int v6Seen = 0;
        for (String hex : frames) {
            byte[] frame = RouterNamespace.bytes(hex);
            int etherType = EchoPackets.u16(frame, 12);
            if (etherType == 0x0800 && frame[14 + 9] == 1 && frame[34] == 8
                    && EchoPackets.u16(frame, 38) == v4.identifier()) {
                assertEquals(0xB8, frame[15] & 0xFF, "type of service");
                assertEquals(7, frame[22], "TTL");
                v4Seen++;
            }
            if (etherType == 0x86DD && frame[20] == 58 && (frame[54] & 0xFF) == 128
                    && EchoPackets.u16(frame, 58) == v6.identifier()) {
                int trafficClass = (frame[14] & 0x0F) << 4 | (frame[15] & 0xF0) >>> 4;
                assertEquals(0xB8, trafficClass, "traffic class");
                assertEquals(7, frame[21], "hop limit");
                v6Seen++;
            }
        }
        assertEquals(3, v4Seen, "the IPv4 probes on the wire");
        assertEquals(3, v6Seen, "the IPv6 probes on the wire");
        // All six were due at the run's start: one slice, one batch, whatever the families.
        long first = Long.MAX_VALUE;
        long last = Long.MIN_VALUE;
        for (EchoResults target : run.targets()) {
            for (EchoResult result : target.results()) {
                first = Math.min(first, result.sendMicros().getAsLong());
                last = Math.max(last, result.sendMicros().getAsLong());
                assertEquals(0, result.scheduledMicros());
            }
        }
        assertTrue(last - first < 20_000, "sent " + (last - first) + " us apart");
    }

    /**
     * ping -6 beside the run, to the same target with the run's own identifier: its replies carry
     * the same identifier and sequences; only the authenticators tell them apart.
     */
    @Test
    void noneOfPing6sRepliesIsTaken() throws Exception {
        AtomicInteger pingStatus = new AtomicInteger(-1);
        List<Thread> pings = new ArrayList<>();
        EchoListener startsPing = new EchoListener() {
            @Override
            public void started(EchoResults run) {
                Thread ping = new Thread(() -> {
                    try {
                        Process process = new ProcessBuilder("ping", "-6", "-q", "-n", "-c", "150", "-i", "0.002", "-e",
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
     * A stranger behind the router that knows the run's identifier sends, before the second probe
     * leaves, an ICMPv6 Time Exceeded about it with every quoted checksum, once quoting the probe's
     * headers alone and once with a stamp of its own after them: 131,072 errors, none of which counts.
     */
    @Test
    void icmpv6ErrorsForgedWithEveryChecksumFromAThirdNamespaceCountForNothing() throws Exception {
        strangerBehindTheRouter();
        List<String> line = new ArrayList<>(List.of("ip", "netns", "exec", stranger, System.getProperty("java.home")
                + "/bin/java", "-Djava.library.path=" + System.getProperty("java.library.path"), "-Dtarvonio.console=off",
                "-cp", System.getProperty("tarvonio.test.classpath"), Forger.class.getName(), STRANGER, HERE, SILENT, "2",
                "56"));
        Process forger = new ProcessBuilder(line).redirectError(ProcessBuilder.Redirect.INHERIT).start();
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
        long arrivedBefore = timeExceededArrived();
        EchoResults results = EchoProbe.to(SILENT).count(2).intervalMillis(1500).timeoutMillis(300)
                .listener(new EchoListener() {
                    @Override
                    public void started(EchoResults run) {
                        told.println(run.identifier());
                    }

                    @Override
                    public void result(EchoResult result) {
                    }
                }).run();
        waiting.join();
        assertTrue(forger.waitFor(30, TimeUnit.SECONDS));
        assertTrue(forgedBy[0] > 0, "the forger sent every error");
        assertTrue(forgedBy[0] < results.results().get(1).sendMicros().getAsLong(), "all of them before the probe left");
        assertEquals(List.of(EchoStatus.LOST, EchoStatus.LOST), statuses(results), results.toString());
        assertEquals(0, results.summary().icmpErrors());
        noNegativeRoundTrip(results);
        // The stranger's errors did reach this namespace, through the router.
        long arrived = timeExceededArrived() - arrivedBefore;
        assertTrue(arrived >= 10_000, arrived + " ICMPv6 Time Exceeded arrived");
    }

    /** The ICMPv6 Time Exceeded messages this namespace's kernel has taken in. */
    private static long timeExceededArrived() throws Exception {
        for (String line : java.nio.file.Files.readAllLines(java.nio.file.Path.of("/proc/net/snmp6"))) {
            String[] fields = line.trim().split("\\s+");
            if (fields.length == 2 && fields[0].equals("Icmp6InTimeExcds")) return Long.parseLong(fields[1]);
        }
        throw new AssertionError("no Icmp6InTimeExcds in /proc/net/snmp6");
    }

    /** A namespace behind the router at 2001:db8:4::2, neighbours known both ways, routed through it. */
    private static void strangerBehindTheRouter() throws Exception {
        if (stranger != null) return;
        stranger = "echo-ipv6-stranger-" + ProcessHandle.current().pid();
        RouterNamespace.run("ip", "netns", "add", stranger);
        router.inRouter("ip", "link", "add", "s0", "type", "veth", "peer", "name", "s1", "netns", stranger);
        router.inRouter("ip", "addr", "add", "2001:db8:4::1/64", "dev", "s0", "nodad");
        router.inRouter("ip", "link", "set", "s0", "up");
        String[] in = {"ip", "netns", "exec", stranger};
        RouterNamespace.run(concat(in, "ip", "link", "set", "lo", "up"));
        RouterNamespace.run(concat(in, "ip", "addr", "add", STRANGER + "/64", "dev", "s1", "nodad"));
        RouterNamespace.run(concat(in, "ip", "link", "set", "s1", "up"));
        RouterNamespace.run(concat(in, "ip", "-6", "route", "add", "default", "via", "2001:db8:4::1", "dev", "s1"));
        String s0 = mac(router.inRouter("ip", "link", "show", "s0"));
        String s1 = mac(RouterNamespace.run(concat(in, "ip", "link", "show", "s1")));
        router.inRouter("ip", "-6", "neigh", "add", STRANGER, "lladdr", s1, "dev", "s0", "nud", "permanent");
        RouterNamespace.run(concat(in, "ip", "-6", "neigh", "add", "2001:db8:4::1", "lladdr", s0, "dev", "s1", "nud",
                "permanent"));
    }

    private static String[] concat(String[] first, String... more) {
        String[] all = new String[first.length + more.length];
        System.arraycopy(first, 0, all, 0, first.length);
        System.arraycopy(more, 0, all, first.length, more.length);
        return all;
    }

    private static String mac(String linkShow) {
        int at = linkShow.indexOf("link/ether ");
        assertTrue(at >= 0, linkShow);
        return linkShow.substring(at + 11, at + 28);
    }

    /**
     * The engine open on one family meets a run of the other: it reopens its stacks on both while
     * the first run goes on, and that run loses no reply and counts none twice; both ways round.
     */
    @Test
    void anEngineOpenOnOneFamilyTakesARunOfTheOtherWithoutLosingTheRunGoingOn() throws Exception {
        for (boolean ipv4First : new boolean[] {true, false}) {
            String going = ipv4First ? ROUTER_V4 : ROUTER;
            String joining = ipv4First ? ROUTER : ROUTER_V4;
            CountDownLatch answered = new CountDownLatch(50);
            EchoRunning first = EchoProbe.to(going).continuous().intervalMillis(1).timeoutMillis(300)
                    .listener(result -> answered.countDown()).start();
            assertTrue(answered.await(10, TimeUnit.SECONDS), "the first run is answered");
            EchoRunResults second = EchoProbe.to(joining).count(30).intervalMillis(1).timeoutMillis(300).runAll();
            assertEquals(30, second.summary().received(), second.toString());
            // Every probe of the first run sent before and while the stacks were reopened has had its deadline.
            Thread.sleep(400);
            EchoStatistics before = first.snapshot().targets().get(0);
            first.cancel();
            first.await();
            String context = (ipv4First ? "IPv4 first: " : "IPv6 first: ") + before;
            assertTrue(before.received() > 300, context);
            assertEquals(0, before.lost(), context);
            assertEquals(0, before.duplicates(), context);
            assertEquals(0, before.late(), context);
            assertEquals(0, before.sendFailures(), context);
            assertFalse(EchoEngine.stacksOpen(), "closed with the last run");
        }
    }

    /**
     * The receiving thread is held up between two receive calls while the engine reopens its
     * stacks for a run of the other family: the replies that reached the old listener meanwhile,
     * before the new one opened, are in its queue alone and must still be read from it.
     */
    @Test
    void repliesQueuedOnTheOldListenerAloneAreReadBeforeTheEngineMovesToTheNewOne() throws Exception {
        CountDownLatch answered = new CountDownLatch(50);
        EchoRunning first = EchoProbe.to(ROUTER_V4).continuous().intervalMillis(1).timeoutMillis(3000)
                .listener(result -> answered.countDown()).start();
        assertTrue(answered.await(10, TimeUnit.SECONDS), "the first run is answered");
        CountDownLatch held = new CountDownLatch(1);
        java.util.concurrent.atomic.AtomicBoolean once = new java.util.concurrent.atomic.AtomicBoolean(true);
        Engine.afterReceiveForTests = () -> {
            if (!once.getAndSet(false)) return;
            held.countDown();
            sleep(1000);
        };
        try {
            assertTrue(held.await(5, TimeUnit.SECONDS), "the receiving thread is held");
            EchoRunResults second = EchoProbe.to(ROUTER).count(30).intervalMillis(1).timeoutMillis(300).runAll();
            assertEquals(30, second.summary().received(), second.toString());
        } finally {
            Engine.afterReceiveForTests = null;
        }
        // Every probe of the first run sent before and while the stacks were reopened has had its deadline.
        Thread.sleep(3500);
        EchoStatistics before = first.snapshot().targets().get(0);
        first.cancel();
        first.await();
        assertTrue(before.received() > 1000, before.toString());
        assertEquals(0, before.lost(), before.toString());
        assertEquals(0, before.duplicates(), before.toString());
        assertEquals(0, before.late(), before.toString());
    }

    private static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
