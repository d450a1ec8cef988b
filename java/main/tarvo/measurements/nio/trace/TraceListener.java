package tarvo.measurements.nio.trace;

/**
 * Told about a trace as it goes: each probe's outcome as it is decided, on the listener thread
 * of its round (in order); each round's end and the trace's end on the thread that runs it (the
 * caller's for {@link Trace#run()}, the rounds' thread for {@link Trace#start()}). A listener
 * that throws ends nothing early: {@code run()} or {@code await()} throws its exception at the
 * end of its round.
 */
public interface TraceListener {
    /**
     * A probe's outcome, final.
     *
     * @param probe the outcome
     */
    default void probe(TraceProbe probe) {
    }

    /**
     * One round of a continuous trace has ended.
     *
     * @param round its results
     */
    default void round(TraceResults round) {
    }

    /**
     * The trace has ended: a single trace's results, or a continuous trace's last round.
     *
     * @param results its results
     */
    default void finished(TraceResults results) {
    }
}
