package tarvo.measurements.nio.trace;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.OptionalLong;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.echo.EchoStatus;

/** Flows' paths through a diamond drawn as one graph. */
class TraceGraphTest {
    private static final String TARGET = "203.0.113.1";

    /** A flow's trace whose hop k was answered by path[k - 1] ("*": by nobody). */
    private static TraceResults flow(int flowId, String... path) {
        List<TraceHop> hops = new ArrayList<>();
        for (int i = 0; i < path.length; i++) {
            boolean answered = !path[i].equals("*");
            boolean destination = path[i].equals(TARGET);
            TraceProbe probe = new TraceProbe(i + 1, i + 1, answered ? EchoStatus.TIME_EXCEEDED : EchoStatus.LOST,
                    answered ? Optional.of(path[i]) : Optional.empty(), answered ? OptionalLong.of(10) : OptionalLong.empty(),
                    true, OptionalInt.empty(), OptionalInt.empty(), OptionalInt.empty(), OptionalInt.empty(), List.of(),
                    destination);
            hops.add(TraceHop.of(i + 1, List.of(probe)));
        }
        return new TraceResults(TARGET, TARGET, "192.0.2.1", TraceMethod.UDP, flowId, 1, 30, 1, hops, true, false, 1);
    }

    @Test
    void eachRespondersSuccessorsOverTheFlows() {
        TraceGraph graph = TraceGraph.of(List.of(flow(1, "192.0.2.2", "198.51.100.2", "198.51.100.10", TARGET),
                flow(2, "192.0.2.2", "198.51.100.6", "198.51.100.14", TARGET),
                flow(3, "192.0.2.2", "198.51.100.2", "198.51.100.14", TARGET),
                flow(4, "192.0.2.2", "198.51.100.6", "*", TARGET)));
        assertEquals(List.of("198.51.100.2", "198.51.100.6"), graph.at(1).get(0).successors());
        assertEquals(2, graph.at(2).size());
        assertEquals(List.of("198.51.100.10", "198.51.100.14"), graph.at(2).get(0).successors());
        assertEquals(List.of("198.51.100.10", "198.51.100.14", "*"),
                List.of(graph.at(3).get(0).address(), graph.at(3).get(1).address(), graph.at(3).get(2).address()));
        assertEquals(4, graph.paths().size());
        assertEquals(String.join("\n", "multipath to 203.0.113.1 (203.0.113.1), 4 flows",
                " 1  192.0.2.2 -> 198.51.100.2, 198.51.100.6",
                " 2  198.51.100.2 -> 198.51.100.10, 198.51.100.14",
                " 2  198.51.100.6 -> 198.51.100.14, *",
                " 3  198.51.100.10 -> 203.0.113.1",
                " 3  198.51.100.14 -> 203.0.113.1",
                " 3  * -> 203.0.113.1",
                " 4  203.0.113.1  (destination)"), graph.toString());
    }

    @Test
    void tracesOfOneTargetOnly() {
        assertThrows(IllegalArgumentException.class, () -> TraceGraph.of(List.of()));
        TraceResults other = new TraceResults("x", "203.0.113.9", "192.0.2.1", TraceMethod.UDP, 1, 1, 30, 1, List.of(),
                false, false, 1);
        assertThrows(IllegalArgumentException.class, () -> TraceGraph.of(List.of(flow(1, TARGET), other)));
    }
}
