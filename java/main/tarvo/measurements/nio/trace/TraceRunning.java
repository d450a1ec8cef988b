package tarvo.measurements.nio.trace;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.OptionalLong;
import java.util.TreeMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;
import tarvo.measurements.nio.echo.EchoStatistics;
import tarvo.measurements.nio.echo.EchoStatus;
import tarvo.measurements.nio.echo.TraceProbes;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * A continuous (mtr-style) trace: rounds of the trace on the engine, one each interval, on a
 * thread of its own, with running statistics of each hop and each of its responders. Its
 * memory is bounded by the hops and {@value #MOST_RESPONDERS} responders each, whatever the
 * number of rounds; no round's results are kept but the last.
 */
public final class TraceRunning {
    /** Responders kept per hop; more are counted in the hop's figures only. */
    public static final int MOST_RESPONDERS = 16;

    private static final class HopTally {
        final TraceProbes.Tally whole = new TraceProbes.Tally();
        final Map<String, TraceProbes.Tally> responders = new LinkedHashMap<>();
        long last = -1;
    }

    private final Trace.Settings settings;
    private final TraceListener listener;
    private final int rounds;
    private final long intervalNanos;
    private final Thread thread;
    private final CountDownLatch done = new CountDownLatch(1);

    // Guarded by this.
    private final TreeMap<Integer, HopTally> hops = new TreeMap<>();
    private long roundsEnded;
    private String address = "";
    private TraceResults last;
    private TraceRound current;
    private boolean cancelled;
    private Throwable failure;

    TraceRunning(Trace.Settings settings, TraceListener listener, int rounds, double intervalMillis) {
        this.settings = settings;
        this.listener = listener;
        this.rounds = rounds;
        this.intervalNanos = (long) (intervalMillis * 1_000_000);
        thread = new Thread(this::loop, "tarvonio trace " + settings.target());
        thread.setDaemon(true);
        thread.start();
    }

    private void loop() {
        long start = System.nanoTime();
        try {
            for (long r = 0; rounds == 0 || r < rounds; r++) {
                long due = start + r * intervalNanos;
                for (long now = System.nanoTime(); now - due < 0 && !isCancelled(); now = System.nanoTime()) {
                    LockSupport.parkNanos(Math.min(due - now, 50_000_000));
                }
                TraceRound round = new TraceRound(settings, listener);
                synchronized (this) {
                    if (cancelled) break;
                    current = round;
                }
                TraceResults results = round.run();
                synchronized (this) {
                    current = null;
                    if (results.cancelled()) break;
                    account(results);
                }
                listener.round(results);
            }
            TraceResults end;
            synchronized (this) {
                end = last;
            }
            if (end != null) listener.finished(end);
        } catch (MeasurementException | RuntimeException | Error e) {
            synchronized (this) {
                failure = e;
            }
        } finally {
            done.countDown();
        }
    }

    private synchronized boolean isCancelled() {
        return cancelled;
    }

    /** On the lock: one round's hops into the running figures. */
    private void account(TraceResults results) {
        roundsEnded++;
        address = results.address();
        last = results;
        for (TraceHop hop : results.hops()) {
            HopTally tally = hops.computeIfAbsent(hop.ttl(), ttl -> new HopTally());
            for (TraceProbe probe : hop.probes()) {
                if (probe.answered()) {
                    long rtt = probe.rttMicros().orElse(0);
                    tally.whole.answered(rtt);
                    tally.last = rtt;
                    String from = probe.from().get();
                    TraceProbes.Tally own = tally.responders.get(from);
                    if (own == null && tally.responders.size() < MOST_RESPONDERS) {
                        own = new TraceProbes.Tally();
                        tally.responders.put(from, own);
                    }
                    if (own != null) own.answered(rtt);
                } else if (probe.status() == EchoStatus.LOST) {
                    tally.whole.lost();
                }
            }
        }
    }

    /**
     * The running statistics now.
     *
     * @return each hop's figures over the rounds ended
     */
    public synchronized TraceSnapshot snapshot() {
        List<TraceHopStatistics> list = new ArrayList<>(hops.size());
        for (Map.Entry<Integer, HopTally> entry : hops.entrySet()) {
            HopTally tally = entry.getValue();
            List<EchoStatistics> responders = new ArrayList<>(tally.responders.size());
            for (Map.Entry<String, TraceProbes.Tally> one : tally.responders.entrySet()) {
                responders.add(one.getValue().statistics(one.getKey(), one.getKey()));
            }
            list.add(new TraceHopStatistics(entry.getKey(), tally.whole.statistics("hop " + entry.getKey(), ""),
                    tally.last < 0 ? OptionalLong.empty() : OptionalLong.of(tally.last), responders));
        }
        return new TraceSnapshot(settings.target(), address, roundsEnded, list);
    }

    /**
     * The last round's results.
     *
     * @return them, or null before the first round ended
     */
    public synchronized TraceResults lastRound() {
        return last;
    }

    /** Ends the rounds soon, from any thread: the round going on is cancelled and not counted. */
    public void cancel() {
        TraceRound round;
        synchronized (this) {
            cancelled = true;
            round = current;
        }
        if (round != null) round.cancel();
        LockSupport.unpark(thread);
    }

    /**
     * Whether the rounds have ended.
     *
     * @return true once they have
     */
    public boolean done() {
        return done.getCount() == 0;
    }

    /**
     * Until the rounds have ended (all of them, or by a cancel); an interrupt meanwhile cancels
     * them and is kept for the caller.
     *
     * @return the statistics at the end
     * @throws MeasurementException when a round failed, as {@link Trace#run()}
     */
    public TraceSnapshot await() throws MeasurementException {
        boolean interrupted = false;
        while (true) {
            try {
                done.await();
                break;
            } catch (InterruptedException e) {
                interrupted = true;
                cancel();
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
        Throwable broke;
        synchronized (this) {
            broke = failure;
        }
        if (broke instanceof MeasurementException measurement) throw measurement;
        if (broke instanceof RuntimeException runtime) throw runtime;
        if (broke instanceof Error error) throw error;
        return snapshot();
    }
}
