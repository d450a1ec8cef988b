package tarvo.measurements.nio.echo;

import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.OptionalLong;
import java.util.Set;
import java.util.SplittableRandom;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.function.LongPredicate;
import java.util.function.LongSupplier;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.packet.builder.MacLevelIPHeaderBuilder;
import tarvo.measurements.nio.packet.builder.MacLevelIPv6HeaderBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;
import tarvo.measurements.nio.packet.builder.RawIPv6HeaderBuilder;

/**
 * One run on an {@link Engine}: its targets, its schedule and where it stands in it, its
 * deadlines, its listener thread ({@link EchoDispatcher}) and its end. The engine's threads call
 * in under the run's lock: a lane collects the probes due in its window, tells what the library
 * told of its batch; the receiving thread hands over the answers to its targets and the time.
 * Every outcome is told to the listener and counted in its target's running figures as it is
 * decided.
 *
 * <p>Times are microseconds on the library's clock, which is System.nanoTime's: a reading taken
 * here and the library's send times, stamps and batch starts compare.
 */
final class EchoRun {
    /** A decided probe is remembered this long past its timeout at least, for a late answer. */
    private static final long LATE_MICROS = 1_000_000;

    /** What a test runs at points of a run it needs to act at; the run itself needs none. */
    record Hooks(Runnable beforeSend) {
        static final Hooks NONE = new Hooks(() -> { });
    }

    /** What the run is, as {@link EchoProbe} hands it over; addresses and sources resolved. */
    record Settings(List<String> texts, EchoAddress[] addresses, EchoAddress[] sources, long count, double intervalMillis,
            double rateLimit, long timeoutMillis, int payloadBytes, int stampBytes, int ttl, int tos,
            boolean dontFragment, EchoListener listener, EchoLog log, long windowMicros, Hooks hooks,
            Authenticators keys, SplittableRandom identifiers, Path path) {
    }

    /**
     * A trace's run: flow-stable probes (UDP, else ICMP echo), perHop of them with each TTL from
     * firstHop; target t (one flow each, of one address given many times) is flow flowId + t.
     * What errors quote beyond the matcher's fields goes to quotes, with the target's index.
     */
    record Path(boolean udp, int flowId, int firstHop, int perHop, TraceProbes.Quotes quotes) {
        int flowOf(int target) {
            return (flowId + target) & 0xFFFF;
        }
    }

    private final Settings settings;
    private final Engine engine;
    private final EchoDispatcher dispatcher;
    private final Runnable ended;
    private final RunSchedule schedule;
    private final RunSchedule.Cursor cursor;
    private final long timeoutMicros;
    private final boolean continuous;
    private final CompletableFuture<EchoRunResults> done = new CompletableFuture<>();

    private volatile boolean cancelled;
    private volatile boolean exhausted;
    private volatile boolean active;
    private volatile Throwable failure;

    // Guarded by this.
    private EchoTarget[] targets = new EchoTarget[0];
    private EchoStack stack;
    private boolean transmitTimesTold;
    private String adapterMac;
    private String gatewayMac;
    private boolean frames;
    private long origin;
    private Instant wall;
    private long dropsBefore;
    private LongSupplier drops = () -> 0;
    private int slicesInFlight;
    /** Probes planned whose outcome is not decided yet, over all targets. */
    private long outstanding;
    private final ExpiryQueue expiry = new ExpiryQueue();
    private final List<EchoMatcher.Told> scratch = new ArrayList<>();
    private boolean finished;

    EchoRun(Settings settings, Engine engine, EchoDispatcher dispatcher, Runnable ended) {
        this.settings = settings;
        this.engine = engine;
        this.dispatcher = dispatcher;
        this.ended = ended;
        continuous = settings.count() == RunSchedule.ENDLESS;
        schedule = new RunSchedule(settings.texts().size(), settings.count(), settings.intervalMillis(),
                settings.rateLimit());
        cursor = new RunSchedule.Cursor(schedule);
        timeoutMicros = settings.timeoutMillis() * 1000;
    }

    /** One target's probe i leaves round(i × interval) µs after the start. */
    static long[] offsets(int count, double intervalMillis) {
        RunSchedule one = new RunSchedule(1, count, intervalMillis, 0);
        long[] offsets = new long[count];
        for (int i = 0; i < count; i++) offsets[i] = one.offset(i, 0);
        return offsets;
    }

    // ---------------------------------------------------------------- joining the engine

    /** The identifier a stack's system gave the requests of a family; -1 where a target picks its own. */
    interface Identifiers {
        int of(boolean ipv6);
    }

    /**
     * On the engine's lock, its stacks open: the run's targets with identifiers of their own
     * (none that inUse says another target of the engine has to the same address), and each
     * one's request to copy from.
     */
    synchronized void activate(EchoStack kind, boolean transmitTimes, String adapter, String gateway, LongPredicate inUse,
            boolean frameStack, Identifiers given) throws MeasurementException {
        stack = kind;
        transmitTimesTold = transmitTimes;
        adapterMac = adapter;
        gatewayMac = gateway;
        frames = frameStack;
        int count = settings.texts().size();
        int length = EchoPackets.ICMP_HEADER + settings.payloadBytes();
        Map<EchoAddress, byte[]> headers = new HashMap<>();
        Set<Long> ours = new HashSet<>();
        SplittableRandom random = settings.identifiers();
        EchoTarget[] made = new EchoTarget[count];
        for (int t = 0; t < count; t++) {
            EchoAddress address = settings.addresses()[t];
            EchoAddress source = settings.sources()[t];
            if (settings.path() != null) {
                made[t] = pathTarget(t, address, source, inUse, ours);
                continue;
            }
            int identifier = given.of(address.ipv6());
            long key;
            if (identifier >= 0) {
                // The system's one identifier of the family: an address probed twice at once cannot be told apart.
                key = EchoPackets.routeOf(address, identifier);
                if (inUse.test(key) || !ours.add(key)) {
                    throw new MeasurementException("the " + kind.word() + " stack has one identifier for all targets: "
                            + settings.texts().get(t) + " is probed by another run already");
                }
            } else {
                do {
                    identifier = random.nextInt(0x10000);
                    key = EchoPackets.routeOf(address, identifier);
                } while (inUse.test(key) || !ours.add(key));
            }
            EchoPackets.Run ids = new EchoPackets.Run(source, address, identifier,
                    (int) Math.min(settings.count(), EchoProbe.MAX_COUNT), settings.keys().forTarget(t),
                    settings.stampBytes(), settings.payloadBytes());
            // One header per source from the builders; each target's differs in its address only.
            byte[] header = headers.computeIfAbsent(source, s -> header(s, length)).clone();
            int ipAt = header.length - ids.ipHeader();
            address.writeTo(header, ipAt + (address.ipv6() ? 24 : 16));
            byte[] template = EchoPackets.request(header, ipAt, ids, 1, settings.tos(), settings.dontFragment());
            int place = t;
            EchoMatcher matcher = new EchoMatcher(ids, settings.texts().get(t), frames,
                    index -> schedule.offset(index, place), timeoutMicros, !continuous, Long.MIN_VALUE);
            made[t] = new EchoTarget(this, t, settings.texts().get(t), ids, matcher, template, ipAt,
                    settings.windowMicros());
        }
        targets = made;
    }

    /** A trace's target: its flow's identifier (or source port) is its own, or the trace cannot run now. */
    private EchoTarget pathTarget(int t, EchoAddress address, EchoAddress source, LongPredicate inUse, Set<Long> ours)
            throws MeasurementException {
        Path path = settings.path();
        Authenticators keys = settings.keys().forTarget(t);
        int flowId = path.flowOf(t);
        PathPackets.Flow flow = PathPackets.flow(path.udp(), source, address, flowId, path.firstHop(),
                path.perHop(), keys);
        long key = EchoPackets.routeOf(address, flow.identifier());
        if (inUse.test(key) || !ours.add(key)) {
            throw new MeasurementException("another run probes " + address.text() + " with "
                    + (path.udp() ? "source port " : "identifier ") + flow.identifier() + ", as flow " + flowId
                    + " would: trace another flow");
        }
        EchoPackets.Run ids = new EchoPackets.Run(source, address, flow.identifier(),
                (int) Math.min(settings.count(), EchoProbe.MAX_COUNT), keys, 0, PathPackets.PAYLOAD_BYTES);
        byte[] template = PathPackets.template(flow, settings.tos(), settings.dontFragment());
        String text = settings.texts().get(t);
        TraceProbes.Quotes quotes = path.quotes();
        PathPackets.Quoted quoted = quotes == null ? null
                : (seq, arrival, quotedTtl, mpls) -> quotes.seen(t, seq, arrival, quotedTtl, mpls);
        EchoMatcher matcher = new EchoMatcher(ids, text, false, index -> schedule.offset(index, t), timeoutMicros,
                !continuous, Long.MIN_VALUE, (packet, ip, numbers, arrival) -> PathPackets.read(packet, ip, flow, numbers,
                        arrival, quoted));
        return new EchoTarget(this, t, text, ids, matcher, template, 0, settings.windowMicros(),
                (index, into) -> PathPackets.write(template, flow, index, into));
    }

    /** The builders' headers from a source (to itself: the target's address is written after). */
    private byte[] header(EchoAddress source, int length) {
        String from = source.text();
        if (source.ipv6()) {
            if (frames) {
                return MacLevelIPv6HeaderBuilder.buildHeader(from, from, settings.ttl(), settings.tos(), EchoPackets.ICMPV6, 0,
                        length);
            }
            return RawIPv6HeaderBuilder.buildHeader(from, from, settings.ttl(), settings.tos(), EchoPackets.ICMPV6, 0, length);
        }
        return frames
                ? MacLevelIPHeaderBuilder.buildHeader(from, from, settings.ttl(), settings.tos(), EchoPackets.ICMP, 0, length)
                : RawIPHeaderBuilder.buildHeader(from, from, settings.ttl(), settings.tos(), EchoPackets.ICMP, 0, length);
    }

    /** How many of its probes are due within the first micros of the run. */
    long firstWindowProbes(long micros) {
        return schedule.dueWithin(micros, 1_000_000);
    }

    /** The source of the run's targets of that family (IPv6, else IPv4); null when it has none. */
    EchoAddress sourceFor(boolean ipv6) {
        EchoAddress[] addresses = settings.addresses();
        for (int t = 0; t < addresses.length; t++) {
            if (addresses[t].ipv6() == ipv6) return settings.sources()[t];
        }
        return null;
    }

    /** The run's first target of that family; null when it has none. */
    EchoAddress firstTarget(boolean ipv6) {
        for (EchoAddress address : settings.addresses()) {
            if (address.ipv6() == ipv6) return address;
        }
        return null;
    }

    /** Whether a target of the run is of that family (IPv6, else IPv4). */
    boolean probes(boolean ipv6) {
        for (EchoAddress address : settings.addresses()) {
            if (address.ipv6() == ipv6) return true;
        }
        return false;
    }

    /**
     * On the engine's lock: the run starts at origin, the listener is told of each target, and
     * the engine's lanes may collect it from now on.
     */
    synchronized void startAt(long originMicros, LongSupplier receiveDrops) {
        origin = originMicros;
        Instant now = Instant.now().truncatedTo(ChronoUnit.MICROS);
        wall = now.plusNanos((originMicros - Engine.clock()) * 1000);
        drops = receiveDrops;
        dropsBefore = receiveDrops.getAsLong();
        for (EchoTarget target : targets) target.matcher.startAt(originMicros);
        EchoListener listener = settings.listener();
        if (listener != null) {
            for (EchoTarget target : targets) {
                EchoResults starting = results(target, List.of(), null);
                dispatcher.tell(() -> listener.started(starting));
            }
        }
        active = true;
        maybeFinish();
    }

    List<EchoTarget> targetList() {
        return Arrays.asList(targets);
    }

    /** Whether a lane may find probes of the run to plan. */
    boolean plannable() {
        return active && !cancelled && !exhausted;
    }

    boolean cancelled() {
        return cancelled;
    }

    // ---------------------------------------------------------------- a lane's slice

    /** The run's probes due before the slice's end, in order, into the slice. */
    synchronized void collect(Slice slice) {
        if (!plannable() || finished) return;
        long end = slice.end - origin;
        boolean any = false;
        while (!cursor.done()) {
            long offset = cursor.offset();
            if (offset >= end) break;
            EchoTarget target = targets[cursor.target];
            long index = cursor.round;
            long before = target.matcher.outstanding();
            target.matcher.planned(index + 1);
            outstanding += target.matcher.outstanding() - before;
            slice.add(target, index, origin + offset, offset);
            cursor.next();
            any = true;
        }
        if (cursor.done()) exhausted = true;
        if (any) slicesInFlight++;
    }

    /** When the run's k-th probe from the next one to plan is due; Long.MAX_VALUE when none is to be planned. */
    synchronized long dueOfNth(int k) {
        if (!plannable() || finished) return Long.MAX_VALUE;
        return schedule.due(origin, cursor.round, cursor.target, k);
    }

    void beforeSend() {
        settings.hooks().beforeSend().run();
    }

    /** The slice's probes of this run were handed to the library just after readingMicros. */
    synchronized void handedOver(Slice slice, long readingMicros) {
        for (int i = 0; i < slice.size; i++) {
            EchoTarget target = slice.targets[i];
            if (target.run != this) continue;
            target.matcher.handedOver(slice.indexes[i], slice.offsets[i] - slice.registered[i], readingMicros);
        }
    }

    /**
     * What the library told of the slice's batch (arrays empty when it told nothing: not tried):
     * each probe's answers so far, its failure or its deadline. On the caller's stacks the
     * failures are told to the listener only now.
     */
    synchronized void sent(Slice slice, long batchStart, long[] times, long[] transmitted, int[] errors, long[] stamps,
            boolean callersStacks) {
        long now = Engine.clock();
        EchoListener listener = settings.listener();
        for (int i = 0; i < slice.size; i++) {
            EchoTarget target = slice.targets[i];
            if (target.run != this) continue;
            EchoMatcher matcher = target.matcher;
            long index = slice.indexes[i];
            long time = i < times.length ? times[i] : -1;
            int error = i < errors.length ? errors[i] : Integer.MIN_VALUE;
            long stamp = i < stamps.length ? stamps[i] : -1;
            long before = matcher.outstanding();
            matcher.sent(index, slice.offsets[i] - slice.registered[i], batchStart, time,
                    i < transmitted.length ? transmitted[i] : -1, error, stamp, scratch);
            for (EchoMatcher.Told told : scratch) told(target, told, now);
            scratch.clear();
            long reference = batchStart + slice.registered[i];
            if (error != 0) {
                EchoResult unsent = matcher.settle(index, cancelled);
                if (unsent != null) told(target, unsent, now);
                if (callersStacks && error > 0 && listener != null) {
                    int code = error;
                    dispatcher.tell(() -> listener.sendFailed(code));
                }
            } else if (!frames && time > 0) {
                reference = time;
            } else if (stamp >= 0) {
                reference = stamp;
            }
            // A probe that did not leave has its deadline too: then its target forgets it.
            expiry.add(reference + timeoutMicros, target.place);
            outstanding += matcher.outstanding() - before;
        }
        slicesInFlight--;
        maybeFinish();
    }

    /** A failure the engine's own stack told while its batch sends: handed to the listener's thread at once. */
    void failedNow(EchoTarget target, long index, int error) {
        dispatcher.tell(() -> {
            synchronized (this) {
                long before = target.matcher.outstanding();
                target.matcher.sendFailed(index, error);
                outstanding += target.matcher.outstanding() - before;
            }
            EchoListener listener = settings.listener();
            if (listener != null) listener.sendFailed(error);
        });
    }

    // ---------------------------------------------------------------- the receiving thread

    /**
     * A packet for one of the run's targets that arrived at arrival: the deadlines up to then
     * come first, so that an answer after its probe's deadline is late however soon the
     * receiving thread looked at the time before.
     */
    synchronized void arrived(EchoTarget target, byte[] packet, int ip, long arrival) {
        if (finished) return;
        expire(arrival);
        if (finished) return;
        long before = target.matcher.outstanding();
        List<EchoMatcher.Told> told = target.matcher.arrived(packet, ip, arrival);
        outstanding += target.matcher.outstanding() - before;
        if (told.isEmpty()) return;
        for (EchoMatcher.Told one : told) told(target, one, arrival);
        maybeFinish();
    }

    /** The deadlines passed by now: each such probe unanswered is lost, told now. */
    synchronized void expire(long now) {
        if (finished || expiry.isEmpty() || expiry.headDeadline() > now) return;
        long horizon = timeoutMicros + Math.max(timeoutMicros, LATE_MICROS);
        while (!expiry.isEmpty() && expiry.headDeadline() <= now) {
            EchoTarget target = targets[expiry.take()];
            EchoMatcher matcher = target.matcher;
            long before = matcher.outstanding();
            for (EchoMatcher.Told told : matcher.expire(now)) told(target, told, now);
            matcher.forget(now, horizon);
            outstanding += matcher.outstanding() - before;
        }
        maybeFinish();
    }

    // ---------------------------------------------------------------- telling

    /** A matcher's result: into its target's figures, and to the listener's thread. */
    private void told(EchoTarget target, EchoMatcher.Told told, long now) {
        target.account(told, now);
        EchoListener listener = settings.listener();
        if (listener == null) return;
        EchoResult result = told.result();
        // Anyone who saw a probe can send copies of its reply: duplicates are told while the listener keeps up.
        if (told.duplicate()) dispatcher.tellUnlessBehind(() -> listener.duplicate(result));
        else if (told.late()) dispatcher.tell(() -> listener.late(result));
        else dispatcher.tell(() -> listener.result(result));
    }

    private void told(EchoTarget target, EchoResult result, long now) {
        target.account(result, now);
        EchoListener listener = settings.listener();
        if (listener != null) dispatcher.tell(() -> listener.result(result));
    }

    boolean hasLog() {
        return settings.log() != null;
    }

    /** A line of the engine's stacks for this run: to its log receiver, else to the stack's own log, on its listener's thread. */
    void logLine(String stack, String level, String message, EchoStacks.StackLog own) {
        EchoLog to = settings.log();
        dispatcher.tell(to != null ? () -> to.line(stack, level, message) : () -> own.log(level, message));
    }

    // ---------------------------------------------------------------- ending

    /** Soon: nothing of the run is planned from now on; it ends once the batches holding its probes have returned. */
    void cancel() {
        cancelled = true;
        synchronized (this) {
            maybeFinish();
        }
        engine.wakeLanes();
    }

    /** A stack failed under the run. */
    void fail(Throwable thrown) {
        if (failure == null) failure = thrown;
        cancel();
    }

    private void maybeFinish() {
        if (finished || !active) return;
        boolean over = cancelled ? slicesInFlight == 0 : exhausted && slicesInFlight == 0 && outstanding == 0;
        if (!over) return;
        finished = true;
        dispatcher.tell(this::finish);
    }

    /** On the listener's thread, after every call handed over before: the run's results, its last calls, its end. */
    private void finish() {
        engine.leave(this);
        List<EchoResult> rest = new ArrayList<>();
        EchoRunResults results;
        synchronized (this) {
            long now = Engine.clock();
            List<EchoResults> each = new ArrayList<>(targets.length);
            List<EchoSummary> summaries = new ArrayList<>(targets.length);
            long elapsed = 0;
            for (EchoTarget target : targets) {
                for (EchoResult result : target.matcher.rest(cancelled)) {
                    target.account(result, now);
                    rest.add(result);
                }
                List<EchoResult> list = List.of();
                if (!continuous) {
                    list = target.matcher.results((int) settings.count(), cancelled);
                    // The probes never planned: kept back by the cancel.
                    for (long i = target.matcher.planned(); i < list.size(); i++) {
                        EchoResult kept = list.get((int) i);
                        target.account(kept, now);
                        rest.add(kept);
                    }
                }
                EchoResults one = results(target, list, target.matcher);
                each.add(one);
                summaries.add(one.summary());
                elapsed = Math.max(elapsed, one.summary().elapsedMillis());
            }
            results = new EchoRunResults(each, EchoSummary.of(summaries, localDrops(), elapsed), cancelled || continuous);
        }
        EchoListener listener = settings.listener();
        if (listener != null) {
            for (EchoResult result : rest) dispatcher.attempt(() -> listener.result(result));
            EchoRunResults told = results;
            dispatcher.attempt(() -> listener.finished(told));
        }
        try {
            engine.afterLeave();
        } finally {
            ended.run();
            done.complete(results);
            dispatcher.finish();
        }
    }

    /** The local drops so far, for any thread. */
    synchronized OptionalLong localDropsNow() {
        return localDrops();
    }

    private OptionalLong localDrops() {
        return frames ? OptionalLong.empty() : OptionalLong.of(Math.max(0, drops.getAsLong() - dropsBefore));
    }

    /** A target's results: none yet (matcher null), or at the end with the list kept. */
    private EchoResults results(EchoTarget target, List<EchoResult> list, EchoMatcher matcher) {
        EchoPackets.Run ids = target.ids;
        String address = ids.target().text();
        String source = ids.source().text();
        if (matcher == null) {
            return new EchoResults(target.text, address, source, ids.identifier(), stack, transmitTimesTold, adapterMac,
                    gatewayMac, wall, origin, false, List.of(), 0, frames ? OptionalLong.empty() : OptionalLong.of(0), 0);
        }
        EchoSummary summary = continuous ? new EchoSummary(target.whole, localDrops(), matcher.elapsedMillis())
                : new EchoSummary(list, matcher.duplicates(), matcher.late(), localDrops(), matcher.elapsedMillis());
        return new EchoResults(target.text, address, source, ids.identifier(), stack, transmitTimesTold, adapterMac,
                gatewayMac, wall, origin, cancelled || continuous, list, summary);
    }

    // ---------------------------------------------------------------- the caller's side

    /** The running statistics of every target and of the whole run. */
    synchronized EchoSnapshot snapshot() {
        long now = Engine.clock();
        List<EchoStatistics> each = new ArrayList<>(targets.length);
        Figures whole = new Figures();
        Figures window = new Figures();
        for (EchoTarget target : targets) {
            Figures recent = target.window.sum(now);
            each.add(new EchoStatistics(target.text, target.ids.target().text(), target.whole, recent));
            whole.merge(target.whole);
            window.merge(recent);
        }
        return new EchoSnapshot(each, new EchoStatistics("", "", whole, window), now);
    }

    boolean done() {
        return done.isDone();
    }

    /** Until the run has ended; an interrupt meanwhile cancels it and is kept for the caller. */
    EchoRunResults await() throws MeasurementException {
        if (dispatcher.isOwnThread()) {
            throw new IllegalStateException("await() on the run's own listener thread would wait for itself");
        }
        boolean interrupted = false;
        EchoRunResults results;
        while (true) {
            try {
                results = done.get();
                break;
            } catch (InterruptedException e) {
                interrupted = true;
                cancel();
            } catch (ExecutionException e) {
                throw new IllegalStateException(e.getCause());
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
        // Every call handed over has been made by now.
        dispatcher.join();
        Throwable broke = failure;
        if (broke instanceof MeasurementException) throw (MeasurementException) broke;
        if (broke instanceof RuntimeException) throw (RuntimeException) broke;
        if (broke instanceof Error) throw (Error) broke;
        if (broke != null) throw new MeasurementException("a stack failed during the run: " + broke);
        Throwable held = dispatcher.failure();
        if (held instanceof Error) throw (Error) held;
        if (held != null) throw (RuntimeException) held;
        return results;
    }

    static void awaitQuietly(CountDownLatch latch) {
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
        if (thread == null) return;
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
