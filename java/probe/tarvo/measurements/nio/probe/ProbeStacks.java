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

    private ProbeStacks() {
    }

    /** What one stack logged, and what to do at once when a send fails or packets were dropped. */
    static final class Log {
        private final List<String> severe = new ArrayList<>();
        private final List<Integer> sendFailures = new ArrayList<>();
        private volatile IntConsumer onSendFailure = code -> { };
        private volatile LongConsumer onDrops = dropped -> { };

        /** Called by the library on the thread of the call that logs. */
        void line(String level, String message) {
            if (level.equals("SEVERE")) {
                Integer code = Failures.sendFailure(message);
                synchronized (this) {
                    severe.add(message);
                    if (code != null) sendFailures.add(code);
                }
                if (code != null) onSendFailure.accept(code);
                return;
            }
            Matcher dropped = DROPPED.matcher(message);
            if (level.equals("WARNING") && dropped.matches()) onDrops.accept(Long.parseLong(dropped.group(1)));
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
