package tarvo.measurements.nio.probe;

import java.io.PrintStream;
import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.Arrays;
import java.util.function.IntFunction;
import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.MeasurementInitializationException;
import tarvo.measurements.nio.filter.PacketFilters;

/**
 * ICMP echo probes sent as one schedule through a stack of the library, in ping's habits:
 * a line per reply as it comes, ping's summary and exit status, and besides them how late
 * each probe left and what this machine dropped itself.
 */
public final class Probe {
    static final int EXIT_NO_REPLY = 1;
    static final int EXIT_ERROR = 2;

    private Probe() {
    }

    public static void main(String[] args) {
        CtrlC ctrlC = new CtrlC();
        ctrlC.install();
        PrintStream out = ReportStream.open();
        int status = run(args, out, System.err, ctrlC);
        out.flush();
        System.exit(status);
    }

    static int run(String[] args, PrintStream out, PrintStream err, CtrlC ctrlC) {
        Options options;
        try {
            options = Options.parse(args);
        } catch (Options.UsageException e) {
            err.println("probe: " + e.getMessage());
            return EXIT_ERROR;
        }
        if (options.help) {
            out.println(Options.USAGE);
            return 0;
        }
        if (options.version) {
            out.println("probe from tarvonio, version " + Report.VERSION);
            return 0;
        }
        if (options.stack == Options.Stack.MAC && !options.targetGiven) {
            err.println("probe: --stack mac needs a TARGET: an address behind the gateway of an Ethernet adapter");
            return EXIT_ERROR;
        }
        String target;
        String source;
        try {
            target = Addresses.target(options.target);
            if (options.stack == Options.Stack.MAC) return overFrames(options, target, out, err, ctrlC);
            source = Addresses.source(options.source, target);
        } catch (Addresses.AddressException e) {
            err.println("probe: " + e.getMessage());
            return EXIT_ERROR;
        }

        ProbeStacks.Log sendLog = new ProbeStacks.Log();
        ProbeStacks.Log listenLog = new ProbeStacks.Log();
        NetworkStack sender;
        NetworkStack listener;
        try {
            sender = ProbeStacks.create(options.stack, sendLog);
            listener = ProbeStacks.create(ProbeStacks.other(options.stack), listenLog);
        } catch (UnsatisfiedLinkError e) {
            err.println("probe: cannot load libtarvonio (java.library.path="
                    + System.getProperty("java.library.path") + "): " + e.getMessage());
            return EXIT_ERROR;
        }
        try (sender; listener) {
            Options.Stack opening = options.stack;
            try {
                sender.init(source);
                opening = ProbeStacks.other(options.stack);
                listener.init(source);
            } catch (MeasurementInitializationException e) {
                ProbeStacks.Log log = opening == options.stack ? sendLog : listenLog;
                err.println("probe: " + Failures.openWords(opening.word, source, log.severe()));
                return EXIT_ERROR;
            }
            // The library announces its clock on its first use; have that before our output.
            sender.send();
            int identifier = identifier();
            byte[] from = Addresses.octets(target);
            Report report = new Report(options, target, source, identifier);
            return measure(options, report, seq -> Echo.request(source, target, options.ttl, options.tos, identifier,
                    seq, options.size, options.dontFragment), Echo.STAMP_OFFSET,
                    packet -> Echo.reply(packet, from, identifier, options.count), sender, listener, sendLog, listenLog,
                    out, err, ctrlC);
        } catch (MeasurementException e) {
            err.println("probe: " + e.getMessage());
            return EXIT_ERROR;
        }
    }

    /** The ICMP identifier of this run's probes. */
    private static int identifier() {
        return (int) (ProcessHandle.current().pid() & 0xFFFF);
    }

    /**
     * The probe over the MAC-level stack: one stack sends the frames and listens for the
     * replies, behind a filter that lets only echo replies to the source with our
     * identifier through. Its send times are all 0, so the round trip and the lateness come
     * from the 8-byte stamp that each reply echoes.
     */
    private static int overFrames(Options options, String target, PrintStream out, PrintStream err, CtrlC ctrlC)
            throws Addresses.AddressException {
        if (Addresses.isLoopback(target)) {
            throw new Addresses.AddressException("--stack mac sends Ethernet frames to a gateway; " + target
                    + " is a loopback address");
        }
        String missing = CaptureDriver.missing();
        if (missing != null) {
            err.println("probe: " + missing);
            return EXIT_ERROR;
        }
        ProbeStacks.Log log = new ProbeStacks.Log();
        MacLevelNetworkStack stack;
        try {
            stack = new ProbeStacks.Mac(log);
        } catch (UnsatisfiedLinkError e) {
            err.println("probe: cannot load libtarvonio (java.library.path="
                    + System.getProperty("java.library.path") + "): " + e.getMessage());
            return EXIT_ERROR;
        }
        try (stack) {
            try {
                // It chooses its adapter itself: no address is passed.
                stack.init((String[]) null);
            } catch (MeasurementInitializationException e) {
                err.println("probe: " + Failures.frameOpenWords(log.severe()));
                return EXIT_ERROR;
            }
            // Asked only once a stack is open: the adapter the stack chose tells whether it fits.
            String source = Addresses.source(options.source, target);
            CaptureDriver.Link link = CaptureDriver.link(stack.getSourceMac(), stack.getDestMac());
            if (link.lacks(source)) {
                err.println("probe: warning: the mac stack sends on " + link.adapter() + ", which does not have the"
                        + " source " + source + "; replies to it will not come back there (see -I)");
            }
            int identifier = identifier();
            // The filter reads the identifier as the builder writes it: the swapped value we hand it.
            stack.setPacketFilter(PacketFilters.echoRepliesTo(source, Echo.swapped(identifier)));
            stack.send();
            byte[] from = Addresses.octets(target);
            Report report = new Report(options, target, source, identifier);
            report.link(link.adapter(), link.gateway());
            byte[] first = Echo.frame(source, target, options.ttl, options.tos, identifier, 1, options.size,
                    options.dontFragment);
            return measure(options, report, seq -> Echo.frame(source, target, options.ttl, options.tos, identifier,
                    seq, options.size, options.dontFragment), Echo.frameStampOffset(first),
                    packet -> Echo.frameReply(packet, from, identifier, options.count), stack, stack, log, log, out,
                    err, ctrlC);
        } catch (MeasurementException e) {
            err.println("probe: " + e.getMessage());
            return EXIT_ERROR;
        }
    }

    /**
     * Sends the batch while the listening stack reads replies on a second thread: reading
     * them only after the batch would let them overflow the receive queue in a long one. The
     * listening stack is another raw stack, or the MAC-level stack itself (one receive at a
     * time, sends meanwhile). The first Ctrl-C closes the stacks, which cancels the batch
     * and ends the wait for replies.
     */
    private static int measure(Options options, Report report, IntFunction<byte[]> request, int stampOffset,
            Listener.Reader reader, NetworkStack sender, NetworkStack listenerStack, ProbeStacks.Log sendLog,
            ProbeStacks.Log listenLog, PrintStream out, PrintStream err, CtrlC ctrlC) throws MeasurementException {
        for (int seq = 1; seq <= options.count; seq++) {
            sender.registerPacket((long) (seq - 1) * options.intervalMillis, request.apply(seq), stampOffset, 0);
        }
        Report.warmUp();
        report.transmitTimesTold(sender.transmitTimesTold());
        if (!options.json) out.println(report.header());
        LiveOutput live = new LiveOutput(out, err, !options.quiet && !options.json);
        sendLog.onSendFailure(code -> live.error("probe: send failed: " + Failures.sendWords(options.stack, code)));
        listenLog.onDrops(report::localDrops);

        Listener listener = new Listener(listenerStack, report, live, reader, options.count);
        Thread thread = new Thread(listener, "probe-listener");
        thread.start();
        listener.awaitListening();
        ctrlC.onFirst(() -> {
            listener.stop();
            sender.close();
            listenerStack.close();
        });

        long[] sendTimes;
        long[] transmitTimes = new long[0];
        // The wall clock first: the schedule starts at the later reading.
        Instant wall = Instant.now().truncatedTo(ChronoUnit.MICROS);
        report.started(System.nanoTime() / 1000, wall);
        try {
            sendTimes = sender.send();
            transmitTimes = sender.transmitTimes();
        } catch (MeasurementException | RuntimeException e) {
            if (!ctrlC.wasPressed()) {
                listener.stop();
                listenerStack.close();
                join(thread);
                live.finish();
                throw e;
            }
            // Ctrl-C closed the stack before the batch began.
            sendTimes = new long[options.count];
            Arrays.fill(sendTimes, Report.NONE);
        }
        report.batchSent(sendTimes, transmitTimes, sendLog.sendFailures(), ctrlC.wasPressed());
        listener.batchSent(report.sent(), ctrlC.wasPressed() ? 0 : options.timeoutMillis);
        join(thread);
        live.finish();
        // A Ctrl-C while the replies were awaited also ends the run early.
        report.interrupted(ctrlC.wasPressed());
        if (!ctrlC.wasPressed()) listener.rethrow();

        int mtu = report.failed() > 0 ? Addresses.mtuOf(report.source()) : -1;
        out.print(options.json ? report.json(mtu) : report.summary(mtu));
        return report.exitStatus();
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
}
