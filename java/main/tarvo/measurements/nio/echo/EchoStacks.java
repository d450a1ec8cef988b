package tarvo.measurements.nio.echo;

import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PelkarNetworkStack;
import tarvo.measurements.nio.RawNetworkStack;
import tarvo.measurements.nio.UnprivilegedNetworkStack;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.MeasurementInitializationException;

/**
 * The stacks of an engine: opened by it (then closed by it) or the caller's (left as they are).
 * The engine's raw stacks both send, a slice each in turn, and one of them (the second, until
 * the engine reopens them on another family) listens; they are opened on every address of this
 * machine of the families the engine's runs probe (0.0.0.0 for IPv4, :: for IPv6, or both), so
 * that one pair serves every source. The engine's own stacks hand their log lines and each send
 * failure to their {@link News} as they come; the library tells everything else as values on the
 * stack objects.
 */
final class EchoStacks {
    private static final String ALREADY_OPEN = "Network Stack must close before re initialization";
    /** Every address of this machine: the engine checks each run's sources itself. */
    static final String ANY_ADDRESS = "0.0.0.0";
    static final String ANY_IPV6_ADDRESS = "::";

    /** Who sends, one batch each in turn; the listener is one of them. Replaced as the engine reopens them. */
    final NetworkStack[] senders;
    volatile NetworkStack listener;
    final boolean own;
    final EchoStack kind;

    private EchoStacks(NetworkStack[] senders, NetworkStack listener, boolean own, EchoStack kind) {
        this.senders = senders;
        this.listener = listener;
        this.own = own;
        this.kind = kind;
    }

    static EchoStacks callers(NetworkStack sender, NetworkStack listener, EchoStack kind) {
        return new EchoStacks(new NetworkStack[] {sender}, listener, false, kind);
    }

    /**
     * Where an engine's own stack hands what it says: log lines, and failed sends (the packet's
     * place in its batch and the system's error), told on whatever thread says them; both must
     * only be handed on.
     */
    static final class News {
        /** Told of a line. */
        interface Lines {
            void line(String stack, String level, String message, StackLog own);
        }

        /** Told of a send failure. */
        interface SendFailures {
            void failed(int packetIndex, int error);
        }

        private final Lines lines;
        private volatile SendFailures failures = (index, error) -> { };

        News(Lines lines) {
            this.lines = lines;
        }

        void onSendFailure(SendFailures told) {
            failures = told;
        }

        void line(String stack, String level, String message, StackLog own) {
            lines.line(stack, level, message, own);
        }

        void sendFailed(int packetIndex, int error) {
            failures.failed(packetIndex, error);
        }
    }

    /** A stack class's own log method. */
    interface StackLog {
        void log(String level, String message);
    }

    /**
     * Opens the stacks of that kind, each telling its own news (the first's and the second's),
     * the raw ones on the families asked for; closes what it opened when one fails. The MAC-level
     * stack chooses its adapter itself and is one stack, which sends and listens.
     */
    static EchoStacks open(EchoStack kind, News first, News second, boolean ipv4, boolean ipv6)
            throws MeasurementException {
        if (kind == EchoStack.MAC_LEVEL) {
            MacLevelNetworkStack mac = new Mac(first);
            init(mac, "mac", MacLevelNetworkStack.class, null);
            return new EchoStacks(new NetworkStack[] {mac}, mac, true, kind);
        }
        if (kind == EchoStack.UNPRIVILEGED) {
            // Both families where the system has both, so that a later run of the other family
            // finds it open: one stack has no second to go on while it is reopened.
            UnprivilegedNetworkStack echo = new Unprivileged(first);
            try {
                init(echo, "unprivileged", UnprivilegedNetworkStack.class, addresses(true, true));
            } catch (EchoOpenException both) {
                if (ipv4 && ipv6) throw both;
                init(echo, "unprivileged", UnprivilegedNetworkStack.class, addresses(ipv4, ipv6));
            }
            echo.clearSchedule();
            return new EchoStacks(new NetworkStack[] {echo}, echo, true, kind);
        }
        boolean pelkarFirst = kind == EchoStack.PELKAR;
        NetworkStack one = pelkarFirst ? new Pelkar(first) : new Raw(first);
        NetworkStack two = pelkarFirst ? new Raw(second) : new Pelkar(second);
        String[] addresses = addresses(ipv4, ipv6);
        init(one, word(one), classOf(one), addresses);
        try {
            init(two, word(two), classOf(two), addresses);
        } catch (Throwable e) {
            one.close();
            throw e;
        }
        // Whatever another object of these classes left registered never goes with our batches.
        one.clearSchedule();
        two.clearSchedule();
        return new EchoStacks(new NetworkStack[] {one, two}, two, true, kind);
    }

    /** Every address of the families: the first decides, a second of the other family opens that one too. */
    static String[] addresses(boolean ipv4, boolean ipv6) {
        if (ipv4 && ipv6) return new String[] {ANY_ADDRESS, ANY_IPV6_ADDRESS};
        return new String[] {ipv6 ? ANY_IPV6_ADDRESS : ANY_ADDRESS};
    }

    /**
     * The engine's raw stack at place index closed and opened again as a new object of its class
     * on the families asked for, with the same news; on a failure to open it, opened again on
     * the families it had and the failure thrown (should that fail too, the place is left empty,
     * null). Nobody may be sending with it or reading it meanwhile.
     */
    NetworkStack reopen(int index, News news, boolean ipv4, boolean ipv6, boolean hadIpv4, boolean hadIpv6)
            throws MeasurementException {
        NetworkStack old = senders[index];
        boolean listening = old == listener;
        old.clearSchedule();
        old.close();
        NetworkStack fresh = old instanceof PelkarNetworkStack ? new Pelkar(news) : new Raw(news);
        try {
            init(fresh, word(fresh), classOf(fresh), addresses(ipv4, ipv6));
        } catch (MeasurementException | RuntimeException | Error e) {
            NetworkStack restored = old instanceof PelkarNetworkStack ? new Pelkar(news) : new Raw(news);
            try {
                init(restored, word(restored), classOf(restored), addresses(hadIpv4, hadIpv6));
            } catch (MeasurementException | RuntimeException | Error again) {
                // Gone: the class may be anybody's now, and nothing of ours is left at that place.
                place(index, null, listening);
                e.addSuppressed(again);
                throw e;
            }
            restored.clearSchedule();
            place(index, restored, listening);
            throw e;
        }
        fresh.clearSchedule();
        place(index, fresh, listening);
        return fresh;
    }

    private synchronized void place(int index, NetworkStack stack, boolean listening) {
        senders[index] = stack;
        if (listening) listener = stack;
    }

    /** The stack at place index listens from now on. */
    synchronized void listenWith(int index) {
        listener = senders[index];
    }

    /**
     * The identifier the system gave the requests of a family, where the system chooses it (the
     * stack without privilege); -1 where each target takes one of its own.
     */
    int identifier(boolean ipv6) {
        NetworkStack now = listener;
        return now instanceof UnprivilegedNetworkStack echo ? echo.identifier(ipv6) : -1;
    }

    /** The place of the listening stack among the senders. */
    synchronized int listening() {
        for (int i = 0; i < senders.length; i++) {
            if (senders[i] == listener) return i;
        }
        return -1;
    }

    static String word(NetworkStack stack) {
        if (stack instanceof MacLevelNetworkStack) return "mac";
        if (stack instanceof UnprivilegedNetworkStack) return "unprivileged";
        return stack instanceof PelkarNetworkStack ? "pelkar" : "raw";
    }

    private static Class<?> classOf(NetworkStack stack) {
        return stack instanceof PelkarNetworkStack ? PelkarNetworkStack.class : RawNetworkStack.class;
    }

    private static void init(NetworkStack stack, String word, Class<?> type, String[] addresses)
            throws MeasurementException {
        try {
            stack.init(addresses);
        } catch (MeasurementInitializationException e) {
            // Open elsewhere in this process: not ours to close.
            if (ALREADY_OPEN.equals(e.getMessage())) {
                throw new EchoOpenException(word, "the " + word + " stack (" + type.getSimpleName()
                        + ") is already open in this process: close it, or run on it with using(sender, listener)", e);
            }
            throw new EchoOpenException(word, "cannot open the " + word + " stack: " + e.getMessage(), e);
        }
    }

    private boolean closed;

    /** Once only: after that the stack classes may be anybody's, which a late call must not close. */
    synchronized void closeOwn() {
        if (!own || closed) return;
        closed = true;
        for (NetworkStack sender : senders) {
            if (sender != null) sender.close();
        }
        if (listener != null) listener.close();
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

    private static final class Unprivileged extends UnprivilegedNetworkStack {
        private final News news;

        Unprivileged(News news) {
            this.news = news;
        }

        @Override
        public void log(String level, String message) {
            news.line("unprivileged", level, message, super::log);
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
