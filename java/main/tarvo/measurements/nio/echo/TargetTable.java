package tarvo.measurements.nio.echo;

import java.util.Collection;

/**
 * The engine's targets by route key (address and identifier, {@link EchoPackets#route}): an
 * immutable open-addressing table, made anew when runs come or go and read by the receiving
 * thread without a lock or a boxed key.
 */
final class TargetTable {
    static final TargetTable EMPTY = new TargetTable(new long[1], new EchoTarget[1]);

    private final long[] keys;
    private final EchoTarget[] values;
    private final int mask;

    private TargetTable(long[] keys, EchoTarget[] values) {
        this.keys = keys;
        this.values = values;
        this.mask = keys.length - 1;
    }

    static TargetTable of(Collection<EchoTarget> targets) {
        int capacity = Integer.highestOneBit(Math.max(1, targets.size() * 2 + 1)) * 2;
        long[] keys = new long[capacity];
        EchoTarget[] values = new EchoTarget[capacity];
        for (EchoTarget target : targets) {
            int at = slot(target.routeKey, capacity - 1);
            while (values[at] != null) at = (at + 1) & (capacity - 1);
            keys[at] = target.routeKey;
            values[at] = target;
        }
        return new TargetTable(keys, values);
    }

    private static int slot(long key, int mask) {
        long h = key * 0x9E3779B97F4A7C15L;
        return (int) (h ^ (h >>> 32)) & mask;
    }

    /** The target of that key, or null. */
    EchoTarget get(long key) {
        for (int at = slot(key, mask); ; at = (at + 1) & mask) {
            EchoTarget value = values[at];
            if (value == null) return null;
            if (keys[at] == key) return value;
        }
    }

    /** Whether a key is taken. */
    boolean has(long key) {
        return get(key) != null;
    }
}
