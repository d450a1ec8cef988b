package tarvo.measurements.nio.probe;

import java.math.BigDecimal;
import java.math.MathContext;
import java.math.RoundingMode;
import java.time.Instant;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * What one batch of probes gave: the replies as they arrive (one thread), the send times
 * once the batch is over (another thread, before the first has been joined), and the
 * header line, reply lines, summary and JSON made from them.
 *
 * <p>Times: the library's microsecond clock is the VM's System.nanoTime clock in
 * microseconds (CLOCK_MONOTONIC here, the performance counter on Windows), so a batch
 * start read in Java just before send() and the library's send times and stamps compare.
 *
 * <p>The MAC-level stack reports 0 for every frame it sent: its send times are those its
 * stamps carry, so they are known for the probes that were answered only.
 */
final class Report {
    static final long NONE = -1;
    /** Send time of a probe that left without the library telling when (the MAC-level stack). */
    static final long UNTIMED = Long.MIN_VALUE;
    /** Error code of a probe that left. */
    static final int SENT = 0;
    /** Error code of a probe that a Ctrl-C kept from being sent. */
    static final int NOT_SENT = -2;
    /** Error code of a failed send whose reason the library did not log. */
    static final int UNKNOWN = -3;
    /**
     * How far before the batch start a stamp may lie and still be of this batch: the two
     * readings of the one clock differ in rounding only, while a reply to an earlier batch
     * of the same process echoes a stamp from before this batch began.
     */
    private static final long STAMP_SLACK_MICROS = 1000;

    static final String TOOL = "tarvonio probe";
    /** The library's version, as the binding jar's manifest gives it (set from the build's project version). */
    static final String VERSION = libraryVersion();

    private static String libraryVersion() {
        String version = tarvo.measurements.nio.RawNetworkStack.class.getPackage().getImplementationVersion();
        return version != null ? version : "unknown";
    }

    private final Options options;
    private final String address;
    private final String source;
    private final int identifier;
    private volatile long startMicros = Long.MAX_VALUE;
    private Instant startWall = Instant.EPOCH;

    // Written by the listening thread only, read once it has been joined.
    private final long[] rtt;
    private final int[] replyTtl;
    private final int[] replyBytes;
    private final long[] replyMicros;
    /** The send time the first reply's stamp carries. */
    private final long[] stampedSend;
    private int received;
    private int duplicates;
    private long localDrops;

    // Written by the thread that sent the batch, once it is over.
    /** Per probe: its send time, NONE when it did not leave, UNTIMED when it left at an unknown time. */
    private final long[] sendTimes;
    /** Per probe: the kernel's transmit time, NONE where the library told none. */
    private final long[] transmitTimes;
    /** Whether the sending stack's init got the kernel to tell transmit times. */
    private boolean transmitTimesTold;
    /** Per probe: SENT, NOT_SENT, UNKNOWN or the Winsock number of its failed send. */
    private final int[] errors;
    private boolean interrupted;
    /** The adapter and gateway of the MAC-level stack, for the header line; null for the raw stacks. */
    /** The MAC-level stack's adapter and its gateway's MAC address; null on the raw stacks. */
    private String adapter;
    private String gateway;

    Report(Options options, String address, String source, int identifier) {
        this.options = options;
        this.address = address;
        this.source = source;
        this.identifier = identifier;
        int n = options.count;
        rtt = new long[n];
        Arrays.fill(rtt, NONE);
        replyTtl = new int[n];
        replyBytes = new int[n];
        replyMicros = new long[n];
        stampedSend = new long[n];
        Arrays.fill(stampedSend, NONE);
        sendTimes = new long[n];
        Arrays.fill(sendTimes, NONE);
        transmitTimes = new long[n];
        Arrays.fill(transmitTimes, NONE);
        errors = new int[n];
        Arrays.fill(errors, NOT_SENT);
    }

    /** The moment the batch is handed to the library, on both clocks; set before it is. */
    void started(long micros, Instant wall) {
        startWall = wall;
        startMicros = micros;
    }

    String source() {
        return source;
    }

    void transmitTimesTold(boolean told) {
        transmitTimesTold = told;
    }

    void link(String adapter, String gateway) {
        this.adapter = adapter;
        this.gateway = gateway;
    }

    long scheduledMicros(int seq) {
        return (long) (seq - 1) * options.intervalMillis * 1000;
    }

    /**
     * Records a reply and answers its line, null when it is not an answer to this batch.
     * A raw stack's stamp holds the low 32 bits of the send time only, so the round trip is
     * taken modulo 2^32 and the send time recovered from it; the MAC-level stack's holds all.
     */
    String arrived(Echo.Reply reply, long receiveMicros) {
        long roundTrip = reply.stampBits() == Echo.FRAME_STAMP_BITS ? receiveMicros - reply.stamp()
                : (receiveMicros - reply.stamp()) & 0xFFFFFFFFL;
        long sent = receiveMicros - roundTrip;
        if (sent < startMicros - STAMP_SLACK_MICROS) return null;
        int at = reply.seq() - 1;
        boolean duplicate = rtt[at] != NONE;
        if (duplicate) {
            duplicates++;
        } else {
            rtt[at] = roundTrip;
            replyTtl[at] = reply.ttl();
            replyBytes[at] = reply.bytes();
            replyMicros[at] = receiveMicros;
            stampedSend[at] = sent;
            received++;
        }
        return replyLine(reply, address, roundTrip, sent - startMicros - scheduledMicros(reply.seq()), duplicate);
    }

    private static String replyLine(Echo.Reply reply, String from, long roundTrip, long late, boolean duplicate) {
        return String.format(Locale.ROOT, "%d bytes from %s: icmp_seq=%d ttl=%d time=%s ms late=%s ms%s",
                reply.bytes(), from, reply.seq(), reply.ttl(), pingMillis(roundTrip), pingMillis(late),
                duplicate ? " (DUP!)" : "");
    }

    /** Makes a reply line once, so that the first reply of a batch does not load the classes for it. */
    static void warmUp() {
        replyLine(new Echo.Reply(1, 64, 64, 0), "127.0.0.1", 1, 1, false).hashCode();
    }

    /** Probes answered so far; read by the listening thread. */
    int received() {
        return received;
    }

    void localDrops(long dropped) {
        localDrops += dropped;
    }

    /**
     * The batch is over. A send time of -1 is a failed send or, after a Ctrl-C, a probe
     * never sent: the library logs one failure per failed send, and a cancelled batch
     * sends nothing after the cancel, so the failures are the first of the -1 entries.
     */
    void batchSent(long[] times, List<Integer> failures, boolean wasInterrupted) {
        batchSent(times, new long[0], failures, wasInterrupted);
    }

    /** The same, with the kernel's transmit times of the batch (-1 where it told none). */
    void batchSent(long[] times, long[] transmitted, List<Integer> failures, boolean wasInterrupted) {
        for (int at = 0; at < transmitTimes.length; at++) {
            transmitTimes[at] = at < transmitted.length && transmitted[at] >= 0 ? transmitted[at] : NONE;
        }
        interrupted = wasInterrupted;
        int failure = 0;
        for (int at = 0; at < sendTimes.length; at++) {
            sendTimes[at] = at < times.length ? times[at] : NONE;
            // The MAC-level stack's 0: sent, when it does not say.
            if (options.stack == Options.Stack.MAC && sendTimes[at] == 0) sendTimes[at] = UNTIMED;
            if (sendTimes[at] != NONE) {
                errors[at] = SENT;
            } else if (failure < failures.size()) {
                errors[at] = failures.get(failure++);
            } else {
                errors[at] = wasInterrupted ? NOT_SENT : UNKNOWN;
            }
        }
    }

    void interrupted(boolean wasInterrupted) {
        interrupted = wasInterrupted;
    }

    // ---------------------------------------------------------------- counts

    /** Probes handed to the system, sent or failed: ping's "transmitted". */
    int transmitted() {
        return (int) Arrays.stream(errors).filter(e -> e != NOT_SENT).count();
    }

    int sent() {
        return (int) Arrays.stream(sendTimes).filter(t -> t != NONE).count();
    }

    int failed() {
        return transmitted() - sent();
    }

    int notSent() {
        return options.count - transmitted();
    }

    /** Probes that left and were never answered. */
    int lost() {
        return sent() - received;
    }

    /** As ping: 0 with a reply, 1 without, 2 when nothing could be sent at all. */
    int exitStatus() {
        if (received > 0) return 0;
        return sent() == 0 && failed() > 0 ? 2 : 1;
    }

    // ---------------------------------------------------------------- arithmetic

    /**
     * A probe's round trip: from the kernel's transmit time to the kernel's arrival time where
     * the kernel told when it left (the replies' arrival times are the kernel's wherever it
     * tells transmit times), else from the send stamp its reply echoes; NONE unanswered.
     */
    long roundTrip(int at) {
        if (rtt[at] == NONE) return NONE;
        return fromKernel(at) ? replyMicros[at] - transmitTimes[at] : rtt[at];
    }

    private boolean fromKernel(int at) {
        return rtt[at] != NONE && transmitTimes[at] != NONE;
    }

    /** Round trips of the answered probes, in sequence order. */
    long[] roundTrips() {
        long[] trips = new long[rtt.length];
        int n = 0;
        for (int at = 0; at < rtt.length; at++) {
            if (rtt[at] != NONE) trips[n++] = roundTrip(at);
        }
        return Arrays.copyOf(trips, n);
    }

    /**
     * When a probe left: the library's send time, or for an untimed send the time its
     * reply's stamp carries; NONE when it did not leave or nothing tells.
     */
    long sendTime(int at) {
        return sendTimes[at] == UNTIMED ? stampedSend[at] : sendTimes[at];
    }

    /** How late each sent probe whose send time is known left, in sequence order. */
    long[] lateness() {
        long[] late = new long[sendTimes.length];
        int n = 0;
        for (int at = 0; at < sendTimes.length; at++) {
            if (sendTime(at) != NONE) late[n++] = sendTime(at) - startMicros - scheduledMicros(at + 1);
        }
        return Arrays.copyOf(late, n);
    }

    static double mean(long[] values) {
        double sum = 0;
        for (long v : values) sum += v;
        return sum / values.length;
    }

    /** As ping reports it: the root of the mean square less the squared mean. */
    static double mdev(long[] values) {
        double mean = mean(values);
        double squares = 0;
        for (long v : values) squares += (double) v * v;
        return Math.sqrt(Math.max(0, squares / values.length - mean * mean));
    }

    /** Nearest rank: the smallest value with at least p percent of the values at or below it. */
    static long percentile(long[] values, int p) {
        long[] sorted = values.clone();
        Arrays.sort(sorted);
        long rank = ((long) p * sorted.length + 99) / 100;
        return sorted[(int) Math.max(rank, 1) - 1];
    }

    /** Mean absolute difference of consecutive round trips; needs two of them. */
    static double jitter(long[] inOrder) {
        double sum = 0;
        for (int i = 1; i < inOrder.length; i++) sum += Math.abs(inOrder[i] - inOrder[i - 1]);
        return sum / (inOrder.length - 1);
    }

    static long min(long[] values) {
        return Arrays.stream(values).min().orElse(0);
    }

    static long max(long[] values) {
        return Arrays.stream(values).max().orElse(0);
    }

    /** ping's loss: the share of transmitted probes without a reply, in %g's six digits. */
    String lossPercent() {
        int transmitted = transmitted();
        if (transmitted == 0) return "0";
        BigDecimal loss = BigDecimal.valueOf(100L * (transmitted - received))
                .divide(BigDecimal.valueOf(transmitted), new MathContext(6, RoundingMode.HALF_EVEN));
        return plain(loss);
    }

    /**
     * From the batch start to the last probe that left, in whole milliseconds, as ping's
     * "time". A probe that left at an unknown time counts at its scheduled moment, before
     * which it never leaves.
     */
    long elapsedMillis() {
        long last = startMicros;
        for (int at = 0; at < sendTimes.length; at++) {
            if (sendTimes[at] == NONE) continue;
            long time = sendTime(at) != NONE ? sendTime(at) : startMicros + scheduledMicros(at + 1);
            last = Math.max(last, time);
        }
        return Math.max(0, last - startMicros) / 1000;
    }

    // ---------------------------------------------------------------- text

    String header() {
        String spacing = options.intervalMillis == 0 ? "all at once"
                : "every " + plain(BigDecimal.valueOf(options.intervalMillis, 3)) + " s";
        String name = options.target.equals(address) ? address : options.target + " (" + address + ")";
        return String.format(Locale.ROOT,
                "PROBE %s from %s: %d(%d) bytes of data, %d probes %s, id %d, %s stack%s, %s",
                name, source, options.size, options.size + 28, options.count, spacing, identifier,
                options.stack.word, adapter == null ? "" : " on " + adapter + ", gateway " + gateway,
                transmitTimesTold ? "kernel transmit times" : "no kernel transmit times");
    }

    /** The end of the run as ping prints it, then what ping does not know. */
    String summary(int mtu) {
        StringBuilder out = new StringBuilder();
        if (interrupted && notSent() > 0) {
            out.append("interrupted: ").append(notSent()).append(" of ").append(options.count)
                    .append(" probes not sent\n");
        }
        out.append("\n--- ").append(options.target).append(" probe statistics ---\n");
        out.append(transmitted()).append(" packets transmitted, ").append(received).append(" received");
        if (duplicates > 0) out.append(", +").append(duplicates).append(" duplicates");
        if (failed() > 0) out.append(", +").append(failed()).append(" errors");
        out.append(", ").append(lossPercent()).append("% packet loss, time ").append(elapsedMillis()).append("ms\n");
        long[] trips = roundTrips();
        if (trips.length > 0) {
            out.append("rtt min/avg/max/mdev = ").append(fixedMillis(min(trips))).append('/')
                    .append(fixedMillis(mean(trips))).append('/').append(fixedMillis(max(trips))).append('/')
                    .append(fixedMillis(mdev(trips))).append(" ms\n");
            out.append("rtt p50/p90/p99 = ").append(fixedMillis(percentile(trips, 50))).append('/')
                    .append(fixedMillis(percentile(trips, 90))).append('/')
                    .append(fixedMillis(percentile(trips, 99)));
            if (trips.length > 1) out.append(" ms, jitter ").append(fixedMillis(jitter(trips)));
            out.append(" ms\n");
        }
        long[] late = lateness();
        if (late.length > 0) {
            out.append("late min/avg/max = ").append(fixedMillis(min(late))).append('/')
                    .append(fixedMillis(mean(late))).append('/').append(fixedMillis(max(late)))
                    .append(" ms (send time less scheduled time)\n");
        }
        for (String line : sendErrorLines(mtu)) out.append(line).append('\n');
        if (options.stack == Options.Stack.MAC) {
            return out.append("dropped on this machine: not told by the MAC-level stack\n").toString();
        }
        out.append("dropped on this machine: ").append(localDrops);
        if (localDrops > 0) {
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
        for (int at = 0; at < errors.length; at++) {
            if (sendTimes[at] == NONE && errors[at] != NOT_SENT) {
                failedSeqs.computeIfAbsent(errors[at], e -> new ArrayList<>()).add(at + 1);
            }
        }
        List<String> lines = new ArrayList<>();
        failedSeqs.forEach((error, seqs) -> {
            String times = seqs.size() == 1 ? "once" : seqs.size() + " times";
            String words = error == UNKNOWN ? "the library gave no reason" : Failures.sendWords(options.stack, error);
            String hint = Failures.tooLong(options.stack, error) && mtu > 0
                    ? "; the MTU of " + source + "'s interface is " + mtu + ", so -s " + (mtu - 28) + " at most"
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
        field(out, "start", quote(iso(startWall)));
        field(out, "target", quote(options.target));
        field(out, "target_address", quote(address));
        field(out, "source", quote(source));
        field(out, "stack", quote(options.stack.word));
        field(out, "adapter", adapter == null ? "null" : quote(adapter));
        field(out, "gateway", gateway == null ? "null" : quote(gateway));
        field(out, "options", "{\"count\": " + options.count + ", \"interval_ms\": " + options.intervalMillis
                + ", \"timeout_ms\": " + options.timeoutMillis + ", \"size\": " + options.size + ", \"ttl\": "
                + options.ttl + ", \"tos\": " + options.tos + ", \"dont_fragment\": " + options.dontFragment
                + ", \"identifier\": " + identifier + "}");
        field(out, "transmit_times", transmitTimesTold);
        field(out, "interrupted", interrupted);
        out.append("  \"probes\": [");
        for (int at = 0; at < options.count; at++) {
            int seq = at + 1;
            boolean timed = sendTime(at) != NONE;
            boolean answered = rtt[at] != NONE;
            out.append(at == 0 ? "\n" : ",\n").append("    {\"seq\": ").append(seq)
                    .append(", \"scheduled_ms\": ").append(scheduledMicros(seq) / 1000)
                    .append(", \"status\": ").append(quote(status(at)))
                    .append(", \"sent_at\": ").append(timed ? quote(iso(wallClock(sendTime(at)))) : "null")
                    .append(", \"tx_at\": ").append(transmitTimes[at] != NONE
                            ? quote(iso(wallClock(transmitTimes[at]))) : "null")
                    .append(", \"late_us\": ").append(timed ? sendTime(at) - startMicros - scheduledMicros(seq) : "null")
                    .append(", \"error\": ").append(errorJson(at))
                    .append(", \"reply_at\": ").append(answered ? quote(iso(wallClock(replyMicros[at]))) : "null")
                    .append(", \"rtt_us\": ").append(answered ? Long.toString(roundTrip(at)) : "null")
                    .append(", \"rtt_from\": ").append(!answered ? "null"
                            : fromKernel(at) ? quote("kernel") : quote("stamp"))
                    .append(", \"reply_ttl\": ").append(answered ? Integer.toString(replyTtl[at]) : "null")
                    .append(", \"reply_bytes\": ").append(answered ? Integer.toString(replyBytes[at]) : "null")
                    .append('}');
        }
        out.append("\n  ],\n");
        StringBuilder summary = new StringBuilder("{\n");
        field(summary, "    ", "transmitted", transmitted());
        field(summary, "    ", "sent", sent());
        field(summary, "    ", "errors", failed());
        field(summary, "    ", "not_sent", notSent());
        field(summary, "    ", "received", received);
        field(summary, "    ", "lost", lost());
        field(summary, "    ", "duplicates", duplicates);
        field(summary, "    ", "local_drops", options.stack == Options.Stack.MAC ? "null" : localDrops);
        field(summary, "    ", "loss_percent", lossPercent());
        field(summary, "    ", "time_ms", elapsedMillis());
        long[] trips = roundTrips();
        field(summary, "    ", "rtt_us", trips.length == 0 ? "null"
                : "{\"min\": " + min(trips) + ", \"avg\": " + number(mean(trips)) + ", \"max\": " + max(trips)
                        + ", \"mdev\": " + number(mdev(trips)) + ", \"p50\": " + percentile(trips, 50)
                        + ", \"p90\": " + percentile(trips, 90) + ", \"p99\": " + percentile(trips, 99)
                        + ", \"jitter\": " + (trips.length > 1 ? number(jitter(trips)) : "null") + "}");
        long[] late = lateness();
        field(summary, "    ", "late_us", late.length == 0 ? "null"
                : "{\"min\": " + min(late) + ", \"avg\": " + number(mean(late)) + ", \"max\": " + max(late) + "}");
        field(summary, "    ", "send_errors", "[" + String.join(", ", sendErrorLines(mtu).stream().map(Report::quote)
                .toList()) + "]");
        summary.append("    \"exit_status\": ").append(exitStatus()).append("\n  }");
        out.append("  \"summary\": ").append(summary);
        return out.append("\n}\n").toString();
    }

    private String status(int at) {
        if (rtt[at] != NONE) return "reply";
        if (sendTimes[at] != NONE) return "lost";
        return errors[at] == NOT_SENT ? "not sent" : "send failed";
    }

    private String errorJson(int at) {
        int error = errors[at];
        if (sendTimes[at] != NONE || error == NOT_SENT) return "null";
        if (error == UNKNOWN) return "{\"code\": null, \"text\": \"the library gave no reason\"}";
        return "{\"code\": " + error + ", \"text\": " + quote(Failures.sendWords(options.stack, error)) + "}";
    }

    /**
     * A time of the library's clock on the wall clock: the start's wall-clock time plus the
     * time since on the monotonic clock, so that the times of one run agree to the
     * microsecond whatever the wall clock does meanwhile.
     */
    private Instant wallClock(long micros) {
        return startWall.plusNanos((micros - startMicros) * 1000);
    }

    private static String iso(Instant instant) {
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
