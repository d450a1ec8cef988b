package tarvo.measurements.nio.probe.trace;

import java.util.List;
import java.util.Locale;
import java.util.OptionalDouble;
import java.util.OptionalLong;
import tarvo.measurements.nio.echo.EchoStatistics;
import tarvo.measurements.nio.trace.MplsLabel;
import tarvo.measurements.nio.trace.TraceGraph;
import tarvo.measurements.nio.trace.TraceHop;
import tarvo.measurements.nio.trace.TraceHopStatistics;
import tarvo.measurements.nio.trace.TraceMultipath;
import tarvo.measurements.nio.trace.TraceProbe;
import tarvo.measurements.nio.trace.TraceResults;
import tarvo.measurements.nio.trace.TraceSnapshot;

/** --json: one document per run, a trace's hops and probes, or a report's hops and figures. Times in ms. */
final class TraceJson {
    static final String TOOL = "tarvonio trace";

    private TraceJson() {
    }

    /** A trace: what ran, each hop with its probes, whether the destination answered, the exit status. */
    static String results(TraceResults r, int exitStatus) {
        StringBuilder out = new StringBuilder("{\n");
        header(out, r.target(), r.address(), r.method().name(), r.flowId());
        out.append("  \"source\": ").append(quote(r.source())).append(",\n");
        out.append("  \"first_hop\": ").append(r.firstHop()).append(",\n");
        out.append("  \"probes_per_hop\": ").append(r.probesPerHop()).append(",\n");
        out.append("  \"hops\": [");
        for (int h = 0; h < r.hops().size(); h++) {
            TraceHop hop = r.hops().get(h);
            out.append(h == 0 ? "\n" : ",\n").append("    {\"ttl\": ").append(hop.ttl()).append(", \"loss_percent\": ")
                    .append(number(hop.lossPercent())).append(", \"probes\": [");
            for (int p = 0; p < hop.probes().size(); p++) {
                if (p > 0) out.append(", ");
                out.append(probe(hop.probes().get(p)));
            }
            out.append("]}");
        }
        out.append("\n  ],\n");
        out.append("  \"reached\": ").append(r.reached()).append(",\n");
        out.append("  \"elapsed_ms\": ").append(r.elapsedMillis()).append(",\n");
        out.append("  \"exit_status\": ").append(exitStatus).append("\n}");
        return out.toString();
    }

    /**
     * Multipath: what ran, the graph's nodes with their successors, the rounds' flows, each
     * flow's path as its responders (a hop of several: a list; none: "*"), the exit status.
     */
    static String multipath(TraceMultipath m, int exitStatus) {
        TraceGraph graph = m.graph();
        TraceResults first = m.paths().get(0);
        StringBuilder out = new StringBuilder("{\n");
        header(out, graph.target(), graph.address(), first.method().name(), first.flowId());
        out.append("  \"source\": ").append(quote(first.source())).append(",\n");
        out.append("  \"confidence_percent\": ").append(number(100 * (1 - m.failureBound()))).append(",\n");
        out.append("  \"nodes\": [");
        for (int n = 0; n < graph.nodes().size(); n++) {
            TraceGraph.Node node = graph.nodes().get(n);
            out.append(n == 0 ? "\n" : ",\n").append("    {\"ttl\": ").append(node.ttl()).append(", \"address\": ")
                    .append(quote(node.address())).append(", \"successors\": ").append(strings(node.successors()))
                    .append(", \"destination\": ").append(node.destination()).append('}');
        }
        out.append("\n  ],\n");
        out.append("  \"flows\": ").append(m.flows()).append(",\n");
        out.append("  \"flows_per_round\": ").append(m.flowsPerRound()).append(",\n");
        out.append("  \"probes\": ").append(m.probes()).append(",\n");
        out.append("  \"complete\": ").append(m.complete()).append(",\n");
        out.append("  \"paths\": [");
        for (int p = 0; p < m.paths().size(); p++) {
            TraceResults path = m.paths().get(p);
            out.append(p == 0 ? "\n" : ",\n").append("    {\"flow_id\": ").append(path.flowId()).append(", \"first_hop\": ")
                    .append(path.firstHop()).append(", \"hops\": [");
            for (int h = 0; h < path.hops().size(); h++) {
                TraceHop hop = path.hops().get(h);
                if (h > 0) out.append(", ");
                if (hop.responders().isEmpty()) out.append(quote(TraceGraph.SILENT));
                else if (hop.responders().size() == 1) out.append(quote(hop.responders().get(0).address()));
                else out.append(strings(hop.responders().stream().map(r -> r.address()).toList()));
            }
            out.append("], \"reached\": ").append(path.reached()).append('}');
        }
        out.append("\n  ],\n");
        out.append("  \"elapsed_ms\": ").append(m.elapsedMillis()).append(",\n");
        out.append("  \"exit_status\": ").append(exitStatus).append("\n}");
        return out.toString();
    }

    private static String strings(List<String> texts) {
        StringBuilder out = new StringBuilder("[");
        for (String text : texts) out.append(out.length() > 1 ? ", " : "").append(quote(text));
        return out.append(']').toString();
    }

    private static String probe(TraceProbe p) {
        StringBuilder out = new StringBuilder("{\"status\": ").append(quote(p.status().name().toLowerCase(Locale.ROOT)));
        if (p.answered()) {
            out.append(", \"from\": ").append(quote(p.from().get()));
            if (p.rttMicros().isPresent()) out.append(", \"rtt_ms\": ").append(number(p.rttMicros().getAsLong() / 1000.0));
            out.append(", \"rtt_from_transmit_time\": ").append(p.rttFromTransmitTime());
            if (p.replyTtl().isPresent()) out.append(", \"reply_ttl\": ").append(p.replyTtl().getAsInt());
            if (p.icmpType().isPresent()) out.append(", \"icmp_type\": ").append(p.icmpType().getAsInt());
            if (p.icmpCode().isPresent()) out.append(", \"icmp_code\": ").append(p.icmpCode().getAsInt());
            if (p.quotedTtl().isPresent()) out.append(", \"quoted_ttl\": ").append(p.quotedTtl().getAsInt());
            if (!p.annotation().isEmpty()) out.append(", \"annotation\": ").append(quote(p.annotation()));
            out.append(", \"destination\": ").append(p.destination());
            if (!p.mpls().isEmpty()) out.append(", \"mpls\": ").append(mpls(p.mpls()));
        }
        return out.append('}').toString();
    }

    private static String mpls(List<MplsLabel> labels) {
        StringBuilder out = new StringBuilder("[");
        for (MplsLabel label : labels) {
            if (out.length() > 1) out.append(", ");
            out.append("{\"label\": ").append(label.label()).append(", \"tc\": ").append(label.trafficClass())
                    .append(", \"bottom\": ").append(label.bottom()).append(", \"ttl\": ").append(label.ttl()).append('}');
        }
        return out.append(']').toString();
    }

    /** A report: what ran, the rounds, each hop's figures and responders. */
    static String snapshot(TraceSnapshot s, String method, int flowId, int exitStatus) {
        StringBuilder out = new StringBuilder("{\n");
        header(out, s.target(), s.address(), method, flowId);
        out.append("  \"rounds\": ").append(s.rounds()).append(",\n");
        out.append("  \"hops\": [");
        for (int h = 0; h < s.hops().size(); h++) {
            TraceHopStatistics hop = s.hops().get(h);
            EchoStatistics f = hop.figures();
            out.append(h == 0 ? "\n" : ",\n").append("    {\"ttl\": ").append(hop.ttl());
            out.append(", \"hosts\": [");
            for (int i = 0; i < hop.responders().size(); i++) {
                if (i > 0) out.append(", ");
                out.append(quote(hop.responders().get(i).target()));
            }
            out.append("], \"loss_percent\": ").append(number(f.lossPercent())).append(", \"sent\": ").append(f.sent())
                    .append(", \"received\": ").append(f.received()).append(", \"last_ms\": ").append(ms(hop.lastMicros()))
                    .append(", \"avg_ms\": ").append(ms(f.avgMicros())).append(", \"best_ms\": ").append(ms(f.minMicros()))
                    .append(", \"worst_ms\": ").append(ms(f.maxMicros())).append(", \"stdev_ms\": ").append(ms(f.mdevMicros()))
                    .append(", \"p50_ms\": ").append(ms(f.percentileMicros(50))).append(", \"p95_ms\": ")
                    .append(ms(f.percentileMicros(95))).append('}');
        }
        out.append("\n  ],\n");
        out.append("  \"exit_status\": ").append(exitStatus).append("\n}");
        return out.toString();
    }

    private static void header(StringBuilder out, String target, String address, String method, int flowId) {
        out.append("  \"tool\": ").append(quote(TOOL)).append(",\n");
        out.append("  \"target\": ").append(quote(target)).append(",\n");
        out.append("  \"address\": ").append(quote(address)).append(",\n");
        out.append("  \"method\": ").append(quote(method.toLowerCase(Locale.ROOT))).append(",\n");
        out.append("  \"flow_id\": ").append(flowId).append(",\n");
    }

    private static String ms(OptionalLong micros) {
        return micros.isPresent() ? number(micros.getAsLong() / 1000.0) : "null";
    }

    private static String ms(OptionalDouble micros) {
        return micros.isPresent() ? number(micros.getAsDouble() / 1000.0) : "null";
    }

    static String number(double value) {
        return String.format(Locale.ROOT, "%.3f", value);
    }

    static String quote(String text) {
        StringBuilder out = new StringBuilder("\"");
        for (char c : text.toCharArray()) {
            if (c == '"' || c == '\\') out.append('\\').append(c);
            else if (c < 0x20) out.append(String.format(Locale.ROOT, "\\u%04x", (int) c));
            else out.append(c);
        }
        return out.append('"').toString();
    }
}
