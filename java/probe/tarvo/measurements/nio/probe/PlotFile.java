package tarvo.measurements.nio.probe;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.echo.EchoRunResults;
import tarvo.measurements.nio.plot.LatencyPlot;
import tarvo.measurements.nio.plot.PlotIntervals;
import tarvo.measurements.nio.plot.PlotSeries;

/** --plot: the run's round trips over time, a panel per target, into one SVG file. */
final class PlotFile {
    private PlotFile() {
    }

    /**
     * The picture of a run. Each target's results are its run's where the run kept them, else
     * those the listener kept (a run without an end keeps none), in the targets' order.
     */
    static String svg(Options options, EchoRunResults results, List<List<EchoResult>> kept) {
        List<PlotSeries> panels = new ArrayList<>();
        List<EchoResults> targets = results.targets();
        long probes = 0;
        for (int k = 0; k < targets.size(); k++) probes = Math.max(probes, of(targets, kept, k).size());
        long intervalMicros = Math.round(PlotIntervals.probesPerInterval(probes) * options.scheduleIntervalMillis() * 1000);
        for (int k = 0; k < targets.size(); k++) {
            EchoResults run = targets.get(k);
            String name = run.address().isEmpty() || run.address().equals(run.target()) ? run.target()
                    : run.target() + " (" + run.address() + ")";
            panels.add(new PlotSeries(name, PlotIntervals.of(run.start(), of(targets, kept, k), intervalMicros)));
        }
        return LatencyPlot.svg(panels);
    }

    /** Writes the picture; null when written, else the probe's words for why not. */
    static String write(String file, String svg) {
        try {
            Files.writeString(Path.of(file), svg, StandardCharsets.UTF_8);
            return null;
        } catch (NoSuchFileException e) {
            return "cannot write the plot to " + file + ": no such directory";
        } catch (IOException | SecurityException e) {
            return "cannot write the plot to " + file + ": " + e.getMessage();
        }
    }

    private static List<EchoResult> of(List<EchoResults> targets, List<List<EchoResult>> kept, int k) {
        List<EchoResult> results = targets.get(k).results();
        return results.isEmpty() && k < kept.size() ? kept.get(k) : results;
    }
}
