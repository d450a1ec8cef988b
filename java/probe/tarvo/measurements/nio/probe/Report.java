package tarvo.measurements.nio.probe;

import java.math.BigDecimal;
import java.math.MathContext;
import java.math.RoundingMode;
import java.time.Instant;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.OptionalLong;
import java.util.function.LongFunction;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.echo.EchoStack;
import tarvo.measurements.nio.echo.EchoStatus;
import tarvo.measurements.nio.echo.EchoSummary;

/**
 * The probe's words for a run: the header line, a line per reply or ICMP error as it comes,
 * and at the end ping's summary or the JSON document, all from the echo API's results.
 */
final class Report {
    static final String TOOL = "tarvonio probe";
    /** The library's version, as the binding jar's manifest gives it (set from the build's project version). */
    static final String VERSION = libraryVersion();

    private static String libraryVersion() {
        String version = tarvo.measurements.nio.RawNetworkStack.class.getPackage().getImplementationVersion();
        return version != null ? version : "unknown";
    }

    private final Options options;
    private final EchoResults run;
    private final EchoSummary summary;
    /** The MAC-level stack's adapter, as this machine names it, and its gateway; null on the raw stacks. */
    private final String adapter;
    private final String gateway;

    Report(Options options, EchoResults run, String adapter, String gateway) {
        this.options = options;
        this.run = run;
        this.summary = run.summary();
        this.adapter = adapter;
        this.gateway = gateway;
    }

    // ---------------------------------------------------------------- lines as things happen

    /** The first line; run is the run as its listener is told it starts. */
    static String header(Options options, EchoResults run, String adapter, String gateway) {
        String name = run.target().equals(run.address()) ? run.address() : run.target() + " (" + run.address() + ")";
        return String.format(Locale.ROOT,
                "PROBE %s from %s: %d(%d) bytes of data, %s, id %d, %s stack%s, %s",
                name, run.source(), options.size, options.size + headers(run.address()), plan(options), run.identifier(),
                Report.stackWord(options, run), adapter == null ? "" : " on " + adapter + ", gateway " + gateway,
                run.transmitTimesTold() ? "kernel transmit times" : "no kernel transmit times");
    }

    /**
     * The stack the run went through: the one --stack named, or the unprivileged stack where the
     * library fell back to it for want of privilege.
     */
    static String stackWord(Options options, EchoResults run) {
        return run.stack() == EchoStack.UNPRIVILEGED ? run.stack().word() : options.stack.word;
    }

    /** The IP and ICMP headers before a probe's data: 20 + 8, or for an IPv6 target 40 + 8. */
    static int headers(String address) {
        return ipv6(address) ? 48 : 28;
    }

    /** Whether an address of the echo API's results is an IPv6 one (RFC 5952's text). */
    static boolean ipv6(String address) {
        return address.indexOf(':') >= 0;
    }

    /** How many probes go to a target, how far apart, and until when. */
    static String plan(Options options) {
        double interval = options.scheduleIntervalMillis();
        String spacing = interval == 0 ? "all at once" : "every " + seconds(interval) + " s";
        if (options.finite()) return options.count + " probes " + spacing;
        if (options.deadlineMillis == 0) return "probes " + spacing + " until interrupted";
        String plan = "probes " + spacing + " for " + seconds(options.deadlineMillis) + " s";
        if (options.count == 0) return plan;
        return plan + " or until " + options.count + " replies" + (options.targets.size() > 1 ? " each" : "");
    }

    private static String seconds(double millis) {
        return plain(BigDecimal.valueOf(millis).movePointLeft(3));
    }

    /** A reply as ping prints it, with how late its probe left beside it. */
    static String replyLine(EchoResult reply, boolean duplicate) {
        OptionalLong late = reply.latenessMicros();
        return String.format(Locale.ROOT, "%d bytes from %s: icmp_seq=%d ttl=%d time=%s ms%s%s",
                reply.replyBytes().orElse(0), reply.from().orElse("?"), reply.sequence(), reply.replyTtl().orElse(0),
                pingMillis(reply.rttMicros().orElse(0)), late.isPresent() ? " late=" + pingMillis(late.getAsLong()) + " ms"
                        : "", duplicate ? " (DUP!)" : "");
    }

    /** An answer after its probe was lost (-W passed): its line, said to be late. */
    static String lateLine(EchoResult answer) {
        String line = answer.status() == EchoStatus.REPLY ? replyLine(answer, false) : errorLine(answer);
        return line + " (after the timeout)";
    }

    /** An ICMP error about a probe, as ping prints it. */
    static String errorLine(EchoResult error) {
        String start = "From " + error.from().orElse("?") + " icmp_seq=" + error.sequence() + " ";
        int type = error.icmpType().orElse(-1);
        int code = error.icmpCode().orElse(-1);
        if (ipv6(error.address())) return start + icmpv6Words(type, code, error.nextHopMtu().orElse(0));
        String mtu = error.nextHopMtu().isPresent() ? " (mtu = " + error.nextHopMtu().getAsInt() + ")" : "";
        return start + icmpWords(type, code) + mtu;
    }

    /** ping's words for an ICMPv6 Destination Unreachable, Packet Too Big or Time Exceeded. */
    static String icmpv6Words(int type, int code, int mtu) {
        return switch (type) {
            case 1 -> "Destination unreachable: " + switch (code) {
                case 0 -> "No route";
                case 1 -> "Administratively prohibited";
                case 2 -> "Beyond scope of source address";
                case 3 -> "Address unreachable";
                case 4 -> "Port unreachable";
                default -> "Unknown code " + code;
            };
            case 2 -> "Packet too big: mtu=" + mtu + (code != 0 ? ", code=" + code : "");
            case 3 -> "Time exceeded: " + switch (code) {
                case 0 -> "Hop limit";
                case 1 -> "Defragmentation failure";
                default -> "code " + code;
            };
            default -> "unknown icmp type: " + type;
        };
    }

    /** ping's words for a Time Exceeded or Destination Unreachable. */
    static String icmpWords(int type, int code) {
        if (type == 11) {
            return switch (code) {
                case 0 -> "Time to live exceeded";
                case 1 -> "Frag reassembly time exceeded";
                default -> "Time exceeded, Bad Code: " + code;
            };
        }
        return switch (code) {
            case 0 -> "Destination Net Unreachable";
            case 1 -> "Destination Host Unreachable";
            case 2 -> "Destination Protocol Unreachable";
            case 3 -> "Destination Port Unreachable";
            // The next hop's MTU follows, where the router named one.
            case 4 -> "Frag needed and DF set";
            case 5 -> "Source Route Failed";
            case 6 -> "Destination Net Unknown";
            case 7 -> "Destination Host Unknown";
            case 8 -> "Source Host Isolated";
            case 9 -> "Destination Net Prohibited";
            case 10 -> "Destination Host Prohibited";
            case 11 -> "Destination Net Unreachable for Type of Service";
            case 12 -> "Destination Host Unreachable for Type of Service";
            case 13 -> "Packet filtered";
            case 14 -> "Precedence Violation";
            case 15 -> "Precedence Cutoff";
            default -> "Dest Unreachable, Bad Code: " + code;
        };
    }

    // ---------------------------------------------------------------- counts

    /** ping's "errors": failed sends and ICMP errors. */
    int errors() {
        return summary.sendFailures() + summary.icmpErrors();
    }

    /** As ping: 0 with a reply, 1 without (ICMP errors included), 2 when nothing could be sent at all. */
    int exitStatus() {
        return exitStatus(summary, 1);
    }

    /**
     * As ping, wanting replies (more than 1 where -c and -w ask for COUNT): 0 with that
     * many, 1 with fewer (ICMP errors included), 2 when nothing could be sent at all.
     */
    static int exitStatus(EchoSummary summary, int wanted) {
        if (summary.received() >= wanted && summary.received() > 0) return 0;
        return summary.sent() == 0 && summary.sendFailures() > 0 ? 2 : 1;
    }

    /** ping's loss: the share of transmitted probes without a reply, in %g's six digits. */
    String lossPercent() {
        return lossPercent(summary);
    }

    static String lossPercent(EchoSummary summary) {
        int transmitted = summary.transmitted();
        if (transmitted == 0) return "0";
        BigDecimal loss = BigDecimal.valueOf(100L * (transmitted - summary.received()))
                .divide(BigDecimal.valueOf(transmitted), new MathContext(6, RoundingMode.HALF_EVEN));
        return plain(loss);
    }

    // ---------------------------------------------------------------- text

    /** The end of the run as ping prints it, then what ping does not know. */
    String summary(int mtu) {
        StringBuilder out = new StringBuilder();
        // Only a run with an end of its own keeps probes back from it.
        if (options.finite() && run.cancelled() && summary.notSent() > 0) {
            out.append("interrupted: ").append(summary.notSent()).append(" of ").append(options.count)
                    .append(" probes not sent\n");
        }
        out.append("\n--- ").append(options.target).append(" probe statistics ---\n");
        out.append(summary.transmitted()).append(" packets transmitted, ").append(summary.received()).append(" received");
        if (summary.duplicates() > 0) out.append(", +").append(summary.duplicates()).append(" duplicates");
        if (summary.late() > 0) out.append(", +").append(summary.late()).append(" late");
        if (errors() > 0) out.append(", +").append(errors()).append(" errors");
        out.append(", ").append(lossPercent()).append("% packet loss, time ").append(summary.elapsedMillis())
                .append("ms\n");
        if (summary.received() > 0) {
            out.append("rtt min/avg/max/mdev = ").append(fixedMillis(summary.minRttMicros().getAsLong())).append('/')
                    .append(fixedMillis(summary.avgRttMicros().getAsDouble())).append('/')
                    .append(fixedMillis(summary.maxRttMicros().getAsLong())).append('/')
                    .append(fixedMillis(summary.mdevRttMicros().getAsDouble())).append(" ms\n");
            out.append("rtt p50/p90/p99 = ").append(fixedMillis(summary.rttPercentileMicros(50).getAsLong())).append('/')
                    .append(fixedMillis(summary.rttPercentileMicros(90).getAsLong())).append('/')
                    .append(fixedMillis(summary.rttPercentileMicros(99).getAsLong()));
            if (summary.jitterMicros().isPresent()) {
                out.append(" ms, jitter ").append(fixedMillis(summary.jitterMicros().getAsDouble()));
            }
            out.append(" ms\n");
        }
        if (summary.minLatenessMicros().isPresent()) {
            out.append("late min/avg/max = ").append(fixedMillis(summary.minLatenessMicros().getAsLong())).append('/')
                    .append(fixedMillis(summary.avgLatenessMicros().getAsDouble())).append('/')
                    .append(fixedMillis(summary.maxLatenessMicros().getAsLong()))
                    .append(" ms (send time less scheduled time)\n");
        }
        for (String line : sendErrorLines(mtu)) out.append(line).append('\n');
        return out.append(drops(summary)).toString();
    }

    /** The line of what the receive queue of this machine dropped during the run. */
    static String drops(EchoSummary summary) {
        if (summary.localDrops().isEmpty()) return "dropped on this machine: not told by the MAC-level stack\n";
        long drops = summary.localDrops().getAsLong();
        StringBuilder out = new StringBuilder("dropped on this machine: ").append(drops);
        if (drops > 0) {
            out.append(" packets at the receive queue before the probe read them; up to that many of the lost"
                    + " replies never reached it, the network did not lose them");
        }
        return out.append('\n').toString();
    }

    /**
     * One line per distinct send error: which probes, and why. The MTU of the source's
     * interface, when known (else -1), tells the largest size that fits.
     */
    List<String> sendErrorLines(int mtu) {
        Map<Integer, List<Integer>> failedSeqs = new LinkedHashMap<>();
        for (EchoResult result : run.results()) {
            if (result.status() != EchoStatus.SEND_FAILED) continue;
            failedSeqs.computeIfAbsent(result.sendError().isPresent() ? result.sendError().getAsInt() : null,
                    e -> new ArrayList<>()).add(result.sequence());
        }
        List<String> lines = new ArrayList<>();
        failedSeqs.forEach((error, seqs) -> {
            String times = seqs.size() == 1 ? "once" : seqs.size() + " times";
            String words = error == null ? "the library gave no reason" : Failures.sendWords(options.stack, error);
            String hint = error != null && Failures.tooLong(options.stack, error) && mtu > 0
                    ? "; the MTU of " + run.source() + "'s interface is " + mtu + ", so -s " + (mtu - headers(run.address()))
                            + " at most"
                    : "";
            lines.add("send failed " + times + " (icmp_seq " + ranges(seqs) + "): " + words + hint);
        });
        return lines;
    }

    /** Ascending numbers as runs: 1-3 5 7-8. */
    static String ranges(List<Integer> ascending) {
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < ascending.size();) {
            int first = ascending.get(i);
            int last = first;
            while (++i < ascending.size() && ascending.get(i) == last + 1) last++;
            if (out.length() > 0) out.append(' ');
            out.append(first);
            if (last > first) out.append('-').append(last);
        }
        return out.toString();
    }

    // ---------------------------------------------------------------- JSON

    String json(int mtu) {
        StringBuilder out = new StringBuilder("{\n");
        field(out, "tool", quote(TOOL));
        field(out, "version", quote(VERSION));
        field(out, "start", quote(iso(run.start())));
        field(out, "target", quote(options.target));
        field(out, "target_address", quote(run.address()));
        field(out, "source", quote(run.source()));
        field(out, "stack", quote(stackWord(options, run)));
        field(out, "adapter", adapter == null ? "null" : quote(adapter));
        field(out, "gateway", gateway == null ? "null" : quote(gateway));
        field(out, "options", "{\"count\": " + options.count + ", \"interval_ms\": " + options.intervalMillis
                + ", \"timeout_ms\": " + options.timeoutMillis + ", \"size\": " + options.size + ", \"ttl\": "
                + options.ttl + ", \"tos\": " + options.tos + ", \"dont_fragment\": " + options.dontFragment
                + ", \"identifier\": " + run.identifier() + "}");
        field(out, "transmit_times", run.transmitTimesTold());
        field(out, "interrupted", run.cancelled());
        out.append("  \"probes\": [");
        boolean first = true;
        for (EchoResult result : run.results()) {
            out.append(first ? "\n" : ",\n").append("    {").append(probeFields(result, options.stack, run::wallClock))
                    .append('}');
            first = false;
        }
        out.append("\n  ],\n");
        StringBuilder sum = new StringBuilder("{\n");
        field(sum, "    ", "transmitted", summary.transmitted());
        field(sum, "    ", "sent", summary.sent());
        field(sum, "    ", "errors", summary.sendFailures());
        field(sum, "    ", "icmp_errors", summary.icmpErrors());
        field(sum, "    ", "not_sent", summary.notSent());
        field(sum, "    ", "received", summary.received());
        field(sum, "    ", "lost", summary.lost());
        field(sum, "    ", "duplicates", summary.duplicates());
        field(sum, "    ", "late", summary.late());
        field(sum, "    ", "local_drops", number(summary.localDrops()));
        field(sum, "    ", "loss_percent", lossPercent());
        field(sum, "    ", "time_ms", summary.elapsedMillis());
        field(sum, "    ", "rtt_us", summary.received() == 0 ? "null"
                : "{\"min\": " + summary.minRttMicros().getAsLong() + ", \"avg\": "
                        + number(summary.avgRttMicros().getAsDouble()) + ", \"max\": " + summary.maxRttMicros().getAsLong()
                        + ", \"mdev\": " + number(summary.mdevRttMicros().getAsDouble())
                        + ", \"p50\": " + summary.rttPercentileMicros(50).getAsLong()
                        + ", \"p90\": " + summary.rttPercentileMicros(90).getAsLong()
                        + ", \"p99\": " + summary.rttPercentileMicros(99).getAsLong()
                        + ", \"jitter\": " + (summary.jitterMicros().isPresent()
                                ? number(summary.jitterMicros().getAsDouble()) : "null") + "}");
        long[] late = summary.latenessMicros();
        field(sum, "    ", "late_us", late.length == 0 ? "null"
                : "{\"min\": " + min(late) + ", \"avg\": " + number(mean(late)) + ", \"max\": " + max(late) + "}");
        field(sum, "    ", "send_errors", "[" + String.join(", ", sendErrorLines(mtu).stream().map(Report::quote)
                .toList()) + "]");
        sum.append("    \"exit_status\": ").append(exitStatus()).append("\n  }");
        out.append("  \"summary\": ").append(sum);
        return out.append("\n}\n").toString();
    }

    /** A probe's fields in JSON, as the document's probes[] and the lines of a stream give them. */
    static String probeFields(EchoResult result, Options.Stack stack, LongFunction<Instant> wallClock) {
        boolean replied = result.status() == EchoStatus.REPLY;
        boolean complained = result.status() == EchoStatus.TIME_EXCEEDED || result.status() == EchoStatus.UNREACHABLE;
        return new StringBuilder("\"seq\": ").append(result.sequence())
                .append(", \"scheduled_ms\": ").append(result.scheduledMillis())
                .append(", \"status\": ").append(quote(status(result.status())))
                .append(", \"sent_at\": ").append(instant(result.sendMicros(), wallClock))
                .append(", \"tx_at\": ").append(instant(result.transmitMicros(), wallClock))
                .append(", \"late_us\": ").append(number(result.latenessMicros()))
                .append(", \"error\": ").append(errorJson(result, stack))
                .append(", \"reply_at\": ").append(replied ? instant(result.arrivalMicros(), wallClock) : "null")
                .append(", \"rtt_us\": ").append(replied ? number(result.rttMicros()) : "null")
                .append(", \"rtt_from\": ").append(!replied ? "null"
                        : result.rttFromTransmitTime() ? quote("kernel") : quote("stamp"))
                .append(", \"reply_ttl\": ").append(replied ? Integer.toString(result.replyTtl().orElse(0)) : "null")
                .append(", \"reply_bytes\": ").append(replied ? Integer.toString(result.replyBytes().orElse(0)) : "null")
                .append(", \"error_from\": ").append(complained ? quote(result.from().orElse("")) : "null")
                .append(", \"icmp_type\": ").append(complained ? Integer.toString(result.icmpType().orElse(0)) : "null")
                .append(", \"icmp_code\": ").append(complained ? Integer.toString(result.icmpCode().orElse(0)) : "null")
                .toString();
    }

    static String status(EchoStatus status) {
        return switch (status) {
            case REPLY -> "reply";
            case LOST -> "lost";
            case SEND_FAILED -> "send failed";
            case NOT_SENT -> "not sent";
            case TIME_EXCEEDED -> "time exceeded";
            case UNREACHABLE -> "unreachable";
        };
    }

    private static String errorJson(EchoResult result, Options.Stack stack) {
        if (result.status() != EchoStatus.SEND_FAILED) return "null";
        if (result.sendError().isEmpty()) return "{\"code\": null, \"text\": \"the library gave no reason\"}";
        int error = result.sendError().getAsInt();
        return "{\"code\": " + error + ", \"text\": " + quote(Failures.sendWords(stack, error)) + "}";
    }

    private static String instant(OptionalLong micros, LongFunction<Instant> wallClock) {
        return micros.isPresent() ? quote(iso(wallClock.apply(micros.getAsLong()))) : "null";
    }

    static String number(OptionalLong value) {
        return value.isPresent() ? Long.toString(value.getAsLong()) : "null";
    }

    static String iso(Instant instant) {
        return DateTimeFormatter.ISO_INSTANT.format(instant);
    }

    private static void field(StringBuilder out, String name, Object value) {
        field(out, "  ", name, value);
    }

    private static void field(StringBuilder out, String indent, String name, Object value) {
        out.append(indent).append('"').append(name).append("\": ").append(value).append(",\n");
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

    private static long min(long[] values) {
        long min = Long.MAX_VALUE;
        for (long v : values) min = Math.min(min, v);
        return min;
    }

    private static long max(long[] values) {
        long max = Long.MIN_VALUE;
        for (long v : values) max = Math.max(max, v);
        return max;
    }

    private static double mean(long[] values) {
        double sum = 0;
        for (long v : values) sum += v;
        return sum / values.length;
    }

    /** Microseconds as ping prints a round trip in milliseconds: fewer decimals as it grows. */
    static String pingMillis(long micros) {
        long magnitude = Math.abs(micros);
        if (magnitude >= 100_000 - 50) return Long.toString(Math.round(micros / 1000.0));
        if (magnitude >= 10_000 - 5) return String.format(Locale.ROOT, "%.1f", micros / 1000.0);
        if (magnitude >= 1_000) return String.format(Locale.ROOT, "%.2f", micros / 1000.0);
        return String.format(Locale.ROOT, "%.3f", micros / 1000.0);
    }

    /** Microseconds as milliseconds with three decimals, as ping's summary. */
    static String fixedMillis(double micros) {
        return String.format(Locale.ROOT, "%.3f", micros / 1000.0);
    }

    /** One decimal at most, and none for whole numbers; valid as a JSON number. */
    static String number(double value) {
        return plain(BigDecimal.valueOf(value).setScale(1, RoundingMode.HALF_UP));
    }

    private static String plain(BigDecimal value) {
        BigDecimal stripped = value.stripTrailingZeros();
        return stripped.signum() == 0 ? "0" : stripped.toPlainString();
    }
}
