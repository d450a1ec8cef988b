package tarvo.measurements.nio.trace;

/**
 * The stopping rule of the Multipath Detection Algorithm (Augustin, Friedman and Teixeira;
 * Veitch, Augustin et al., "Failure control in multipath route tracing"): how many probes, each
 * on a flow of its own, a responder must have been sent through before the next hops seen
 * beyond it are taken to be all it has. Having seen {@code k} next hops, the hypothesis that it
 * has {@code k + 1}, each drawing an equal share of the flows, is rejected once that many
 * probes would all have missed one of them with a probability of at most the failure bound.
 *
 * <p>The bound holds for each such step on its own (the published table's choice, not the
 * paper's division of the bound over all the steps of a trace). With the bound 0.05, 95%
 * confidence, the probes needed having seen 1, 2, 3, … next hops are 6, 11, 16, 21, 27, 33,
 * 38, 44, 51, 57, 63, 70, 76, 83, 90, …
 */
public final class MdaStoppingRule {
    /** The rule at 95% confidence: a failure bound of 0.05 at each step. */
    public static final MdaStoppingRule CONFIDENCE_95 = new MdaStoppingRule(0.05);

    /** The most next hops one responder may be told to have; no router spreads over more. */
    public static final int MAX_NEXT_HOPS = 255;

    private final double failureBound;
    // Filled as asked: an entry is 0 until its first computation, and every thread that
    // computes it writes the same number.
    private final int[] probes = new int[MAX_NEXT_HOPS + 1];

    private MdaStoppingRule(double failureBound) {
        this.failureBound = failureBound;
    }

    /**
     * The rule for another failure bound.
     *
     * @param failureBound the highest probability, above 0 and below 1, that one step stops
     *     with a next hop unseen
     * @return the rule
     * @throws IllegalArgumentException for a bound outside (0, 1)
     */
    public static MdaStoppingRule withFailureBound(double failureBound) {
        if (!(failureBound > 0 && failureBound < 1)) {
            throw new IllegalArgumentException("failure bound " + failureBound + " is not between 0 and 1");
        }
        return new MdaStoppingRule(failureBound);
    }

    /**
     * The highest probability that one step stops with a next hop unseen.
     *
     * @return the failure bound
     */
    public double failureBound() {
        return failureBound;
    }

    /**
     * The probes a responder needs in all, counted from the first, before the next hops seen are
     * taken to be all it has. With none seen yet, as with one: the number to start with.
     *
     * @param nextHopsSeen the distinct next hops its probes have drawn so far, 0 to
     *     {@link #MAX_NEXT_HOPS} - 1
     * @return the probes needed, at least {@code nextHopsSeen + 1}
     * @throws IllegalArgumentException for a count outside that range
     */
    public int probesFor(int nextHopsSeen) {
        if (nextHopsSeen < 0 || nextHopsSeen >= MAX_NEXT_HOPS) {
            throw new IllegalArgumentException("next hops seen " + nextHopsSeen + " is not between 0 and "
                    + (MAX_NEXT_HOPS - 1));
        }
        int seen = Math.max(1, nextHopsSeen);
        int known = probes[seen];
        if (known == 0) {
            known = leastProbesMissingNoneOf(seen + 1, failureBound);
            probes[seen] = known;
        }
        return known;
    }

    /**
     * The fewest probes, each going to one of {@code nextHops} next hops with equal chance, that
     * miss one of them with a probability of at most {@code bound}.
     */
    static int leastProbesMissingNoneOf(int nextHops, double bound) {
        double[] seen = nothingSeen(nextHops);
        for (int sent = 1; ; sent++) {
            oneMoreProbe(seen);
            if (missing(seen) <= bound) return sent;
        }
    }

    /**
     * The chance that {@code sent} probes, each going to one of {@code nextHops} next hops with
     * equal chance, miss one of them.
     */
    static double missProbability(int sent, int nextHops) {
        double[] seen = nothingSeen(nextHops);
        for (int i = 0; i < sent; i++) oneMoreProbe(seen);
        return missing(seen);
    }

    // seen[m]: the chance that the probes so far drew exactly m distinct next hops of
    // seen.length - 1. Summed by the occupancy recurrence rather than by inclusion and exclusion,
    // whose terms of alternating sign lose every digit to cancellation for many next hops and few
    // probes; the chance of a miss is a sum of such terms, exact to the last digits however small.
    private static double[] nothingSeen(int nextHops) {
        double[] seen = new double[nextHops + 1];
        seen[0] = 1;
        return seen;
    }

    private static void oneMoreProbe(double[] seen) {
        int nextHops = seen.length - 1;
        for (int m = nextHops; m >= 1; m--) {
            seen[m] = seen[m] * m / nextHops + seen[m - 1] * (nextHops - m + 1) / nextHops;
        }
        seen[0] = 0;
    }

    private static double missing(double[] seen) {
        double missing = 0;
        for (int m = 0; m < seen.length - 1; m++) missing += seen[m];
        return missing;
    }

    @Override
    public String toString() {
        return "MdaStoppingRule[failure bound " + failureBound + " per step]";
    }
}
