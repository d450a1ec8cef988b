package tarvo.measurements.nio.probe;

import java.time.Instant;
import java.util.List;
import java.util.Locale;
import java.util.OptionalDouble;
import java.util.OptionalLong;
import java.util.function.Consumer;

/**
 * The forms that ping's and fping's options add to the lines of a run: fping's target prefix
 * and per-target summary, ping's -D stamp, -O line, -a bell, -f dots and SIGQUIT line.
 */
final class Lines {
    /** What ping writes after a reply line with -a: the terminal's bell. */
    static final String BELL = "\u0007";
    /** ping's -f mark of a reply: the dot of its request rubbed out. */
    static final String RUB_OUT = "\b \b";

    private Lines() {
    }

    /** The width of fping's target column: the longest target as given. */
    static int width(List<String> targets) {
        int width = 0;
        for (String target : targets) width = Math.max(width, target.length());
        return width;
    }

    /** fping's start of a line about one target: the target, padded to the column, and " : ". */
    static String prefix(String target, int width) {
        StringBuilder out = new StringBuilder(target);
        while (out.length() < width) out.append(' ');
        return out.append(" : ").toString();
    }

    /** ping's -D stamp before a line: Unix seconds and microseconds, in brackets. */
    static String timestamp(Instant at) {
        return String.format(Locale.ROOT, "[%d.%06d] ", at.getEpochSecond(), at.getNano() / 1000);
    }

    /** ping's -O line for a probe whose wait passed without an answer. */
    static String noAnswer(int sequence) {
        return "no answer yet for icmp_seq=" + sequence;
    }

    /**
     * fping's summary of one target: probes transmitted, replies, the share lost in whole
     * percent as fping rounds it (down), and the round trips where a reply came, each in the
     * digits of a reply line.
     */
    static String fpingSummary(String prefix, long transmitted, long received, OptionalLong min, OptionalDouble avg,
            OptionalLong max) {
        StringBuilder out = new StringBuilder(prefix).append("xmt/rcv/%loss = ").append(transmitted).append('/')
                .append(received).append('/').append(wholeLoss(transmitted, received)).append('%');
        if (received > 0 && min.isPresent() && avg.isPresent() && max.isPresent()) {
            out.append(", min/avg/max = ").append(Report.pingMillis(min.getAsLong())).append('/')
                    .append(Report.pingMillis(Math.round(avg.getAsDouble()))).append('/')
                    .append(Report.pingMillis(max.getAsLong()));
        }
        return out.toString();
    }

    /**
     * ping's line for SIGQUIT, without the carriage return it starts with: replies of
     * probes transmitted, the whole percent lost, and the round trips with their moving
     * average where a reply came.
     */
    static String status(long received, long transmitted, OptionalLong min, OptionalDouble avg, OptionalDouble ewma,
            OptionalLong max) {
        StringBuilder out = new StringBuilder().append(received).append('/').append(transmitted).append(" packets, ")
                .append(wholeLoss(transmitted, received)).append("% loss");
        if (received > 0 && min.isPresent() && avg.isPresent() && ewma.isPresent() && max.isPresent()) {
            out.append(", min/avg/ewma/max = ").append(Report.fixedMillis(min.getAsLong())).append('/')
                    .append(Report.fixedMillis(avg.getAsDouble())).append('/')
                    .append(Report.fixedMillis(ewma.getAsDouble())).append('/')
                    .append(Report.fixedMillis(max.getAsLong())).append(" ms");
        }
        return out.toString();
    }

    /** The share of transmitted probes without a reply in whole percent, rounded down as ping and fping do. */
    static long wholeLoss(long transmitted, long received) {
        if (transmitted <= 0) return 0;
        return (transmitted - Math.min(received, transmitted)) * 100 / transmitted;
    }

    /** ping's moving average of the round trip: each reply moves it an eighth of the way. */
    static double ewma(double average, boolean first, long rttMicros) {
        return first ? rttMicros : average + (rttMicros - average) / 8;
    }

    /**
     * ping's -f marks: a dot for each probe sent, rubbed out by its reply. Sends are counted
     * from the schedule and replies as they come, so a reply may come before its dot: it then
     * brings the dot with it, and no reply ever rubs out more than was dotted. Marks are handed
     * on under the lock that counts them, so that they reach the terminal in their order.
     */
    static final class Flood {
        private final Consumer<String> out;
        private long dotted;
        private long rubbed;

        Flood(Consumer<String> out) {
            this.out = out;
        }

        /** The dots still owed once that many probes have left in all. */
        synchronized void sent(long probes) {
            if (dotted >= probes) return;
            StringBuilder dots = new StringBuilder();
            for (; dotted < probes; dotted++) dots.append('.');
            out.accept(dots.toString());
        }

        /** The marks of one reply. */
        synchronized void replied() {
            String dot = "";
            if (dotted == rubbed) {
                dot = ".";
                dotted++;
            }
            rubbed++;
            out.accept(dot + RUB_OUT);
        }
    }
}
