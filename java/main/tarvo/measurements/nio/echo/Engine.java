package tarvo.measurements.nio.echo;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;
import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.filter.PacketFilters;

/**
 * Runs' probes through one set of stacks: the process's engine of a stack family (the raw pair,
 * or the MAC-level stack), or a run's engine on the caller's stacks. Time is cut into windows of
 * {@value #SLICE_MICROS} µs; each sending stack (a lane: two on the raw pair, which take turns)
 * takes the next window, collects the probes of every run due in it, registers them as one
 * batch and sends it once its first probe is due, so one lane's batch can begin while the
 * other's ends. One thread receives for every run and routes each answer by its target's
 * address and identifier; it also tells each probe's loss at its deadline and closes an idle
 * engine.
 *
 * <p>Times are microseconds on the library's clock (System.nanoTime's).
 */
final class Engine {
    /** The length of a window at most: one batch of one lane. */
    static final long SLICE_MICROS = 20_000;
    /** A window ends before a run's probe past this many in it. */
    static final int MOST_PER_RUN = 500;
    /** A window is collected this long before it begins: time to register its probes, and to spare. */
    private static final long PLAN_AHEAD_MICROS = 20_000;
    /** The soonest a window or a run begins from now: time to register what it holds. */
    static final long LEAD_MICROS = 2_000;
    /** What registering one probe and marking it handed over is reckoned to take, for a batch's base. */
    static final long REGISTER_MICROS = 3;
    /** The lane parks until this long before its batch's base, then spins on the clock. */
    private static final long SPIN_MICROS = 200;
    /** Short receive calls, so that the receiving thread sees deadlines and the engine's end soon. */
    private static final long RECEIVE_CHUNK_MILLIS = 50;
    /** The library ends a wait with less than 100 ms left; each call is padded by that much. */
    private static final long LIBRARY_MARGIN_MILLIS = 100;
    /** How often the receiving thread looks at deadlines while packets keep coming. */
    private static final long TICK_MICROS = 10_000;
    /** Time for the receiving thread to get from the latch into the library's wait (MAC-level). */
    private static final long SETTLE_MILLIS = 20;

    private enum State { CLOSED, OPENING, OPEN, CLOSING }

    private static final Object SHARED = new Object();
    private static Engine rawPair;
    private static Engine macLevel;

    /** The process's engine of a stack family; made once, opened and closed as runs come and go. */
    static Engine shared(EchoStack kind) {
        synchronized (SHARED) {
            if (kind == EchoStack.MAC_LEVEL) {
                if (macLevel == null) macLevel = new Engine(kind, null);
                return macLevel;
            }
            if (rawPair == null) rawPair = new Engine(kind, null);
            return rawPair;
        }
    }

    /** A run's own engine on the caller's stacks, which it leaves open. */
    static Engine over(NetworkStack sender, NetworkStack listener, EchoStack kind) {
        return new Engine(kind, EchoStacks.callers(sender, listener, kind));
    }

    /** Whether a shared engine holds stacks open. */
    static boolean anyOpen() {
        Engine raw;
        Engine mac;
        synchronized (SHARED) {
            raw = rawPair;
            mac = macLevel;
        }
        return raw != null && raw.isOpen() || mac != null && mac.isOpen();
    }

    /** The idle time changed: an engine idle longer than it now closes (at once for zero). */
    static void idleChanged() {
        Engine raw;
        Engine mac;
        synchronized (SHARED) {
            raw = rawPair;
            mac = macLevel;
        }
        for (Engine engine : new Engine[] {raw, mac}) {
            if (engine != null) engine.closeIfIdle(true);
        }
    }

    static long clock() {
        return System.nanoTime() / 1000;
    }

    private final boolean shared;
    private final EchoStacks callers;
    private EchoStack kind;

    // Guarded by this.
    private State state = State.CLOSED;
    private EchoStacks stacks;
    private Lane[] lanes = new Lane[0];
    private Thread receiver;
    private final List<EchoRun> runs = new ArrayList<>();
    private volatile EchoRun[] active = new EchoRun[0];
    private volatile TargetTable table = TargetTable.EMPTY;
    private volatile boolean stopping;
    private Throwable broken;
    /** The run whose opening of the stacks goes on: its lines are its own. */
    private volatile EchoRun opening;
    /** Windows handed out and collected, in order; where the next one may begin (its start is set as it is collected). */
    private long dispensed;
    private long collected;
    private long nextWindow;
    /** No run starts before this: the end of the windows collected or being collected. */
    private long horizon;
    private long idleSince;
    /** The MAC-level stack's filter: the source it passes answers to; 0 before the first run. */
    private int macSource;
    private boolean transmitTimesTold;
    private String adapterMac;
    private String gatewayMac;

    private Engine(EchoStack kind, EchoStacks callers) {
        this.kind = kind;
        this.callers = callers;
        this.shared = callers == null;
    }

    /** Whether it holds stacks: open, or opening or closing them. */
    synchronized boolean isOpen() {
        return state != State.CLOSED;
    }

    // ---------------------------------------------------------------- runs come and go

    /**
     * Takes the run in: opens the stacks when they are closed (the run's log receiver hears their
     * lines), checks its sources, builds its targets with identifiers no other target of this
     * engine has to the same address, and starts it on the next window. Blocks while the engine
     * opens or closes for another. A failed engine is closed first and opened anew, whether or
     * not the runs it failed have ended yet: they end with the failure, this run on new stacks.
     * Stacks that fail as soon as this run has opened them fail it with that failure.
     */
    void join(EchoRun run) throws MeasurementException {
        boolean opened = false;
        while (true) {
            boolean opener = false;
            Throwable closeFirst = null;
            synchronized (this) {
                if (state == State.OPEN && broken == null) {
                    // Checked and taken in under one hold of the lock: never into a failed engine.
                    startOn(run);
                    break;
                } else if (state == State.OPEN) {
                    // Opening them again would only fail again, without end.
                    if (opened) throw thrown(broken);
                    closeFirst = broken;
                } else if (state == State.CLOSED) {
                    state = State.OPENING;
                    opening = run;
                    opener = true;
                } else {
                    waitQuietly();
                }
            }
            // Its lanes and receiving thread have ended or end now; the runs it failed end on their own.
            if (closeFirst != null) closeNow(null, false, closeFirst);
            if (opener) {
                try {
                    open(run);
                } catch (MeasurementException | RuntimeException | Error e) {
                    synchronized (this) {
                        opening = null;
                        state = State.CLOSED;
                        notifyAll();
                    }
                    throw e;
                }
                synchronized (this) {
                    opening = null;
                    state = State.OPEN;
                    notifyAll();
                }
                opened = true;
            }
        }
        for (Lane lane : lanesNow()) LockSupport.unpark(lane.thread);
    }

    private static MeasurementException thrown(Throwable failure) {
        if (failure instanceof MeasurementException measurement) return measurement;
        if (failure instanceof RuntimeException runtime) throw runtime;
        if (failure instanceof Error error) throw error;
        return new MeasurementException("a stack failed as the engine opened it: " + failure);
    }

    /** On the lock, the engine open and sound: the run's targets, its start, and in it goes. */
    private void startOn(EchoRun run) throws MeasurementException {
        if (kind == EchoStack.MAC_LEVEL) filterFor(run);
        run.activate(kind, transmitTimesTold, adapterMac, gatewayMac, key -> table.has(key), kind == EchoStack.MAC_LEVEL);
        long now = clock();
        long origin = Math.max(horizon, now + LEAD_MICROS + run.firstWindowProbes(SLICE_MICROS) * REGISTER_MICROS);
        NetworkStack listening = listener();
        run.startAt(origin, listening::receiveDrops);
        runs.add(run);
        published();
        notifyAll();
    }

    private synchronized Lane[] lanesNow() {
        return lanes;
    }

    private NetworkStack listener() {
        return stacks.listener;
    }

    /** The MAC-level stack passes ICMP to one source: set by the first run, kept for the others. */
    private void filterFor(EchoRun run) throws MeasurementException {
        int source = run.onlySource();
        if (macSource == 0) {
            MacLevelNetworkStack mac = (MacLevelNetworkStack) stacks.listener;
            mac.setPacketFilter(PacketFilters.protocolTo(EchoPackets.dotted(source), EchoPackets.ICMP));
            macSource = source;
        } else if (macSource != source) {
            throw new MeasurementException("the MAC-level stack listens for " + EchoPackets.dotted(macSource)
                    + " for other runs in this process; a run from " + EchoPackets.dotted(source)
                    + " waits until they have ended");
        }
    }

    private void published() {
        active = runs.toArray(new EchoRun[0]);
        List<EchoTarget> all = new ArrayList<>();
        for (EchoRun run : runs) all.addAll(run.targetList());
        table = TargetTable.of(all);
    }

    /** The run ended: no answer reaches it from now on. */
    synchronized void leave(EchoRun run) {
        if (!runs.remove(run)) return;
        published();
        if (runs.isEmpty()) idleSince = clock();
        notifyAll();
    }

    /**
     * After a run's end, on its listener's thread: a run's own engine ends with it; a shared one
     * closes at once when idle and the idle time is zero, or when it failed.
     */
    void afterLeave() {
        if (!shared) {
            closeNow(null, false);
            return;
        }
        closeIfIdle(false);
    }

    /** Closes when idle for the idle time (zero: now), or failed; on a thread that is none of the engine's. */
    private void closeIfIdle(boolean anyIdle) {
        synchronized (this) {
            if (state != State.OPEN || !runs.isEmpty()) return;
            long idle = EchoEngine.idleClose().toNanos() / 1000;
            boolean due = broken != null || idle == 0 || anyIdle && clock() - idleSince >= idle;
            if (!due) return;
        }
        closeNow(null, true);
    }

    // ---------------------------------------------------------------- opening and closing

    private void open(EchoRun run) throws MeasurementException {
        EchoStacks opened;
        Lane[] made;
        if (shared) {
            EchoStacks.News first = new EchoStacks.News(this::line);
            EchoStacks.News second = new EchoStacks.News(this::line);
            opened = EchoStacks.open(kind, first, second);
            made = new Lane[opened.senders.length];
            for (int i = 0; i < made.length; i++) made[i] = new Lane(opened.senders[i], i == 0 ? first : second, true);
        } else {
            opened = callers;
            made = new Lane[] {new Lane(callers.senders[0], null, false)};
        }
        try {
            if (kind == EchoStack.MAC_LEVEL) {
                MacLevelNetworkStack mac = (MacLevelNetworkStack) opened.listener;
                adapterMac = mac(mac.getSourceMac());
                gatewayMac = mac(mac.getDestMac());
            } else {
                adapterMac = null;
                gatewayMac = null;
            }
            transmitTimesTold = opened.senders[0].transmitTimesTold();
        } catch (RuntimeException | Error e) {
            opened.closeOwn();
            throw e;
        }
        CountDownLatch receiving = new CountDownLatch(1);
        synchronized (this) {
            stacks = opened;
            lanes = made;
            stopping = false;
            broken = null;
            macSource = 0;
            dispensed = 0;
            collected = 0;
            nextWindow = 0;
            horizon = 0;
            String word = opened.kind.word();
            receiver = new Thread(() -> receive(opened.listener, receiving), "tarvonio-echo-receiver-" + word);
            receiver.setDaemon(true);
            for (Lane lane : made) {
                lane.thread = new Thread(lane::run, "tarvonio-echo-sender-" + EchoStacks.word(lane.stack));
                lane.thread.setDaemon(true);
            }
        }
        receiver.start();
        for (Lane lane : made) lane.thread.start();
        EchoRun.awaitQuietly(receiving);
        if (kind == EchoStack.MAC_LEVEL) LockSupport.parkNanos(SETTLE_MILLIS * 1_000_000);
    }

    /**
     * Stops the lanes and the receiving thread and closes the engine's own stacks (a caller's are
     * left open, their schedule cleared). On the receiving thread itself (an idle close) it does
     * not wait for that thread. When idle only, it does nothing once a run has come.
     */
    private void closeNow(Thread self, boolean idleOnly) {
        closeNow(self, idleOnly, null);
    }

    /** As {@link #closeNow(Thread, boolean)}; given a failure, only while the engine is the one that failed with it. */
    private void closeNow(Thread self, boolean idleOnly, Throwable failedWith) {
        Lane[] stopped;
        Thread reading;
        EchoStacks closing;
        synchronized (this) {
            if (state != State.OPEN || idleOnly && !runs.isEmpty()) return;
            // Another run may have closed it and opened it anew meanwhile.
            if (failedWith != null && broken != failedWith) return;
            state = State.CLOSING;
            stopping = true;
            stopped = lanes;
            reading = receiver;
            closing = stacks;
            notifyAll();
        }
        for (Lane lane : stopped) {
            LockSupport.unpark(lane.thread);
            EchoRun.join(lane.thread);
        }
        for (NetworkStack sender : closing.senders) sender.clearSchedule();
        // Closing our own listener ends its wait at once; a caller's ends within a receive chunk.
        closing.closeOwn();
        if (reading != Thread.currentThread() && reading != self) EchoRun.join(reading);
        synchronized (this) {
            state = State.CLOSED;
            lanes = new Lane[0];
            receiver = null;
            stacks = null;
            notifyAll();
        }
    }

    /** A stack failed under a run: every run ends with the failure; the engine closes once they have. */
    void failed(Throwable failure) {
        EchoRun[] failing;
        synchronized (this) {
            if (broken == null) broken = failure;
            failing = active;
            notifyAll();
        }
        for (EchoRun run : failing) run.fail(failure);
    }

    // ---------------------------------------------------------------- log lines

    /**
     * A line from one of the engine's stacks: while a run opens them, that run's; else every
     * running run's log receiver gets it, and the stack class's own log once when a run has none
     * (on a run's listener thread, never the sending one); with no run, the stack's own log.
     */
    private void line(String stack, String level, String message, EchoStacks.StackLog own) {
        EchoRun opener = opening;
        if (opener != null) {
            opener.logLine(stack, level, message, own);
            return;
        }
        EchoRun[] now = active;
        if (now.length == 0) {
            own.log(level, message);
            return;
        }
        boolean ownTold = false;
        for (EchoRun run : now) {
            if (run.hasLog()) {
                run.logLine(stack, level, message, own);
            } else if (!ownTold) {
                run.logLine(stack, level, message, own);
                ownTold = true;
            }
        }
    }

    // ---------------------------------------------------------------- windows

    /** Wakes the lanes: a run was cancelled, so one waiting to send may have nothing left to send. */
    void wakeLanes() {
        for (Lane lane : lanesNow()) {
            if (lane.thread != null) LockSupport.unpark(lane.thread);
        }
    }

    /** The next window for a lane, once some run has probes to plan; null when the engine stops. */
    private synchronized Slice takeWindow() {
        while (!stopping && broken == null && !plannable()) waitQuietly();
        if (stopping || broken != null) return null;
        return new Slice(dispensed++);
    }

    private boolean plannable() {
        for (EchoRun run : runs) {
            if (run.plannable()) return true;
        }
        return false;
    }

    /**
     * Collects the window's probes of every run, in window order (a lane waits for the windows
     * before its own): the window begins where the last one ended (or soon, when that has passed),
     * once it is near. It ends after {@value #SLICE_MICROS} µs, or sooner so that no run has more
     * than {@value #MOST_PER_RUN} probes in it, since a longer batch is slower to begin.
     */
    private void collect(Slice slice) {
        long start;
        synchronized (this) {
            while (collected != slice.seq && !stopping) waitQuietly();
            if (stopping) return;
            start = Math.max(nextWindow, clock() + LEAD_MICROS);
        }
        sleepUntil(start - PLAN_AHEAD_MICROS);
        EchoRun[] now;
        long end = start + SLICE_MICROS;
        synchronized (this) {
            horizon = Math.max(horizon, end);
            now = active;
        }
        for (EchoRun run : now) end = Math.min(end, run.dueOfNth(MOST_PER_RUN));
        // Probes all due at once go together, however many.
        end = Math.max(end, start + 1);
        slice.start = start;
        slice.end = end;
        for (EchoRun run : now) {
            slice.beginRun(run);
            run.collect(slice);
            slice.endRun();
        }
        slice.order();
        synchronized (this) {
            nextWindow = end;
            collected++;
            notifyAll();
        }
    }

    private void sleepUntil(long micros) {
        for (long now = clock(); now < micros && !stopping; now = clock()) {
            LockSupport.parkNanos(Math.min(micros - now, 50_000) * 1000);
        }
    }

    private void waitQuietly() {
        try {
            wait(100);
        } catch (InterruptedException e) {
            // The engine's threads end only when it stops; a caller's interrupt is kept.
            Thread.currentThread().interrupt();
        }
    }

    /** One sending stack and its thread. */
    private final class Lane {
        final NetworkStack stack;
        final boolean own;
        Thread thread;
        /** The batch being sent, for the failures the library tells during it. */
        private volatile Slice sending;
        private byte[] scratch = new byte[0];

        Lane(NetworkStack stack, EchoStacks.News news, boolean own) {
            this.stack = stack;
            this.own = own;
            if (news != null) news.onSendFailure(this::failedNow);
        }

        void run() {
            try {
                while (true) {
                    Slice slice = takeWindow();
                    if (slice == null) return;
                    collect(slice);
                    if (slice.isEmpty()) continue;
                    send(slice);
                }
            } catch (Throwable e) {
                failed(e);
            }
        }

        /** Registers the slice, sends it when due and tells its runs what the library told. */
        private void send(Slice slice) {
            int count = slice.size;
            long base = Math.max(slice.due[0], clock() + count * REGISTER_MICROS + SPIN_MICROS);
            long[] registered = new long[count];
            for (int i = 0; i < count; i++) registered[i] = Math.max(0, slice.due[i] - base);
            slice.registered = registered;
            long reading = 0;
            long[] times = null;
            boolean tried = false;
            try {
                stack.clearSchedule();
                for (int i = 0; i < count; i++) {
                    EchoTarget target = slice.targets[i];
                    int length = target.length();
                    if (scratch.length != length) scratch = new byte[length];
                    target.request(slice.indexes[i], scratch);
                    stack.registerPacketMicros(registered[i], scratch, target.stampOffset, 0);
                }
                // Any reading before the send is a bound the batch cannot beat: taken before the
                // probes are marked handed over, so that answers count from then and marking them
                // costs the schedule nothing.
                reading = clock();
                for (EchoRun run : slice.runs) run.handedOver(slice, reading);
                awaitBase(slice, base);
                for (EchoRun run : slice.runs) run.beforeSend();
                if (!stopping && !slice.allCancelled()) {
                    sending = slice;
                    tried = true;
                    times = stack.send();
                }
            } catch (MeasurementException | RuntimeException e) {
                if (!stopping) failed(e);
            } finally {
                sending = null;
                // A batch that never took them leaves them registered.
                if (times == null) stack.clearSchedule();
                told(slice, tried ? reading : 0, times);
            }
        }

        /** Parks until shortly before the base, then spins to it; a cancel of all its runs ends the wait. */
        private void awaitBase(Slice slice, long base) {
            while (true) {
                long now = clock();
                if (now >= base || stopping || slice.allCancelled()) return;
                long left = base - now;
                if (left > SPIN_MICROS) LockSupport.parkNanos((left - SPIN_MICROS) * 1000);
                else Thread.onSpinWait();
            }
        }

        /** What the stack object holds of the batch, to each run of the slice: another call's unless it started after the reading. */
        private void told(Slice slice, long reading, long[] times) {
            long start = stack.batchStartMicros();
            long[] transmitted = stack.transmitTimes();
            int[] errors = stack.sendErrors();
            long[] stamps = stack.sendStamps();
            if (reading == 0 || times == null || start == Long.MIN_VALUE || start < reading
                    || errors.length != times.length) {
                times = new long[0];
                transmitted = new long[0];
                errors = new int[0];
                stamps = new long[0];
                start = reading == 0 ? clock() : reading;
            }
            for (EchoRun run : slice.runs) {
                run.sent(slice, start, times, transmitted, errors, stamps, !own);
            }
        }

        /** A failure the engine's own stack told while its batch sends: to the run of that probe. */
        private void failedNow(int packetIndex, int error) {
            Slice slice = sending;
            if (slice == null || packetIndex < 0 || packetIndex >= slice.size) return;
            EchoTarget target = slice.targets[packetIndex];
            target.run.failedNow(target, slice.indexes[packetIndex], error);
        }
    }

    // ---------------------------------------------------------------- receiving

    private void receive(NetworkStack listener, CountDownLatch receiving) {
        boolean frames = kind == EchoStack.MAC_LEVEL;
        long[] nextTick = {clock() + TICK_MICROS};
        PacketCallback callback = new PacketCallback() {
            @Override
            public boolean callback() {
                return stopping;
            }

            @Override
            public boolean callback(byte[] packet, long receiveMillis, long receiveMicros) {
                arrived(packet, frames ? EchoPackets.ipStartInFrame(packet) : 0, receiveMicros);
                long now = clock();
                if (now >= nextTick[0]) {
                    nextTick[0] = now + TICK_MICROS;
                    // Packets still queued arrived after this one, maybe before now: their
                    // deadlines are judged at their arrival, so the time goes only as far as this one's.
                    tick(Math.min(now, receiveMicros));
                }
                return stopping;
            }
        };
        receiving.countDown();
        try {
            while (!stopping) {
                listener.receive(RECEIVE_CHUNK_MILLIS + LIBRARY_MARGIN_MILLIS, null, callback);
                long now = clock();
                nextTick[0] = now + TICK_MICROS;
                tick(now);
                if (idleOver(now)) {
                    closeNow(Thread.currentThread(), true);
                    synchronized (this) {
                        if (state == State.CLOSED || receiver != Thread.currentThread()) return;
                    }
                }
                synchronized (this) {
                    if (broken != null && runs.isEmpty()) return;
                }
            }
        } catch (Throwable e) {
            // Our own stacks are closed when the engine stops, which ends a receive with a refusal.
            if (!stopping) failed(e);
        }
    }

    private synchronized boolean idleOver(long now) {
        if (!shared || state != State.OPEN || !runs.isEmpty()) return false;
        long idle = EchoEngine.idleClose().toNanos() / 1000;
        return now - idleSince >= idle;
    }

    private void arrived(byte[] packet, int ip, long arrival) {
        long key = EchoPackets.route(packet, ip);
        if (key == EchoPackets.NO_ROUTE) return;
        EchoTarget target = table.get(key);
        if (target != null) target.run.arrived(target, packet, ip, arrival);
    }

    /** Each running run's deadlines that have passed. */
    private void tick(long now) {
        for (EchoRun run : active) run.expire(now);
    }

    private static String mac(byte[] bytes) {
        StringBuilder text = new StringBuilder();
        for (byte b : bytes) {
            if (text.length() > 0) text.append(':');
            text.append(Character.forDigit((b >> 4) & 0xF, 16)).append(Character.forDigit(b & 0xF, 16));
        }
        return text.toString();
    }
}
