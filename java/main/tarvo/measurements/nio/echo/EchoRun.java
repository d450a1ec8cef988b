package tarvo.measurements.nio.echo;

import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.List;
import java.util.OptionalLong;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;
import java.util.function.Consumer;
import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.packet.builder.MacLevelIPHeaderBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/**
 * One run: the probes handed over by its {@link EchoSender}, answers read on a helper thread and
 * weighed by its {@link EchoMatcher}, listener calls made by its {@link EchoDispatcher}, and at
 * the end one result per probe.
 *
 * <p>Times are microseconds on the library's clock, which is System.nanoTime's: a reading taken
 * here and the library's send times, stamps and batch starts compare.
 */
final class EchoRun implements EchoSender.Told {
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
    private final EchoSender sender;
    private final boolean frames;
    private final int count;
    private final long[] offsetMicros;
    private final CountDownLatch receiverStarted = new CountDownLatch(1);

    private volatile boolean cancelled;
    /** The run is over, on whatever path: the receiving thread ends. */
    private volatile boolean stopped;
    private volatile boolean batchOver;
    private volatile long deadlineNanos;
    private volatile Throwable receiveFailure;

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
        this.frames = settings.stack() == EchoStack.MAC_LEVEL;
        this.count = ids.count();
        offsetMicros = offsets(count, settings.intervalMillis());
        matcher = new EchoMatcher(ids, frames, offsetMicros);
        sender = new EchoSender(stacks, offsetMicros, hooks, this);
        // The run's own stacks tell each failure while the batch still sends.
        if (news != null) news.onSendFailure((index, error) -> failedNow(sender.probeOf(index), error));
    }

    /** Probe i leaves round(i × interval) µs after the start. */
    static long[] offsets(int count, double intervalMillis) {
        long[] offsets = new long[count];
        for (int i = 0; i < count; i++) offsets[i] = Math.round(i * intervalMillis * 1000);
        return offsets;
    }

    void cancel() {
        cancelled = true;
        // Closing the run's own stacks ends the batch and the wait at once.
        sender.cancel();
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
            sender.send(packets, stampOffset);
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
            start = matcher.started() ? matcher.startMicros() : firstReading;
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

    // ---------------------------------------------------------------- the probes and their batches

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

    @Override
    public synchronized void handedOver(int from, int to, long base, Instant wall, long readingMicros) {
        if (from == 0) {
            firstWall = wall;
            firstReading = readingMicros;
        }
        matcher.handedOver(from, to, base, readingMicros);
    }

    @Override
    public synchronized void sent(EchoSender.Batch batch) {
        for (EchoMatcher.Told told : matcher.sent(batch.from(), batch.to(), batch.base(), batch.startMicros(),
                batch.sendTimes(), batch.transmitTimes(), batch.errors(), batch.stamps())) {
            tell(told);
        }
        // The caller's stacks tell failures only now.
        if (!stacks.own) {
            for (int error : batch.errors()) {
                if (error > 0) tell(l -> l.sendFailed(error));
            }
        }
    }

    @Override
    public synchronized long startMicros() {
        return matcher.started() ? matcher.startMicros() : firstReading;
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
        EchoListener listener = settings.listener();
        if (listener == null) return;
        // Anyone who saw a probe can send copies of its reply: duplicates are told while the listener keeps up.
        if (told.duplicate()) dispatcher.tellUnlessBehind(() -> listener.duplicate(result));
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

    /** Until the thread has ended; an interrupt meanwhile is kept for the caller. */
    static void join(Thread thread) {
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
