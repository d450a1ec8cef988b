package tarvo.measurements.nio.echo;

import java.util.Arrays;
import java.util.function.IntConsumer;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PelkarNetworkStack;
import tarvo.measurements.nio.RawNetworkStack;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.MeasurementInitializationException;
import tarvo.measurements.nio.filter.PacketFilters;

/**
 * The stacks of one run: opened by the run (then closed by it, their log lines read for send
 * failures and local drops) or the caller's (left as they are).
 */
final class EchoStacks {
    private static final String ALREADY_OPEN = "Network Stack must close before re initialization";
    private static final Pattern SEND_FAILED = Pattern.compile("send failed with error: (-?\\d+)");
    private static final Pattern DROPPED = Pattern.compile("Native : (\\d+) packets dropped by the receive queue");
    /** The library logs a failure that repeats for every packet once a second, then counts. */
    private static final Pattern LEFT_OUT = Pattern.compile("Native : (\\d+) lines like the last were not logged");

    final NetworkStack sender;
    final NetworkStack listener;
    final boolean own;
    /** What the run's own stacks logged; null on the caller's. */
    final Lines lines;

    private EchoStacks(NetworkStack sender, NetworkStack listener, boolean own, Lines lines) {
        this.sender = sender;
        this.listener = listener;
        this.own = own;
        this.lines = lines;
    }

    static EchoStacks callers(NetworkStack sender, NetworkStack listener) {
        return new EchoStacks(sender, listener, false, null);
    }

    /** Opens the stacks of that kind on the source; closes what it opened when one fails. */
    static EchoStacks open(EchoStack kind, String source, int identifier, EchoLog log) throws MeasurementException {
        Lines lines = new Lines(log);
        if (kind == EchoStack.MAC_LEVEL) {
            MacLevelNetworkStack mac = new Mac(lines);
            // It chooses its adapter itself: no address is passed.
            init(mac, "mac", MacLevelNetworkStack.class, null);
            try {
                // The filter reads the identifier as the ICMP header builder writes it.
                mac.setPacketFilter(PacketFilters.echoAnswersTo(source, Short.reverseBytes((short) identifier) & 0xFFFF));
            } catch (Throwable e) {
                // An Error from a log line too: the stack must not stay open for the process's life.
                mac.close();
                throw e;
            }
            return new EchoStacks(mac, mac, true, lines);
        }
        NetworkStack raw = new Raw(lines);
        NetworkStack pelkar = new Pelkar(lines);
        NetworkStack first = kind == EchoStack.PELKAR ? pelkar : raw;
        NetworkStack second = first == raw ? pelkar : raw;
        init(first, word(first), first == raw ? RawNetworkStack.class : PelkarNetworkStack.class, source);
        try {
            init(second, word(second), second == raw ? RawNetworkStack.class : PelkarNetworkStack.class, source);
        } catch (Throwable e) {
            first.close();
            throw e;
        }
        return new EchoStacks(first, second, true, lines);
    }

    private static String word(NetworkStack stack) {
        return stack instanceof PelkarNetworkStack ? "pelkar" : "raw";
    }

    private static void init(NetworkStack stack, String word, Class<?> type, String source) throws MeasurementException {
        try {
            if (source == null) stack.init((String[]) null);
            else stack.init(source);
        } catch (MeasurementInitializationException e) {
            // Open elsewhere in this process: not ours to close.
            if (ALREADY_OPEN.equals(e.getMessage())) {
                throw new EchoOpenException(word, "the " + word + " stack (" + type.getSimpleName()
                        + ") is already open in this process: close it, or run on it with using(sender, listener)", e);
            }
            throw new EchoOpenException(word, "cannot open the " + word + " stack"
                    + (source == null ? "" : " on " + source) + ": " + e.getMessage(), e);
        }
    }

    private boolean closed;

    /** Once only: after that the stack classes may be another run's, which a late cancel must not close. */
    synchronized void closeOwn() {
        if (!own || closed) return;
        closed = true;
        sender.close();
        listener.close();
    }

    /** What the run's own stacks logged that it counts: failed sends and local drops. */
    static final class Lines {
        private final EchoLog log;
        private volatile IntConsumer onSendFailure = code -> { };
        private int[] sendFailures = new int[8];
        private int sendFailureCount;
        private Integer lastSendFailure;
        private long drops;
        private RuntimeException logFailure;

        Lines(EchoLog log) {
            this.log = log;
        }

        void onSendFailure(IntConsumer action) {
            onSendFailure = action;
        }

        /** Answers whether the line went to the caller's log; else the stack's own log takes it. */
        boolean line(String stack, String level, String message) {
            count(level, message);
            if (log == null) return false;
            try {
                log.line(stack, level, message);
            } catch (RuntimeException e) {
                // Thrown into the library it would fail the call that logged; the run throws it at its end.
                synchronized (this) {
                    if (logFailure == null) logFailure = e;
                }
            }
            return true;
        }

        synchronized RuntimeException logFailure() {
            return logFailure;
        }

        private void count(String level, String message) {
            if (level.equals("SEVERE")) {
                Matcher failed = SEND_FAILED.matcher(message);
                Integer code = failed.matches() ? Integer.valueOf(failed.group(1)) : null;
                synchronized (this) {
                    lastSendFailure = code;
                    if (code != null) add(code);
                }
                if (code != null) onSendFailure.accept(code);
                return;
            }
            if (!level.equals("WARNING")) return;
            Matcher dropped = DROPPED.matcher(message);
            if (dropped.matches()) {
                synchronized (this) {
                    drops = saturatedAdd(drops, Long.parseLong(dropped.group(1)));
                }
                return;
            }
            Matcher leftOut = LEFT_OUT.matcher(message);
            if (!leftOut.matches()) return;
            // Sends that failed like the last one told: one failure each, with its code.
            long more = Math.min(Long.parseLong(leftOut.group(1)), EchoProbe.MAX_COUNT);
            Integer code;
            synchronized (this) {
                code = lastSendFailure;
                for (long i = 0; code != null && i < more; i++) add(code);
            }
            for (long i = 0; code != null && i < more; i++) onSendFailure.accept(code);
        }

        private void add(int code) {
            if (sendFailureCount == sendFailures.length) {
                if (sendFailureCount >= EchoProbe.MAX_COUNT) return;
                sendFailures = Arrays.copyOf(sendFailures, sendFailureCount * 2);
            }
            sendFailures[sendFailureCount++] = code;
        }

        synchronized int[] sendFailures() {
            return Arrays.copyOf(sendFailures, sendFailureCount);
        }

        synchronized long drops() {
            return drops;
        }

        private static long saturatedAdd(long a, long b) {
            long sum = a + b;
            return sum < 0 ? Long.MAX_VALUE : sum;
        }
    }

    private static final class Raw extends RawNetworkStack {
        private final Lines lines;

        Raw(Lines lines) {
            this.lines = lines;
        }

        @Override
        public void log(String level, String message) {
            if (!lines.line("raw", level, message)) super.log(level, message);
        }
    }

    private static final class Pelkar extends PelkarNetworkStack {
        private final Lines lines;

        Pelkar(Lines lines) {
            this.lines = lines;
        }

        @Override
        public void log(String level, String message) {
            if (!lines.line("pelkar", level, message)) super.log(level, message);
        }
    }

    private static final class Mac extends MacLevelNetworkStack {
        private final Lines lines;

        Mac(Lines lines) {
            this.lines = lines;
        }

        @Override
        public void log(String level, String message) {
            if (!lines.line("mac", level, message)) super.log(level, message);
        }
    }
}
