package tarvo.measurements.nio.echo;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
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
 * <p>The raw pair is opened on the families of its first run's targets. A run with a target of
 * a family it lacks reopens it on both, one stack at a time while the other goes on, so that the
 * runs going on lose nothing: the stack that does not listen is paused between its batches,
 * reopened and made the listener, the receiving thread moving over once it has read what the old
 * listener held (what both hold, it reads once); then the other is reopened the same way.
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
    /** After the receiving thread moved to another stack, how long it looks out for packets it read from the last one. */
    private static final long MOVED_MICROS = 2_000_000;
    /** The packets read from the old listener that the new one may hold too, remembered at most. */
    private static final int MOST_REMEMBERED_WHILE_MOVING = 200_000;

    /** WIDENING: open, its stacks being reopened on more families for a run that joins. */
    private enum State { CLOSED, OPENING, OPEN, WIDENING, CLOSING }

    private static final Object SHARED = new Object();
    private static Engine rawPair;
    private static Engine macLevel;
    private static Engine unprivileged;

    /** The process's engine of a stack family; made once, opened and closed as runs come and go. */
    static Engine shared(EchoStack kind) {
        synchronized (SHARED) {
            if (kind == EchoStack.MAC_LEVEL) {
                if (macLevel == null) macLevel = new Engine(kind, null);
                return macLevel;
            }
            if (kind == EchoStack.UNPRIVILEGED) {
                if (unprivileged == null) unprivileged = new Engine(kind, null);
                return unprivileged;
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
        Engine echo;
        synchronized (SHARED) {
            raw = rawPair;
            mac = macLevel;
            echo = unprivileged;
        }
        return raw != null && raw.isOpen() || mac != null && mac.isOpen() || echo != null && echo.isOpen();
    }

    /** The idle time changed: an engine idle longer than it now closes (at once for zero). */
    static void idleChanged() {
        Engine raw;
        Engine mac;
        Engine echo;
        synchronized (SHARED) {
            raw = rawPair;
            mac = macLevel;
            echo = unprivileged;
        }
        for (Engine engine : new Engine[] {raw, mac, echo}) {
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
    /** The MAC-level stack's filter: the source of each family it passes answers to; null before a run of it. */
    private EchoAddress macSource4;
    private EchoAddress macSource6;
    /** Where the MAC-level stack's IPv6 frames go; empty when its init learned no router's MAC address. */
    private String ipv6RouterMac;
    private boolean transmitTimesTold;
    private String adapterMac;
    private String gatewayMac;
    /** The families the raw pair is open on. */
    private boolean ipv4Open;
    private boolean ipv6Open;
    /** The stack the receiving thread reads, and the drops told by those it read before. */
    private volatile Reading reading;
    /** A move of the receiving thread to another stack, asked for and not yet made. */
    private volatile Move moving;
    // The receiving thread's own: what the last listener held that the one moved to may hold too,
    // until when to look for it, and whether the last receive ended for the move.
    private Set<Long> readBefore;
    private long lookUntil;
    private boolean moveNow;
    /** Packets the current receive call has handed over. */
    private long readThisReceive;
    /** Tests only: run by the receiving thread each time a receive call has returned. */
    static volatile Runnable afterReceiveForTests;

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
     * Takes the run in: opens the stacks when they are closed, on the families of its targets
     * and that way round (asked: RAW or PELKAR first), or reopens the raw pair on both families
     * when it lacks one of the run's (the run's log receiver hears their lines either way),
     * checks its sources, builds its targets with identifiers no other target of this engine has
     * to the same address, and starts it on the next window. Blocks while the engine opens,
     * reopens or closes for another. A failed engine is closed first and opened anew, whether or
     * not the runs it failed have ended yet: they end with the failure, this run on new stacks.
     * Stacks that fail as soon as this run has opened them fail it with that failure.
     */
    void join(EchoRun run, EchoStack asked) throws MeasurementException {
        boolean ipv4 = run.probes(false);
        boolean ipv6 = run.probes(true);
        boolean opened = false;
        while (true) {
            boolean opener = false;
            boolean widener = false;
            Throwable closeFirst = null;
            synchronized (this) {
                if (state == State.OPEN && broken == null && lacks(ipv4, ipv6)) {
                    state = State.WIDENING;
                    widener = true;
                } else if (state == State.OPEN && broken == null) {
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
                    if (shared && kind != EchoStack.MAC_LEVEL) kind = asked;
                } else {
                    waitQuietly();
                }
            }
            // Its lanes and receiving thread have ended or end now; the runs it failed end on their own.
            if (closeFirst != null) closeNow(null, false, closeFirst);
            if (widener) {
                try {
                    widen(run, ipv4 || ipv4Open, ipv6 || ipv6Open);
                } finally {
                    synchronized (this) {
                        state = State.OPEN;
                        notifyAll();
                    }
                }
            }
            if (opener) {
                try {
                    open(run, ipv4 || !ipv6, ipv6);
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
        // A run of IPv6 targets alone tells the MAC address its frames go to.
        String gateway = kind == EchoStack.MAC_LEVEL && !run.probes(false) ? ipv6RouterMac : gatewayMac;
        run.activate(kind, transmitTimesTold, adapterMac, gateway, key -> table.has(key), kind == EchoStack.MAC_LEVEL,
                stacks::identifier);
        long now = clock();
        long origin = Math.max(horizon, now + LEAD_MICROS + run.firstWindowProbes(SLICE_MICROS) * REGISTER_MICROS);
        run.startAt(origin, this::receiveDrops);
        runs.add(run);
        published();
        notifyAll();
    }

    private synchronized Lane[] lanesNow() {
        return lanes;
    }

    /** Packets the receive queues of the stacks read dropped, summed over every listener of this opening. */
    private long receiveDrops() {
        Reading now = reading;
        return now == null ? 0 : now.before + now.stack.receiveDrops();
    }

    /** Whether the engine's own raw pair lacks a family a run probes; a caller's stacks are as they are. */
    private boolean lacks(boolean ipv4, boolean ipv6) {
        // The stack without privilege opens every family it can at once.
        return shared && kind != EchoStack.MAC_LEVEL && kind != EchoStack.UNPRIVILEGED
                && (ipv4 && !ipv4Open || ipv6 && !ipv6Open);
    }

    /**
     * The MAC-level stack passes ICMP to one IPv4 source and ICMPv6 to one IPv6 source: each set
     * by the first run of its family, kept for the others.
     */
    private void filterFor(EchoRun run) throws MeasurementException {
        EchoAddress v4 = run.sourceFor(false);
        EchoAddress v6 = run.sourceFor(true);
        if (v6 != null && ipv6RouterMac.isEmpty()) {
            throw new MeasurementException("the MAC-level stack learned no IPv6 router's MAC address on its adapter,"
                    + " where frames to " + run.firstTarget(true).text() + " would go (see scripts/adapters)");
        }
        EchoAddress[] have = {macSource4, macSource6};
        EchoAddress[] asked = {v4, v6};
        boolean more = false;
        for (int family = 0; family < 2; family++) {
            if (asked[family] == null) continue;
            if (have[family] == null) {
                have[family] = asked[family];
                more = true;
            } else if (!have[family].equals(asked[family])) {
                throw new MeasurementException("the MAC-level stack listens for " + have[family].text()
                        + " for other runs in this process; a run from " + asked[family].text()
                        + " waits until they have ended");
            }
        }
        if (!more) return;
        MacLevelNetworkStack mac = (MacLevelNetworkStack) stacks.listener;
        mac.setPacketFilter(have[1] == null
                ? PacketFilters.protocolTo(have[0].text(), EchoPackets.ICMP)
                : PacketFilters.icmpTo(have[0] == null ? null : have[0].text(), have[1].text()));
        macSource4 = have[0];
        macSource6 = have[1];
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

    private void open(EchoRun run, boolean ipv4, boolean ipv6) throws MeasurementException {
        EchoStacks opened;
        Lane[] made;
        if (shared) {
            EchoStacks.News first = new EchoStacks.News(this::line);
            EchoStacks.News second = new EchoStacks.News(this::line);
            opened = EchoStacks.open(kind, first, second, ipv4, ipv6);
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
                ipv6RouterMac = mac(mac.getIpv6RouterMac());
            } else {
                adapterMac = null;
                gatewayMac = null;
                ipv6RouterMac = null;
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
            ipv4Open = ipv4;
            ipv6Open = ipv6;
            reading = new Reading(opened.listener, 0);
            moving = null;
            stopping = false;
            broken = null;
            macSource4 = null;
            macSource6 = null;
            dispensed = 0;
            collected = 0;
            nextWindow = 0;
            horizon = 0;
            String word = opened.kind.word();
            receiver = new Thread(() -> receive(receiving), "tarvonio-echo-receiver-" + word);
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
        for (NetworkStack sender : closing.senders) {
            if (sender != null) sender.clearSchedule();
        }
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

    // ---------------------------------------------------------------- more families

    /**
     * Reopens the raw pair on the families asked for while its runs go on: the stack that does
     * not listen first, then the receiving thread moves to it, then the other. The joining run
     * hears the stacks' lines meanwhile. A stack that does not open on them is opened again as
     * it was and the run fails; one that does not open at all fails the engine.
     */
    private void widen(EchoRun run, boolean ipv4, boolean ipv6) throws MeasurementException {
        EchoStacks now;
        Lane[] both;
        boolean hadIpv4;
        boolean hadIpv6;
        synchronized (this) {
            now = stacks;
            both = lanes;
            hadIpv4 = ipv4Open;
            hadIpv6 = ipv6Open;
            opening = run;
        }
        try {
            int listening = now.listening();
            int other = 1 - listening;
            Move move = new Move(now);
            moving = move;
            try {
                reopen(now, both[other], other, ipv4, ipv6, hadIpv4, hadIpv6);
            } catch (MeasurementException | RuntimeException | Error e) {
                moving = null;
                throw e;
            }
            move.opened(now.senders[other], other);
            awaitMove(move, now);
            reopen(now, both[listening], listening, ipv4, ipv6, hadIpv4, hadIpv6);
            synchronized (this) {
                ipv4Open = ipv4;
                ipv6Open = ipv6;
            }
        } finally {
            opening = null;
        }
    }

    /** One lane's stack reopened between its batches; the other lane takes every window meanwhile. */
    private void reopen(EchoStacks now, Lane lane, int index, boolean ipv4, boolean ipv6, boolean hadIpv4,
            boolean hadIpv6) throws MeasurementException {
        pause(lane);
        try {
            lane.stack = now.reopen(index, lane.news, ipv4, ipv6, hadIpv4, hadIpv6);
        } catch (MeasurementException | RuntimeException | Error e) {
            NetworkStack back = now.senders[index];
            if (back == null) failed(e);
            else lane.stack = back;
            throw e;
        } finally {
            resume(lane);
        }
    }

    private synchronized void pause(Lane lane) {
        lane.paused = true;
        notifyAll();
        while (!lane.parked && lane.thread.isAlive() && !stopping && broken == null) waitQuietly();
    }

    private synchronized void resume(Lane lane) {
        lane.paused = false;
        lane.parked = false;
        notifyAll();
    }

    /**
     * Until the receiving thread reads the stack the move names: it reads the old listener until
     * a packet that arrived after the new one had opened (or a wait after that with nothing),
     * having remembered what it read since the new one began to open, and then reads the new
     * one, leaving out those packets (both queues hold them) for a while.
     */
    private void awaitMove(Move move, EchoStacks now) {
        int index = move.index;
        while (true) {
            try {
                if (move.done.await(100, TimeUnit.MILLISECONDS)) return;
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            synchronized (this) {
                // No receiving thread to make it: the engine is failing or stopping anyway.
                if (stopping || broken != null || receiver == null || !receiver.isAlive()) {
                    moving = null;
                    now.listenWith(index);
                    reading = new Reading(now.senders[index], receiveDrops());
                    return;
                }
            }
        }
    }

    /** What the receiving thread reads, and what the stacks it read before dropped. */
    private record Reading(NetworkStack stack, long before) {
    }

    /**
     * A move of the receiving thread to another stack: asked for (since) before that stack began
     * to open, so that from then on the packets read are remembered; once it has opened, its
     * place and when (at), so that the move is made at the first packet that arrived after.
     */
    private static final class Move {
        final long since = clock();
        final EchoStacks stacks;
        final Set<Long> read = new HashSet<>();
        final CountDownLatch done = new CountDownLatch(1);
        volatile NetworkStack to;
        volatile int index;
        volatile long at;

        Move(EchoStacks stacks) {
            this.stacks = stacks;
        }

        /** The stack to move to has opened: at place index, by now. */
        void opened(NetworkStack stack, int place) {
            index = place;
            at = clock();
            to = stack;
        }
    }

    /** A packet's bytes as one number, to know it again in another queue (FNV-1a). */
    static long fingerprint(byte[] packet) {
        long hash = 0xCBF29CE484222325L;
        for (byte b : packet) {
            hash ^= b & 0xFF;
            hash *= 0x100000001B3L;
        }
        return hash ^ packet.length;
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
    private synchronized Slice takeWindow(Lane lane) {
        while (!stopping && broken == null && (lane.paused || !plannable())) {
            if (lane.paused && !lane.parked) {
                lane.parked = true;
                notifyAll();
            }
            waitQuietly();
        }
        lane.parked = false;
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
        /** Replaced while the lane is paused, when the engine reopens its stack. */
        volatile NetworkStack stack;
        final EchoStacks.News news;
        final boolean own;
        Thread thread;
        /** Guarded by the engine: asked to take no window, and waiting for none. */
        boolean paused;
        boolean parked;
        /** The batch being sent, for the failures the library tells during it. */
        private volatile Slice sending;
        private byte[] scratch = new byte[0];

        Lane(NetworkStack stack, EchoStacks.News news, boolean own) {
            this.stack = stack;
            this.news = news;
            this.own = own;
            if (news != null) news.onSendFailure(this::failedNow);
        }

        void run() {
            try {
                while (true) {
                    Slice slice = takeWindow(this);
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
            NetworkStack stack = this.stack;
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
                    stack.registerPacketMicros(registered[i], scratch, target.stampOffset, target.checksumFlag);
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
                told(stack, slice, tried ? reading : 0, times);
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
        private void told(NetworkStack stack, Slice slice, long reading, long[] times) {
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

    private void receive(CountDownLatch receiving) {
        boolean frames = kind == EchoStack.MAC_LEVEL;
        long[] nextTick = {clock() + TICK_MICROS};
        PacketCallback callback = new PacketCallback() {
            @Override
            public boolean callback() {
                return stopping;
            }

            @Override
            public boolean callback(byte[] packet, long receiveMillis, long receiveMicros) {
                readThisReceive++;
                Set<Long> before = readBefore;
                if (before != null) {
                    if (clock() > lookUntil || before.isEmpty()) readBefore = null;
                    else if (before.remove(fingerprint(packet))) return stopping;
                }
                Move move = moving;
                if (move != null && receiveMicros >= move.since && move.read.size() < MOST_REMEMBERED_WHILE_MOVING) {
                    move.read.add(fingerprint(packet));
                }
                arrived(packet, frames ? EchoPackets.packetStartInFrame(packet) : 0, receiveMicros);
                long now = clock();
                if (now >= nextTick[0]) {
                    nextTick[0] = now + TICK_MICROS;
                    // Packets still queued arrived after this one, maybe before now: their
                    // deadlines are judged at their arrival, so the time goes only as far as this one's.
                    tick(Math.min(now, receiveMicros));
                }
                // Everything the old listener held from before the new one opened is read: move.
                if (move != null && move.to != null && receiveMicros >= move.at) {
                    moveNow = true;
                    return true;
                }
                return stopping;
            }
        };
        receiving.countDown();
        try {
            while (!stopping) {
                long began = clock();
                readThisReceive = 0;
                reading.stack().receive(RECEIVE_CHUNK_MILLIS + LIBRARY_MARGIN_MILLIS, null, callback);
                Runnable hook = afterReceiveForTests;
                if (hook != null) hook.run();
                long now = clock();
                Move move = moving;
                if (move == null) moveNow = false;
                // Without a packet that arrived after the new listener opened, the old one may
                // still hold packets from before, which only it has: the move waits for a
                // receive that began after the opening and found the old queue empty throughout.
                boolean oldQueueRead = moveNow || move != null && move.to != null && began >= move.at
                        && readThisReceive == 0;
                if (move != null && move.to != null && oldQueueRead) {
                    moveNow = false;
                    Reading was = reading;
                    reading = new Reading(move.to, was.before() + was.stack().receiveDrops());
                    move.stacks.listenWith(move.index);
                    readBefore = move.read;
                    lookUntil = now + MOVED_MICROS;
                    moving = null;
                    move.done.countDown();
                }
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
