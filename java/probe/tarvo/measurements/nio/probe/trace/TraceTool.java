package tarvo.measurements.nio.probe.trace;

import java.io.PrintStream;
import java.time.Instant;
import java.time.temporal.ChronoUnit;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.trace.Trace;
import tarvo.measurements.nio.trace.TraceListener;
import tarvo.measurements.nio.trace.TraceMultipath;
import tarvo.measurements.nio.trace.TraceResults;
import tarvo.measurements.nio.trace.TraceRunning;
import tarvo.measurements.nio.trace.TraceSnapshot;

/**
 * scripts/trace: a flow-stable traceroute through the library in traceroute's habits (its lines,
 * {@code *}, {@code !N}), mtr's report with --report, the hop graph of every path with
 * --multipath, one JSON document with --json. Exit status 0 when the destination answered (in
 * any flow), 1 when it did not, 2 for a failure.
 */
public final class TraceTool {
    private TraceTool() {
    }

    public static void main(String[] args) {
        System.exit(run(args, System.out, System.err));
    }

    static int run(String[] args, PrintStream out, PrintStream err) {
        TraceOptions options;
        try {
            options = TraceOptions.parse(args);
        } catch (TraceOptions.UsageException e) {
            err.println("trace: " + e.getMessage());
            err.println(TraceOptions.USAGE);
            return 2;
        }
        if (options.help) {
            out.println(TraceOptions.USAGE);
            return 0;
        }
        if (options.multipath && options.report) {
            err.println("trace: --multipath draws one graph: it does not go with --report");
            return 2;
        }
        Trace trace = Trace.to(options.target).family(options.family).method(options.method).firstHop(options.firstHop)
                .maxHop(options.maxHop).probesPerHop(options.probes).timeoutMillis(options.timeoutMillis);
        if (options.flow != null) trace.flowId(options.flow);
        try {
            if (options.multipath) return multipath(trace, options, out);
            return options.report ? report(trace, options, out) : once(trace, options, out);
        } catch (MeasurementException | IllegalArgumentException e) {
            err.println("trace: " + e.getMessage());
            return 2;
        } catch (UnsatisfiedLinkError e) {
            err.println("trace: the library did not load: " + e.getMessage());
            return 2;
        }
    }

    private static int once(Trace trace, TraceOptions options, PrintStream out) throws MeasurementException {
        TraceResults results = trace.run();
        int status = results.reached() ? 0 : 1;
        out.println(options.json ? TraceJson.results(results, status) : results.toString());
        return status;
    }

    private static int multipath(Trace trace, TraceOptions options, PrintStream out) throws MeasurementException {
        TraceMultipath found = trace.multipath();
        boolean reached = found.paths().stream().anyMatch(TraceResults::reached);
        int status = reached ? 0 : 1;
        out.println(options.json ? TraceJson.multipath(found, status) : found.toString());
        return status;
    }

    private static int report(Trace trace, TraceOptions options, PrintStream out) throws MeasurementException {
        Instant start = Instant.now().truncatedTo(ChronoUnit.SECONDS);
        boolean[] reached = {false};
        TraceRunning running = trace.rounds(options.rounds).intervalMillis(options.intervalMillis)
                .listener(new TraceListener() {
                    @Override
                    public void round(TraceResults round) {
                        if (round.reached()) reached[0] = true;
                    }
                }).start();
        TraceSnapshot end = running.await();
        int status = reached[0] ? 0 : 1;
        TraceResults last = running.lastRound();
        if (options.json) {
            out.println(TraceJson.snapshot(end, options.method.name(), last == null ? -1 : last.flowId(), status));
        } else {
            out.println("Start: " + start);
            out.println(end);
        }
        return status;
    }
}
