package tarvo.measurements.nio.probe;

import java.time.Instant;
import java.util.function.LongFunction;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.echo.EchoRunResults;
import tarvo.measurements.nio.echo.EchoSummary;

/**
 * --json for a run without an end of its own or of several targets (NDJSON): one object per
 * line as each result comes, and one summary object at the end. Each line is a whole JSON
 * document, so a reader can act on it as it arrives.
 */
final class JsonLines {
    /** What a result line tells: an outcome, a further reply, or a reply after its probe was lost. */
    enum Kind {
        PROBE("probe"), DUPLICATE("duplicate"), LATE("late");

        final String word;

        Kind(String word) {
            this.word = word;
        }
    }

    private JsonLines() {
    }

    /** A result as it is told, with its target as given and its address; the probe's fields as the document's. */
    static String result(Kind kind, String target, String address, EchoResult result, Options.Stack stack,
            LongFunction<Instant> wallClock) {
        return "{\"type\": " + Report.quote(kind.word) + ", \"target\": " + Report.quote(target)
                + ", \"target_address\": " + Report.quote(address) + ", "
                + Report.probeFields(result, stack, wallClock) + "}";
    }

    /**
     * The last line: what ran, each target's summary in the order given and the whole run's,
     * and the exit status.
     */
    static String summary(Options options, EchoRunResults run, boolean interrupted, int exitStatus) {
        EchoResults first = run.targets().get(0);
        StringBuilder out = new StringBuilder("{\"type\": \"summary\"");
        field(out, "tool", Report.quote(Report.TOOL));
        field(out, "version", Report.quote(Report.VERSION));
        field(out, "start", Report.quote(Report.iso(first.start())));
        field(out, "source", Report.quote(first.source()));
        field(out, "stack", Report.quote(Report.stackWord(options, first)));
        field(out, "options", "{\"count\": " + (options.count > 0 ? Integer.toString(options.count) : "null")
                + ", \"interval_ms\": " + Report.number(options.scheduleIntervalMillis())
                + ", \"timeout_ms\": " + options.timeoutMillis
                + ", \"deadline_ms\": " + (options.deadlineMillis > 0 ? Integer.toString(options.deadlineMillis) : "null")
                + ", \"size\": " + options.size + ", \"ttl\": " + options.ttl + ", \"tos\": " + options.tos
                + ", \"dont_fragment\": " + options.dontFragment + "}");
        field(out, "interrupted", Boolean.toString(interrupted));
        StringBuilder targets = new StringBuilder("[");
        for (EchoResults target : run.targets()) {
            if (targets.length() > 1) targets.append(", ");
            targets.append("{\"target\": ").append(Report.quote(target.target()))
                    .append(", \"target_address\": ").append(Report.quote(target.address()))
                    .append(", \"identifier\": ").append(target.identifier())
                    .append(", ").append(figures(target.summary())).append('}');
        }
        field(out, "targets", targets.append(']').toString());
        field(out, "total", "{" + figures(run.summary()) + "}");
        field(out, "local_drops", Report.number(run.summary().localDrops()));
        field(out, "exit_status", Integer.toString(exitStatus));
        return out.append('}').toString();
    }

    /** A summary's counts and times, as the document's summary names them. */
    static String figures(EchoSummary summary) {
        StringBuilder out = new StringBuilder("\"transmitted\": ").append(summary.transmitted())
                .append(", \"sent\": ").append(summary.sent())
                .append(", \"errors\": ").append(summary.sendFailures())
                .append(", \"icmp_errors\": ").append(summary.icmpErrors())
                .append(", \"not_sent\": ").append(summary.notSent())
                .append(", \"received\": ").append(summary.received())
                .append(", \"lost\": ").append(summary.lost())
                .append(", \"late\": ").append(summary.late())
                .append(", \"duplicates\": ").append(summary.duplicates())
                .append(", \"loss_percent\": ").append(Report.lossPercent(summary))
                .append(", \"time_ms\": ").append(summary.elapsedMillis())
                .append(", \"rtt_us\": ");
        if (summary.received() == 0) {
            out.append("null");
        } else {
            out.append("{\"min\": ").append(summary.minRttMicros().getAsLong())
                    .append(", \"avg\": ").append(Report.number(summary.avgRttMicros().getAsDouble()))
                    .append(", \"max\": ").append(summary.maxRttMicros().getAsLong())
                    .append(", \"mdev\": ").append(Report.number(summary.mdevRttMicros().getAsDouble()))
                    .append(", \"p50\": ").append(summary.rttPercentileMicros(50).getAsLong())
                    .append(", \"p90\": ").append(summary.rttPercentileMicros(90).getAsLong())
                    .append(", \"p99\": ").append(summary.rttPercentileMicros(99).getAsLong())
                    .append(", \"jitter\": ").append(summary.jitterMicros().isPresent()
                            ? Report.number(summary.jitterMicros().getAsDouble()) : "null")
                    .append('}');
        }
        out.append(", \"late_us\": ");
        if (summary.minLatenessMicros().isEmpty()) return out.append("null").toString();
        return out.append("{\"min\": ").append(summary.minLatenessMicros().getAsLong())
                .append(", \"avg\": ").append(Report.number(summary.avgLatenessMicros().getAsDouble()))
                .append(", \"max\": ").append(summary.maxLatenessMicros().getAsLong()).append('}').toString();
    }

    private static void field(StringBuilder out, String name, String value) {
        out.append(", \"").append(name).append("\": ").append(value);
    }
}
