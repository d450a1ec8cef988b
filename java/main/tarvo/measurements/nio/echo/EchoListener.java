package tarvo.measurements.nio.echo;

/**
 * Told about a run as it goes. Calls come one at a time and in order on one thread of the run's
 * own, made at ordinary priority: never on the thread that sends a batch (which runs at real-time
 * priority) nor on the one that reads the answers, so a slow listener delays neither. Every call
 * is made before {@code run()} or {@link EchoRunning#await()} returns, {@link #finished} last. A
 * listener may call {@link EchoProbe#cancel()} or {@link EchoRunning#cancel()}. A listener that
 * throws does not stop the run: {@code run()} and {@code await()} throw its exception at the end.
 * In a run of many targets every call is about one of them ({@link EchoResult#target()}).
 */
public interface EchoListener {
    /**
     * The stacks are open and the probes are about to leave: once per target, in the order given,
     * before any result.
     *
     * @param run what the run is to one target: target, source, identifier, stack, start
     */
    default void started(EchoResults run) {
    }

    /**
     * A probe's outcome, as it happens: a reply or an error as it arrives (but not before the
     * batch that sent its probe has returned, at most 20 ms after the send, as only then are its
     * send and transmit times told), a loss at its deadline (its timeout after its send, told
     * within 100 ms of it), a refused send once the library has told it, and at the end of a
     * cancelled run the probes it kept back. Each is final: the result
     * {@link EchoResults#results()} keeps for the probe, and the one the statistics count. An
     * answer that arrived at its probe's deadline or later is never one: the probe is lost, the
     * answer {@link #late}.
     *
     * @param result the outcome
     */
    void result(EchoResult result);

    /**
     * An answer to a probe that was told {@link EchoStatus#LOST} already: ping's late reply, with
     * {@link EchoResult#late()} set. Counted in {@link EchoSummary#late()}, neither a duplicate nor a
     * reply; its probe stays lost.
     *
     * @param result the late answer, as a result of its own
     */
    default void late(EchoResult result) {
    }

    /**
     * The run has ended: the last call, with what {@link EchoRunning#await()} returns.
     *
     * @param results every target's results and the run's summary
     */
    default void finished(EchoRunResults results) {
    }

    /**
     * A further reply to a probe that was answered already (not in the statistics; counted in
     * {@link EchoSummary#duplicates()}). Left out while 10,000 calls wait for the listener, as a
     * host that saw a probe may send copies of its reply without end.
     *
     * @param result the duplicate, as a result of its own
     */
    default void duplicate(EchoResult result) {
    }

    /**
     * A send failed, as the library told it. On stacks the run opened itself this comes while the
     * batch still sends, right after the failure, so a {@link EchoProbe#cancel()} from here ends
     * the run before the next probe leaves or soon after; on the caller's stacks it comes once the
     * slice holding the probe has been sent. The probe's {@link EchoStatus#SEND_FAILED} result,
     * with the code, comes once its batch has returned.
     *
     * @param code a Winsock number on the raw stacks (10040: message too long), the capture
     *        driver's Windows error on the MAC-level stack (87: the frame is larger than the MTU)
     */
    default void sendFailed(int code) {
    }
}
