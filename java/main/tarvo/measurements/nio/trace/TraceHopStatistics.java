package tarvo.measurements.nio.trace;

import java.util.List;
import java.util.OptionalLong;
import tarvo.measurements.nio.echo.EchoStatistics;

/**
 * One hop's running figures over the rounds of a continuous trace, an immutable value. Its
 * figures are echo statistics whose received counts the probes answered, by anybody: loss,
 * best, average, worst, spread and percentiles of their round trips (microseconds).
 *
 * @param ttl the hop's TTL
 * @param figures the hop's figures over every responder
 * @param lastMicros the round trip of its last answer
 * @param responders each host that answered, in the order it first did, its own figures
 *        (target() its address); at most {@value TraceRunning#MOST_RESPONDERS}
 */
public record TraceHopStatistics(int ttl, EchoStatistics figures, OptionalLong lastMicros,
        List<EchoStatistics> responders) {
    /**
     * Checks and copies the components.
     *
     * @param ttl as {@link #ttl()}
     * @param figures as {@link #figures()}
     * @param lastMicros as {@link #lastMicros()}
     * @param responders as {@link #responders()}
     */
    public TraceHopStatistics {
        responders = List.copyOf(responders);
    }
}
