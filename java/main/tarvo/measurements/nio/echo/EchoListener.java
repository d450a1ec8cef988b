package tarvo.measurements.nio.echo;

/**
 * Told about a run as it goes. Calls come one at a time and in order on one thread of the run's
 * own, made at ordinary priority: never on the thread that sends a batch (which runs at real-time
 * priority) nor on the one that reads the answers, so a slow listener delays neither. Every call
 * is made before {@code run()} returns. A listener may call {@link EchoProbe#cancel()}. A listener
 * that throws does not stop the run: {@code run()} throws its exception at the end.
 */
public interface EchoListener {
    /**
     * The stacks are open and the probes are about to leave.
     *
     * @param run what the run is: target, source, identifier, stack
     */
    default void started(EchoResults run) {
    }

    /**
     * A probe's outcome, once known: a reply or an error as it arrives, the rest when the run
     * ends. A reply that arrives while probes are still leaving times its round trip from the
     * send stamp; {@link EchoResults#results()} uses the transmit time where the library told one.
     *
     * @param result the outcome
     */
    void result(EchoResult result);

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
     * with the code, comes at the end of the run.
     *
     * @param code a Winsock number on the raw stacks (10040: message too long), the capture
     *        driver's Windows error on the MAC-level stack (87: the frame is larger than the MTU)
     */
    default void sendFailed(int code) {
    }
}
