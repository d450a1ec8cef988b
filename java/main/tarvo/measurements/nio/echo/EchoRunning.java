package tarvo.measurements.nio.echo;

import java.util.OptionalLong;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * A run in progress, as {@link EchoProbe#start()} hands it back: its statistics at any moment,
 * its cancel, and its end. Every method may be called from any thread, a listener's included
 * ({@link #await()} excepted there: the listener's thread tells the run's end, and await() on it
 * throws an {@link IllegalStateException}).
 */
public final class EchoRunning {
    private final EchoRun run;

    EchoRunning(EchoRun run) {
        this.run = run;
    }

    /**
     * The running statistics of every target and of the whole run, as told so far.
     *
     * @return the snapshot
     */
    public EchoSnapshot snapshot() {
        return run.snapshot();
    }

    /**
     * Packets this machine's receive queue dropped since the run started, as the listening stack
     * tells them: the machine's figure, shared by every run on the engine's stacks, so it cannot
     * say which target lost a reply; the figure {@link EchoSummary#localDrops()} gives at the end.
     *
     * @return the count, or empty where the stack does not tell it (the MAC-level stack)
     */
    public OptionalLong localDrops() {
        return run.localDropsNow();
    }

    /**
     * Ends the run soon, from any thread: no probe of it is handed to the stacks after this
     * returns, those handed over already leave (within the engine's slice, 20 ms), and once they
     * have, the probes sent and unanswered are {@link EchoStatus#LOST} and the rest of a finite
     * run {@link EchoStatus#NOT_SENT}. A continuous run ends only so. Nothing happens once the
     * run has ended.
     */
    public void cancel() {
        run.cancel();
    }

    /**
     * Waits until the run has ended (a finite run when every probe has an outcome, a continuous
     * one once cancelled) and every listener call has been made. An interrupt of the waiting
     * thread cancels the run; the wait goes on until it has ended, and the interrupt is kept.
     *
     * @return every target's results and the run's summary
     * @throws MeasurementException when a stack failed during the run
     * @throws RuntimeException or {@link Error}: the first a listener or log receiver threw
     */
    public EchoRunResults await() throws MeasurementException {
        return run.await();
    }

    /**
     * Whether the run has ended and {@link #await()} would return at once.
     *
     * @return true once ended
     */
    public boolean done() {
        return run.done();
    }

    @Override
    public String toString() {
        return "EchoRunning[" + (run.done() ? "ended" : run.cancelled() ? "cancelled, ending" : "running") + "]";
    }
}
