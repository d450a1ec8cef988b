package tarvo.measurements.nio.trace;

import java.util.List;
import java.util.Locale;
import java.util.Objects;

/**
 * What multipath discovery ({@link Trace#multipath()}) found, an immutable value: the hop graph
 * with every flow's trace, the rounds it took and the probes it sent. Its {@link #toString()}
 * is the graph's drawing and a line of those counts.
 *
 * @param graph each responder's successors, and the flows' traces (the chosen flow's first)
 * @param failureBound the stopping rule's bound per step (0.05: 95% confidence)
 * @param flowsPerRound the flows of each round, in order: the first is the chosen flow's trace
 * @param probes the probes sent in all
 * @param complete whether every responder got the probes the rule asks beyond it; false when
 *     the discovery was cancelled or stopped at its limits ({@value TraceDiscovery#MAX_FLOWS}
 *     flows, {@value TraceDiscovery#MAX_ROUNDS} rounds)
 * @param cancelled whether it was cancelled
 * @param elapsedMillis from its start to its end
 */
public record TraceMultipath(TraceGraph graph, double failureBound, List<Integer> flowsPerRound, int probes,
        boolean complete, boolean cancelled, long elapsedMillis) {
    /**
     * Checks and copies the components.
     *
     * @param graph as {@link #graph()}
     * @param failureBound as {@link #failureBound()}
     * @param flowsPerRound as {@link #flowsPerRound()}
     * @param probes as {@link #probes()}
     * @param complete as {@link #complete()}
     * @param cancelled as {@link #cancelled()}
     * @param elapsedMillis as {@link #elapsedMillis()}
     */
    public TraceMultipath {
        Objects.requireNonNull(graph, "graph");
        flowsPerRound = List.copyOf(flowsPerRound);
    }

    /**
     * Every flow's trace, the chosen flow's first.
     *
     * @return the traces
     */
    public List<TraceResults> paths() {
        return graph.paths();
    }

    /**
     * The flows traced in all.
     *
     * @return their count
     */
    public int flows() {
        return graph.paths().size();
    }

    /** The graph's drawing, then {@code 18 flows in 3 rounds (1, 5, 12), 80 probes, 95% confidence per next hop, 16 ms}. */
    @Override
    public String toString() {
        StringBuilder rounds = new StringBuilder();
        for (int flows : flowsPerRound) rounds.append(rounds.length() == 0 ? "" : ", ").append(flows);
        String confidence = String.format(Locale.ROOT, "%.4g", 100 * (1 - failureBound)).replaceAll("\\.?0+$", "");
        return graph + "\n" + flows() + (flows() == 1 ? " flow in " : " flows in ") + flowsPerRound.size()
                + (flowsPerRound.size() == 1 ? " round (" : " rounds (") + rounds + "), " + probes + " probes, "
                + confidence + "% confidence per next hop" + (complete ? "" : cancelled ? ", cancelled" : ", incomplete")
                + ", " + elapsedMillis + " ms";
    }
}
