package tarvo.measurements.nio.echo;

import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.List;
import java.util.OptionalLong;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;
import java.util.function.Consumer;
import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.packet.builder.MacLevelIPHeaderBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/**
 * One run: the schedule handed to the sender, answers read on a helper thread and weighed by the
 * run's {@link EchoMatcher}, listener calls made by the run's {@link EchoDispatcher}, and at the
 * end one result per probe.
 *
 * <p>Times are microseconds on the library's clock, which is System.nanoTime's: a reading taken
 * here and the library's send times, stamps and batch starts compare.
 */
final class EchoRun {
    /** A caller's stacks are sent to in slices this long, so that a cancel ends the run soon. */
    static final long SLICE_MICROS = 100_000;
    /** How long before its first probe a slice is handed to the library. */
    private static final long SLICE_LEAD_MICROS = 2_000;
    /** Short receive calls, so that a deadline, the end of a run or a cancel is seen soon. */
    private static final long RECEIVE_CHUNK_MILLIS = 50;
    /** The library ends a wait with less than 100 ms left; each call is padded by that much. */
    private static final long LIBRARY_MARGIN_MILLIS = 100;
    /** Time for the receiving thread to get from the latch into the library's wait. */
    private static final long SETTLE_MILLIS = 20;

    record Settings(String target, EchoPackets.Run ids, EchoStack stack, double intervalMillis, long timeoutMillis,
            int ttl, int tos, boolean dontFragment, EchoListener listener) {
    }

    /** What a test runs at points of a run it needs to act at; the run itself needs none. */
    record Hooks(Runnable beforeSend) {
        static final Hooks NONE = new Hooks(() -> { });
    }

    private final Settings settings;
    private final EchoPackets.Run ids;
    private final EchoStacks stacks;
    private final EchoDispatcher dispatcher;
    private final Hooks hooks;
    private final boolean frames;
    private final int count;
    private final long[] offsetMicros;
    private final CountDownLatch receiverStarted = new CountDownLatch(1);

    /** Guarded by registering: packets of the run may be registered and not yet taken by a send. */
    private final Object registering = new Object();
    private boolean registered;

    private volatile boolean cancelled;
    /** The run is over, on whatever path: the receiving thread ends. */
    private volatile boolean stopped;
    private volatile boolean batchOver;
    private volatile long deadlineNanos;
    private volatile Throwable receiveFailure;
    /** The first probe of the batch being sent, whose packet indexes the library's failures count from. */
    private volatile int batchFrom;

    // Guarded by this.
    private final EchoMatcher matcher;
    /** The wall clock and the run's clock read together just before the first batch. */
    private Instant firstWall;
    private long firstReading;

    EchoRun(Settings settings, EchoStacks stacks, EchoStacks.News news, EchoDispatcher dispatcher, Hooks hooks) {
        this.settings = settings;
        this.ids = settings.ids();
        this.stacks = stacks;
        this.dispatcher = dispatcher;
        this.hooks = hooks;
        this.frames = settings.stack() == EchoStack.MAC_LEVEL;
        this.count = ids.count();
        offsetMicros = offsets(count, settings.intervalMillis());
        matcher = new EchoMatcher(ids, frames, offsetMicros);
        // The run's own stacks tell each failure while the batch still sends.
        if (news != null) news.onSendFailure((index, error) -> failedNow(batchFrom + index, error));
    }

    /** Probe i leaves round(i × interval) µs after the start. */
    static long[] offsets(int count, double intervalMillis) {
        long[] offsets = new long[count];
        for (int i = 0; i < count; i++) offsets[i] = Math.round(i * intervalMillis * 1000);
        return offsets;
    }

    void cancel() {
        cancelled = true;
        synchronized (registering) {
            // Whatever of the run is registered and not yet taken goes, so that nothing of it stays
            // scheduled for the stack's next user; closing the run's own stacks ends the batch and
            // the wait at once. The caller's stacks stay open.
            if (registered) stacks.sender.clearSchedule();
            stacks.closeOwn();
        }
    }

    EchoResults run() throws MeasurementException {
        byte[][] packets = new byte[count][];
        for (int seq = 1; seq <= count; seq++) packets[seq - 1] = request(seq);
        // The stamp opens the ICMP payload.
        int stampOffset = packets[0].length - ids.payloadBytes();
        String adapter = frames ? mac(((MacLevelNetworkStack) stacks.sender).getSourceMac()) : null;
        String gateway = frames ? mac(((MacLevelNetworkStack) stacks.sender).getDestMac()) : null;
        boolean told = stacks.sender.transmitTimesTold();
        long dropsBefore = stacks.listener.receiveDrops();
        synchronized (this) {
            firstWall = Instant.now().truncatedTo(ChronoUnit.MICROS);
            firstReading = System.nanoTime() / 1000;
        }
        EchoResults starting = new EchoResults(settings.target(), EchoPackets.dotted(ids.target()),
                EchoPackets.dotted(ids.source()), ids.identifier(), settings.stack(), told, adapter, gateway, firstWall,
                firstReading, false, List.of(), 0, OptionalLong.empty(), 0);
        tell(l -> l.started(starting));

        Thread receiver = new Thread(this::receive, "tarvonio-echo-receiver");
        receiver.setDaemon(true);
        receiver.start();
        try {
            awaitQuietly(receiverStarted);
            if (frames) LockSupport.parkNanos(SETTLE_MILLIS * 1_000_000);
            if (stacks.own) sendBatch(packets, stampOffset, 0, count, 0, false);
            else sendInSlices(packets, stampOffset);
            deadlineNanos = System.nanoTime() + (cancelled ? 0 : settings.timeoutMillis() * 1_000_000);
            batchOver = true;
            join(receiver);
            Throwable failure = receiveFailure;
            if (failure != null && !cancelled) {
                if (failure instanceof MeasurementException) throw (MeasurementException) failure;
                if (failure instanceof RuntimeException) throw (RuntimeException) failure;
                throw (Error) failure;
            }
            return finish(told, adapter, gateway, dropsBefore);
        } finally {
            // On every way out: the receiving thread must not go on reading a caller's stack after the run.
            stopped = true;
            join(receiver);
        }
    }

    private EchoResults finish(boolean told, String adapter, String gateway, long dropsBefore) {
        List<EchoResult> list;
        int duplicates;
        long elapsed;
        long start;
        Instant wall;
        synchronized (this) {
            list = matcher.results(cancelled);
            duplicates = matcher.duplicates();
            elapsed = matcher.elapsedMillis();
            start = matcher.startMicros();
            if (start == 0) start = firstReading;
            wall = firstWall.plusNanos((start - firstReading) * 1000);
        }
        OptionalLong drops = frames ? OptionalLong.empty()
                : OptionalLong.of(Math.max(0, stacks.listener.receiveDrops() - dropsBefore));
        EchoResults results = new EchoResults(settings.target(), EchoPackets.dotted(ids.target()),
                EchoPackets.dotted(ids.source()), ids.identifier(), settings.stack(), told, adapter, gateway, wall, start,
                cancelled, list, duplicates, drops, elapsed);
        // The outcomes known only now: a reply or an error was told as it came.
        for (EchoResult result : results.results()) {
            EchoStatus status = result.status();
            if (status == EchoStatus.LOST || status == EchoStatus.SEND_FAILED || status == EchoStatus.NOT_SENT) {
                tell(l -> l.result(result));
            }
        }
        return results;
    }

    // ---------------------------------------------------------------- sending

    private byte[] request(int seq) {
        String source = EchoPackets.dotted(ids.source());
        String target = EchoPackets.dotted(ids.target());
        int length = EchoPackets.ICMP_HEADER + ids.payloadBytes();
        int ipId = (ids.identifier() + seq) & 0xFFFF;
        byte[] headers = frames
                ? MacLevelIPHeaderBuilder.buildHeader(source, target, settings.ttl(), settings.tos(), EchoPackets.ICMP, ipId, length)
                : RawIPHeaderBuilder.buildHeader(source, target, settings.ttl(), settings.tos(), EchoPackets.ICMP, ipId, length);
        int ipAt = headers.length - EchoPackets.IPV4_HEADER;
        byte[] packet = EchoPackets.request(headers, ipAt, ids, seq, settings.tos(), settings.dontFragment());
        // Filled here, as the library refills them after stamping.
        EchoPackets.fillChecksums(packet, ipAt);
        return packet;
    }

    /**
     * A caller's stacks, which a cancel may not close: slices of the schedule. Each slice is
     * registered, then handed over shortly before its first probe, with the offsets less its
     * base; the wait is this thread's, where a cancel ends it.
     */
    private void sendInSlices(byte[][] packets, int stampOffset) throws MeasurementException {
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
     * Registers probes from..to-1 with their offsets less base, on a schedule cleared first, so
     * that nobody else's packets go out with them; sends them (when waiting, once the run's
     * clock reaches the start plus base) and records what the library told of the batch.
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
            if (wait) awaitClock(startMicros() + base);
            hooks.beforeSend().run();
            if (cancelled) return;
            synchronized (this) {
                Instant wall = Instant.now().truncatedTo(ChronoUnit.MICROS);
                reading = System.nanoTime() / 1000;
                if (from == 0) {
                    firstWall = wall;
                    firstReading = reading;
                }
                batchFrom = from;
                matcher.handedOver(from, to, base, reading);
            }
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
            if (reading != 0) sent(from, to, base, reading, times);
        }
    }

    /** What the library told of the batch just sent; a send that threw told nothing. */
    private void sent(int from, int to, long base, long reading, long[] times) {
        NetworkStack sender = stacks.sender;
        long start = sender.batchStartMicros();
        long[] transmitted = sender.transmitTimes();
        int[] errors = sender.sendErrors();
        // What the stack object holds is another call's unless it started after the reading.
        if (times == null || start == Long.MIN_VALUE || start < reading || errors.length != times.length) {
            times = new long[0];
            transmitted = new long[0];
            errors = new int[0];
            start = reading;
        }
        synchronized (this) {
            for (EchoMatcher.Told told : matcher.sent(from, to, base, start, times, transmitted, errors)) tell(told);
            // The caller's stacks tell failures only now.
            if (!stacks.own) {
                for (int error : errors) {
                    if (error > 0) tell(l -> l.sendFailed(error));
                }
            }
        }
    }

    /** A failure the run's own stack told while its batch sends: handed to the dispatcher at once. */
    private void failedNow(int index, int error) {
        dispatcher.tell(() -> {
            synchronized (this) {
                matcher.sendFailed(index, error);
            }
            EchoListener listener = settings.listener();
            if (listener != null) listener.sendFailed(error);
        });
    }

    private synchronized long startMicros() {
        long start = matcher.startMicros();
        return start != 0 ? start : firstReading;
    }

    /** Parks until the run's clock reads at least until; a cancel ends the wait. */
    private void awaitClock(long until) {
        for (long now = System.nanoTime() / 1000; now < until && !cancelled; now = System.nanoTime() / 1000) {
            LockSupport.parkNanos(Math.min(until - now, RECEIVE_CHUNK_MILLIS * 1000) * 1000);
        }
    }

    // ---------------------------------------------------------------- receiving

    private void receive() {
        PacketCallback callback = new PacketCallback() {
            @Override
            public boolean callback() {
                return false;
            }

            @Override
            public boolean callback(byte[] packet, long receiveMillis, long receiveMicros) {
                arrived(packet, receiveMicros);
                return finished();
            }
        };
        receiverStarted.countDown();
        try {
            while (!finished()) {
                long left = batchOver ? (deadlineNanos - System.nanoTime()) / 1_000_000 : RECEIVE_CHUNK_MILLIS;
                if (left <= 0) break;
                stacks.listener.receive(Math.min(left, RECEIVE_CHUNK_MILLIS) + LIBRARY_MARGIN_MILLIS, null, callback);
            }
        } catch (Throwable e) {
            // A cancel closes the run's own stacks, and a receive that starts after that is refused.
            if (!cancelled && !stopped) receiveFailure = e;
        }
    }

    private boolean finished() {
        if (cancelled || stopped) return true;
        if (batchOver && System.nanoTime() - deadlineNanos >= 0) return true;
        synchronized (this) {
            return matcher.answered() >= matcher.answerable();
        }
    }

    private void arrived(byte[] packet, long arrival) {
        int ip = frames ? EchoPackets.ipStartInFrame(packet) : 0;
        synchronized (this) {
            // Handed over in the order decided, so that the listener hears them in that order.
            for (EchoMatcher.Told told : matcher.arrived(packet, ip, arrival)) tell(told);
        }
    }

    // ---------------------------------------------------------------- the listener

    private void tell(EchoMatcher.Told told) {
        EchoResult result = told.result();
        if (told.duplicate()) tell(l -> l.duplicate(result));
        else tell(l -> l.result(result));
    }

    /** On the dispatcher's thread, after every call handed over before. */
    private void tell(Consumer<EchoListener> call) {
        EchoListener listener = settings.listener();
        if (listener != null) dispatcher.tell(() -> call.accept(listener));
    }

    private static String mac(byte[] bytes) {
        StringBuilder text = new StringBuilder();
        for (byte b : bytes) {
            if (text.length() > 0) text.append(':');
            text.append(Character.forDigit((b >> 4) & 0xF, 16)).append(Character.forDigit(b & 0xF, 16));
        }
        return text.toString();
    }

    private static void awaitQuietly(CountDownLatch latch) {
        boolean interrupted = false;
        while (true) {
            try {
                latch.await();
                break;
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    private static void join(Thread thread) {
        boolean interrupted = false;
        while (thread.isAlive()) {
            try {
                thread.join();
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }
}
