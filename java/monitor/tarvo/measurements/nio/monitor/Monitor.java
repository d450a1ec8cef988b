package tarvo.measurements.nio.monitor;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.atomic.AtomicLong;
import tarvo.measurements.nio.echo.EchoLog;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * A Prometheus exporter over the echo API: continuous runs of the targets a configuration file
 * names, their figures at /metrics in the text exposition format, their latency pictures at
 * /plot, the file read again on SIGHUP.
 *
 * <pre>monitor CONFIG          run until SIGTERM or SIGINT
 * monitor --check CONFIG  read CONFIG, say what it holds, exit 0 (2 when it cannot be read)</pre>
 */
public final class Monitor {
    static final int EXIT_FAILED = 1;
    static final int EXIT_USAGE = 2;

    private final Path file;
    private final PrintStream err;
    private final Probing probing;
    private final AtomicLong reloadsSucceeded = new AtomicLong();
    private final AtomicLong reloadsFailed = new AtomicLong();
    private final MetricsPage page = new MetricsPage();

    private Monitor(Path file, PrintStream err) {
        this.file = file;
        this.err = err;
        EchoLog log = (stack, level, message) -> err.println("monitor: " + stack + ": " + message);
        probing = new Probing(log, reason -> {
            err.println("monitor: " + reason);
            System.exit(EXIT_FAILED);
        });
    }

    public static void main(String[] args) {
        System.exit(run(args, System.err));
    }

    static int run(String[] args, PrintStream err) {
        boolean check = args.length == 2 && args[0].equals("--check");
        if (!(args.length == 1 && !args[0].startsWith("-") || check)) {
            err.println("usage: monitor [--check] CONFIG (the README's \"The monitor\" describes CONFIG)");
            return EXIT_USAGE;
        }
        Path file = Path.of(args[args.length - 1]);
        MonitorConfig config;
        try {
            config = read(file);
        } catch (IOException | MonitorConfig.Invalid e) {
            err.println("monitor: " + e.getMessage());
            return EXIT_USAGE;
        }
        if (check) {
            err.println("monitor: " + file + ": " + config.targets().size() + " targets, listen " + text(config));
            return 0;
        }
        return new Monitor(file, err).serve(config);
    }

    private int serve(MonitorConfig config) {
        Probing.Change change;
        try {
            change = probing.apply(config);
        } catch (MeasurementException | RuntimeException e) {
            err.println("monitor: cannot start the runs: " + e.getMessage());
            return EXIT_FAILED;
        }
        MonitorServer server;
        try {
            server = new MonitorServer(config.listen(), new MonitorServer.Pages(this::metrics, probing::running,
                    query -> PlotPage.render(probing.figures(), query)));
        } catch (IOException | RuntimeException e) {
            err.println("monitor: cannot listen on " + text(config) + ": " + e.getMessage());
            probing.stop();
            return EXIT_FAILED;
        }
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            server.stop();
            probing.stop();
        }, "monitor-stop"));
        boolean hangup = HangupSignal.install(() -> reload(config));
        err.println("monitor: " + change.targets() + " targets in " + change.started() + " runs, serving http://"
                + hostText(server.address()) + "/metrics" + (hangup ? "; SIGHUP reloads " + file : ""));
        while (true) {
            try {
                Thread.sleep(Long.MAX_VALUE);
            } catch (InterruptedException e) {
                return 0;
            }
        }
    }

    private void reload(MonitorConfig first) {
        MonitorConfig config;
        try {
            config = read(file);
        } catch (IOException | MonitorConfig.Invalid e) {
            reloadsFailed.incrementAndGet();
            err.println("monitor: reload failed, the runs go on as they were: " + e.getMessage());
            return;
        }
        if (!config.listen().equals(first.listen())) {
            err.println("monitor: listen changed in " + file + ": it takes effect at a restart");
        }
        try {
            Probing.Change change = probing.apply(config);
            reloadsSucceeded.incrementAndGet();
            err.println("monitor: reloaded " + file + ": " + change.targets() + " targets, " + change.kept()
                    + " runs kept, " + change.started() + " started, " + change.stopped() + " stopped");
        } catch (MeasurementException | RuntimeException e) {
            reloadsFailed.incrementAndGet();
            err.println("monitor: reload failed, the runs go on as they were: " + e.getMessage());
        }
    }

    private MetricsPage.Body metrics() {
        return page.render(probing.figures(),
                new MetricsPage.Process(probing.localDrops(), reloadsSucceeded.get(), reloadsFailed.get()));
    }

    static MonitorConfig read(Path file) throws IOException, MonitorConfig.Invalid {
        return MonitorConfig.parse(Files.readString(file, StandardCharsets.UTF_8), file.toString());
    }

    private static String text(MonitorConfig config) {
        return hostText(config.listen());
    }

    private static String hostText(java.net.InetSocketAddress address) {
        String host = address.getHostString();
        return (host.contains(":") ? "[" + host + "]" : host) + ":" + address.getPort();
    }
}
