package tarvo.measurements.nio.trace;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Objects;
import java.util.TreeMap;

/**
 * The hop graph of several flows' traces to one target, an immutable value: each responder (by
 * TTL) and its successors, the hosts that answered the next TTL in a flow it answered in, beside
 * the flows' own paths. A hop of a flow that nobody answered is the node {@value #SILENT} of its
 * TTL. Its {@link #toString()} draws it a line per responder.
 *
 * @param target the target as given
 * @param address the address traced
 * @param nodes every responder of every TTL, in TTL order and, within one, in the order first seen
 * @param paths each flow's trace, in the order given
 */
public record TraceGraph(String target, String address, List<Node> nodes, List<TraceResults> paths) {
    /** The node of a TTL that no probe of a flow drew an answer from. */
    public static final String SILENT = "*";

    /**
     * One responder of a TTL and the responders of the next TTL it led to.
     *
     * @param ttl its TTL
     * @param address its address, or {@value TraceGraph#SILENT}
     * @param successors the next TTL's responders of the flows it answered in, in the order first seen
     * @param destination whether it is the target
     */
    public record Node(int ttl, String address, List<String> successors, boolean destination) {
        /**
         * Checks and copies the components.
         *
         * @param ttl as {@link #ttl()}
         * @param address as {@link #address()}
         * @param successors as {@link #successors()}
         * @param destination as {@link #destination()}
         */
        public Node {
            Objects.requireNonNull(address, "address");
            successors = List.copyOf(successors);
        }
    }

    /**
     * Checks and copies the components.
     *
     * @param target as {@link #target()}
     * @param address as {@link #address()}
     * @param nodes as {@link #nodes()}
     * @param paths as {@link #paths()}
     */
    public TraceGraph {
        Objects.requireNonNull(target, "target");
        nodes = List.copyOf(nodes);
        paths = List.copyOf(paths);
    }

    /**
     * The graph of the flows' traces, which must be of one target.
     *
     * @param paths one trace per flow, at least one
     * @return their graph
     * @throws IllegalArgumentException for none, or traces of different addresses
     */
    public static TraceGraph of(List<TraceResults> paths) {
        if (paths.isEmpty()) throw new IllegalArgumentException("no trace");
        String address = paths.get(0).address();
        // By TTL, each responder and its successors, in the order seen.
        Map<Integer, Map<String, List<String>>> graph = new TreeMap<>();
        for (TraceResults path : paths) {
            if (!path.address().equals(address)) {
                throw new IllegalArgumentException("traces of " + address + " and " + path.address() + " are not one graph");
            }
            List<TraceHop> hops = path.hops();
            for (int h = 0; h < hops.size(); h++) {
                List<String> here = responders(hops.get(h));
                Map<String, List<String>> ofTtl = graph.computeIfAbsent(hops.get(h).ttl(), ttl -> new LinkedHashMap<>());
                List<String> next = h + 1 < hops.size() ? responders(hops.get(h + 1)) : List.of();
                for (String from : here) {
                    List<String> successors = ofTtl.computeIfAbsent(from, f -> new ArrayList<>());
                    for (String to : next) {
                        if (!successors.contains(to)) successors.add(to);
                    }
                }
            }
        }
        List<Node> nodes = new ArrayList<>();
        for (Map.Entry<Integer, Map<String, List<String>>> ttl : graph.entrySet()) {
            for (Map.Entry<String, List<String>> node : ttl.getValue().entrySet()) {
                nodes.add(new Node(ttl.getKey(), node.getKey(), node.getValue(), node.getKey().equals(address)));
            }
        }
        return new TraceGraph(paths.get(0).target(), address, nodes, paths);
    }

    private static List<String> responders(TraceHop hop) {
        if (hop.responders().isEmpty()) return List.of(SILENT);
        List<String> all = new ArrayList<>();
        for (TraceResponder responder : hop.responders()) all.add(responder.address());
        return all;
    }

    /**
     * The responders of one TTL.
     *
     * @param ttl the TTL
     * @return its nodes, in the order first seen; empty for a TTL no trace reached
     */
    public List<Node> at(int ttl) {
        List<Node> of = new ArrayList<>();
        for (Node node : nodes) {
            if (node.ttl() == ttl) of.add(node);
        }
        return of;
    }

    /**
     * The graph as the trace tool draws it: a first line, then a line per responder, its TTL,
     * its address and its successors ({@code  2  198.51.100.2 -> 198.51.100.10, 198.51.100.14}),
     * the destination marked as such.
     */
    @Override
    public String toString() {
        StringBuilder text = new StringBuilder("multipath to ").append(target).append(" (").append(address).append("), ")
                .append(paths.size()).append(paths.size() == 1 ? " flow" : " flows");
        for (Node node : nodes) {
            text.append('\n').append(String.format(Locale.ROOT, "%2d  %s", node.ttl(), node.address()));
            if (node.destination()) text.append("  (destination)");
            else if (!node.successors().isEmpty()) text.append(" -> ").append(String.join(", ", node.successors()));
        }
        return text.toString();
    }
}
