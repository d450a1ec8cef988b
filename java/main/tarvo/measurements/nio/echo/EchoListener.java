package tarvo.measurements.nio.echo;

/**
 * Told about a run as it goes. Calls come one at a time, from the run's receiving thread or
 * from the thread that called {@code run()}; a listener may call {@link EchoProbe#cancel()}. A
 * listener that throws does not stop the run: {@code run()} throws its exception at the end.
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
     * A further reply to a probe that was answered already (not in the statistics).
     *
     * @param result the duplicate, as a result of its own
     */
    default void duplicate(EchoResult result) {
    }

    /**
     * A send failed, as the library logged it (on stacks the run opened itself).
     *
     * @param code a Winsock number on the raw stacks, the capture driver's error on the MAC-level stack
     */
    default void sendFailed(int code) {
    }
}
