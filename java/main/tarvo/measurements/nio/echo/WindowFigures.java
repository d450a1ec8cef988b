package tarvo.measurements.nio.echo;

/**
 * The figures of a sliding window: {@value #PARTS} parts of a tenth of the window each, the
 * outcomes of one part's time in it; the window's figures are those of the parts of the last
 * window's length, the current part included, so they cover between nine tenths of it and all of
 * it. Room for ten parts at most, whatever the outcomes. Not thread-safe: its owner guards it.
 */
final class WindowFigures {
    static final int PARTS = 10;

    private final long partMicros;
    private final Figures[] parts = new Figures[PARTS];
    private final long[] periods = new long[PARTS];

    /** A window of windowMicros (at least PARTS µs). */
    WindowFigures(long windowMicros) {
        partMicros = Math.max(1, windowMicros / PARTS);
    }

    /** The part that outcomes told at nowMicros go to; before, the whole run's figures so far. */
    Figures at(long nowMicros, Figures before) {
        long period = Math.floorDiv(nowMicros, partMicros);
        int slot = Math.floorMod(period, PARTS);
        Figures part = parts[slot];
        if (part == null || periods[slot] != period) {
            if (part == null) {
                part = new Figures();
                parts[slot] = part;
            } else {
                part.clear();
            }
            periods[slot] = period;
            part.goOnFrom(before);
        }
        return part;
    }

    /** The window's figures at nowMicros, merged into a fresh object. */
    Figures sum(long nowMicros) {
        long current = Math.floorDiv(nowMicros, partMicros);
        Figures sum = new Figures();
        for (int i = 0; i < PARTS; i++) {
            if (parts[i] != null && periods[i] <= current && periods[i] > current - PARTS) sum.merge(parts[i]);
        }
        return sum;
    }
}
