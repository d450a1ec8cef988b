package tarvo.measurements.nio.trace;

import java.util.List;
import java.util.Locale;

/**
 * A continuous trace's running statistics at one moment, an immutable value. Its {@link
 * #toString()} is mtr's report table.
 *
 * @param target the target as given
 * @param address the address traced; "" before the first round
 * @param rounds rounds ended
 * @param hops each hop's figures, by TTL, up to the furthest hop a round ended at
 */
public record TraceSnapshot(String target, String address, long rounds, List<TraceHopStatistics> hops) {
    /**
     * Checks and copies the components.
     *
     * @param target as {@link #target()}
     * @param address as {@link #address()}
     * @param rounds as {@link #rounds()}
     * @param hops as {@link #hops()}
     */
    public TraceSnapshot {
        hops = List.copyOf(hops);
    }

    /**
     * mtr's report ({@code mtr --report -n}): a line per hop with its first responder (??? for
     * none), loss, probes sent, last, average, best and worst round trip and their standard
     * deviation in milliseconds; each further responder on a line of its own below.
     */
    @Override
    public String toString() {
        StringBuilder text = new StringBuilder(String.format(Locale.ROOT, "HOST: %-37s Loss%%   Snt   Last   Avg  Best  Wrst StDev",
                "tarvonio trace to " + target));
        for (TraceHopStatistics hop : hops) {
            String host = hop.responders().isEmpty() ? "???" : hop.responders().get(0).target();
            var f = hop.figures();
            text.append('\n').append(String.format(Locale.ROOT, "%3d.|-- %-35s %5.1f%% %5d %6s %5s %5s %5s %5s", hop.ttl(),
                    host, f.lossPercent(), f.sent(), ms(hop.lastMicros().isPresent() ? hop.lastMicros().getAsLong() : -1),
                    ms(f.avgMicros().isPresent() ? f.avgMicros().getAsDouble() : -1),
                    ms(f.minMicros().isPresent() ? f.minMicros().getAsLong() : -1),
                    ms(f.maxMicros().isPresent() ? f.maxMicros().getAsLong() : -1),
                    ms(f.mdevMicros().isPresent() ? f.mdevMicros().getAsDouble() : -1)));
            for (int i = 1; i < hop.responders().size(); i++) {
                // As mtr -r: indented under the first, no figures of its own.
                text.append('\n').append(String.format(Locale.ROOT, "        %s", hop.responders().get(i).target()));
            }
        }
        return text.toString();
    }

    private static String ms(double micros) {
        return micros < 0 ? "0.0" : String.format(Locale.ROOT, "%.1f", micros / 1000.0);
    }
}
