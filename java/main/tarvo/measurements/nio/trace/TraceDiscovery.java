package tarvo.measurements.nio.trace;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * Multipath discovery on the engine: first the trace of the chosen flow, then rounds of new
 * flows, one schedule each, over the TTLs where a responder still lacks the probes the stopping
 * rule asks for beyond it. A round sends as many flows as the neediest responder wants, by its
 * share of the flows that reached its TTL so far, so that most end in two or three rounds.
 */
final class TraceDiscovery {
    /** The most flows one round sends. */
    static final int MAX_FLOWS_PER_ROUND = 256;
    /** The most flows of one discovery, the first trace's included. */
    static final int MAX_FLOWS = 4096;
    /** The most rounds, the first trace's included. */
    static final int MAX_ROUNDS = 32;

    /** One responder of a TTL as the flows so far drew it. */
    private static final class Seen {
        int flows;
        int probedBeyond;
        final Set<String> next = new LinkedHashSet<>();
        boolean closed;
    }

    /** The TTLs a round probes and its flows; none: nothing is open. */
    record Open(int firstHop, int lastHop, int flows) {
    }

    private final Trace.Settings settings;
    private final TraceListener listener;
    private final MdaStoppingRule rule;

    // Guarded by this.
    private TraceRound current;
    private boolean cancelled;

    TraceDiscovery(Trace.Settings settings, TraceListener listener, MdaStoppingRule rule) {
        this.settings = settings;
        this.listener = listener;
        this.rule = rule;
    }

    TraceMultipath run() throws MeasurementException {
        long began = System.nanoTime();
        List<TraceResults> paths = new ArrayList<>();
        List<Integer> flowsPerRound = new ArrayList<>();
        List<TraceResults> first = round(settings, listener, 1);
        if (first == null) first = List.of();
        paths.addAll(first);
        flowsPerRound.add(1);
        int sent = 1;
        int nextFlow = settings.flowId() + 1;
        Open open = open(settings, rule, paths);
        while (open.flows() > 0 && !paths.isEmpty() && sent < MAX_FLOWS && flowsPerRound.size() < MAX_ROUNDS) {
            int flows = Math.min(open.flows(), Math.min(MAX_FLOWS_PER_ROUND, MAX_FLOWS - sent));
            Trace.Settings of = new Trace.Settings(settings.target(), settings.family(), settings.source(),
                    settings.stack(), settings.method(), nextFlow & Trace.MAX_FLOW_ID, open.firstHop(), open.lastHop(),
                    1, settings.spacingMillis(), settings.timeoutMillis(), settings.tos());
            List<TraceResults> more = round(of, new TraceListener() {
            }, flows);
            if (more == null) break;
            paths.addAll(more);
            flowsPerRound.add(flows);
            sent += flows;
            nextFlow += flows;
            open = open(settings, rule, paths);
        }
        boolean wasCancelled;
        synchronized (this) {
            wasCancelled = cancelled || paths.stream().anyMatch(TraceResults::cancelled);
        }
        if (paths.isEmpty()) throw new MeasurementException("the multipath discovery to " + settings.target() + " was cancelled");
        int probes = 0;
        for (TraceResults path : paths) {
            for (TraceHop hop : path.hops()) probes += hop.sent();
        }
        return new TraceMultipath(TraceGraph.of(paths), rule.failureBound(), flowsPerRound, probes,
                open.flows() == 0 && !wasCancelled, wasCancelled, (System.nanoTime() - began) / 1_000_000);
    }

    /** One round's flows' traces, or null when cancelled before it began. */
    private List<TraceResults> round(Trace.Settings of, TraceListener told, int flows) throws MeasurementException {
        TraceRound round = new TraceRound(of, told, flows);
        synchronized (this) {
            if (cancelled) return null;
            current = round;
        }
        try {
            return round.runFlows();
        } finally {
            synchronized (this) {
                current = null;
            }
        }
    }

    /** From any thread: the round going on ends soon, and no other begins. */
    void cancel() {
        TraceRound round;
        synchronized (this) {
            cancelled = true;
            round = current;
        }
        if (round != null) round.cancel();
    }

    /**
     * What is still open after these flows' traces: every responder (and the sender, before the
     * first TTL) that is neither the destination nor an unreachable's sender, short of the
     * probes the rule asks beyond it for the next hops it has shown, below the last TTL. A hop
     * nobody answered in a flow counts as one next hop, {@value TraceGraph#SILENT}, so a silent
     * stretch closes as any other.
     */
    static Open open(Trace.Settings settings, MdaStoppingRule rule, List<TraceResults> paths) {
        Seen sender = new Seen();
        Map<Integer, Map<String, Seen>> byTtl = new TreeMap<>();
        Map<Integer, Integer> flowsAt = new TreeMap<>();
        for (TraceResults path : paths) {
            List<TraceHop> hops = path.hops();
            for (int i = 0; i < hops.size(); i++) {
                TraceHop hop = hops.get(i);
                if (hop.sent() == 0) break;
                List<String> here = names(hop);
                flowsAt.merge(hop.ttl(), 1, Integer::sum);
                if (i == 0 && hop.ttl() == settings.firstHop()) {
                    sender.probedBeyond++;
                    sender.next.addAll(here);
                }
                boolean beyond = i + 1 < hops.size() && hops.get(i + 1).sent() > 0;
                Map<String, Seen> ofTtl = byTtl.computeIfAbsent(hop.ttl(), ttl -> new LinkedHashMap<>());
                for (String name : here) {
                    Seen seen = ofTtl.computeIfAbsent(name, n -> new Seen());
                    seen.flows++;
                    seen.closed |= hop.ends();
                    if (beyond) {
                        seen.probedBeyond++;
                        seen.next.addAll(names(hops.get(i + 1)));
                    }
                }
            }
        }
        int first = Integer.MAX_VALUE;
        int last = Integer.MIN_VALUE;
        int flows = 0;
        int wanted = wanted(rule, sender, 1.0);
        if (wanted > 0) {
            first = settings.firstHop();
            last = settings.firstHop();
            flows = wanted;
        }
        for (Map.Entry<Integer, Map<String, Seen>> ttl : byTtl.entrySet()) {
            int h = ttl.getKey();
            if (h >= settings.maxHop()) continue;
            for (Seen seen : ttl.getValue().values()) {
                if (seen.closed) continue;
                int want = wanted(rule, seen, (double) seen.flows / flowsAt.get(h));
                if (want == 0) continue;
                first = Math.min(first, h);
                last = Math.max(last, h + 1);
                flows = Math.max(flows, want);
            }
        }
        return flows == 0 ? new Open(0, 0, 0) : new Open(first, last, flows);
    }

    /** New flows that would bring one responder its missing probes, drawing this share of them; 0 when it has them. */
    private static int wanted(MdaStoppingRule rule, Seen seen, double share) {
        int needed = rule.probesFor(Math.min(seen.next.size(), MdaStoppingRule.MAX_NEXT_HOPS - 1));
        int missing = needed - seen.probedBeyond;
        if (missing <= 0) return 0;
        return (int) Math.min(MAX_FLOWS_PER_ROUND, Math.ceil(missing / share));
    }

    private static List<String> names(TraceHop hop) {
        if (hop.responders().isEmpty()) return List.of(TraceGraph.SILENT);
        List<String> all = new ArrayList<>(hop.responders().size());
        for (TraceResponder responder : hop.responders()) all.add(responder.address());
        return all;
    }
}
