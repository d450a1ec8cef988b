package tarvo.measurements.nio.probe;

import java.io.PrintStream;
import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.Arrays;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.MeasurementInitializationException;

/**
 * ICMP echo probes sent as one schedule through a raw stack of the library, in ping's
 * habits: a line per reply as it comes, ping's summary and exit status, and besides them
 * how late each probe left and what this machine dropped itself.
 */
public final class Probe {
    static final int EXIT_NO_REPLY = 1;
    static final int EXIT_ERROR = 2;

    private Probe() {
    }

    public static void main(String[] args) {
        CtrlC ctrlC = new CtrlC();
        ctrlC.install();
        int status = run(args, System.out, System.err, ctrlC);
        System.out.flush();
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
        if (options.stack == Options.Stack.MAC) {
            err.println("probe: the MAC-level stack is not available in this build");
            return EXIT_ERROR;
        }
        String target;
        String source;
        try {
            target = Addresses.target(options.target);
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
            return measure(options, target, source, sender, listener, sendLog, listenLog, out, err, ctrlC);
        } catch (MeasurementException e) {
            err.println("probe: " + e.getMessage());
            return EXIT_ERROR;
        }
    }

    /**
     * Sends the batch while the other stack listens on a second thread: reading replies only
     * after the batch would let them overflow the receive queue in a long one. The first
     * Ctrl-C closes both stacks, which cancels the batch and ends the wait for replies.
     */
    private static int measure(Options options, String target, String source, NetworkStack sender,
            NetworkStack listenerStack, ProbeStacks.Log sendLog, ProbeStacks.Log listenLog, PrintStream out,
            PrintStream err, CtrlC ctrlC) throws MeasurementException {
        int identifier = (int) (ProcessHandle.current().pid() & 0xFFFF);
        for (int seq = 1; seq <= options.count; seq++) {
            byte[] request = Echo.request(source, target, options.ttl, options.tos, identifier, seq, options.size);
            sender.registerPacket((long) (seq - 1) * options.intervalMillis, request, Echo.STAMP_OFFSET, 0);
        }
        Report report = new Report(options, target, source, identifier);
        Report.warmUp();
        if (!options.json) out.println(report.header());
        LiveOutput live = new LiveOutput(out, err, !options.quiet && !options.json);
        sendLog.onSendFailure(code -> live.error("probe: send failed: " + Failures.sendWords(code)));
        listenLog.onDrops(report::localDrops);

        Listener listener = new Listener(listenerStack, report, live, Addresses.octets(target), identifier,
                options.count);
        Thread thread = new Thread(listener, "probe-listener");
        thread.start();
        listener.awaitListening();
        ctrlC.onFirst(() -> {
            listener.stop();
            sender.close();
            listenerStack.close();
        });

        long[] sendTimes;
        // The wall clock first: the schedule starts at the later reading.
        Instant wall = Instant.now().truncatedTo(ChronoUnit.MICROS);
        report.started(System.nanoTime() / 1000, wall);
        try {
            sendTimes = sender.send();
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
        report.batchSent(sendTimes, sendLog.sendFailures(), ctrlC.wasPressed());
        listener.batchSent(report.sent(), ctrlC.wasPressed() ? 0 : options.timeoutMillis);
        join(thread);
        live.finish();
        // A Ctrl-C while the replies were awaited also ends the run early.
        report.interrupted(ctrlC.wasPressed());
        if (!ctrlC.wasPressed()) listener.rethrow();

        int mtu = report.failed() > 0 ? Addresses.mtuOf(source) : -1;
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
