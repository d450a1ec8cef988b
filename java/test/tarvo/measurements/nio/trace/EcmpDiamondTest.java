package tarvo.measurements.nio.trace;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.echo.EchoEngine;

/**
 * Traces through tests/net/ecmp-diamond: a router that spreads flows over two equal-cost
 * branches by a hash of their ports, which rejoin. UDP traces, since the router hashes ICMP on
 * its addresses alone.
 */
@Tag("trace")
class EcmpDiamondTest {
    private static String script;
    private static String name;
    private static Map<String, String> at;

    /** One family's diamond: its hops, a branch's being its hops 2 and 3. */
    private record Family(String target, String hop1, List<String> branch1, List<String> branch2) {
        Family(String v) {
            this(at.get("target" + v), at.get("hop1_" + v), List.of(at.get("branch1_" + v), at.get("join1_" + v)),
                    List.of(at.get("branch2_" + v), at.get("join2_" + v)));
        }
    }

    @BeforeAll
    static void diamondBesideUs() throws Exception {
        EchoEngine.idleClose(Duration.ZERO);
        script = System.getenv("TARVO_ECMP_DIAMOND");
        assertTrue(script != null, "TARVO_ECMP_DIAMOND names tests/net/ecmp-diamond");
        name = "mda-" + ProcessHandle.current().pid();
        at = new HashMap<>();
        for (String line : RouterChain.run(script, "up", name).split("\n")) {
            int equals = line.indexOf('=');
            if (equals > 0) at.put(line.substring(0, equals), line.substring(equals + 1).trim());
        }
    }

    @AfterAll
    static void noDiamond() throws Exception {
        EchoEngine.idleClose(EchoEngine.DEFAULT_IDLE_CLOSE);
        if (name != null) RouterChain.run(script, "down", name);
    }

    private static List<Family> families() {
        return List.of(new Family("4"), new Family("6"));
    }

    /** A trace's hops 2 and 3, after checking the rest of its path. */
    private static List<String> branchOf(Family family, TraceResults path) {
        String context = path.toString();
        assertTrue(path.reached(), context);
        assertEquals(4, path.hops().size(), context);
        List<String> responders = new ArrayList<>();
        for (TraceHop hop : path.hops()) {
            assertEquals(1, hop.responders().size(), context);
            responders.add(hop.responders().get(0).address());
        }
        assertEquals(family.hop1(), responders.get(0), context);
        assertEquals(family.target(), responders.get(3), context);
        List<String> branch = responders.subList(1, 3);
        assertTrue(branch.equals(family.branch1()) || branch.equals(family.branch2()), context);
        return List.copyOf(branch);
    }

    /** Twenty traces of one flow all draw one path, for two flows on each family; so do the three probes of each hop. */
    @Test
    void twentyTracesOfOneFlowDrawOnePath() throws Exception {
        for (Family family : families()) {
            for (int flow : new int[] {7, 40_001}) {
                Set<List<String>> drawn = new LinkedHashSet<>();
                for (int i = 0; i < 20; i++) {
                    drawn.add(branchOf(family, Trace.to(family.target()).method(TraceMethod.UDP).flowId(flow)
                            .timeoutMillis(2000).run()));
                }
                System.out.println("flow " + flow + " to " + family.target() + ": 20 traces, paths drawn " + drawn);
                assertEquals(1, drawn.size(), family + " flow " + flow + ": " + drawn);
            }
        }
    }

    /**
     * A classic trace, whose every probe is a flow of its own as traceroute's changing ports make
     * it (here three flows in one schedule, one probe of each TTL each), draws both branches at
     * hops 2 and 3, in one trace or a few.
     */
    @Test
    void aClassicTraceDrawsBothBranches() throws Exception {
        for (Family family : families()) {
            Set<String> second = new LinkedHashSet<>();
            Set<String> third = new LinkedHashSet<>();
            int traces = 0;
            // A trace shows one branch only with a chance near 1/4: 12 in a row with about 1 in 17 million.
            while ((second.size() < 2 || third.size() < 2) && traces < 12) {
                Trace.Settings settings = Trace.to(family.target()).method(TraceMethod.UDP).flowId(1000 + 97 * traces)
                        .probesPerHop(1).timeoutMillis(2000).settings();
                for (TraceResults flow : new TraceRound(settings, new TraceListener() {
                }, 3).runFlows()) {
                    List<String> branch = branchOf(family, flow);
                    second.add(branch.get(0));
                    third.add(branch.get(1));
                }
                traces++;
            }
            System.out.println("classic traces to " + family.target() + ": both branches after " + traces + " traces");
            assertEquals(Set.of(family.branch1().get(0), family.branch2().get(0)), second, family.toString());
            assertEquals(Set.of(family.branch1().get(1), family.branch2().get(1)), third, family.toString());
        }
    }

    /** Multipath discovery finds both branches, each with its own next hop, and stops by the rule, in every run. */
    @Test
    void multipathFindsBothBranchesEveryTime() throws Exception {
        for (Family family : families()) {
            for (int run = 0; run < 5; run++) {
                TraceMultipath found = Trace.to(family.target()).method(TraceMethod.UDP).flowId(5000 * run + 11)
                        .timeoutMillis(2000).multipath();
                String context = found.toString();
                System.out.println(context);
                TraceGraph graph = found.graph();
                assertTrue(found.complete(), context);
                assertEquals(List.of(family.hop1()), addresses(graph.at(1)), context);
                assertEquals(Set.of(family.branch1().get(0), family.branch2().get(0)), Set.copyOf(addresses(graph.at(2))),
                        context);
                assertEquals(Set.copyOf(addresses(graph.at(2))), Set.copyOf(graph.at(1).get(0).successors()), context);
                assertEquals(Set.of(family.branch1().get(1), family.branch2().get(1)), Set.copyOf(addresses(graph.at(3))),
                        context);
                for (List<String> branch : List.of(family.branch1(), family.branch2())) {
                    assertEquals(List.of(branch.get(1)), node(graph, 2, branch.get(0)).successors(), context);
                    assertEquals(List.of(family.target()), node(graph, 3, branch.get(1)).successors(), context);
                }
                TraceGraph.Node destination = node(graph, 4, family.target());
                assertTrue(destination.destination(), context);
                assertEquals(6, graph.nodes().size(), context);
                // The rule's counts met: 11 flows past A (two next hops), 6 past each other one.
                assertTrue(found.flows() >= 12, context);
                assertEquals(found.flows(), found.flowsPerRound().stream().mapToInt(Integer::intValue).sum(), context);
                assertTrue(found.flowsPerRound().size() > 1, context);
            }
        }
    }

    private static List<String> addresses(List<TraceGraph.Node> nodes) {
        List<String> all = new ArrayList<>();
        for (TraceGraph.Node node : nodes) all.add(node.address());
        return all;
    }

    private static TraceGraph.Node node(TraceGraph graph, int ttl, String address) {
        for (TraceGraph.Node node : graph.at(ttl)) {
            if (node.address().equals(address)) return node;
        }
        throw new AssertionError(address + " not at TTL " + ttl + ":\n" + graph);
    }
}
