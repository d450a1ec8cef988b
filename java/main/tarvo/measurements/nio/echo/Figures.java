package tarvo.measurements.nio.echo;

/**
 * Running figures of outcomes as they are told: counts, the round trips' extremes, mean and
 * spread (Welford's sums, which merge without loss), their jitter and a {@link Histogram}; the
 * lateness of the probes that left. Constant room whatever the number of outcomes, but for the
 * histogram's buckets. Not thread-safe: its owner guards it.
 */
final class Figures {
    long sent;
    long sendFailures;
    long notSent;
    long received;
    long icmpErrors;
    long lost;
    long late;
    long duplicates;

    /** Round trips in the moments: the replies, or for a summary's merge the round trips given. */
    long rttCount;
    long rttMin = Long.MAX_VALUE;
    long rttMax = Long.MIN_VALUE;
    double rttMean;
    /** The sum of squared differences from the mean. */
    double rttM2;
    double jitterSum;
    long jitterPairs;
    /** The last round trip told, for the next jitter step; none across a merge. */
    private long lastRtt = -1;
    final Histogram histogram = new Histogram();

    long lateCount;
    long lateMin = Long.MAX_VALUE;
    long lateMax = Long.MIN_VALUE;
    double lateSum;

    /** One outcome as the listener is told it (not a duplicate, not a late answer). */
    void outcome(EchoResult result) {
        switch (result.status()) {
            case REPLY -> {
                sent++;
                received++;
                roundTrip(result.rttValue(), true);
            }
            case LOST -> {
                sent++;
                lost++;
            }
            case TIME_EXCEEDED, UNREACHABLE -> {
                sent++;
                icmpErrors++;
            }
            case SEND_FAILED -> sendFailures++;
            case NOT_SENT -> notSent++;
        }
        if (result.latenessValue() != Long.MIN_VALUE) lateness(result.latenessValue());
    }

    /** A reply that takes the place of an error told before for the same probe: the error goes. */
    void replaceError(EchoResult reply) {
        if (icmpErrors > 0) {
            icmpErrors--;
            sent--;
        }
        sent++;
        received++;
        roundTrip(reply.rttValue(), true);
    }

    /** An answer after its probe was told lost. */
    void lateAnswer() {
        late++;
    }

    void duplicate() {
        duplicates++;
    }

    /** A round trip into the moments and the histogram; into the jitter too when it follows the last one. */
    void roundTrip(long micros, boolean jitter) {
        long n = ++rttCount;
        double delta = micros - rttMean;
        rttMean += delta / n;
        rttM2 += delta * (micros - rttMean);
        rttMin = Math.min(rttMin, micros);
        rttMax = Math.max(rttMax, micros);
        histogram.add(micros);
        if (!jitter) return;
        if (lastRtt >= 0) {
            jitterSum += Math.abs(micros - lastRtt);
            jitterPairs++;
        }
        lastRtt = micros;
    }

    void lateness(long micros) {
        lateCount++;
        lateSum += micros;
        lateMin = Math.min(lateMin, micros);
        lateMax = Math.max(lateMax, micros);
    }

    /** Adds the other's figures (Chan's merge of the spreads; jitter pooled by its pairs). */
    void merge(Figures other) {
        sent += other.sent;
        sendFailures += other.sendFailures;
        notSent += other.notSent;
        icmpErrors += other.icmpErrors;
        lost += other.lost;
        late += other.late;
        duplicates += other.duplicates;
        received += other.received;
        long n = rttCount + other.rttCount;
        if (other.rttCount > 0) {
            double delta = other.rttMean - rttMean;
            rttM2 += other.rttM2 + delta * delta * ((double) rttCount * other.rttCount / n);
            rttMean += delta * other.rttCount / n;
        }
        rttCount = n;
        rttMin = Math.min(rttMin, other.rttMin);
        rttMax = Math.max(rttMax, other.rttMax);
        jitterSum += other.jitterSum;
        jitterPairs += other.jitterPairs;
        histogram.merge(other.histogram);
        lateCount += other.lateCount;
        lateSum += other.lateSum;
        lateMin = Math.min(lateMin, other.lateMin);
        lateMax = Math.max(lateMax, other.lateMax);
    }

    void clear() {
        sent = sendFailures = notSent = received = icmpErrors = lost = late = duplicates = rttCount = 0;
        rttMin = Long.MAX_VALUE;
        rttMax = Long.MIN_VALUE;
        rttMean = rttM2 = jitterSum = 0;
        jitterPairs = 0;
        lastRtt = -1;
        histogram.clear();
        lateCount = 0;
        lateMin = Long.MAX_VALUE;
        lateMax = Long.MIN_VALUE;
        lateSum = 0;
    }

    /** A fresh part of a window goes on from the round trip told before it, as the whole run does. */
    void goOnFrom(Figures before) {
        lastRtt = before.lastRtt;
    }

    /** A copy that shares nothing with this one. */
    Figures copy() {
        Figures copy = new Figures();
        copy.merge(this);
        copy.lastRtt = lastRtt;
        return copy;
    }
}
