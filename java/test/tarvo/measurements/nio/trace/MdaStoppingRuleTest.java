package tarvo.measurements.nio.trace;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.math.BigDecimal;
import java.math.BigInteger;
import java.math.MathContext;
import org.junit.jupiter.api.Test;

/** The stopping rule against the Multipath Detection Algorithm's published table and exact sums. */
class MdaStoppingRuleTest {
    /** The published probe counts at 95% confidence, having seen 1, 2, … next hops. */
    private static final int[] PUBLISHED_95 = {6, 11, 16, 21, 27, 33, 38, 44, 51, 57, 63, 70, 76, 83, 90};

    @Test
    void ninetyFivePercentIsThePublishedTable() {
        for (int seen = 1; seen <= PUBLISHED_95.length; seen++) {
            assertEquals(PUBLISHED_95[seen - 1], MdaStoppingRule.CONFIDENCE_95.probesFor(seen), seen + " seen");
        }
        assertEquals(6, MdaStoppingRule.CONFIDENCE_95.probesFor(0), "none seen yet: the count to start with");
        assertEquals(0.05, MdaStoppingRule.CONFIDENCE_95.failureBound());
    }

    /** The recurrence against inclusion and exclusion summed exactly in integers. */
    @Test
    void missProbabilityIsTheExactInclusionExclusionSum() {
        for (int nextHops = 1; nextHops <= 12; nextHops++) {
            for (int sent = 0; sent <= 120; sent += 1 + sent / 10) {
                double exact = inclusionExclusion(sent, nextHops);
                double told = MdaStoppingRule.missProbability(sent, nextHops);
                assertEquals(exact, told, 1e-12 * Math.max(exact, 1e-300), sent + " probes over " + nextHops);
            }
        }
        assertEquals(Math.pow(2, -19), MdaStoppingRule.missProbability(20, 2), 0, "2 next hops: 2^(1-n)");
    }

    /** Each count is the least that keeps a miss within the bound: every count at 95%, some at others. */
    @Test
    void everyCountIsTheLeastWithinTheBoundAndGrowsWithTheNextHops() {
        for (MdaStoppingRule rule : new MdaStoppingRule[] {MdaStoppingRule.CONFIDENCE_95,
                MdaStoppingRule.withFailureBound(0.01), MdaStoppingRule.withFailureBound(1e-9)}) {
            int before = 0;
            int step = rule == MdaStoppingRule.CONFIDENCE_95 ? 1 : 23;
            for (int seen = 1; seen < MdaStoppingRule.MAX_NEXT_HOPS; seen += seen < 10 ? 1 : step) {
                int probes = rule.probesFor(seen);
                assertTrue(probes > before && probes > seen, rule + ", " + seen + " seen: " + probes);
                assertTrue(MdaStoppingRule.missProbability(probes, seen + 1) <= rule.failureBound(), rule + ", " + seen);
                assertTrue(MdaStoppingRule.missProbability(probes - 1, seen + 1) > rule.failureBound(), rule + ", " + seen);
                before = probes;
            }
        }
        // 2^(1-n) <= 0.01 from n = 8 on.
        assertEquals(8, MdaStoppingRule.withFailureBound(0.01).probesFor(1));
    }

    @Test
    void boundsAndCountsOutsideTheirRangesAreRejected() {
        for (double bound : new double[] {0, 1, -0.05, 1.5, Double.NaN}) {
            assertThrows(IllegalArgumentException.class, () -> MdaStoppingRule.withFailureBound(bound), "bound " + bound);
        }
        for (int seen : new int[] {-1, MdaStoppingRule.MAX_NEXT_HOPS, Integer.MAX_VALUE}) {
            assertThrows(IllegalArgumentException.class, () -> MdaStoppingRule.CONFIDENCE_95.probesFor(seen), seen + " seen");
        }
    }

    /** The chance that sent probes over nextHops miss one: sum over j of (-1)^(j+1) C(K, j) ((K - j) / K)^n. */
    private static double inclusionExclusion(int sent, int nextHops) {
        BigInteger sum = BigInteger.ZERO;
        BigInteger choose = BigInteger.ONE;
        for (int j = 1; j < nextHops; j++) {
            choose = choose.multiply(BigInteger.valueOf(nextHops - j + 1)).divide(BigInteger.valueOf(j));
            BigInteger term = choose.multiply(BigInteger.valueOf(nextHops - j).pow(sent));
            sum = j % 2 == 1 ? sum.add(term) : sum.subtract(term);
        }
        if (sent == 0) return nextHops > 0 ? 1 : 0;
        return new BigDecimal(sum).divide(new BigDecimal(BigInteger.valueOf(nextHops).pow(sent)), MathContext.DECIMAL128)
                .doubleValue();
    }
}
