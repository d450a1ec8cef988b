package tarvo.measurements.nio.trace;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.echo.EchoEngine;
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
            TraceResults results = Trace.to(c.target()).method(c.method()).timeoutMillis(500).run();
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
            assertTrue(tookMillis < 450, tookMillis + " ms: " + context);
        }
    }
}
