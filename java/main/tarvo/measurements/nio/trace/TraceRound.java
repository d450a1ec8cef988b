package tarvo.measurements.nio.trace;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.OptionalLong;
import java.util.concurrent.ConcurrentHashMap;
import tarvo.measurements.nio.echo.EchoListener;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.echo.EchoRunResults;
import tarvo.measurements.nio.echo.EchoRunning;
import tarvo.measurements.nio.echo.EchoStatus;
import tarvo.measurements.nio.echo.TraceProbes;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * One trace on the engine: all its probes in one schedule, each outcome turned into a {@link
 * TraceProbe} as it comes; once every hop up to the one that ends the trace is decided, the rest
 * is cancelled, as nothing past it matters. A round of several flows (multipath discovery) runs
 * them all in one schedule, each to its every probe's outcome, and tells its listener nothing.
 */
final class TraceRound implements EchoListener, TraceProbes.Quotes {
    private record Quote(int ttl, List<MplsLabel> mpls) {
    }

    private record QuoteKey(int flow, int sequence, long arrivalMicros) {
    }

    private final Trace.Settings settings;
    private final TraceListener listener;
    /** What counted errors quoted, by sequence and arrival, from the receiving thread until their result comes. */
    private final Map<QuoteKey, Quote> quotes = new ConcurrentHashMap<>();
    private final int hops;
    private final int flows;

    // Guarded by this.
    private EchoRunning running;
    private boolean stopWanted;
    private boolean cancelled;

    // The listener thread's.
    private String address = "";
    private final TraceProbe[] told;
    private final int[] decided;
    private int endHop = Integer.MAX_VALUE;

    TraceRound(Trace.Settings settings, TraceListener listener) {
        this(settings, listener, 1);
    }

    /** Flows settings.flowId() on, flows of them. */
    TraceRound(Trace.Settings settings, TraceListener listener, int flows) {
        this.settings = settings;
        this.listener = listener;
        this.flows = flows;
        hops = settings.maxHop() - settings.firstHop() + 1;
        told = new TraceProbe[hops * settings.perHop()];
        decided = new int[hops];
    }

    /** Runs it to its end. */
    TraceResults run() throws MeasurementException {
        return runFlows().get(0);
    }

    /** Runs it to its end: each flow's trace, in the order of their flow ids. */
    List<TraceResults> runFlows() throws MeasurementException {
        long began = System.nanoTime();
        TraceProbes.Settings probes = new TraceProbes.Settings(settings.target(), settings.family(), settings.source(),
                settings.stack(), settings.method() == TraceMethod.UDP, settings.flowId(), flows, settings.firstHop(),
                hops, settings.perHop(), settings.spacingMillis(), settings.timeoutMillis(), settings.tos());
        EchoRunning now = TraceProbes.start(probes, this, null, this);
        boolean stop;
        synchronized (this) {
            running = now;
            stop = stopWanted || cancelled;
        }
        if (stop) now.cancel();
        EchoRunResults end = now.await();
        boolean wasCancelled;
        synchronized (this) {
            wasCancelled = cancelled;
        }
        long elapsed = (System.nanoTime() - began) / 1_000_000;
        List<TraceResults> paths = new ArrayList<>(flows);
        for (int f = 0; f < flows; f++) paths.add(path(f, end.targets().get(f), wasCancelled, elapsed));
        return paths;
    }

    private TraceResults path(int flow, EchoResults target, boolean wasCancelled, long elapsed) {
        List<EchoResult> all = target.results();
        address = target.address();
        // A flow's probes, as told (one flow only) or read from its results.
        TraceProbe[] probes = new TraceProbe[all.size()];
        for (int i = 0; i < probes.length; i++) {
            probes[i] = flows == 1 && told[i] != null ? told[i] : probe(flow, all.get(i));
        }
        int last = hops - 1;
        for (int h = 0; h < hops; h++) {
            if (endsAt(h, probes)) {
                last = h;
                break;
            }
        }
        List<TraceHop> list = new ArrayList<>(last + 1);
        boolean reached = false;
        for (int h = 0; h <= last; h++) {
            List<TraceProbe> probesOfHop = new ArrayList<>(settings.perHop());
            for (int k = 0; k < settings.perHop(); k++) probesOfHop.add(probes[h * settings.perHop() + k]);
            TraceHop hop = TraceHop.of(settings.firstHop() + h, probesOfHop);
            reached |= hop.destination();
            list.add(hop);
        }
        int flowId = (settings.flowId() + flow) & Trace.MAX_FLOW_ID;
        return new TraceResults(settings.target(), target.address(), target.source(), settings.method(), flowId,
                settings.firstHop(), settings.maxHop(), settings.perHop(), list, reached, wasCancelled, elapsed);
    }

    private boolean endsAt(int hop, TraceProbe[] probes) {
        for (int k = 0; k < settings.perHop(); k++) {
            TraceProbe probe = probes[hop * settings.perHop() + k];
            if (probe.answered() && probe.ends()) return true;
        }
        return false;
    }

    /** From any thread: the trace ends soon, its probes not yet sent never sent. */
    void cancel() {
        EchoRunning now;
        synchronized (this) {
            cancelled = true;
            now = running;
        }
        if (now != null) now.cancel();
    }

    private void stop() {
        EchoRunning now;
        synchronized (this) {
            stopWanted = true;
            now = running;
        }
        if (now != null) now.cancel();
    }

    // ---------------------------------------------------------------- the engine's side

    @Override
    public void seen(int flow, int sequence, long arrivalMicros, int quotedTtl, int[] mplsEntries) {
        List<MplsLabel> labels = new ArrayList<>(mplsEntries.length);
        for (int entry : mplsEntries) labels.add(MplsLabel.of(entry));
        quotes.put(new QuoteKey(flow, sequence, arrivalMicros), new Quote(quotedTtl, labels));
    }

    @Override
    public void started(EchoResults run) {
        address = run.address();
    }

    @Override
    public void result(EchoResult result) {
        // Several flows' results do not tell their flow: they are read at the end.
        if (flows > 1) return;
        int index = result.sequence() - 1;
        if (index < 0 || index >= told.length) return;
        TraceProbe probe = probe(0, result);
        told[index] = probe;
        int hop = index / settings.perHop();
        decided[hop]++;
        if (probe.answered() && probe.ends()) endHop = Math.min(endHop, hop);
        if (allDecidedToTheEnd()) stop();
        // Last: a listener that throws has its exception kept for the end, and the trace goes on.
        listener.probe(probe);
    }

    private boolean allDecidedToTheEnd() {
        if (endHop == Integer.MAX_VALUE) return false;
        for (int h = 0; h <= endHop; h++) {
            if (decided[h] < settings.perHop()) return false;
        }
        return true;
    }

    private TraceProbe probe(int flow, EchoResult result) {
        int index = result.sequence() - 1;
        int ttl = settings.firstHop() + index / settings.perHop();
        EchoStatus status = result.status();
        boolean answer = status == EchoStatus.REPLY || status == EchoStatus.TIME_EXCEEDED
                || status == EchoStatus.UNREACHABLE;
        Optional<String> from = answer ? result.from() : Optional.empty();
        Quote quote = null;
        if (answer && result.arrivalMicros().isPresent()) {
            quote = quotes.remove(new QuoteKey(flow, result.sequence(), result.arrivalMicros().getAsLong()));
        }
        OptionalInt quotedTtl = quote == null ? OptionalInt.empty() : OptionalInt.of(quote.ttl());
        List<MplsLabel> mpls = quote == null ? List.of() : quote.mpls();
        boolean destination = from.isPresent() && from.get().equals(address);
        OptionalLong rtt = answer ? result.rttMicros() : OptionalLong.empty();
        return new TraceProbe(ttl, result.sequence(), status, from, rtt, answer && result.rttFromTransmitTime(),
                answer ? result.replyTtl() : OptionalInt.empty(), answer ? result.icmpType() : OptionalInt.empty(),
                answer ? result.icmpCode() : OptionalInt.empty(), quotedTtl, mpls, destination);
    }
}
