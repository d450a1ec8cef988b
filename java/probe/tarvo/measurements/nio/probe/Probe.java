package tarvo.measurements.nio.probe;

import java.io.PrintStream;
import java.util.ArrayList;
import java.util.List;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PacketCallback;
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
        NetworkStack stack;
        try {
            stack = options.stack.equals("raw") ? new RawNetworkStack() : new PelkarNetworkStack();
        } catch (UnsatisfiedLinkError e) {
            err.println("probe: cannot load libtarvonio (java.library.path="
                    + System.getProperty("java.library.path") + "): " + e.getMessage());
            return EXIT_FAILED;
        }
        try (stack) {
            try {
                stack.init(options.source);
            } catch (MeasurementInitializationException e) {
                err.println("probe: " + initFailure(options, log.lines(), e));
                return EXIT_FAILED;
            }
            // The first clock read makes the library print its own line; have it before our output.
            stack.send();

            Report report = measure(stack, options);
            if (options.json) {
                out.print(report.json());
            } else {
                out.print(report.text());
            }
            return 0;
        } catch (MeasurementException e) {
            err.println("probe: " + e.getMessage() + lastSevere(log.lines()));
            return EXIT_FAILED;
        } finally {
            log.close();
        }
    }

    private static Report measure(NetworkStack stack, Options options) throws MeasurementException {
        int identifier = (int) (ProcessHandle.current().pid() & 0xFFFF);
        Report report = new Report(options, identifier);
        for (int seq = 0; seq < options.count; seq++) {
            stack.registerPacket((long) seq * options.interval, echoRequest(options, identifier, seq), STAMP_OFFSET, 0);
        }
        long[] sendTimes = stack.send();
        report.sent(sendTimes);

        int expected = report.transmitted();
        if (expected > 0) {
            byte[] target = Options.octets(options.target);
            // The library stops waiting with less than 100 ms left, so pad by that much.
            stack.receive(options.timeout + 100L, null, new PacketCallback() {
                @Override
                public boolean callback() {
                    return false;
                }

                @Override
                public boolean callback(byte[] packet, long receiveMillis, long receiveMicros) {
                    int seq = ourReply(packet, target, identifier, options.count);
                    if (seq >= 0) report.replied(seq, receiveMicros, stamp(packet));
                    return report.received() >= expected;
                }
            });
        }
        return report;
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
        if (packet.length < at + 8 + 4 || (packet[9] & 0xFF) != ICMP) return -1;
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
