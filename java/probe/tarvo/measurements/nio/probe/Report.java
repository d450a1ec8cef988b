package tarvo.measurements.nio.probe;

import java.math.BigDecimal;
import java.math.RoundingMode;
import java.util.Arrays;
import java.util.Locale;

/** What one batch of probes gave, and its table, summary and JSON forms. */
final class Report {
    private static final long NONE = -1;
    /** A stamp further than this before the send time is not one of ours. */
    private static final long STAMP_SLACK_MICROS = 1_000_000;

    private final Options options;
    private final int identifier;
    private final long[] sendTimes;
    private final long[] rtts;
    private int received;
    private int duplicates;
    private String sendError;
    private final boolean interrupted;
    /** Send time that an on-time probe at offset 0 would have had. */
    private long base;

    Report(Options options, int identifier, long[] times, boolean interrupted) {
        this.interrupted = interrupted;
        this.options = options;
        this.identifier = identifier;
        sendTimes = times;
        rtts = new long[options.count];
        Arrays.fill(rtts, NONE);
        for (int seq = 0; seq < times.length; seq++) {
            if (times[seq] != NONE) {
                // Probe 0 is scheduled at 0 and leaves without a sleep: the batch start as near as we see it.
                base = times[seq] - scheduledMillis(seq) * 1000;
                break;
            }
        }
    }

    void sendError(String error) {
        sendError = error;
    }

    /** Records a reply; the stamp and the receive time are on the same microsecond clock. */
    void replied(int seq, long receiveMicros, long stamp) {
        if (sendTimes[seq] == NONE || ((sendTimes[seq] - stamp) & 0xFFFFFFFFL) > STAMP_SLACK_MICROS) return;
        if (rtts[seq] != NONE) {
            duplicates++;
            return;
        }
        // The stamp holds only the low 32 bits, so the difference is taken modulo 2^32.
        rtts[seq] = (receiveMicros - stamp) & 0xFFFFFFFFL;
        received++;
    }

    int transmitted() {
        return transmitted(sendTimes);
    }

    static int transmitted(long[] sendTimes) {
        int n = 0;
        for (long time : sendTimes) {
            if (time != NONE) n++;
        }
        return n;
    }

    private long scheduledMillis(int seq) {
        return (long) seq * options.interval;
    }

    private long scheduleError(int seq) {
        return sendTimes[seq] - base - scheduledMillis(seq) * 1000;
    }

    private String sentMillis(int seq) {
        return String.format(Locale.ROOT, "%.3f", (sendTimes[seq] - base) / 1000.0);
    }

    private String status(int seq) {
        if (sendTimes[seq] == NONE) return "send failed";
        return rtts[seq] == NONE ? "lost" : "ok";
    }

    private String heading() {
        return String.format(Locale.ROOT, "PROBE %s from %s: %d ICMP echo requests of %d data bytes, one every %d ms"
                + " (%s stack, identifier %d)", options.target, options.source, options.count, options.size,
                options.interval, options.stack, identifier);
    }

    private static final String OFFSET_NOTE =
            "sent ms is counted from the first probe's send time: scheduled at 0, it leaves as the batch starts";

    String text() {
        StringBuilder out = new StringBuilder();
        out.append(heading()).append('\n').append(OFFSET_NOTE).append('\n');
        out.append(String.format(Locale.ROOT, "%5s %13s %11s %9s%n", "seq", "scheduled ms", "sent ms", "rtt us"));
        for (int seq = 0; seq < options.count; seq++) {
            String sent = sendTimes[seq] == NONE ? "-" : sentMillis(seq);
            String rtt = rtts[seq] != NONE ? Long.toString(rtts[seq]) : status(seq);
            out.append(String.format(Locale.ROOT, "%5d %13d %11s %9s%n", seq, scheduledMillis(seq), sent, rtt));
        }
        if (interrupted) out.append("interrupted: stopped waiting for replies\n");
        out.append('\n').append("--- ").append(options.target).append(" probe statistics ---\n");
        out.append(options.count).append(" packets transmitted, ").append(received).append(" received");
        if (duplicates > 0) out.append(", +").append(duplicates).append(" duplicates");
        int errors = options.count - transmitted();
        if (errors > 0) out.append(", +").append(errors).append(" errors");
        out.append(", ").append(lossPercent()).append("% packet loss\n");
        if (errors > 0 && sendError != null) out.append("send failed: ").append(sendError).append('\n');
        long[] rtt = present(rtts);
        if (rtt.length > 0) {
            out.append("rtt min/avg/max/mdev = ").append(rtt[0]).append('/').append(number(mean(rtt))).append('/')
                    .append(rtt[rtt.length - 1]).append('/').append(number(mdev(rtt))).append(" us\n");
        }
        long[] error = scheduleErrors();
        if (error.length > 0) {
            out.append("schedule error (sent - scheduled) min/median/max = ").append(error[0]).append('/')
                    .append(number(median(error))).append('/').append(error[error.length - 1]).append(" us\n");
        }
        return out.toString();
    }

    String json() {
        StringBuilder out = new StringBuilder("{\n");
        field(out, "target", quote(options.target));
        field(out, "source", quote(options.source));
        field(out, "stack", quote(options.stack));
        field(out, "identifier", identifier);
        field(out, "count", options.count);
        field(out, "interval_ms", options.interval);
        field(out, "size", options.size);
        field(out, "timeout_ms", options.timeout);
        field(out, "sent_ms_from", quote("first probe's send time"));
        field(out, "interrupted", interrupted);
        out.append("  \"probes\": [");
        for (int seq = 0; seq < options.count; seq++) {
            boolean sent = sendTimes[seq] != NONE;
            out.append(seq == 0 ? "\n" : ",\n").append("    {\"seq\": ").append(seq)
                    .append(", \"scheduled_ms\": ").append(scheduledMillis(seq))
                    .append(", \"sent_ms\": ").append(sent ? sentMillis(seq) : "null")
                    .append(", \"schedule_error_us\": ").append(sent ? Long.toString(scheduleError(seq)) : "null")
                    .append(", \"rtt_us\": ").append(rtts[seq] != NONE ? Long.toString(rtts[seq]) : "null")
                    .append(", \"status\": ").append(quote(status(seq))).append('}');
        }
        out.append("\n  ],\n");
        field(out, "transmitted", options.count);
        field(out, "received", received);
        field(out, "duplicates", duplicates);
        field(out, "errors", options.count - transmitted());
        field(out, "send_error", sendError == null ? "null" : quote(sendError));
        field(out, "loss_percent", lossPercent());
        long[] rtt = present(rtts);
        field(out, "rtt_us", rtt.length == 0 ? "null"
                : "{\"min\": " + rtt[0] + ", \"avg\": " + number(mean(rtt)) + ", \"max\": " + rtt[rtt.length - 1]
                        + ", \"mdev\": " + number(mdev(rtt)) + "}");
        long[] error = scheduleErrors();
        out.append("  \"schedule_error_us\": ").append(error.length == 0 ? "null"
                : "{\"min\": " + error[0] + ", \"median\": " + number(median(error)) + ", \"max\": "
                        + error[error.length - 1] + "}");
        return out.append("\n}\n").toString();
    }

    private static void field(StringBuilder out, String name, Object value) {
        out.append("  \"").append(name).append("\": ").append(value).append(",\n");
    }

    /** Our strings are addresses, names and fixed words; escaping covers the rest anyway. */
    static String quote(String text) {
        StringBuilder out = new StringBuilder("\"");
        for (char c : text.toCharArray()) {
            if (c == '"' || c == '\\') out.append('\\').append(c);
            else if (c < 0x20) out.append(String.format(Locale.ROOT, "\\u%04x", (int) c));
            else out.append(c);
        }
        return out.append('"').toString();
    }

    private String lossPercent() {
        BigDecimal lost = BigDecimal.valueOf(100L * (options.count - received));
        return plain(lost.divide(BigDecimal.valueOf(options.count), 4, RoundingMode.HALF_UP));
    }

    private long[] scheduleErrors() {
        long[] errors = new long[transmitted()];
        int n = 0;
        for (int seq = 0; seq < sendTimes.length; seq++) {
            if (sendTimes[seq] != NONE) errors[n++] = scheduleError(seq);
        }
        Arrays.sort(errors);
        return errors;
    }

    /** The values present, sorted. */
    private static long[] present(long[] values) {
        return Arrays.stream(values).filter(v -> v != NONE).sorted().toArray();
    }

    private static double mean(long[] values) {
        double sum = 0;
        for (long v : values) sum += v;
        return sum / values.length;
    }

    /** As ping reports it: the root of the mean square less the squared mean. */
    private static double mdev(long[] values) {
        double mean = mean(values);
        double squares = 0;
        for (long v : values) squares += (double) v * v;
        return Math.sqrt(Math.max(0, squares / values.length - mean * mean));
    }

    private static double median(long[] sorted) {
        int middle = sorted.length / 2;
        return sorted.length % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2.0;
    }

    /** One decimal at most, and none for whole numbers; valid as a JSON number. */
    private static String number(double value) {
        return plain(BigDecimal.valueOf(value).setScale(1, RoundingMode.HALF_UP));
    }

    private static String plain(BigDecimal value) {
        BigDecimal stripped = value.stripTrailingZeros();
        return stripped.signum() == 0 ? "0" : stripped.toPlainString();
    }
}
