package tarvo.measurements.nio.echo;

/**
 * When each probe of a run is due, from the run's start: the targets take turns, spread evenly
 * over each interval, so target t's probe n (both from 0) is due round(n × interval + t ×
 * spacing) µs after the start, with spacing = interval / targets. A rate limit makes the spacing
 * at least 1/rate and the interval at least targets × spacing, so no two probes of the run are
 * ever closer than the rate allows. Interval 0 without a rate sends everything at once.
 */
final class RunSchedule {
    /** Per target, for a run without count. */
    static final long ENDLESS = Long.MAX_VALUE;

    final int targets;
    final long count;
    final double intervalMicros;
    final double spacingMicros;

    RunSchedule(int targets, long count, double intervalMillis, double probesPerSecond) {
        this.targets = targets;
        this.count = count;
        double interval = intervalMillis * 1000;
        double spacing = interval / targets;
        if (probesPerSecond > 0) {
            spacing = Math.max(spacing, 1e6 / probesPerSecond);
            interval = Math.max(interval, targets * spacing);
        }
        intervalMicros = interval;
        spacingMicros = spacing;
    }

    /** The offset of target t's probe n from the run's start; Long.MAX_VALUE (never) past what a long holds. */
    long offset(long n, int t) {
        return Math.round(n * intervalMicros + t * spacingMicros);
    }

    /**
     * When target t's probe k after target t0's probe n is due, for a run that starts at
     * originMicros: Long.MAX_VALUE where that is past what a long holds, never a time wrapped round.
     */
    long due(long originMicros, long n, int t0, int k) {
        long position = (long) t0 + k;
        long round = n + position / targets;
        if (round >= count || round < n) return Long.MAX_VALUE;
        long offset = offset(round, (int) (position % targets));
        return originMicros > 0 && offset > Long.MAX_VALUE - originMicros ? Long.MAX_VALUE : originMicros + offset;
    }

    /** Probes due less than micros after the start, counted up to at most limit. */
    long dueWithin(long micros, long limit) {
        if (intervalMicros == 0) return Math.min(limit, count == ENDLESS ? limit : count * targets);
        long rounds = (long) Math.min(count == ENDLESS ? Long.MAX_VALUE : count, Math.floor(micros / intervalMicros) + 1);
        return Math.min(limit, rounds * targets);
    }

    /** A cursor over the probes in the order they are due: round by round, target by target. */
    static final class Cursor {
        private final RunSchedule schedule;
        long round;
        int target;

        Cursor(RunSchedule schedule) {
            this.schedule = schedule;
        }

        boolean done() {
            return round >= schedule.count;
        }

        long offset() {
            return schedule.offset(round, target);
        }

        void next() {
            if (++target == schedule.targets) {
                target = 0;
                round++;
            }
        }
    }
}
