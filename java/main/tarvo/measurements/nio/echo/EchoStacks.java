package tarvo.measurements.nio.echo;

import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PelkarNetworkStack;
import tarvo.measurements.nio.RawNetworkStack;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.MeasurementInitializationException;
import tarvo.measurements.nio.filter.PacketFilters;

/**
 * The stacks of one run: opened by the run (then closed by it) or the caller's (left as they
 * are). The run's own stacks hand their log lines and each send failure to the run's
 * {@link News} as they come; the library tells everything else as values on the stack objects.
 */
final class EchoStacks {
    private static final String ALREADY_OPEN = "Network Stack must close before re initialization";

    final NetworkStack sender;
    final NetworkStack listener;
    final boolean own;

    private EchoStacks(NetworkStack sender, NetworkStack listener, boolean own) {
        this.sender = sender;
        this.listener = listener;
        this.own = own;
    }

    static EchoStacks callers(NetworkStack sender, NetworkStack listener) {
        return new EchoStacks(sender, listener, false);
    }

    /**
     * Where the run's own stacks hand what they say while the run goes: log lines, to the run's
     * log receiver or the stack class's own log, and failed sends, to the run once it listens.
     * Both are only handed over, to the run's dispatcher, whatever thread says them.
     */
    static final class News {
        /** Told of a send failure: the packet's place in its batch and the system's error. */
        interface SendFailures {
            void failed(int packetIndex, int error);
        }

        private final EchoDispatcher dispatcher;
        private final EchoLog log;
        private volatile SendFailures failures = (index, error) -> { };

        News(EchoDispatcher dispatcher, EchoLog log) {
            this.dispatcher = dispatcher;
            this.log = log;
        }

        void onSendFailure(SendFailures told) {
            failures = told;
        }

        void line(String stack, String level, String message, StackLog own) {
            EchoLog to = log;
            dispatcher.tell(to != null ? () -> to.line(stack, level, message) : () -> own.log(level, message));
        }

        void sendFailed(int packetIndex, int error) {
            failures.failed(packetIndex, error);
        }
    }

    /** A stack class's own log method. */
    interface StackLog {
        void log(String level, String message);
    }

    /** Opens the stacks of that kind on the source; closes what it opened when one fails. */
    static EchoStacks open(EchoStack kind, String source, int identifier, News news) throws MeasurementException {
        if (kind == EchoStack.MAC_LEVEL) {
            MacLevelNetworkStack mac = new Mac(news);
            // It chooses its adapter itself: no address is passed.
            init(mac, "mac", MacLevelNetworkStack.class, null);
            try {
                // The filter reads the identifier as the ICMP header builder writes it.
                mac.setPacketFilter(PacketFilters.echoAnswersTo(source, Short.reverseBytes((short) identifier) & 0xFFFF));
            } catch (Throwable e) {
                // The stack must not stay open for the process's life.
                mac.close();
                throw e;
            }
            return new EchoStacks(mac, mac, true);
        }
        NetworkStack raw = new Raw(news);
        NetworkStack pelkar = new Pelkar(news);
        NetworkStack first = kind == EchoStack.PELKAR ? pelkar : raw;
        NetworkStack second = first == raw ? pelkar : raw;
        init(first, word(first), first == raw ? RawNetworkStack.class : PelkarNetworkStack.class, source);
        try {
            init(second, word(second), second == raw ? RawNetworkStack.class : PelkarNetworkStack.class, source);
        } catch (Throwable e) {
            first.close();
            throw e;
        }
        return new EchoStacks(first, second, true);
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

    private static final class Raw extends RawNetworkStack {
        private final News news;

        Raw(News news) {
            this.news = news;
        }

        @Override
        public void log(String level, String message) {
            news.line("raw", level, message, super::log);
        }

        @Override
        protected void onSendFailure(int packetIndex, int error) {
            news.sendFailed(packetIndex, error);
        }
    }

    private static final class Pelkar extends PelkarNetworkStack {
        private final News news;

        Pelkar(News news) {
            this.news = news;
        }

        @Override
        public void log(String level, String message) {
            news.line("pelkar", level, message, super::log);
        }

        @Override
        protected void onSendFailure(int packetIndex, int error) {
            news.sendFailed(packetIndex, error);
        }
    }

    private static final class Mac extends MacLevelNetworkStack {
        private final News news;

        Mac(News news) {
            this.news = news;
        }

        @Override
        public void log(String level, String message) {
            news.line("mac", level, message, super::log);
        }

        @Override
        protected void onSendFailure(int packetIndex, int error) {
            news.sendFailed(packetIndex, error);
        }
    }
}
