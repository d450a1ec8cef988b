package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * What answers count for, fed to the matcher as a run would feed it: the batch handed over, bytes
 * arriving at their times, the batch's told send times. Over random runs on the raw stacks' and
 * the MAC-level stack's stamps; nothing here needs a socket.
 */
class EchoMatcherTest {
    private static final int SOURCE = 0xC0000201;
    private static final int TARGET = 0xC6336401;
    private static final int ROUTER = 0xC0000202;
    private static final long INTERVAL = 1000;
    /** The run's clock just before it handed the batch over; the library's start comes a little later. */
    private static final long READING = 50_000_000_000L;
    private static final long START = READING + 37;
    /** Long enough for every answer these tests send but the late ones. */
    private static final long TIMEOUT = 1_000_000;

    /** A run, its matcher with the batch handed over, and when each probe really left. */
    private static final class Batch {
        final EchoPackets.Run run;
        final boolean frames;
        final EchoMatcher matcher;
        final long[] sendTimes;
        final int[] errors;
        /** The kernel's transmit times as the batch tells them: none (-1) unless a test sets them. */
        final long[] transmitted;
        final List<EchoMatcher.Told> told = new ArrayList<>();

        Batch(Random random, boolean frames) {
            this(random, frames, TIMEOUT);
        }

        Batch(Random random, boolean frames, long timeout) {
            EchoPackets.Run drawn = EchoAnswers.randomRun(random, SOURCE, TARGET);
            int stampBytes = frames ? 8 : 4;
            run = new EchoPackets.Run(SOURCE, TARGET, drawn.identifier(), 3 + drawn.count(), drawn.authenticators(),
                    stampBytes, stampBytes + 8 + random.nextInt(60));
            this.frames = frames;
            long[] offsets = EchoRun.offsets(run.count(), INTERVAL / 1000.0);
            matcher = new EchoMatcher(run, frames, offsets, timeout);
            matcher.handedOver(0, run.count(), 0, READING);
            sendTimes = new long[run.count()];
            errors = new int[run.count()];
            transmitted = new long[run.count()];
            Arrays.fill(transmitted, -1);
            for (int i = 0; i < sendTimes.length; i++) sendTimes[i] = START + offsets[i] + random.nextInt(40);
        }

        long earliest(int seq) {
            return READING + (seq - 1) * INTERVAL;
        }

        /** What the stamp of probe seq reads: a few µs before its send time. */
        long stamp(int seq) {
            return sendTimes[seq - 1] - 2;
        }

        byte[] request(int seq) {
            return EchoAnswers.request(run, seq, frames ? stamp(seq) : stamp(seq) & 0xFFFFFFFFL);
        }

        void arrive(byte[] packet, long at) {
            told.addAll(matcher.arrived(packet, 0, at));
        }

        List<EchoResult> sent() {
            // The MAC-level stack tells 0 for a frame sent, without a time.
            long[] told = frames ? new long[sendTimes.length] : sendTimes.clone();
            for (int i = 0; i < errors.length; i++) {
                if (errors[i] != 0) told[i] = -1;
            }
            // The stamps each probe was sent with, as the library tells them.
            long[] stamps = new long[sendTimes.length];
            for (int i = 0; i < stamps.length; i++) stamps[i] = errors[i] != 0 ? -1 : stamp(i + 1);
            this.told.addAll(matcher.sent(0, run.count(), 0, START, told, transmitted.clone(), errors.clone(), stamps));
            return matcher.results(false);
        }
    }

    private static void noNegativeRoundTrip(List<EchoResult> results) {
        for (EchoResult result : results) {
            if (result.rttMicros().isPresent()) assertTrue(result.rttMicros().getAsLong() >= 0, result.toString());
        }
    }

    private static List<EchoResult> told(Batch batch) {
        List<EchoResult> results = new ArrayList<>();
        for (EchoMatcher.Told told : batch.told) results.add(told.result());
        return results;
    }

    @Test
    void anAnswerCountsFromTheMomentItsProbeCouldHaveLeftAndIsTimedFromTheLibrarysStart() {
        Random random = new Random(31);
        for (int round = 0; round < 400; round++) {
            Batch batch = new Batch(random, random.nextBoolean());
            int seq = 1 + random.nextInt(batch.run.count());
            byte[] reply = EchoAnswers.reply(batch.request(seq), 61);
            batch.arrive(reply, batch.earliest(seq) - 1 - random.nextInt(1_000_000));
            assertEquals(List.of(), batch.told, "before the probe could have left");
            long arrival = batch.sendTimes[seq - 1] + 50 + random.nextInt(5000);
            batch.arrive(reply, arrival);
            assertEquals(List.of(), batch.told, "held until its batch tells the send");

            EchoResult result = batch.sent().get(seq - 1);
            assertEquals(List.of(result), told(batch), "told once the send is, as it is kept");
            assertEquals(arrival - batch.stamp(seq), result.rttMicros().getAsLong(), "from the stamp: no transmit time told");
            assertEquals(EchoStatus.REPLY, result.status());
            long send = batch.frames ? batch.stamp(seq) : batch.sendTimes[seq - 1];
            assertEquals(send, result.sendMicros().getAsLong());
            assertEquals(send - (START + (seq - 1) * INTERVAL), result.latenessMicros().getAsLong(),
                    "from the library's own start");
            assertEquals((seq - 1) * INTERVAL, result.scheduledMicros());
        }
    }

    @Test
    void aStampBeforeItsProbeCouldHaveLeftOrAfterItsArrivalIsNoReply() {
        Random random = new Random(5);
        for (int round = 0; round < 200; round++) {
            Batch batch = new Batch(random, true);
            int seq = 1 + random.nextInt(batch.run.count());
            long arrival = batch.sendTimes[seq - 1] + 100;
            for (long stamp : new long[] {batch.earliest(seq) - 1, arrival + 1}) {
                batch.arrive(EchoAnswers.reply(EchoAnswers.request(batch.run, seq, stamp), 64), arrival);
            }
            assertEquals(List.of(), batch.told);
            assertEquals(EchoStatus.LOST, batch.sent().get(seq - 1).status());
        }
    }

    /**
     * A host that knows the identifier forges errors for a probe before it leaves, with every
     * checksum, in RFC 792's short quote and with the stamp the probe will carry: none counts, and
     * the probe's real short-quoted error still does.
     */
    @Test
    void forgedErrorsWithEveryChecksumBeforeTheProbeLeftCountForNothing() {
        Random random = new Random(65536);
        Batch batch = new Batch(random, false);
        int seq = batch.run.count();
        byte[] request = batch.request(seq);
        int stampEnd = 28 + batch.run.stampBytes();
        for (int checksum = 0; checksum < 0x10000; checksum++) {
            for (int quoted : new int[] {28, stampEnd}) {
                byte[] forged = request.clone();
                EchoAnswers.put16(forged, 22, checksum);
                long at = batch.earliest(seq) - 1 - (checksum & 0xFFF);
                batch.arrive(EchoAnswers.complaint(ROUTER, EchoPackets.TIME_EXCEEDED, 0, forged, quoted), at);
            }
        }
        assertEquals(List.of(), batch.told);
        // The real one, as RFC 792 routers quote it, after the probe left.
        batch.arrive(EchoAnswers.complaint(ROUTER, EchoPackets.TIME_EXCEEDED, 0, request, 28),
                batch.sendTimes[seq - 1] + 300);
        assertEquals(List.of(), batch.told, "waits for the send time");
        List<EchoResult> results = batch.sent();
        assertEquals(EchoStatus.TIME_EXCEEDED, results.get(seq - 1).status(), results.toString());
        assertEquals(List.of(results.get(seq - 1)), told(batch));
        noNegativeRoundTrip(results);
    }

    /** A flood for one probe after it left fills that probe's few places, never another's. */
    @Test
    void aFloodAfterTheSendCostsNoOtherProbeItsErrorAndLosesToItsReply() {
        Random random = new Random(12);
        Batch batch = new Batch(random, false);
        int flooded = 1;
        int other = 2;
        int replied = 3;
        for (int target : new int[] {flooded, replied}) {
            byte[] request = batch.request(target);
            for (int checksum = 0; checksum < 0x10000; checksum++) {
                byte[] forged = request.clone();
                EchoAnswers.put16(forged, 22, checksum);
                batch.arrive(EchoAnswers.complaint(ROUTER, EchoPackets.UNREACHABLE, 1, forged, 28),
                        batch.sendTimes[target - 1] + 10 + checksum);
            }
        }
        batch.arrive(EchoAnswers.complaint(ROUTER, EchoPackets.UNREACHABLE, 1, batch.request(other), 28),
                batch.sendTimes[other - 1] + 400);
        batch.arrive(EchoAnswers.reply(batch.request(replied), 64), batch.sendTimes[replied - 1] + 500);
        List<EchoResult> results = batch.sent();
        assertEquals(EchoStatus.UNREACHABLE, results.get(other - 1).status(), results.toString());
        assertEquals(EchoStatus.REPLY, results.get(replied - 1).status(), results.toString());
        noNegativeRoundTrip(results);
    }

    @Test
    void aReplyByItsAuthenticatorWinsOverAnErrorByItsChecksumAlone() {
        Random random = new Random(3);
        for (boolean replyFirst : new boolean[] {false, true}) {
            Batch batch = new Batch(random, false);
            int seq = 1;
            byte[] request = batch.request(seq);
            byte[] shortError = EchoAnswers.complaint(ROUTER, EchoPackets.TIME_EXCEEDED, 0, request, 28);
            byte[] reply = EchoAnswers.reply(request, 64);
            long send = batch.sendTimes[seq - 1];
            if (replyFirst) batch.arrive(reply, send + 100);
            batch.arrive(shortError, send + 200);
            batch.sent();
            if (!replyFirst) {
                assertEquals(EchoStatus.TIME_EXCEEDED, told(batch).get(0).status(), "checked once the send is told");
                batch.arrive(reply, send + 300);
            }
            List<EchoResult> results = batch.matcher.results(false);
            assertEquals(EchoStatus.REPLY, results.get(seq - 1).status(), results.toString());
            assertEquals(EchoStatus.REPLY, told(batch).get(told(batch).size() - 1).status());
        }
    }

    /**
     * A short quote holds the probe's checksum and nothing more: it counts only for the stamp the
     * probe was sent with, not for one a microsecond beside it, nor where no stamp was told.
     */
    @Test
    void aShortQuoteCountsOnlyWithTheChecksumOfTheStampTheProbeWasSentWith() {
        Random random = new Random(792);
        for (int round = 0; round < 100; round++) {
            Batch batch = new Batch(random, false);
            int seq = 1 + random.nextInt(batch.run.count());
            long stamp = batch.stamp(seq);
            long beside = stamp + (random.nextBoolean() ? -1 : 1) * (1 + random.nextInt(200));
            byte[] forged = EchoAnswers.complaint(ROUTER, EchoPackets.TIME_EXCEEDED, 0,
                    EchoAnswers.request(batch.run, seq, beside & 0xFFFFFFFFL), 28);
            long send = batch.sendTimes[seq - 1];
            batch.arrive(forged, send + 100);
            assertEquals(EchoStatus.LOST, batch.sent().get(seq - 1).status(), "the checksum of stamp " + beside);

            Batch real = new Batch(random, false);
            int realSeq = 1 + random.nextInt(real.run.count());
            byte[] error = EchoAnswers.complaint(ROUTER, EchoPackets.TIME_EXCEEDED, 0, real.request(realSeq), 28);
            real.arrive(error, real.sendTimes[realSeq - 1] + 100);
            assertEquals(EchoStatus.TIME_EXCEEDED, real.sent().get(realSeq - 1).status());
        }
    }

    /**
     * The probe's send failed: the error this machine sent itself about it is never told, nor
     * anything else about it; an error from this machine about a probe that did leave is told once
     * its send is.
     */
    @Test
    void aProbeWhoseSendFailedIsNeverAnswered() {
        Random random = new Random(10040);
        Batch batch = new Batch(random, false);
        int failed = 2;
        int left = 3;
        for (int seq : new int[] {failed, left}) {
            byte[] local = EchoAnswers.complaint(SOURCE, EchoPackets.UNREACHABLE, 4, batch.request(seq),
                    batch.request(seq).length);
            batch.arrive(local, batch.sendTimes[seq - 1] + 5);
        }
        assertEquals(List.of(), batch.told, "held until the send is told");
        batch.matcher.sendFailed(failed - 1, 10040);
        batch.arrive(EchoAnswers.reply(batch.request(failed), 64), batch.sendTimes[failed - 1] + 50);
        batch.errors[failed - 1] = 10040;
        int last = batch.run.count();
        batch.errors[last - 1] = 10065;
        List<EchoResult> results = batch.sent();
        EchoResult refused = results.get(failed - 1);
        assertEquals(EchoStatus.SEND_FAILED, refused.status(), results.toString());
        assertEquals(10040, refused.sendError().getAsInt());
        assertEquals(EchoStatus.UNREACHABLE, results.get(left - 1).status(), results.toString());
        assertEquals(List.of(results.get(left - 1)), told(batch));
        // ping's time: from the start to the last attempt, a failed one at its due time.
        assertEquals((last - 1) * INTERVAL / 1000, batch.matcher.elapsedMillis());
    }

    @Test
    void anAnswerHeldForItsSendIsNeverToldWhenTheSendTurnsOutLater() {
        Batch batch = new Batch(new Random(8), false);
        int seq = 2;
        // Only one who knows the key could make this: the rule holds all the same.
        batch.sendTimes[seq - 1] += 5000;
        long arrival = batch.sendTimes[seq - 1] - 1000;
        batch.arrive(EchoAnswers.reply(EchoAnswers.request(batch.run, seq, (arrival - 10) & 0xFFFFFFFFL), 64), arrival);
        assertEquals(List.of(), batch.told, "held for the send");
        assertEquals(EchoStatus.LOST, batch.sent().get(seq - 1).status());
        assertEquals(List.of(), batch.told, "never told: it came before the probe left");
    }

    /**
     * Answers that come while the batch sends and after it returned, copies among them: every
     * result told is final, the one the run keeps, timed from the transmit time the batch told.
     */
    @Test
    void everyResultToldIsTheOneKeptTimedFromTheTransmitTime() {
        Random random = new Random(1822);
        for (int round = 0; round < 200; round++) {
            boolean frames = random.nextBoolean();
            Batch batch = new Batch(random, frames);
            int count = batch.run.count();
            if (!frames) {
                for (int i = 0; i < count; i++) batch.transmitted[i] = batch.sendTimes[i] + 1 + random.nextInt(20);
            }
            List<byte[]> replies = new ArrayList<>();
            List<Long> arrivals = new ArrayList<>();
            for (int seq = 1; seq <= count; seq++) {
                if (random.nextInt(4) == 0) continue;
                for (int copies = 1 + random.nextInt(2); copies > 0; copies--) {
                    replies.add(EchoAnswers.reply(batch.request(seq), 64));
                    arrivals.add(batch.sendTimes[seq - 1] + 30 + random.nextInt(3000));
                }
            }
            int beforeReturn = random.nextInt(replies.size() + 1);
            for (int i = 0; i < beforeReturn; i++) batch.arrive(replies.get(i), arrivals.get(i));
            assertEquals(List.of(), batch.told, "nothing before the batch returns");
            batch.sent();
            for (int i = beforeReturn; i < replies.size(); i++) batch.arrive(replies.get(i), arrivals.get(i));
            List<EchoResult> kept = batch.matcher.results(false);
            int outcomes = 0;
            for (EchoMatcher.Told told : batch.told) {
                EchoResult result = told.result();
                if (told.duplicate()) continue;
                outcomes++;
                assertEquals(kept.get(result.sequence() - 1), result, "told as kept");
                assertEquals(!frames, result.rttFromTransmitTime(), result.toString());
            }
            assertEquals(kept.stream().filter(r -> r.status() == EchoStatus.REPLY).count(), outcomes);
            assertEquals(replies.size() - outcomes, batch.matcher.duplicates());
        }
    }

    /**
     * An answer that arrives at its probe's deadline or later is late, the probe lost first, when
     * nobody looked at the deadline before (held for the send or not); one before it is a reply.
     * A timeout of 0 lets no answer count.
     */
    @ParameterizedTest(name = "timeout {0} us, answer {1} us after the send, before the batch returns: {2}")
    @CsvSource({
        "200000, 199999, false, REPLY",
        "200000, 200000, false, LOST",
        "200000, 350000, false, LOST",
        "200000, 150000, true, REPLY",
        "200000, 250000, true, LOST",
        "0, 1, false, LOST",
        "0, 1, true, LOST",
        "0, 0, true, LOST",
    })
    void anAnswerAtOrAfterItsDeadlineIsLateWhoeverLookedAtTheTime(long timeout, long after, boolean held, EchoStatus outcome) {
        Batch batch = new Batch(new Random(timeout + after), false, timeout);
        // The kernel tells each transmit time, a microsecond after the send.
        for (int i = 0; i < batch.transmitted.length; i++) batch.transmitted[i] = batch.sendTimes[i] + 1;
        int seq = 1;
        byte[] reply = EchoAnswers.reply(batch.request(seq), 64);
        long arrival = batch.sendTimes[seq - 1] + after;
        if (held) batch.arrive(reply, arrival);
        batch.sent();
        if (!held) batch.arrive(reply, arrival);
        assertEquals(outcome, batch.matcher.results(false).get(seq - 1).status(), batch.told.toString());
        List<EchoMatcher.Told> mine = new ArrayList<>();
        for (EchoMatcher.Told told : batch.told) {
            if (told.result().sequence() == seq) mine.add(told);
        }
        if (outcome == EchoStatus.REPLY) {
            assertEquals(1, mine.size(), mine.toString());
            assertTrue(!mine.get(0).late() && mine.get(0).result().rttMicros().getAsLong() < timeout, mine.toString());
            assertEquals(0, batch.matcher.late());
        } else {
            assertEquals(2, mine.size(), "lost, then late: " + mine);
            assertEquals(EchoStatus.LOST, mine.get(0).result().status());
            assertTrue(mine.get(1).late() && mine.get(1).result().late(), mine.toString());
            assertEquals(1, batch.matcher.late());
            assertEquals(0, batch.matcher.answered());
        }
    }

    /**
     * A probe unanswered a timeout after its send is lost then, in order, and only once its batch
     * told the send; a reply after that is late (the probe stays lost), a second one a duplicate.
     */
    @Test
    void aProbeIsLostAtItsDeadlineAndAReplyAfterThatIsLate() {
        long timeout = 200_000;
        Batch batch = new Batch(new Random(200), false, timeout);
        long lastSend = batch.sendTimes[batch.run.count() - 1];
        assertEquals(List.of(), batch.matcher.expire(lastSend + timeout), "the batch has not told the sends");
        batch.sent();
        long firstSend = batch.sendTimes[0];
        assertEquals(List.of(), batch.matcher.expire(firstSend + timeout - 1));
        List<EchoMatcher.Told> lost = batch.matcher.expire(firstSend + timeout + INTERVAL);
        List<Integer> lostSeqs = new ArrayList<>();
        for (EchoMatcher.Told told : lost) {
            assertEquals(EchoStatus.LOST, told.result().status());
            lostSeqs.add(told.result().sequence());
        }
        assertTrue(lostSeqs.size() >= 1 && lostSeqs.get(0) == 1, lostSeqs.toString());
        for (int i = 1; i < lostSeqs.size(); i++) assertEquals(lostSeqs.get(i - 1) + 1, lostSeqs.get(i), "in order");
        assertEquals(List.of(), batch.matcher.expire(firstSend + timeout + INTERVAL), "told once");

        byte[] reply = EchoAnswers.reply(batch.request(1), 64);
        List<EchoMatcher.Told> late = batch.matcher.arrived(reply, 0, firstSend + timeout + 5 * INTERVAL);
        assertEquals(1, late.size());
        assertTrue(late.get(0).late() && late.get(0).result().late(), late.toString());
        assertEquals(EchoStatus.REPLY, late.get(0).result().status());
        List<EchoMatcher.Told> again = batch.matcher.arrived(reply, 0, firstSend + timeout + 6 * INTERVAL);
        assertTrue(again.get(0).duplicate() && !again.get(0).late(), again.toString());
        assertEquals(1, batch.matcher.late());
        assertEquals(EchoStatus.LOST, batch.matcher.results(false).get(0).status(), "the probe stays lost");
    }

    /**
     * A continuous run's target past 65,535 probes: sequences go on from 0, the matcher keeps only
     * the probes of the last two timeouts, and a reply to a probe 65,536 before one in flight
     * carries the same sequence but not its authenticator, so it never counts for it.
     */
    @Test
    void aContinuousTargetGoesOnPast65535ProbesRememberingOnlyItsLastOnes() {
        EchoPackets.Run run = new EchoPackets.Run(SOURCE, TARGET, 0x4242, 65535, EchoAnswers.keys(new Random(65536)), 4, 16);
        long interval = 100;
        long timeout = 1_000;
        EchoMatcher matcher = new EchoMatcher(run, "t", false, index -> index * interval, timeout, false, READING);
        int probes = 70_000;
        long replies = 0;
        for (long index = 0; index < probes; index++) {
            long due = READING + index * interval;
            matcher.planned(index + 1);
            // Each probe alone in a batch that starts at its due time: its offset is the batch's base.
            long base = index * interval;
            matcher.handedOver(index, base, due - 10);
            List<EchoMatcher.Told> told = new ArrayList<>();
            long stamp = due + 1;
            matcher.sent(index, base, due, due + 2, -1, 0, stamp, told);
            byte[] reply = EchoAnswers.reply(EchoAnswers.request(run, index + 1, stamp & 0xFFFFFFFFL), 64);
            if (index >= 65_536) {
                // The reply the probe 65,536 before this one drew: its sequence, its authenticator.
                byte[] old = EchoAnswers.reply(EchoAnswers.request(run, index + 1 - 65_536, stamp & 0xFFFFFFFFL), 64);
                assertEquals(List.of(), matcher.arrived(old, 0, due + 40), "an old probe's reply");
            }
            told.addAll(matcher.arrived(reply, 0, due + 50));
            for (EchoMatcher.Told one : told) {
                assertEquals((int) (index + 1) & 0xFFFF, one.result().sequence());
                assertEquals(49, one.result().rttMicros().getAsLong(), "from the stamp: no transmit time told");
                replies++;
            }
            matcher.expire(due);
            matcher.forget(due, 2 * timeout);
            assertTrue(matcher.planned() - matcher.outstanding() >= 0);
        }
        assertEquals(probes, replies);
        assertEquals(0, matcher.outstanding(), "every probe decided");
        assertEquals(-1, matcher.numberOf(1), "the first probes are forgotten");
        assertEquals(probes, matcher.numberOf(probes & 0xFFFF), "the last one is remembered");
    }
}
