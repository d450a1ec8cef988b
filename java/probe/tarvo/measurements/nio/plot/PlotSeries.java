package tarvo.measurements.nio.plot;

import java.util.List;
import java.util.Objects;

/**
 * One target's panel of the picture: its name as the title shows it and its intervals.
 *
 * @param name the target, as the panel's title names it (any text: the writer escapes it)
 * @param intervals its intervals, in any order; none draws an empty panel
 */
public record PlotSeries(String name, List<PlotInterval> intervals) {
    /** Keeps its own copy of the intervals. */
    public PlotSeries {
        Objects.requireNonNull(name);
        intervals = List.copyOf(intervals);
    }
}
