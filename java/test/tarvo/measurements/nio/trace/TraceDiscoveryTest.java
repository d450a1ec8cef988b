package tarvo.measurements.nio.trace;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.OptionalLong;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.echo.EchoStatus;

/** What multipath discovery still probes after the flows so far, by the stopping rule at 95%. */
class TraceDiscoveryTest {
    private static final String TARGET = "203.0.113.1";
    private static final String A = "192.0.2.2";
    private static final String B1 = "198.51.100.2";
    private static final String B2 = "198.51.100.6";
    private static final String C = "198.51.100.10";

    /** A flow's trace from TTL first, hop k answered by path[k - first] ("*": by nobody). */
    private static TraceResults flow(int first, String... path) {
        List<TraceHop> hops = new ArrayList<>();
        for (int i = 0; i < path.length; i++) {
            boolean answered = !path[i].equals("*");
            TraceProbe probe = new TraceProbe(first + i, i + 1, answered ? EchoStatus.TIME_EXCEEDED : EchoStatus.LOST,
                    answered ? Optional.of(path[i]) : Optional.empty(), answered ? OptionalLong.of(10) : OptionalLong.empty(),
                    true, OptionalInt.empty(), OptionalInt.empty(), OptionalInt.empty(), OptionalInt.empty(), List.of(),
                    path[i].equals(TARGET));
            hops.add(TraceHop.of(first + i, List.of(probe)));
        }
        return new TraceResults(TARGET, TARGET, "192.0.2.1", TraceMethod.UDP, 1, first, 30, 1, hops, true, false, 1);
    }

    private static List<TraceResults> times(int n, TraceResults path) {
        return Collections.nCopies(n, path);
    }

    private static List<TraceResults> all(List<List<TraceResults>> parts) {
        List<TraceResults> all = new ArrayList<>();
        for (List<TraceResults> part : parts) all.addAll(part);
        return all;
    }

    @Test
    void theFlowsEachResponderStillLacks() {
        Trace.Settings settings = Trace.to(TARGET).settings();
        TraceResults viaB1 = flow(1, A, B1, C, TARGET);
        TraceResults viaB2 = flow(1, A, B2, C, TARGET);
        record Case(String what, List<TraceResults> paths, TraceDiscovery.Open open) {
        }
        for (Case c : List.of(
                // One flow: this host, A, B1 and C each have 1 of the 6 flows one next hop asks.
                new Case("one flow", List.of(viaB1), new TraceDiscovery.Open(1, 4, 5)),
                new Case("six of one path", times(6, viaB1), new TraceDiscovery.Open(0, 0, 0)),
                // A has shown two next hops: 11 flows; B2, on 1 flow of 6 so far, lacks 5 of 6: 30 more.
                new Case("five and one", all(List.of(times(5, viaB1), List.of(viaB2))), new TraceDiscovery.Open(1, 3, 30)),
                // 6 through each branch: A has 12 of 11, B1 and B2 6 of 6, C 12 of 6.
                new Case("six of each", all(List.of(times(6, viaB1), times(6, viaB2))), new TraceDiscovery.Open(0, 0, 0)),
                // 11 through A, but B2 only 5 of its 6, on 5 of 11 flows: 3 more (1 / (5/11), rounded up).
                new Case("six and five", all(List.of(times(6, viaB1), times(5, viaB2))), new TraceDiscovery.Open(2, 3, 3)),
                // A later round's flows start where it probed: they tell nothing of this host's next hops.
                new Case("a later round from TTL 2", all(List.of(List.of(viaB1), times(5, flow(2, B1, C, TARGET)))),
                        new TraceDiscovery.Open(1, 2, 5)),
                // A silent hop is one next hop, closed as any other; the destination has none.
                new Case("a silent hop", times(6, flow(1, A, "*", C, TARGET)), new TraceDiscovery.Open(0, 0, 0)),
                new Case("a silent hop once", List.of(flow(1, A, "*", C, TARGET)), new TraceDiscovery.Open(1, 4, 5)))) {
            assertEquals(c.open(), TraceDiscovery.open(settings, MdaStoppingRule.CONFIDENCE_95, c.paths()), c.what());
        }
    }

    @Test
    void nothingPastTheLastHopIsAsked() {
        Trace.Settings settings = Trace.to(TARGET).maxHop(2).settings();
        // B1 at the last TTL has no next hop to probe; A and this host have theirs.
        assertEquals(new TraceDiscovery.Open(0, 0, 0),
                TraceDiscovery.open(settings, MdaStoppingRule.CONFIDENCE_95, times(6, flow(1, A, B1))));
        assertEquals(new TraceDiscovery.Open(1, 2, 5),
                TraceDiscovery.open(settings, MdaStoppingRule.CONFIDENCE_95, List.of(flow(1, A, B1))));
    }
}
