package tarvo.measurements.nio.probe;

import java.util.ArrayList;
import java.util.List;
import java.util.function.IntConsumer;
import java.util.function.LongConsumer;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PelkarNetworkStack;
import tarvo.measurements.nio.RawNetworkStack;

/**
 * The library's stacks with their log lines kept here instead of java.util.logging: the
 * probe reads its send failures and local drops from them, and the user gets one line of
 * the probe's in words instead of the library's.
 */
final class ProbeStacks {
    private static final Pattern DROPPED = Pattern.compile("Native : (\\d+) packets dropped by the receive queue");
    /** The library logs a failure that repeats for every packet once a second, then counts. */
    private static final Pattern LEFT_OUT = Pattern.compile("Native : (\\d+) lines like the last were not logged");

    private ProbeStacks() {
    }

    /** What one stack logged, and what to do at once when a send fails or packets were dropped. */
    static final class Log {
        private final List<String> severe = new ArrayList<>();
        private final List<Integer> sendFailures = new ArrayList<>();
        private volatile IntConsumer onSendFailure = code -> { };
        private volatile LongConsumer onDrops = dropped -> { };
        /** The code of the last SEVERE line when it told a failed send, else null. */
        private Integer lastSendFailure;

        /** Called by the library on the thread of the call that logs. */
        void line(String level, String message) {
            if (level.equals("SEVERE")) {
                Integer code = Failures.sendFailure(message);
                synchronized (this) {
                    severe.add(message);
                    if (code != null) sendFailures.add(code);
                    lastSendFailure = code;
                }
                if (code != null) onSendFailure.accept(code);
                return;
            }
            if (!level.equals("WARNING")) return;
            Matcher dropped = DROPPED.matcher(message);
            if (dropped.matches()) onDrops.accept(Long.parseLong(dropped.group(1)));
            Matcher leftOut = LEFT_OUT.matcher(message);
            if (leftOut.matches()) {
                // Sends that failed like the last one told: one failure each, with its code.
                long count = Long.parseLong(leftOut.group(1));
                Integer code;
                synchronized (this) {
                    code = lastSendFailure;
                    for (long i = 0; code != null && i < count; i++) {
                        sendFailures.add(code);
                    }
                }
                for (long i = 0; code != null && i < count; i++) {
                    onSendFailure.accept(code);
                }
            }
        }

        void onSendFailure(IntConsumer action) {
            onSendFailure = action;
        }

        void onDrops(LongConsumer action) {
            onDrops = action;
        }

        synchronized List<String> severe() {
            return new ArrayList<>(severe);
        }

        /** The Winsock numbers of the failed sends, in the order they failed. */
        synchronized List<Integer> sendFailures() {
            return new ArrayList<>(sendFailures);
        }
    }

    static final class Raw extends RawNetworkStack {
        private final Log log;

        Raw(Log log) {
            this.log = log;
        }

        @Override
        public void log(String level, String message) {
            log.line(level, message);
        }
    }

    static final class Pelkar extends PelkarNetworkStack {
        private final Log log;

        Pelkar(Log log) {
            this.log = log;
        }

        @Override
        public void log(String level, String message) {
            log.line(level, message);
        }
    }

    static final class Mac extends MacLevelNetworkStack {
        private final Log log;

        Mac(Log log) {
            this.log = log;
        }

        @Override
        public void log(String level, String message) {
            log.line(level, message);
        }
    }

    /** The raw stack of that name, or the other raw one. */
    static NetworkStack create(Options.Stack which, Log log) {
        return which == Options.Stack.PELKAR ? new Pelkar(log) : new Raw(log);
    }

    static Options.Stack other(Options.Stack which) {
        return which == Options.Stack.PELKAR ? Options.Stack.RAW : Options.Stack.PELKAR;
    }
}
