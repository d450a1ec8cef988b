package tarvo.measurements.nio.echo;

import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.concurrent.locks.LockSupport;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * Hands a run's probes to its sending stack and collects what the library tells of each batch.
 * The run's own stacks get one batch, which a cancel ends by closing them; a caller's stacks,
 * which a cancel may not close, get slices of {@value #SLICE_MICROS} µs, each registered ahead
 * and sent shortly before its first probe, the wait being this thread's, where a cancel ends it.
 *
 * <p>The schedule is cleared before each batch is registered, so nobody else's packets go out
 * with it, and whatever of it a cancel finds registered and not yet taken is cleared again, so
 * none of it stays for the stack's next user.
 */
final class EchoSender {
    /** A caller's stacks are sent to in slices this long, so that a cancel ends the run soon. */
    static final long SLICE_MICROS = 100_000;
    /** How long before its first probe a slice is handed to the library. */
    private static final long SLICE_LEAD_MICROS = 2_000;
    /** The longest park of a wait, so that a cancel is seen soon. */
    private static final long PARK_MICROS = 50_000;

    /** What the library told of one batch: probes from..to-1, registered with their offsets less base. */
    record Batch(int from, int to, long base, long readingMicros, long startMicros, long[] sendTimes,
            long[] transmitTimes, int[] errors, long[] stamps) {
    }

    /** Who hears of each batch. */
    interface Told {
        /** The batch is about to be handed over; wall and reading are the clocks just before. */
        void handedOver(int from, int to, long base, Instant wall, long readingMicros);

        /** The batch returned (or threw, then with nothing told of its packets). */
        void sent(Batch batch);

        /** Where the run's schedule starts on its clock, as far as it is known. */
        long startMicros();
    }

    private final EchoStacks stacks;
    private final long[] offsetMicros;
    private final EchoRun.Hooks hooks;
    private final Told told;
    /** Guarded by itself: packets of the run may be registered and not yet taken by a send. */
    private final Object registering = new Object();
    private boolean registered;
    private volatile boolean cancelled;
    /** The first probe of the batch being sent, whose packet indexes the library's failures count from. */
    private volatile int batchFrom;

    EchoSender(EchoStacks stacks, long[] offsetMicros, EchoRun.Hooks hooks, Told told) {
        this.stacks = stacks;
        this.offsetMicros = offsetMicros;
        this.hooks = hooks;
        this.told = told;
    }

    /** The probe that packet index of the batch being sent is. */
    int probeOf(int packetIndex) {
        return batchFrom + packetIndex;
    }

    /** Sends every probe, or what a cancel leaves of them; packets[i] is probe i's. */
    void send(byte[][] packets, int stampOffset) throws MeasurementException {
        int count = packets.length;
        if (stacks.own) {
            sendBatch(packets, stampOffset, 0, count, 0, false);
            return;
        }
        int next = 0;
        while (next < count && !cancelled) {
            int end = next;
            while (end < count && offsetMicros[end] < offsetMicros[next] + SLICE_MICROS) end++;
            long base = next == 0 ? 0 : Math.max(0, offsetMicros[next] - SLICE_LEAD_MICROS);
            sendBatch(packets, stampOffset, next, end, base, next > 0);
            next = end;
        }
    }

    /**
     * Ends the sending from any thread: what is registered and not yet taken goes, and the run's
     * own stacks are closed, which ends their batch at once. The caller's stacks stay open.
     */
    void cancel() {
        cancelled = true;
        synchronized (registering) {
            if (registered) stacks.sender.clearSchedule();
            stacks.closeOwn();
        }
    }

    /**
     * Registers probes from..to-1 with their offsets less base on a schedule cleared first, sends
     * them (when waiting, once the run's clock reaches its start plus base) and tells what the
     * library told of the batch.
     */
    private void sendBatch(byte[][] packets, int stampOffset, int from, int to, long base, boolean wait)
            throws MeasurementException {
        NetworkStack sender = stacks.sender;
        synchronized (registering) {
            if (cancelled) return;
            sender.clearSchedule();
            registered = true;
            try {
                for (int i = from; i < to; i++) {
                    sender.registerPacketMicros(offsetMicros[i] - base, packets[i], stampOffset, 0);
                }
            } catch (MeasurementException | RuntimeException | Error e) {
                sender.clearSchedule();
                registered = false;
                if (cancelled) return;
                throw e;
            }
        }
        long[] times = null;
        long reading = 0;
        try {
            if (wait) awaitClock(told.startMicros() + base);
            hooks.beforeSend().run();
            if (cancelled) return;
            // The wall clock first: the schedule starts after the later reading.
            Instant wall = Instant.now().truncatedTo(ChronoUnit.MICROS);
            reading = System.nanoTime() / 1000;
            batchFrom = from;
            told.handedOver(from, to, base, wall, reading);
            times = sender.send();
        } catch (MeasurementException | RuntimeException e) {
            // A cancel closes the run's own stacks: the batch then ends early, or never starts.
            if (!cancelled) throw e;
        } finally {
            synchronized (registering) {
                // A send that never took them leaves them registered.
                if (times == null) sender.clearSchedule();
                registered = false;
            }
            if (reading != 0) told.sent(batch(from, to, base, reading, times));
        }
    }

    /** What the stack object holds of the batch: another call's unless it started after the reading. */
    private Batch batch(int from, int to, long base, long reading, long[] times) {
        NetworkStack sender = stacks.sender;
        long start = sender.batchStartMicros();
        long[] transmitted = sender.transmitTimes();
        int[] errors = sender.sendErrors();
        long[] stamps = sender.sendStamps();
        if (times == null || start == Long.MIN_VALUE || start < reading || errors.length != times.length) {
            return new Batch(from, to, base, reading, reading, new long[0], new long[0], new int[0], new long[0]);
        }
        return new Batch(from, to, base, reading, start, times, transmitted, errors, stamps);
    }

    /** Parks until the run's clock reads at least until; a cancel ends the wait. */
    private void awaitClock(long until) {
        for (long now = System.nanoTime() / 1000; now < until && !cancelled; now = System.nanoTime() / 1000) {
            LockSupport.parkNanos(Math.min(until - now, PARK_MICROS) * 1000);
        }
    }
}
