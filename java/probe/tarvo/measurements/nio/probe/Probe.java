package tarvo.measurements.nio.probe;

import java.io.PrintStream;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.OptionalDouble;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.function.LongFunction;
import tarvo.measurements.nio.echo.EchoFamily;
import tarvo.measurements.nio.echo.EchoListener;
import tarvo.measurements.nio.echo.EchoOpenException;
import tarvo.measurements.nio.echo.EchoProbe;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.echo.EchoRunResults;
import tarvo.measurements.nio.echo.EchoRunning;
import tarvo.measurements.nio.echo.EchoSnapshot;
import tarvo.measurements.nio.echo.EchoStack;
import tarvo.measurements.nio.echo.EchoStatistics;
import tarvo.measurements.nio.echo.EchoStatus;
import tarvo.measurements.nio.echo.EchoSummary;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.NativeFailure;

/**
 * ICMP echo probes (ICMPv6 to IPv6 targets) to one target or many through the library's echo
 * API, in ping's habits (and fping's for several targets): a line per reply or ICMP error as it
 * comes, ping's summary or fping's line per target and their exit statuses, and besides them
 * how late each probe left and what this machine dropped itself.
 */
public final class Probe {
    static final int EXIT_NO_REPLY = 1;
    static final int EXIT_ERROR = 2;
    /** How often -f looks at the schedule for the dots it owes. */
    static final long FLOOD_MARKS_MILLIS = 10;

    /** What SIGQUIT does now: print the statistics of the run in progress, when there is one. */
    private static volatile Runnable onQuit;

    private Probe() {
    }

    public static void main(String[] args) {
        CtrlC ctrlC = new CtrlC();
        ctrlC.install();
        QuitSignal.install(() -> {
            Runnable action = onQuit;
            if (action != null) action.run();
        });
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
            source = Addresses.source(options.source, options.family);
        } catch (Addresses.AddressException e) {
            err.println("probe: " + e.getMessage());
            return EXIT_ERROR;
        }

        EchoProbe echo = EchoProbe.to(options.targets).intervalMillis(options.scheduleIntervalMillis())
                .timeoutMillis(options.timeoutMillis).payloadBytes(options.size).ttl(options.ttl).tos(options.tos)
                .dontFragment(options.dontFragment).source(source).family(family(options.family));
        if (options.stackGiven) echo.stack(stack(options.stack));
        if (options.finite()) echo.count(options.count);
        else echo.continuous();
        boolean stream = options.json && !options.oneDocument();
        LiveOutput live = new LiveOutput(out, err, !options.quiet && !options.json);
        Live told = new Live(options, live, stream);
        // What matters of the library's lines reaches the report as values; the lines are not the user's.
        echo.log((stack, level, message) -> { }).listener(told);
        warmUp();
        ScheduledExecutorService timer = Executors.newSingleThreadScheduledExecutor(Probe::timerThread);
        EchoRunResults results;
        try {
            EchoRunning running = echo.start();
            told.attach(running);
            ctrlC.onFirst(running::cancel);
            onQuit = () -> told.status(running.snapshot());
            if (options.deadlineMillis > 0) timer.schedule(running::cancel, options.deadlineMillis, TimeUnit.MILLISECONDS);
            if (options.flood) {
                timer.scheduleWithFixedDelay(told::floodMarks, 0, FLOOD_MARKS_MILLIS, TimeUnit.MILLISECONDS);
            }
            results = running.await();
        } catch (EchoOpenException e) {
            live.finish();
            err.println("probe: " + openWords(e, source));
            return EXIT_ERROR;
        } catch (MeasurementException | IllegalArgumentException e) {
            live.finish();
            err.println("probe: " + e.getMessage());
            return EXIT_ERROR;
        } catch (UnsatisfiedLinkError e) {
            live.finish();
            err.println("probe: cannot load libtarvonio (java.library.path="
                    + System.getProperty("java.library.path") + "): " + e.getMessage());
            return EXIT_ERROR;
        } finally {
            onQuit = null;
            timer.shutdownNow();
        }
        live.finish();
        int status = report(options, results, told, out, ctrlC, stream);
        if (options.plot != null) {
            String failure = PlotFile.write(options.plot, PlotFile.svg(options, results, told.kept()));
            if (failure != null) {
                err.println("probe: " + failure);
                return EXIT_ERROR;
            }
        }
        return status;
    }

    /** The summary of a run as its kind wants it, and the exit status. */
    private static int report(Options options, EchoRunResults results, Live told, PrintStream out, CtrlC ctrlC,
            boolean stream) {
        if (options.oneDocument()) {
            EchoResults run = results.targets().get(0);
            Report report = new Report(options, run, told.adapter, told.gateway);
            int mtu = run.summary().sendFailures() > 0 ? Addresses.mtuOf(run.source()) : -1;
            out.print(options.json ? report.json(mtu) : report.summary(mtu));
            return report.exitStatus();
        }
        int status = exitStatus(options, results);
        if (stream) {
            out.println(JsonLines.summary(options, results, ctrlC.wasPressed(), status));
        } else if (options.targets.size() == 1) {
            EchoResults run = results.targets().get(0);
            int mtu = run.summary().sendFailures() > 0 ? Addresses.mtuOf(run.source()) : -1;
            out.print(new Report(options, run, told.adapter, told.gateway).summary(mtu));
        } else {
            out.print(fpingSummary(options, results));
        }
        return status;
    }

    /**
     * One target: ping's rule (a reply; with -c and -w, COUNT of them). Several: fping's, every
     * target answered so. 2 either way when nothing could be sent at all.
     */
    static int exitStatus(Options options, EchoRunResults results) {
        EchoSummary total = results.summary();
        if (total.sent() == 0 && total.sendFailures() > 0) return EXIT_ERROR;
        for (EchoResults target : results.targets()) {
            if (Report.exitStatus(target.summary(), options.wantedReplies()) != 0) return EXIT_NO_REPLY;
        }
        return 0;
    }

    /** fping's line for each target after a blank line, then what this machine dropped. */
    static String fpingSummary(Options options, EchoRunResults results) {
        int width = Lines.width(options.targets);
        StringBuilder out = new StringBuilder("\n");
        for (EchoResults target : results.targets()) {
            EchoSummary summary = target.summary();
            out.append(Lines.fpingSummary(Lines.prefix(target.target(), width), summary.transmitted(),
                    summary.received(), summary.minRttMicros(), summary.avgRttMicros(), summary.maxRttMicros()))
                    .append('\n');
        }
        return out.append(Report.drops(results.summary())).toString();
    }

    static EchoFamily family(Options.Family family) {
        return switch (family) {
            case ANY -> EchoFamily.FIRST;
            case IPV4 -> EchoFamily.IPV4;
            case IPV6 -> EchoFamily.IPV6;
        };
    }

    static EchoStack stack(Options.Stack stack) {
        return switch (stack) {
            case RAW -> EchoStack.RAW;
            case PELKAR -> EchoStack.PELKAR;
            case MAC -> EchoStack.MAC_LEVEL;
            case UNPRIVILEGED -> EchoStack.UNPRIVILEGED;
        };
    }

    private static Thread timerThread(Runnable work) {
        Thread thread = new Thread(work, "probe-timer");
        thread.setDaemon(true);
        return thread;
    }

    /**
     * Why a stack did not open, in the probe's words, from the library's reason where it gave one;
     * where the raw stacks were refused and then the unprivileged stack, both, a line each.
     */
    private static String openWords(EchoOpenException e, String source) {
        for (Throwable before : e.getSuppressed()) {
            if (before instanceof EchoOpenException raw) return stackWords(raw, source) + "\nprobe: " + stackWords(e, source);
        }
        return stackWords(e, source);
    }

    private static String stackWords(EchoOpenException e, String source) {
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

    /**
     * The run as it goes, in lines: the headers, replies, ICMP errors, probes without an
     * answer and failed sends; or -f's marks; or with --json of a stream, a line per result.
     */
    private static final class Live implements EchoListener {
        private final Options options;
        private final LiveOutput live;
        private final boolean stream;
        private final boolean several;
        private final int width;
        private final EchoResults[] runs;
        private final int[] replies;
        private final double[] ewma;
        private final Lines.Flood flood;
        /** For --plot of a run that keeps no results itself: each target's, as they come. */
        private final List<List<EchoResult>> kept = new ArrayList<>();
        private int started;
        private int reachedCount;
        /** The run, once start() has returned it. */
        private EchoRunning running;
        /** The MAC-level stack's adapter and gateway, once started; null on the raw stacks. */
        volatile String adapter;
        volatile String gateway;

        Live(Options options, LiveOutput live, boolean stream) {
            this.options = options;
            this.live = live;
            this.stream = stream;
            several = options.targets.size() > 1;
            width = Lines.width(options.targets);
            int targets = options.targets.size();
            runs = new EchoResults[targets];
            replies = new int[targets];
            ewma = new double[targets];
            flood = options.flood && !options.json ? new Lines.Flood(live::marks) : null;
            if (options.plot != null && !options.finite()) {
                for (int k = 0; k < targets; k++) kept.add(new ArrayList<>());
            }
        }

        synchronized List<List<EchoResult>> kept() {
            return kept;
        }

        @Override
        public synchronized void started(EchoResults run) {
            if (started < runs.length) runs[started++] = run;
            if (run.adapterMac().isPresent() && adapter == null) {
                CaptureDriver.Link link = CaptureDriver.link(run.adapterMac().get(), run.gatewayMac().orElse(""));
                adapter = link.adapter();
                gateway = link.gateway();
                if (link.lacks(run.source())) {
                    live.error("probe: warning: the mac stack sends on " + link.adapter() + ", which does not have the"
                            + " source " + run.source() + "; replies to it will not come back there (see -I)");
                }
            }
            if (!options.json) live.line(Report.header(options, run, adapter, gateway));
        }

        @Override
        public void result(EchoResult result) {
            int target = indexOf(result.target());
            // A run without an end keeps no probes back from a plan: what a cancel leaves unsent is no outcome.
            boolean keptBack = result.status() == EchoStatus.NOT_SENT && !options.finite();
            if (stream && !keptBack) live.line(json(JsonLines.Kind.PROBE, target, result));
            if (!kept.isEmpty() && !keptBack) keep(target, result);
            switch (result.status()) {
                case REPLY -> {
                    replied(target, result);
                    if (flood != null) flood.replied();
                    else live.reply(line(target, Report.replyLine(result, false), result) + bell());
                }
                case TIME_EXCEEDED, UNREACHABLE -> {
                    if (flood == null) live.reply(line(target, Report.errorLine(result), result));
                }
                case LOST -> {
                    if (options.outstanding && flood == null) live.reply(line(target, Lines.noAnswer(result.sequence()), null));
                }
                default -> {
                }
            }
        }

        @Override
        public void duplicate(EchoResult result) {
            int target = indexOf(result.target());
            if (stream) live.line(json(JsonLines.Kind.DUPLICATE, target, result));
            if (flood == null) live.reply(line(target, Report.replyLine(result, true), result) + bell());
        }

        @Override
        public void late(EchoResult result) {
            int target = indexOf(result.target());
            if (stream) live.line(json(JsonLines.Kind.LATE, target, result));
            if (flood != null) return;
            live.reply(line(target, Report.lateLine(result), result));
        }

        @Override
        public void sendFailed(int code) {
            live.error("probe: send failed: " + Failures.sendWords(options.stack, code));
        }

        /** The statistics so far, on stderr: ping's line for one target, fping's per target for several. */
        void status(EchoSnapshot snapshot) {
            if (!several) {
                EchoStatistics figures = snapshot.targets().get(0);
                live.error("\r" + Lines.status(figures.received(), figures.transmitted(), figures.minMicros(),
                        figures.avgMicros(), movingAverage(0), figures.maxMicros()));
                return;
            }
            for (EchoStatistics figures : snapshot.targets()) {
                live.error(Lines.fpingSummary(Lines.prefix(figures.target(), width), figures.transmitted(),
                        figures.received(), figures.minMicros(), figures.avgMicros(), figures.maxMicros()));
            }
        }

        /** -f's dots for the probes whose time in the schedule has come. */
        void floodMarks() {
            long now = System.nanoTime() / 1000;
            long due = 0;
            double interval = options.scheduleIntervalMillis() * 1000;
            synchronized (this) {
                for (int k = 0; k < started; k++) {
                    // Target k of n takes its turn k/n of an interval after the start.
                    double since = now - runs[k].startMicros() - k * interval / runs.length;
                    if (since < 0) continue;
                    long probes = interval == 0 ? Long.MAX_VALUE : (long) (since / interval) + 1;
                    due += options.finite() ? Math.min(probes, options.count) : probes;
                }
            }
            flood.sent(due);
        }

        /** The run to end once every target has its replies; they may have come before start() returned. */
        synchronized void attach(EchoRunning run) {
            running = run;
            if (reachedCount == runs.length) run.cancel();
        }

        private synchronized void replied(int target, EchoResult reply) {
            boolean first = replies[target] == 0;
            replies[target]++;
            ewma[target] = Lines.ewma(ewma[target], first, reply.rttMicros().orElse(0));
            // With -c and -w the run ends once every target has COUNT replies, as ping's does with one.
            if (options.count > 0 && options.deadlineMillis > 0 && replies[target] == options.count
                    && ++reachedCount == runs.length && running != null) {
                running.cancel();
            }
        }

        private synchronized void keep(int target, EchoResult result) {
            kept.get(target).add(result);
        }

        private synchronized OptionalDouble movingAverage(int target) {
            return replies[target] == 0 ? OptionalDouble.empty() : OptionalDouble.of(ewma[target]);
        }

        /** A line about one target's probe: -D's stamp, fping's prefix with several targets, then the body. */
        private String line(int target, String body, EchoResult timed) {
            StringBuilder line = new StringBuilder();
            if (options.timestamps) line.append(Lines.timestamp(wallClock(target, timed)));
            if (several) line.append(Lines.prefix(options.targets.get(target), width));
            return line.append(body).toString();
        }

        private String bell() {
            return options.audible ? Lines.BELL : "";
        }

        /** When the answer arrived on the wall clock; for a probe without one, now. */
        private Instant wallClock(int target, EchoResult timed) {
            EchoResults run = run(target);
            if (timed == null || run == null || timed.arrivalMicros().isEmpty()) return Instant.now();
            return run.wallClock(timed.arrivalMicros().getAsLong());
        }

        private String json(JsonLines.Kind kind, int target, EchoResult result) {
            EchoResults run = run(target);
            LongFunction<Instant> wallClock = run != null ? run::wallClock : micros -> Instant.now();
            return JsonLines.result(kind, options.targets.get(target), run != null ? run.address() : "", result,
                    options.stack, wallClock);
        }

        private synchronized EchoResults run(int target) {
            return runs[target];
        }

        /** The target a result is about, by the text given (the first, should it be given twice). */
        private int indexOf(String target) {
            int index = options.targets.indexOf(target);
            return index < 0 ? 0 : index;
        }
    }
}
