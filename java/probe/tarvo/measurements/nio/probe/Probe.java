package tarvo.measurements.nio.probe;

import java.io.PrintStream;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PelkarNetworkStack;
import tarvo.measurements.nio.RawNetworkStack;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.MeasurementInitializationException;
import tarvo.measurements.nio.packet.builder.IcmpPacketBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/**
 * ICMP echo probes sent as one schedule through a raw stack of the library: per probe
 * the actual send offset and the round trip time from the stamp the library wrote.
 */
public final class Probe {
    static final int EXIT_FAILED = 1;
    static final int EXIT_USAGE = 2;
    /** IPv4 header and ICMP header: the payload, and with it the send stamp, start here. */
    static final int STAMP_OFFSET = 28;
    private static final int ICMP_ECHO_REPLY = 0;
    private static final int ICMP_ECHO_REQUEST = 8;
    private static final int ICMP = 1;
    private static final Pattern SEND_FAILED = Pattern.compile("SEVERE\\|send failed with error: (-?\\d+)");

    /** Set by the shutdown hook: Ctrl-C ends the wait for replies, and the report shows what came. */
    private static volatile boolean interrupted;
    private static volatile Listener activeListener;
    /** The batch is being sent; it cannot be cut short, and replies to it are still read meanwhile. */
    private static volatile boolean sending;
    private static final long INTERRUPTED_GRACE_MILLIS = 50;
    /** Counted down once the library is no longer in use. */
    private static final CountDownLatch FINISHED = new CountDownLatch(1);

    private Probe() {
    }

    public static void main(String[] args) {
        int status = run(args, System.out, System.err);
        System.out.flush();
        System.exit(status);
    }

    static int run(String[] args, PrintStream out, PrintStream err) {
        Options options;
        try {
            options = Options.parse(args);
        } catch (Options.UsageException e) {
            err.println("probe: " + e.getMessage());
            return EXIT_USAGE;
        }
        if (options.help) {
            out.println(Options.USAGE);
            return 0;
        }

        // The library reports through java.util.logging; the user gets one line of ours instead.
        LogCapture log = new LogCapture();
        NetworkStack sender;
        NetworkStack listener;
        try {
            boolean raw = options.stack.equals("raw");
            sender = raw ? new RawNetworkStack() : new PelkarNetworkStack();
            listener = raw ? new PelkarNetworkStack() : new RawNetworkStack();
        } catch (UnsatisfiedLinkError e) {
            err.println("probe: cannot load libtarvonio (java.library.path="
                    + System.getProperty("java.library.path") + "): " + e.getMessage());
            return EXIT_FAILED;
        }
        try (sender; listener) {
            try {
                sender.init(options.source);
                listener.init(options.source);
            } catch (MeasurementInitializationException e) {
                err.println("probe: " + initFailure(options, log.lines(), e));
                return EXIT_FAILED;
            }
            holdExitWhileBusy(options);
            // The first clock read makes the library print its own line; have it before our output.
            sender.send();

            Report report = measure(sender, listener, options);
            report.sendError(sendError(log.lines()));
            out.print(options.json ? report.json() : report.text());
            return 0;
        } catch (MeasurementException e) {
            err.println("probe: " + e.getMessage() + lastSevere(log.lines()));
            return EXIT_FAILED;
        } finally {
            log.close();
            FINISHED.countDown();
        }
    }

    /**
     * A batch cannot be interrupted, so on Ctrl-C the exit waits until it is over, the
     * listener stopped and the stacks closed, and the report shows what came back.
     */
    private static void holdExitWhileBusy(Options options) {
        long bound = (long) (options.count - 1) * options.interval + options.timeout + 5_000;
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            if (FINISHED.getCount() == 0) return;
            interrupted = true;
            if (sending) {
                System.err.println("probe: interrupted; the batch in progress cannot be stopped, waiting for its end");
            } else {
                Listener listener = activeListener;
                if (listener != null) listener.stop();
            }
            try {
                FINISHED.await(bound, TimeUnit.MILLISECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "probe-exit"));
    }

    /**
     * Sends the batch while the other stack listens on a second thread: a reply's receive
     * time is taken when the library reads it, so reading only after the batch would add
     * the rest of the batch to every round trip.
     */
    private static Report measure(NetworkStack sender, NetworkStack listenerStack, Options options)
            throws MeasurementException {
        int identifier = (int) (ProcessHandle.current().pid() & 0xFFFF);
        for (int seq = 0; seq < options.count; seq++) {
            sender.registerPacket((long) seq * options.interval, echoRequest(options, identifier, seq),
                    STAMP_OFFSET, 0);
        }
        Listener listener = new Listener(listenerStack, Options.octets(options.target), identifier, options.count);
        Thread thread = new Thread(listener, "probe-listener");
        activeListener = listener;
        sending = true;
        thread.start();
        long[] sendTimes;
        try {
            listener.awaitListening();
            sendTimes = sender.send();
        } catch (MeasurementException | RuntimeException e) {
            sending = false;
            // The stacks are closed next: the listener must be out of its wait first.
            listener.stop();
            join(thread);
            throw e;
        }
        sending = false;
        // Pairs with the hook, which sets interrupted before it reads sending. Interrupted
        // during the batch, the replies still on their way get a moment.
        listener.batchSent(interrupted ? Math.min(options.timeout, INTERRUPTED_GRACE_MILLIS) : options.timeout);
        listener.expect(Report.transmitted(sendTimes));
        join(thread);
        listener.rethrow();

        Report report = new Report(options, identifier, sendTimes, interrupted);
        for (Listener.Reply reply : listener.replies()) report.replied(reply.seq(), reply.receiveMicros(), reply.stamp());
        return report;
    }

    private static void join(Thread thread) {
        boolean interrupted = false;
        while (thread.isAlive()) {
            try {
                thread.join();
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    /** An echo request with filled checksums; the library stamps and refreshes them on send. */
    static byte[] echoRequest(Options options, int identifier, int seq) {
        byte[] ip = RawIPHeaderBuilder.buildHeader(options.source, options.target, 64, 0, ICMP,
                identifier + seq, 8 + options.size);
        byte[] icmp = IcmpPacketBuilder.buildIcmpHeader(ICMP_ECHO_REQUEST, identifier, seq);
        byte[] packet = new byte[ip.length + icmp.length + options.size];
        System.arraycopy(ip, 0, packet, 0, ip.length);
        System.arraycopy(icmp, 0, packet, ip.length, icmp.length);
        for (int i = STAMP_OFFSET + 4; i < packet.length; i++) packet[i] = (byte) (i - STAMP_OFFSET);
        RawIPHeaderBuilder.fillIPChecksum(packet);
        return packet;
    }

    /**
     * The sequence of an echo reply to one of our probes, or -1. The receive socket also
     * sees our own requests on loopback and other hosts' ICMP, hence every check.
     */
    static int ourReply(byte[] packet, byte[] target, int identifier, int count) {
        if (packet.length < 20) return -1;
        int at = (packet[0] & 0x0F) * 4;
        if (at < 20 || packet.length < at + 8 + 4 || (packet[9] & 0xFF) != ICMP) return -1;
        for (int i = 0; i < 4; i++) {
            if (packet[12 + i] != target[i]) return -1;
        }
        if ((packet[at] & 0xFF) != ICMP_ECHO_REPLY || littleEndian16(packet, at + 4) != identifier) return -1;
        int seq = littleEndian16(packet, at + 6);
        return seq < count ? seq : -1;
    }

    /** The echoed send stamp: the low 32 bits of the library's microsecond clock, least significant byte first. */
    static long stamp(byte[] packet) {
        int at = (packet[0] & 0x0F) * 4 + 8;
        return (packet[at] & 0xFFL) | (packet[at + 1] & 0xFFL) << 8 | (packet[at + 2] & 0xFFL) << 16
                | (packet[at + 3] & 0xFFL) << 24;
    }

    /** ICMP identifier and sequence go out least significant byte first from the builder. */
    private static int littleEndian16(byte[] packet, int at) {
        return (packet[at] & 0xFF) | (packet[at + 1] & 0xFF) << 8;
    }

    private static String initFailure(Options options, List<String> lines, MeasurementInitializationException e) {
        for (String entry : lines) {
            String line = entry.substring(entry.indexOf('|') + 1);
            // 10013 is the access error the library reports when the kernel refuses a raw socket.
            if (line.matches("(?i)(recvsock|sendsock) is invalid \\(10013\\)")) {
                return "raw sockets need root or CAP_NET_RAW (run with sudo)";
            }
            if (line.startsWith("bind failed for recvsock")) {
                return "cannot listen on " + options.source + ": it is not an address of this machine (see --source)";
            }
        }
        return "cannot open the " + options.stack + " stack: " + e.getMessage() + lastSevere(lines);
    }

    /** The library's last send failure, with its Winsock code in words. */
    static String sendError(List<String> lines) {
        String error = null;
        for (String entry : lines) {
            Matcher m = SEND_FAILED.matcher(entry);
            if (!m.matches()) continue;
            String words = switch (m.group(1)) {
                case "10013" -> "permission denied";
                case "10040" -> "message too long";
                case "10049" -> "address not available";
                case "10051" -> "network unreachable";
                case "10055" -> "no buffer space";
                case "10065" -> "host unreachable";
                default -> "error";
            };
            error = words + " (" + m.group(1) + ")";
        }
        return error;
    }

    private static String lastSevere(List<String> lines) {
        String last = "";
        for (String line : lines) {
            if (line.startsWith(Level.SEVERE.getName() + "|")) last = line.substring(line.indexOf('|') + 1);
        }
        return last.isEmpty() ? "" : " (" + last + ")";
    }

    /** Keeps what the stacks log, for the diagnosis of a failed init, and shows none of it. */
    private static final class LogCapture extends Handler {
        // Held here so that the configured loggers are not collected and reset.
        private final Logger[] loggers = {
            Logger.getLogger(RawNetworkStack.class.getName()), Logger.getLogger(PelkarNetworkStack.class.getName())
        };
        private final List<String> lines = new ArrayList<>();

        LogCapture() {
            setLevel(Level.ALL);
            for (Logger logger : loggers) {
                logger.setUseParentHandlers(false);
                logger.setLevel(Level.ALL);
                logger.addHandler(this);
            }
        }

        @Override
        public synchronized void publish(LogRecord record) {
            lines.add(record.getLevel().getName() + "|" + record.getMessage());
        }

        synchronized List<String> lines() {
            return new ArrayList<>(lines);
        }

        @Override
        public void flush() {
        }

        @Override
        public void close() {
            for (Logger logger : loggers) logger.removeHandler(this);
        }
    }
}
