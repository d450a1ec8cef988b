package tarvo.measurements.nio.probe;

import java.io.PrintStream;
import java.util.Locale;
import tarvo.measurements.nio.echo.EchoListener;
import tarvo.measurements.nio.echo.EchoOpenException;
import tarvo.measurements.nio.echo.EchoProbe;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.echo.EchoStack;
import tarvo.measurements.nio.echo.EchoStatus;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.NativeFailure;

/**
 * ICMP echo probes sent as one schedule through the library's echo API, in ping's habits: a
 * line per reply or ICMP error as it comes, ping's summary and exit status, and besides them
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
        if (options.stack == Options.Stack.MAC) {
            if (!options.targetGiven) {
                err.println("probe: --stack mac needs a TARGET: an address behind the gateway of an Ethernet adapter");
                return EXIT_ERROR;
            }
            String missing = CaptureDriver.missing();
            if (missing != null) {
                err.println("probe: " + missing);
                return EXIT_ERROR;
            }
        }
        String source;
        try {
            source = Addresses.source(options.source);
        } catch (Addresses.AddressException e) {
            err.println("probe: " + e.getMessage());
            return EXIT_ERROR;
        }

        EchoProbe echo = EchoProbe.to(options.target).count(options.count).intervalMillis(options.intervalMillis)
                .timeoutMillis(options.timeoutMillis).payloadBytes(options.size).ttl(options.ttl).tos(options.tos)
                .dontFragment(options.dontFragment).source(source).stack(stack(options.stack));
        LiveOutput live = new LiveOutput(out, err, !options.quiet && !options.json);
        Live told = new Live(options, live, echo, ctrlC);
        // What matters of the library's lines reaches the report as values; the lines are not the user's.
        echo.log((stack, level, message) -> { }).listener(told);
        warmUp();
        ctrlC.onFirst(echo::cancel);
        EchoResults results;
        try {
            results = echo.run();
        } catch (EchoOpenException e) {
            live.finish();
            err.println("probe: " + openWords(e, source));
            return EXIT_ERROR;
        } catch (MeasurementException e) {
            live.finish();
            err.println("probe: " + e.getMessage());
            return EXIT_ERROR;
        } catch (UnsatisfiedLinkError e) {
            live.finish();
            err.println("probe: cannot load libtarvonio (java.library.path="
                    + System.getProperty("java.library.path") + "): " + e.getMessage());
            return EXIT_ERROR;
        }
        live.finish();
        Report report = new Report(options, results, told.adapter, told.gateway);
        int mtu = results.summary().sendFailures() > 0 ? Addresses.mtuOf(results.source()) : -1;
        out.print(options.json ? report.json(mtu) : report.summary(mtu));
        return report.exitStatus();
    }

    static EchoStack stack(Options.Stack stack) {
        return switch (stack) {
            case RAW -> EchoStack.RAW;
            case PELKAR -> EchoStack.PELKAR;
            case MAC -> EchoStack.MAC_LEVEL;
        };
    }

    /** Why a stack did not open, in the probe's words, from the library's reason where it gave one. */
    private static String openWords(EchoOpenException e, String source) {
        NativeFailure failure = null;
        for (Throwable cause = e.getCause(); cause != null && failure == null; cause = cause.getCause()) {
            if (cause instanceof NativeFailure reason) failure = reason;
        }
        // Open already, or refused without a reason: the run's own words say it.
        if (failure == null) return e.getMessage();
        if (e.stack().equals(EchoStack.MAC_LEVEL.word())) return Failures.frameOpenWords(failure);
        return Failures.openWords(e.stack(), source != null ? source : "the route's source", failure);
    }

    /** Makes the lines once, so that the first reply of a run does not load the classes for them. */
    private static void warmUp() {
        String.format(Locale.ROOT, "%d bytes from %s: icmp_seq=%d ttl=%d time=%s ms%s%s", 64, "127.0.0.1", 1, 64,
                Report.pingMillis(1), " late=" + Report.pingMillis(1) + " ms", "").hashCode();
    }

    /** The run as it goes, in lines: the header, replies, ICMP errors and failed sends. */
    private static final class Live implements EchoListener {
        private final Options options;
        private final LiveOutput live;
        private final EchoProbe echo;
        private final CtrlC ctrlC;
        /** The MAC-level stack's adapter and gateway, once started; null on the raw stacks. */
        volatile String adapter;
        volatile String gateway;

        Live(Options options, LiveOutput live, EchoProbe echo, CtrlC ctrlC) {
            this.options = options;
            this.live = live;
            this.echo = echo;
            this.ctrlC = ctrlC;
        }

        @Override
        public void started(EchoResults run) {
            if (run.adapterMac().isPresent()) {
                CaptureDriver.Link link = CaptureDriver.link(run.adapterMac().get(), run.gatewayMac().orElse(""));
                adapter = link.adapter();
                gateway = link.gateway();
                if (link.lacks(run.source())) {
                    live.error("probe: warning: the mac stack sends on " + link.adapter() + ", which does not have the"
                            + " source " + run.source() + "; replies to it will not come back there (see -I)");
                }
            }
            if (!options.json) live.line(Report.header(options, run, adapter, gateway));
            // A Ctrl-C before the run had begun found nothing to cancel.
            if (ctrlC.wasPressed()) echo.cancel();
        }

        @Override
        public void result(EchoResult result) {
            if (result.status() == EchoStatus.REPLY) {
                live.reply(Report.replyLine(result, false));
            } else if (result.status() == EchoStatus.TIME_EXCEEDED || result.status() == EchoStatus.UNREACHABLE) {
                live.reply(Report.errorLine(result));
            }
        }

        @Override
        public void duplicate(EchoResult result) {
            live.reply(Report.replyLine(result, true));
        }

        @Override
        public void sendFailed(int code) {
            live.error("probe: send failed: " + Failures.sendWords(options.stack, code));
        }
    }
}
