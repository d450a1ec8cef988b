package tarvo.measurements.nio.echo;

import java.util.Arrays;

/**
 * A run's probes waiting for their deadlines, in the order their batches told them sent: each
 * deadline with its target's place. Batches return in order, so the head is the earliest but
 * for the odd late batch, which then waits behind it a little. Room grows with the probes in
 * flight and is kept; not thread-safe.
 */
final class ExpiryQueue {
    private long[] deadlines = new long[64];
    private int[] targets = new int[64];
    private int head;
    private int size;

    void add(long deadline, int target) {
        if (size == deadlines.length) grow();
        int at = (head + size) & (deadlines.length - 1);
        deadlines[at] = deadline;
        targets[at] = target;
        size++;
    }

    private void grow() {
        long[] d = new long[deadlines.length * 2];
        int[] t = new int[targets.length * 2];
        for (int i = 0; i < size; i++) {
            d[i] = deadlines[(head + i) & (deadlines.length - 1)];
            t[i] = targets[(head + i) & (targets.length - 1)];
        }
        deadlines = d;
        targets = t;
        head = 0;
    }

    boolean isEmpty() {
        return size == 0;
    }

    /** The earliest deadline at the head; only when not empty. */
    long headDeadline() {
        return deadlines[head];
    }

    /** Takes the head; its target's place. */
    int take() {
        int target = targets[head];
        head = (head + 1) & (deadlines.length - 1);
        size--;
        return target;
    }

    void clear() {
        head = 0;
        size = 0;
        Arrays.fill(targets, 0);
    }
}
