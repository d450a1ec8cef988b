package tarvo.measurements.nio.monitor;

import java.time.Duration;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Consumer;
import tarvo.measurements.nio.echo.EchoListener;
import tarvo.measurements.nio.echo.EchoLog;
import tarvo.measurements.nio.echo.EchoProbe;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.echo.EchoRunning;
import tarvo.measurements.nio.echo.EchoStatistics;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * The continuous runs of a configuration on the process's echo engine: one run per set of equal
 * settings, its targets in the order the file gives them. {@link #apply} starts them and, on a
 * reload, keeps every run whose settings and targets stayed as they were, stops the others and
 * starts the new ones; a series whose target, address and labels stay keeps its figures.
 */
final class Probing {
    private final EchoLog log;
    private final Consumer<String> ended;
    private volatile List<Run> runs = List.of();
    private final Map<String, DropCounter> drops = new LinkedHashMap<>();

    /**
     * @param log where the engine's stacks' lines go
     * @param ended told the reason when a run ends by itself (a stack failed under it)
     */
    Probing(EchoLog log, Consumer<String> ended) {
        this.log = log;
        this.ended = ended;
    }

    /** What changed in a reload, for its log line. */
    record Change(int targets, int kept, int started, int stopped) {
    }

    /**
     * Runs the configuration's targets. On failure (a name that does not resolve, no route, a
     * stack that cannot open) the runs going on before go on as they were, and the reason is thrown.
     */
    synchronized Change apply(MonitorConfig config) throws MeasurementException {
        Map<MonitorConfig.Settings, List<MonitorConfig.Target>> groups = new LinkedHashMap<>();
        for (MonitorConfig.Target target : config.targets()) {
            groups.computeIfAbsent(target.settings(), s -> new ArrayList<>()).add(target);
        }
        List<Run> before = runs;
        Map<String, TargetFigures> inherited = new HashMap<>();
        for (Run run : before) {
            for (TargetFigures figures : run.figures()) inherited.put(figures.identity, figures);
        }
        List<Run> next = new ArrayList<>();
        List<Run> kept = new ArrayList<>();
        for (Map.Entry<MonitorConfig.Settings, List<MonitorConfig.Target>> group : groups.entrySet()) {
            Run same = null;
            for (Run run : before) {
                if (run.settings.equals(group.getKey()) && run.targets.equals(group.getValue())) same = run;
            }
            if (same != null) kept.add(same);
            next.add(same != null ? same : new Run(group.getKey(), group.getValue(), inherited));
        }
        List<Run> stopping = new ArrayList<>(before);
        stopping.removeAll(kept);
        // Their outcomes from now on count nowhere: a series that stays goes on in its new run.
        for (Run run : stopping) run.retired = true;
        List<Run> started = new ArrayList<>();
        try {
            for (Run run : next) {
                if (kept.contains(run)) continue;
                run.start(log);
                started.add(run);
            }
        } catch (MeasurementException | RuntimeException e) {
            for (Run run : started) run.stop();
            for (Run run : stopping) run.retired = false;
            throw e;
        }
        for (Run run : stopping) run.stop();
        runs = List.copyOf(next);
        for (Run run : started) watch(run);
        return new Change(config.targets().size(), kept.size(), started.size(), stopping.size());
    }

    /** Every series, run by run in the file's order. */
    List<TargetFigures> figures() {
        List<TargetFigures> all = new ArrayList<>();
        for (Run run : runs) all.addAll(run.figures());
        return all;
    }

    /** Whether every run goes on. */
    boolean running() {
        for (Run run : runs) {
            if (run.running.done()) return false;
        }
        return true;
    }

    /**
     * The machine's local drops by stack, kept rising across reloads: what the first run of each
     * stack tells since the last look, added up.
     */
    synchronized Map<String, Long> localDrops() {
        Map<String, Run> first = new LinkedHashMap<>();
        for (Run run : runs) first.putIfAbsent(run.stack, run);
        for (Map.Entry<String, Run> entry : first.entrySet()) {
            Run run = entry.getValue();
            run.running.localDrops().ifPresent(now -> drops.computeIfAbsent(entry.getKey(), k -> new DropCounter()).look(run, now));
        }
        Map<String, Long> totals = new LinkedHashMap<>();
        drops.forEach((stack, counter) -> totals.put(stack, counter.total));
        return totals;
    }

    private static final class DropCounter {
        long total;
        Run seen;
        long seenValue;

        void look(Run run, long now) {
            if (run != seen) {
                seen = run;
                seenValue = 0;
            }
            total += Math.max(0, now - seenValue);
            seenValue = Math.max(seenValue, now);
        }
    }

    synchronized void stop() {
        for (Run run : runs) {
            run.retired = true;
            run.stop();
        }
        runs = List.of();
    }

    private void watch(Run run) {
        Thread watcher = new Thread(() -> {
            String reason;
            try {
                run.running.await();
                reason = "ended";
            } catch (MeasurementException | RuntimeException e) {
                reason = e.getMessage();
            }
            if (!run.retired) ended.accept("a run of " + run.targets.size() + " targets ended: " + reason);
        }, "monitor-run-watch");
        watcher.setDaemon(true);
        watcher.start();
    }

    /** One continuous run and its series, made on demand as the engine names its targets. */
    private static final class Run implements EchoListener {
        final MonitorConfig.Settings settings;
        final List<MonitorConfig.Target> targets;
        private final Map<String, MonitorConfig.Target> byHost = new HashMap<>();
        private final Map<String, TargetFigures> inherited;
        private final Map<String, TargetFigures> series = new LinkedHashMap<>();
        private volatile List<TargetFigures> ordered = List.of();
        volatile boolean retired;
        volatile String stack;
        EchoRunning running;

        Run(MonitorConfig.Settings settings, List<MonitorConfig.Target> targets, Map<String, TargetFigures> inherited) {
            this.settings = settings;
            this.targets = targets;
            this.inherited = inherited;
            this.stack = settings.stack().word();
            for (MonitorConfig.Target target : targets) byHost.put(target.host(), target);
        }

        void start(EchoLog log) throws MeasurementException {
            List<String> hosts = new ArrayList<>();
            for (MonitorConfig.Target target : targets) hosts.add(target.host());
            // The monitor reads no sliding window: the longest there is turns its parts over once
            // in 2.4 h, where a minute's would renew every target's part histograms each 6 s.
            running = EchoProbe.to(hosts).continuous().statisticsWindow(Duration.ofDays(1))
                    .intervalMillis(settings.intervalMillis())
                    .timeoutMillis(settings.timeoutMillis()).payloadBytes(settings.payloadBytes()).ttl(settings.ttl())
                    .tos(settings.tos()).family(settings.family()).stack(settings.stack()).log(log).listener(this)
                    .start();
            // Every target has its series from the start, at zero until its first outcome.
            for (EchoStatistics target : running.snapshot().targets()) series(target.target(), target.address());
        }

        void stop() {
            if (running != null) running.cancel();
        }

        List<TargetFigures> figures() {
            return ordered;
        }

        private synchronized TargetFigures series(String host, String address) {
            String key = host + '\0' + address;
            TargetFigures figures = series.get(key);
            if (figures != null) return figures;
            MonitorConfig.Target target = byHost.get(host);
            List<String> pairs = new ArrayList<>();
            for (MonitorConfig.Label label : target.labels()) {
                pairs.add(label.name());
                pairs.add(label.value());
            }
            String labels = Exposition.labels(pairs.toArray(new String[0]));
            figures = inherited.get(target.name() + '\0' + address + '\0' + labels);
            if (figures == null) figures = new TargetFigures(target.name(), address, labels, stack);
            else figures.stack(stack);
            series.put(key, figures);
            ordered = List.copyOf(series.values());
            return figures;
        }

        @Override
        public void started(EchoResults run) {
            stack = run.stack().word();
            TargetFigures figures = series(run.target(), run.address());
            figures.stack(stack);
            figures.started(run.start(), Math.max(1, Math.round(settings.intervalMillis() * 1000)));
        }

        @Override
        public void result(EchoResult result) {
            if (!retired) series(result.target(), result.address()).result(result);
        }

        @Override
        public void late(EchoResult result) {
            if (!retired) series(result.target(), result.address()).late();
        }

        @Override
        public void duplicate(EchoResult result) {
            if (!retired) series(result.target(), result.address()).duplicate();
        }
    }
}
