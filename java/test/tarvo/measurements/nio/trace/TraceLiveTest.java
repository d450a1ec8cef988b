package tarvo.measurements.nio.trace;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.echo.EchoEngine;
import tarvo.measurements.nio.echo.EchoProbe;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.echo.EchoRunResults;
import tarvo.measurements.nio.echo.EchoRunning;
import tarvo.measurements.nio.echo.EchoStatistics;
import tarvo.measurements.nio.echo.EchoStatus;

/** Traces through the router chain (tests/net/router-chain), on both families and both methods. */
@Tag("trace")
class TraceLiveTest {
    private static RouterChain chain;

    @BeforeAll
    static void chainBesideUs() throws Exception {
        EchoEngine.idleClose(Duration.ZERO);
        chain = RouterChain.up("trace-" + ProcessHandle.current().pid());
    }

    @AfterAll
    static void noChain() throws Exception {
        EchoEngine.idleClose(EchoEngine.DEFAULT_IDLE_CLOSE);
        chain.down();
    }

    private static List<String> firstResponders(TraceResults results) {
        List<String> hops = new ArrayList<>();
        for (TraceHop hop : results.hops()) hops.add(hop.responders().isEmpty() ? "*" : hop.responders().get(0).address());
        return hops;
    }

    /** Every hop of the chain answers every probe of its TTL, and the trace stops at the destination. */
    @Test
    void theChainsHopsOnBothFamiliesAndMethods() throws Exception {
        record Case(String target, List<String> hops, TraceMethod method) {
        }
        for (Case c : List.of(new Case(RouterChain.DESTINATION_V4, RouterChain.HOPS_V4, TraceMethod.ICMP),
                new Case(RouterChain.DESTINATION_V4, RouterChain.HOPS_V4, TraceMethod.UDP),
                new Case(RouterChain.DESTINATION_V6, RouterChain.HOPS_V6, TraceMethod.ICMP),
                new Case(RouterChain.DESTINATION_V6, RouterChain.HOPS_V6, TraceMethod.UDP))) {
            long began = System.nanoTime();
            TraceResults results = Trace.to(c.target()).method(c.method()).timeoutMillis(3000).run();
            long tookMillis = (System.nanoTime() - began) / 1_000_000;
            String context = c + "\n" + results;
            assertEquals(c.hops(), firstResponders(results), context);
            assertTrue(results.reached(), context);
            for (TraceHop hop : results.hops()) {
                assertEquals(1, hop.responders().size(), context);
                assertEquals(3, hop.answered(), context);
                for (TraceProbe probe : hop.probes()) {
                    assertTrue(probe.rttMicros().isPresent() && probe.rttMicros().getAsLong() >= 0, context);
                    boolean last = hop.ttl() == c.hops().size();
                    assertEquals(last, probe.destination(), context);
                    EchoStatus expected = !last ? EchoStatus.TIME_EXCEEDED
                            : c.method() == TraceMethod.ICMP ? EchoStatus.REPLY : EchoStatus.UNREACHABLE;
                    assertEquals(expected, probe.status(), context);
                    if (!last) assertEquals(1, probe.quotedTtl().getAsInt(), context);
                    assertEquals("", probe.annotation(), context);
                }
            }
            // Every hop answered: no probe waited for its timeout.
            assertTrue(tookMillis < 2500, tookMillis + " ms: " + context);
        }
    }

    /** A router that sends no Time Exceeded is a hop of stars, and the trace goes on past it; the rest waits for nothing. */
    @Test
    void aSilentHopIsStars() throws Exception {
        chain.silent(3);
        try {
            for (String target : List.of(RouterChain.DESTINATION_V4, RouterChain.DESTINATION_V6)) {
                List<String> hops = new ArrayList<>(target.indexOf(':') >= 0 ? RouterChain.HOPS_V6 : RouterChain.HOPS_V4);
                hops.set(2, "*");
                TraceResults results = Trace.to(target).timeoutMillis(200).run();
                String context = results.toString();
                assertEquals(hops, firstResponders(results), context);
                assertTrue(results.reached(), context);
                TraceHop silent = results.hops().get(2);
                assertEquals(0, silent.answered(), context);
                assertEquals(100.0, silent.lossPercent(), context);
                for (TraceProbe probe : silent.probes()) assertEquals(EchoStatus.LOST, probe.status(), context);
                assertEquals(" 3  * * *", silent.toString(), context);
            }
            // A cancel ends the wait for the silent hop's timeout: what came so far, cancelled.
            Trace waiting = Trace.to(RouterChain.DESTINATION_V4).timeoutMillis(20_000);
            Thread canceller = new Thread(() -> {
                try {
                    Thread.sleep(300);
                } catch (InterruptedException e) {
                    return;
                }
                waiting.cancel();
            });
            canceller.start();
            long began = System.nanoTime();
            TraceResults cancelled = waiting.run();
            canceller.join();
            assertTrue((System.nanoTime() - began) / 1_000_000 < 10_000, cancelled.toString());
            assertTrue(cancelled.cancelled(), cancelled.toString());
            assertEquals(RouterChain.HOPS_V4.get(1), cancelled.hops().get(1).responders().get(0).address());
            assertEquals(0, cancelled.hops().get(2).answered(), cancelled.toString());

            // Multipath takes the silent hop for one next hop, *, and closes it as any other.
            for (String target : List.of(RouterChain.DESTINATION_V4, RouterChain.DESTINATION_V6)) {
                List<String> hops = new ArrayList<>(target.indexOf(':') >= 0 ? RouterChain.HOPS_V6 : RouterChain.HOPS_V4);
                hops.set(2, TraceGraph.SILENT);
                TraceMultipath found = Trace.to(target).method(TraceMethod.UDP).timeoutMillis(200).multipath();
                String context = found.toString();
                assertTrue(found.complete(), context);
                assertEquals(hops.size(), found.graph().nodes().size(), context);
                for (int h = 0; h < hops.size(); h++) {
                    TraceGraph.Node node = found.graph().nodes().get(h);
                    assertEquals(List.of(h + 1, hops.get(h)), List.of(node.ttl(), node.address()), context);
                    assertEquals(h + 1 < hops.size() ? List.of(hops.get(h + 1)) : List.of(), node.successors(), context);
                }
                // This host and every hop had its 6 flows past it: the first trace's and 5 more, in one round.
                assertEquals(List.of(1, 5), found.flowsPerRound(), context);
            }
            // A cancel ends multipath discovery as it ends a trace: what came so far, cancelled, not complete.
            Trace finding = Trace.to(RouterChain.DESTINATION_V4).timeoutMillis(20_000);
            Thread stopper = new Thread(() -> {
                try {
                    Thread.sleep(300);
                } catch (InterruptedException e) {
                    return;
                }
                finding.cancel();
            });
            stopper.start();
            long start = System.nanoTime();
            TraceMultipath partial = finding.multipath();
            stopper.join();
            assertTrue((System.nanoTime() - start) / 1_000_000 < 10_000, partial.toString());
            assertTrue(partial.cancelled() && !partial.complete(), partial.toString());
            assertEquals(List.of(1), partial.flowsPerRound(), partial.toString());
        } finally {
            chain.loud(3);
        }
    }

    /**
     * A router without a route answers network unreachable: !N, and the trace ends there, short
     * of its target. An IPv4 router answers five of a host's probes to nowhere at once and one a
     * second after: one trace's worth, so IPv4 once.
     */
    @Test
    void anUnreachableNetworkEndsTheTrace() throws Exception {
        record Case(String target, TraceMethod method) {
        }
        for (Case c : List.of(new Case(RouterChain.NO_ROUTE_V4, TraceMethod.ICMP),
                new Case(RouterChain.NO_ROUTE_V6, TraceMethod.ICMP), new Case(RouterChain.NO_ROUTE_V6, TraceMethod.UDP))) {
            String target = c.target();
            TraceMethod method = c.method();
            boolean ipv6 = target.indexOf(':') >= 0;
            {
                TraceResults results = Trace.to(target).method(method).timeoutMillis(300).run();
                String context = method + "\n" + results;
                List<String> hops = (ipv6 ? RouterChain.HOPS_V6 : RouterChain.HOPS_V4).subList(0, 2);
                assertEquals(hops, firstResponders(results), context);
                assertFalse(results.reached(), context);
                TraceHop last = results.hops().get(1);
                assertTrue(last.ends(), context);
                for (TraceProbe probe : last.probes()) {
                    assertEquals(EchoStatus.UNREACHABLE, probe.status(), context);
                    assertEquals("!N", probe.annotation(), context);
                }
                assertTrue(last.toString().matches(" 2  " + hops.get(1) + "(  [0-9]+\\.[0-9]{3} ms !N){3}"), context);
            }
        }
    }

    /**
     * A host off the path who knows the flow sends Time Exceeded errors in the name of a silent
     * router, about that router's probes, all through the trace: none counts, as none holds a
     * probe's authenticator.
     */
    @Test
    void forgedTimeExceededFromOffThePathIsNotCounted() throws Exception {
        int flow = 77;
        chain.silent(3);
        Process forger = chain.in("off", System.getProperty("java.home") + "/bin/java",
                "-Djava.library.path=" + System.getProperty("java.library.path"), "-Dtarvonio.console=off", "-cp",
                System.getProperty("tarvonio.test.classpath"), ForgedHops.class.getName(), RouterChain.OFF_PATH_V4,
                RouterChain.HOPS_V4.get(2), "192.0.2.1", RouterChain.DESTINATION_V4, Integer.toString(flow), "1", "15",
                "1500").redirectError(ProcessBuilder.Redirect.INHERIT).start();
        try {
            BufferedReader lines = new BufferedReader(new InputStreamReader(forger.getInputStream(), StandardCharsets.UTF_8));
            assertEquals("ready", lines.readLine());
            Thread.sleep(100);
            TraceResults results = Trace.to(RouterChain.DESTINATION_V4).flowId(flow).timeoutMillis(300).run();
            String context = results.toString();
            List<String> hops = new ArrayList<>(RouterChain.HOPS_V4);
            hops.set(2, "*");
            assertEquals(hops, firstResponders(results), context);
            for (TraceHop hop : results.hops()) {
                for (TraceResponder responder : hop.responders()) {
                    assertFalse(responder.address().equals(RouterChain.HOPS_V4.get(2)), context);
                }
                if (hop.ttl() != 3) assertEquals(3, hop.answered(), context);
            }
            String sent = lines.readLine();
            assertTrue(sent != null && sent.startsWith("sent ") && Integer.parseInt(sent.substring(5)) > 100, sent);
        } finally {
            assertTrue(forger.waitFor(30, TimeUnit.SECONDS));
            chain.loud(3);
        }
    }

    /**
     * A continuous trace's statistics are those of its rounds' results: per hop the probes sent,
     * answered, and the least, mean and greatest round trip; one responder each.
     */
    @Test
    void continuousStatisticsAreThoseOfTheStreamedRounds() throws Exception {
        List<TraceResults> rounds = new CopyOnWriteArrayList<>();
        List<TraceProbe> probes = new CopyOnWriteArrayList<>();
        TraceRunning running = Trace.to(RouterChain.DESTINATION_V6).method(TraceMethod.UDP).timeoutMillis(300).rounds(6)
                .intervalMillis(30).listener(new TraceListener() {
                    @Override
                    public void probe(TraceProbe probe) {
                        probes.add(probe);
                    }

                    @Override
                    public void round(TraceResults round) {
                        rounds.add(round);
                    }
                }).start();
        TraceSnapshot end = running.await();
        assertEquals(6, rounds.size());
        assertEquals(6, end.rounds());
        assertTrue(probes.size() >= 6 * 15, "every hop's probes streamed: " + probes.size());
        assertEquals(RouterChain.HOPS_V6.size(), end.hops().size(), end.toString());
        for (TraceHopStatistics hop : end.hops()) {
            long sent = 0;
            long answered = 0;
            long min = Long.MAX_VALUE;
            long max = Long.MIN_VALUE;
            double sum = 0;
            for (TraceResults round : rounds) {
                TraceHop of = round.hops().get(hop.ttl() - 1);
                sent += of.sent();
                answered += of.answered();
                for (TraceProbe probe : of.probes()) {
                    if (!probe.answered()) continue;
                    long rtt = probe.rttMicros().getAsLong();
                    min = Math.min(min, rtt);
                    max = Math.max(max, rtt);
                    sum += rtt;
                }
            }
            EchoStatistics f = hop.figures();
            String context = hop + "\n" + end;
            assertEquals(sent, f.sent(), context);
            assertEquals(answered, f.received(), context);
            assertEquals(min, f.minMicros().getAsLong(), context);
            assertEquals(max, f.maxMicros().getAsLong(), context);
            assertEquals(sum / answered, f.avgMicros().getAsDouble(), 1e-6 * Math.max(1, sum / answered), context);
            assertEquals(1, hop.responders().size(), context);
            assertEquals(RouterChain.HOPS_V6.get(hop.ttl() - 1), hop.responders().get(0).target(), context);
            assertTrue(f.percentileMicros(50).isPresent(), context);
        }
        assertTrue(end.toString().contains("  5.|-- " + RouterChain.DESTINATION_V6), end.toString());
    }

    /**
     * Traces of both methods beside an echo run to the same destination on the one engine, its
     * probes expiring at hop 2: each hears only its own answers, the echo run nothing but hop 2's.
     */
    @Test
    void tracesAndAnEchoRunToOneTargetKeepToTheirOwnAnswers() throws Exception {
        for (String target : List.of(RouterChain.DESTINATION_V4, RouterChain.DESTINATION_V6)) {
            List<String> hops = target.equals(RouterChain.DESTINATION_V4) ? RouterChain.HOPS_V4 : RouterChain.HOPS_V6;
            EchoRunning echo = EchoProbe.to(target).count(200).intervalMillis(2).timeoutMillis(2000).ttl(2).start();
            for (TraceMethod method : TraceMethod.values()) {
                for (int run = 0; run < 3; run++) {
                    TraceResults results = Trace.to(target).method(method).timeoutMillis(2000).run();
                    assertEquals(hops, firstResponders(results), method + "\n" + results);
                    for (TraceHop hop : results.hops()) assertEquals(1, hop.responders().size(), method + "\n" + results);
                }
            }
            EchoRunResults end = echo.await();
            for (EchoResult result : end.targets().get(0).results()) {
                assertEquals(EchoStatus.TIME_EXCEEDED, result.status(), target + " " + result);
                assertEquals(hops.get(1), result.from().orElse(""), target + " " + result);
            }
        }
    }
}
