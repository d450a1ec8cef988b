package tarvo.measurements.nio.trace;

import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import tarvo.measurements.nio.echo.EchoStatus;

/**
 * One hop of a trace: every probe of its TTL and every host that answered them, an immutable
 * value. Its {@link #toString()} is traceroute's line.
 *
 * @param ttl the probes' TTL (hop limit)
 * @param probes its probes, in the order they were sent
 * @param responders the hosts that answered, in the order they first did
 */
public record TraceHop(int ttl, List<TraceProbe> probes, List<TraceResponder> responders) {
    /**
     * Checks and copies the components.
     *
     * @param ttl as {@link #ttl()}
     * @param probes as {@link #probes()}
     * @param responders as {@link #responders()}
     */
    public TraceHop {
        probes = List.copyOf(probes);
        responders = List.copyOf(responders);
    }

    /** The hop of its probes, the responders gathered from them. */
    static TraceHop of(int ttl, List<TraceProbe> probes) {
        List<String> order = new ArrayList<>();
        for (TraceProbe probe : probes) {
            if (probe.answered() && !order.contains(probe.from().get())) order.add(probe.from().get());
        }
        List<TraceResponder> responders = new ArrayList<>(order.size());
        for (String address : order) {
            List<Long> rtts = new ArrayList<>();
            TraceProbe last = null;
            for (TraceProbe probe : probes) {
                if (!probe.answered() || !probe.from().get().equals(address)) continue;
                last = probe;
                if (probe.rttMicros().isPresent()) rtts.add(probe.rttMicros().getAsLong());
            }
            responders.add(new TraceResponder(address, rtts, last.replyTtl().orElse(0), last.icmpType().orElse(0),
                    last.icmpCode().orElse(0), last.quotedTtl(), last.mpls()));
        }
        return new TraceHop(ttl, probes, responders);
    }

    /**
     * Probes that left: answered or lost.
     *
     * @return the count
     */
    public int sent() {
        int sent = 0;
        for (TraceProbe probe : probes) {
            if (probe.answered() || probe.status() == EchoStatus.LOST) sent++;
        }
        return sent;
    }

    /**
     * Probes answered.
     *
     * @return the count
     */
    public int answered() {
        int answered = 0;
        for (TraceProbe probe : probes) {
            if (probe.answered()) answered++;
        }
        return answered;
    }

    /**
     * The share of the probes that left and were not answered.
     *
     * @return 0 to 100; 0 when none left
     */
    public double lossPercent() {
        int sent = sent();
        return sent == 0 ? 0 : 100.0 * (sent - answered()) / sent;
    }

    /**
     * Whether the trace's destination answered here.
     *
     * @return true at the destination's hop
     */
    public boolean destination() {
        for (TraceProbe probe : probes) {
            if (probe.destination()) return true;
        }
        return false;
    }

    /**
     * Whether no hop past this one can answer: the destination or an unreachable answered.
     *
     * @return true where the trace ends
     */
    public boolean ends() {
        for (TraceProbe probe : probes) {
            if (probe.answered() && probe.ends()) return true;
        }
        return false;
    }

    /**
     * Traceroute's line ({@code -n}): {@code " 3  192.0.2.9  0.212 ms  0.198 ms  0.201 ms"},
     * {@code *} for a probe unanswered, a responder's address before its first round trip, an
     * unreachable's mark ({@code !N}, {@code !H}, {@code !X}, ...) after its time, and an MPLS
     * label stack after the address as traceroute's {@code -e} shows it ({@code
     * <MPLS:L=24001,E=0,S=1,T=1>}), both again when either changes.
     */
    @Override
    public String toString() {
        StringBuilder line = new StringBuilder(String.format(Locale.ROOT, "%2d ", ttl));
        TraceProbe last = null;
        for (TraceProbe probe : probes) {
            if (!probe.answered()) {
                line.append(" *");
                continue;
            }
            String from = probe.from().get();
            // As traceroute -e: the address and its stack again only when either differs from the last answer's.
            if (last == null || !from.equals(last.from().get()) || !probe.mpls().equals(last.mpls())) {
                line.append(" ").append(from);
                if (!probe.mpls().isEmpty()) line.append(" <MPLS:").append(stackText(probe.mpls())).append('>');
            }
            last = probe;
            if (probe.rttMicros().isPresent()) {
                line.append(String.format(Locale.ROOT, "  %.3f ms", probe.rttMicros().getAsLong() / 1000.0));
            }
            String mark = probe.annotation();
            if (!mark.isEmpty()) line.append(' ').append(mark);
        }
        return line.toString();
    }

    /** A label stack as traceroute -e shows it: L=24001,E=0,S=1,T=1/L=... */
    private static String stackText(List<MplsLabel> labels) {
        StringBuilder stack = new StringBuilder();
        for (MplsLabel label : labels) {
            if (stack.length() > 0) stack.append('/');
            stack.append("L=").append(label.label()).append(",E=").append(label.trafficClass()).append(",S=")
                    .append(label.bottom() ? 1 : 0).append(",T=").append(label.ttl());
        }
        return stack.toString();
    }
}
