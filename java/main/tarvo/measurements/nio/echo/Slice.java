package tarvo.measurements.nio.echo;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The probes of one window of the engine's time, of every run in it, in the order they are due:
 * one batch of one sending stack. Each entry: its target, its probe's index, when it is due and
 * its offset from its run's start; once registered, its offset in the batch.
 */
final class Slice {
    final long seq;
    final long start;
    final long end;
    EchoTarget[] targets = new EchoTarget[64];
    long[] indexes = new long[64];
    long[] due = new long[64];
    long[] offsets = new long[64];
    /** Each entry's offset in the batch: its due time less the batch's base, 0 when overdue. */
    long[] registered = new long[0];
    int size;
    /** The runs with entries here, each once, and where each one's entries begin. */
    final List<EchoRun> runs = new ArrayList<>();
    private final List<Integer> runStarts = new ArrayList<>();

    Slice(long seq, long start, long end) {
        this.seq = seq;
        this.start = start;
        this.end = end;
    }

    /** The entries that follow are the run's, until the next run begins. */
    void beginRun(EchoRun run) {
        runs.add(run);
        runStarts.add(size);
    }

    void add(EchoTarget target, long index, long dueMicros, long offsetMicros) {
        if (size == targets.length) {
            int bigger = size * 2;
            targets = Arrays.copyOf(targets, bigger);
            indexes = Arrays.copyOf(indexes, bigger);
            due = Arrays.copyOf(due, bigger);
            offsets = Arrays.copyOf(offsets, bigger);
        }
        targets[size] = target;
        indexes[size] = index;
        due[size] = dueMicros;
        offsets[size] = offsetMicros;
        size++;
    }

    /** Drops the last run begun when it added nothing. */
    void endRun() {
        int last = runs.size() - 1;
        if (last >= 0 && runStarts.get(last) == size) {
            runs.remove(last);
            runStarts.remove(last);
        }
    }

    /** Into one order by due time: each run's entries are in order, so a merge of them. */
    void order() {
        if (runs.size() < 2) return;
        int parts = runs.size();
        int[] next = new int[parts];
        int[] ends = new int[parts];
        for (int p = 0; p < parts; p++) {
            next[p] = runStarts.get(p);
            ends[p] = p + 1 < parts ? runStarts.get(p + 1) : size;
        }
        EchoTarget[] t = new EchoTarget[size];
        long[] i = new long[size];
        long[] d = new long[size];
        long[] o = new long[size];
        for (int k = 0; k < size; k++) {
            int best = -1;
            for (int p = 0; p < parts; p++) {
                if (next[p] < ends[p] && (best < 0 || due[next[p]] < due[next[best]])) best = p;
            }
            int from = next[best]++;
            t[k] = targets[from];
            i[k] = indexes[from];
            d[k] = due[from];
            o[k] = offsets[from];
        }
        targets = t;
        indexes = i;
        due = d;
        offsets = o;
        runStarts.clear();
    }

    boolean isEmpty() {
        return size == 0;
    }

    /** Whether every run with entries here was cancelled. */
    boolean allCancelled() {
        for (EchoRun run : runs) {
            if (!run.cancelled()) return false;
        }
        return true;
    }
}
