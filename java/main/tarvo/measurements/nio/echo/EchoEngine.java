package tarvo.measurements.nio.echo;

import java.time.Duration;
import java.util.Objects;

/**
 * The process's one echo engine: every run that {@link EchoProbe} starts on stacks it opens
 * itself shares its stacks, its receiving thread and its batches, whatever thread started it.
 * The engine opens its stacks at the first run and closes them once no run has used them for
 * the idle time set here, so that runs a few seconds apart do not open them again each time.
 * The raw stacks are opened on the families of the first run's targets (every IPv4 address,
 * 0.0.0.0, every IPv6 address, ::, or both); a later run with a target of a family they lack
 * has them reopened on both before it starts, one stack at a time, so that the runs going on
 * lose no answer and count none twice (meanwhile the other stack sends every slice alone; a
 * reopening takes some 70 ms). Runs {@link EchoProbe#using using} the caller's stacks do not go through it.
 */
public final class EchoEngine {
    /** How long the stacks stay open after the last run, unless set. */
    public static final Duration DEFAULT_IDLE_CLOSE = Duration.ofSeconds(5);

    private static volatile Duration idleClose = DEFAULT_IDLE_CLOSE;

    private EchoEngine() {
    }

    /**
     * How long the engine keeps its stacks open after its last run has ended. A new time applies
     * at once, to an engine idle now too: {@link Duration#ZERO} closes an idle engine before this
     * returns, and from then on closes the stacks before the last run's {@code await()} returns.
     *
     * @param idle zero or more, at most an hour
     * @throws IllegalArgumentException for a negative time or one over an hour
     */
    public static void idleClose(Duration idle) {
        Objects.requireNonNull(idle, "idle");
        if (idle.isNegative() || idle.compareTo(Duration.ofHours(1)) > 0) {
            throw new IllegalArgumentException("idle close out of 0..1 h: " + idle);
        }
        idleClose = idle;
        Engine.idleChanged();
    }

    /**
     * The idle time after which the engine closes its stacks.
     *
     * @return the time, {@link #DEFAULT_IDLE_CLOSE} unless set
     */
    public static Duration idleClose() {
        return idleClose;
    }

    /**
     * Whether the engine holds any stack open now: while runs go, and for the idle time after.
     *
     * @return true while open
     */
    public static boolean stacksOpen() {
        return Engine.anyOpen();
    }
}
