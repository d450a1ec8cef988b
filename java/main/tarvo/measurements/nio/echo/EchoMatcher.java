package tarvo.measurements.nio.echo;

import java.util.ArrayList;
import java.util.List;
import java.util.OptionalLong;

/**
 * What the answers to one target of a run count for: one record per probe, fed what the sender
 * did, what arrived and what time it is, and out of it each probe's outcome as it becomes known
 * (an answer once the probe's batch has told its send, a loss at the deadline) and, for a finite
 * run, one result per probe at the end. Pure (no threads, stacks or clocks of its own), not
 * thread-safe: the run calls it under one lock. Times are microseconds on the library's clock.
 *
 * <p>Probes are numbered from 1 (index 0); the wire carries the number's low 16 bits as the
 * sequence. A continuous run forgets a probe once it has had its outcome and a further timeout
 * for a late answer, keeping fewer than 65,536 numbers, so a sequence always names one probe;
 * a finite run keeps them all for its results.
 *
 * <p>The rules, and why they hold:
 * <ul>
 * <li>A reply counts only with the authenticator of its probe ({@link Authenticators}). Nobody
 * can make one up without the run's key; a host that saw the probe can copy it, so a host on the
 * path can always answer the probe it saw (and time it as it likes), but never another one.
 * <li>No answer counts when it arrived before its probe could have left. The batch never sends a
 * packet before its offset, so a probe leaves at the earliest at the run's clock reading just
 * before it handed the batch over, plus the offset: anything about it that arrives earlier is a
 * forgery, whatever it carries. Once the send is told, the answer must also have arrived after the
 * real send time, and the stamp it carries must lie between the earliest time and its arrival.
 * <li>An answer waits until the batch of its probe has returned and told the send (a batch tells its
 * send and transmit times only then; a slice is at most 20 ms), at most {@value #EARLY_PER_PROBE}
 * of them per probe: it counts only when it arrived after the real send time, so every result told
 * is final, timed from the transmit time where one was told, and the one a finite run keeps.
 * <li>An answer counts only when it arrived before its probe's deadline, the send plus the
 * timeout: one that arrived at the deadline or later is late, and the probe lost at its deadline,
 * however late the answer is handed over. With a timeout of 0 no answer counts.
 * <li>An error counts when its quote holds the whole authenticator. A quote that stops before it
 * (RFC 792's eight bytes, or the stamp without the authenticator) leaves only the probe's 16-bit
 * ICMP checksum, which covers stamp and authenticator: it waits for its batch to tell the stamp
 * the probe was sent with, and counts only when the checksum is the one of that stamp: a blind
 * forgery fits with one chance in 65,536. A forger who floods one sequence with every checksum
 * after its probe left still hits it once; each probe keeps at most {@value #PENDING_PER_PROBE}
 * such errors, so a flood gives a forgery at most that many chances in 65,536 and costs at most
 * that probe its real error, never another probe's. A stack that tells no stamps (and the
 * MAC-level stack, which tells no send times) has such errors dropped.
 * <li>A reply verified by its authenticator wins over an error checked by its checksum alone.
 * <li>A probe whose send failed or was never tried is never matched to an answer. An error that this
 * machine sent itself about a probe (Linux answers a send it refuses with one) yields to any other
 * answer that came before the send was told.
 * </ul>
 */
final class EchoMatcher {
    /** Errors checked by their checksum alone that one probe keeps until its send time is told. */
    static final int PENDING_PER_PROBE = 4;
    /** Other answers that one probe keeps until its send is told; further copies meanwhile are dropped. */
    static final int EARLY_PER_PROBE = 4;
    /** Probes a target remembers at most: a sequence must name one. */
    static final int MOST_REMEMBERED = 65_535;
    /** Beyond this many remembered, decided probes are forgotten early, their late answers with them. */
    private static final int FORGET_ABOVE = 60_000;

    /** What became of a probe's send. */
    enum Sending {
        /** Not yet handed to the library. */
        WAITING,
        /** Handed over in a batch that has not yet returned. */
        HANDED_OVER,
        SENT,
        FAILED,
        /** The batch did not try it (closed, or a cancel). */
        NOT_TRIED
    }

    /** Another kind of probe's reading: what a packet that arrived at arrival claims, or null. */
    interface Reader {
        EchoPackets.Answer read(byte[] packet, int ip, EchoPackets.Numbers numbers, long arrival);
    }

    /** Each probe's offset from the run's start, by index. */
    interface Offsets {
        long of(long index);
    }

    /** An answer as it was taken: what it claims, when it arrived, the send time its stamp gives. */
    private record Taken(EchoPackets.Answer claim, long arrival, long stampedSend, boolean byChecksum) {
    }

    /** An error short of the authenticator, waiting for its probe's send time; stamped when it quotes the stamp. */
    private record Waiting(EchoPackets.Complaint complaint, long arrival, OptionalLong stamped) {
    }

    /** One probe of the run. */
    private static final class Probe {
        final long index;
        final long offsetMicros;
        Sending sending = Sending.WAITING;
        /** From HANDED_OVER on: the earliest it can have left. */
        long earliestMicros;
        /** From SENT on: its send time on the raw stacks; the MAC-level stack tells none. */
        boolean sendTimed;
        long sendMicros;
        boolean transmitted;
        long transmitMicros;
        /** From SENT on: the stamp its batch told it was sent with; -1 for none told. */
        long stampMicros = -1;
        /** Once its batch returned, tried or not: when the library was to send it. */
        long dueMicros;
        /** FAILED: the system's error; 0 when none was told. */
        int error;
        Taken answer;
        /** Answers that came before the send was told, in order of arrival, waiting for it. */
        List<Taken> early;
        /** An error from this machine itself, waiting for the send to be told; it yields to any other answer. */
        Taken held;
        List<Waiting> pending;
        /** Its outcome was told: an answer, its loss, or its send's failure. */
        boolean told;
        /** Told lost: an answer after that is late. */
        boolean lost;
        /** Counted as decided in the matcher's outstanding count. */
        boolean counted;

        Probe(long index, long offsetMicros) {
            this.index = index;
            this.offsetMicros = offsetMicros;
        }

        int seq() {
            return (int) (index + 1) & 0xFFFF;
        }
    }

    /**
     * A result to tell the listener: a probe's outcome, a further reply to an answered probe
     * (duplicate), an answer after the probe was told lost (late), or a reply that takes the
     * place of an error checked by its checksum alone, told before (replaces).
     */
    record Told(EchoResult result, boolean duplicate, boolean late, boolean replaces) {
        Told(EchoResult result, boolean duplicate) {
            this(result, duplicate, false, false);
        }
    }

    private final EchoPackets.Run run;
    private final String target;
    /** The target's address as results show it. */
    private final String address;
    private final boolean frames;
    private final Offsets offsets;
    /** A probe unanswered this long after its send is lost; an answer from then on is late. */
    private final long timeoutMicros;
    /** A finite run keeps every probe for its results; a continuous one forgets. */
    private final boolean keepAll;
    private final EchoPackets.Numbers numbers = this::numberOf;
    /** A trace's reading of what arrives; null for echo's. */
    private final Reader reader;
    /** Probes without a send stamp (a trace's): an answer's send is the probe's own. */
    private final boolean stampless;
    private Probe[] ring = new Probe[16];
    /** Probes remembered: indexes low to high - 1. */
    private long low;
    private long high;
    /** Every probe before it has its send told and its outcome told or answered. */
    private long settled;
    /** The start of the run's schedule; until told, the first batch's reading before it. */
    private long startMicros;
    private boolean started;
    private boolean startTold;
    private long answered;
    /** Probes that can never be answered: failed or not tried. */
    private long unanswerable;
    private long duplicates;
    private long late;
    /** The last send tried, for ping's time. */
    private long lastTried = Long.MIN_VALUE;
    /** Probes planned and not decided. */
    private long outstanding;

    /** A finite run's matcher with each probe's offset in sequence order, its start learnt from its first batch. */
    EchoMatcher(EchoPackets.Run run, boolean frames, long[] offsetsMicros, long timeoutMicros) {
        this(run, run.target().text(), frames, index -> offsetsMicros[(int) index], timeoutMicros, true, Long.MIN_VALUE);
    }

    /**
     * A target's matcher: the text it was given as, each probe's offset, its timeout, whether every
     * probe is kept (a finite run), and the run's start (Long.MIN_VALUE: learnt from the first batch).
     */
    EchoMatcher(EchoPackets.Run run, String target, boolean frames, Offsets offsets, long timeoutMicros, boolean keepAll,
            long startMicros) {
        this(run, target, frames, offsets, timeoutMicros, keepAll, startMicros, null);
    }

    /** The same with a reader of its own for probes that carry no stamp (run's stampBytes 0). */
    EchoMatcher(EchoPackets.Run run, String target, boolean frames, Offsets offsets, long timeoutMicros, boolean keepAll,
            long startMicros, Reader reader) {
        this.reader = reader;
        this.stampless = run.stampBytes() == 0;
        this.run = run;
        this.target = target;
        this.address = run.target().text();
        this.frames = frames;
        this.offsets = offsets;
        this.timeoutMicros = timeoutMicros;
        this.keepAll = keepAll;
        if (startMicros != Long.MIN_VALUE) {
            this.startMicros = startMicros;
            started = true;
            startTold = true;
        }
    }

    /** The run's start, known before its first batch. */
    void startAt(long micros) {
        startMicros = micros;
        started = true;
        startTold = true;
    }

    // ---------------------------------------------------------------- the probes' records

    /** Probes planned whose outcome is not decided yet (their send told, an outcome told or an answer taken). */
    long outstanding() {
        return outstanding;
    }

    /** Keeps the outstanding count right after anything changed about the probe. */
    private void update(Probe probe) {
        boolean now = decided(probe);
        if (now == probe.counted) return;
        probe.counted = now;
        outstanding += now ? -1 : 1;
    }

    private Probe probe(long index) {
        return index >= low && index < high ? ring[(int) (index & (ring.length - 1))] : null;
    }

    /** The probe numbered by the sequence on the wire among those remembered, or -1. */
    long numberOf(int seq) {
        if (high == low) return -1;
        long first = low + 1;
        long number = first + ((seq - first) & 0xFFFF);
        return number <= high ? number : -1;
    }

    /** Probes up to index to - 1 are planned: their records exist from now on. */
    void planned(long to) {
        while (high < to) {
            if (!keepAll && high - low >= FORGET_ABOVE) forgetOldest();
            if (high - low == ring.length) grow();
            ring[(int) (high & (ring.length - 1))] = new Probe(high, offsets.of(high));
            high++;
            outstanding++;
        }
    }

    private void grow() {
        Probe[] bigger = new Probe[ring.length * 2];
        for (long i = low; i < high; i++) bigger[(int) (i & (bigger.length - 1))] = ring[(int) (i & (ring.length - 1))];
        ring = bigger;
    }

    /** Room for one more: the oldest probe goes, decided or not (never in a run whose settings are checked). */
    private void forgetOldest() {
        Probe oldest = probe(low);
        if (oldest != null && !oldest.counted) outstanding--;
        ring[(int) (low & (ring.length - 1))] = null;
        low++;
        settled = Math.max(settled, low);
    }

    /** Whether a probe has everything it will have: its send told, its outcome told or an answer taken. */
    private static boolean decided(Probe probe) {
        if (probe.sending == Sending.WAITING || probe.sending == Sending.HANDED_OVER) return false;
        return probe.told || probe.answer != null || probe.sending != Sending.SENT;
    }

    /**
     * A continuous run forgets the probes decided before horizonMicros ago (their late answers
     * with them), and any decided ones while it remembers too many.
     */
    void forget(long nowMicros, long horizonMicros) {
        if (keepAll) return;
        while (low < settled) {
            Probe probe = probe(low);
            if (probe != null && nowMicros - reference(probe) < horizonMicros && high - low < FORGET_ABOVE) return;
            if (probe != null && !probe.counted) outstanding--;
            ring[(int) (low & (ring.length - 1))] = null;
            low++;
        }
    }

    /** When a probe counts as sent: its send time where told, else its stamp, else its due time. */
    private static long reference(Probe probe) {
        if (probe.sendTimed) return probe.sendMicros;
        return probe.stampMicros >= 0 ? probe.stampMicros : probe.dueMicros;
    }

    // ---------------------------------------------------------------- what the sender did

    /**
     * Probes from..to-1 (indexes) were handed to a batch whose offsets are theirs less base,
     * the run's clock reading just before the call being readingMicros.
     */
    void handedOver(long from, long to, long base, long readingMicros) {
        planned(to);
        if (!startTold && from == 0) {
            startMicros = readingMicros - base;
            started = true;
        }
        for (long i = from; i < to; i++) handedOver(i, base, readingMicros);
    }

    /** Probe index was handed to a batch whose offsets are the run's less base. */
    void handedOver(long index, long base, long readingMicros) {
        Probe probe = probe(index);
        if (probe == null || probe.sending != Sending.WAITING) return;
        probe.sending = Sending.HANDED_OVER;
        probe.earliestMicros = readingMicros + probe.offsetMicros - base;
    }

    /**
     * The batch of probes from..to-1 returned: its start as the library told it, and per packet
     * the send time, transmit time (-1 for none), error (0 sent, -1 not tried, else the system's)
     * and the stamp it was sent with (-1 for none; an empty array where the stack tells none).
     * Arrays shorter than the batch (a send that threw) leave the rest not tried.
     */
    List<Told> sent(long from, long to, long base, long batchStartMicros, long[] sendTimes, long[] transmitTimes,
            int[] errors, long[] stamps) {
        if (!startTold && from == 0) {
            startMicros = batchStartMicros - base;
            startTold = true;
        }
        List<Told> told = new ArrayList<>();
        for (long i = from; i < to; i++) {
            int k = (int) (i - from);
            boolean answer = k < errors.length && k < sendTimes.length;
            sent(i, base, batchStartMicros, answer ? sendTimes[k] : -1, k < transmitTimes.length ? transmitTimes[k] : -1,
                    answer ? errors[k] : Integer.MIN_VALUE, k < stamps.length ? stamps[k] : -1, told);
        }
        return told;
    }

    /**
     * What the batch told of probe index: its send time, transmit time (-1 for none), error (0
     * sent, -1 not tried, Integer.MIN_VALUE none told, else the system's) and stamp (-1 for none).
     * The answers this lets count go to told.
     */
    void sent(long index, long base, long batchStartMicros, long sendTime, long transmitTime, int error, long stamp,
            List<Told> told) {
        Probe probe = probe(index);
        if (probe == null || (probe.sending != Sending.HANDED_OVER && probe.sending != Sending.FAILED)) return;
        probe.dueMicros = batchStartMicros + probe.offsetMicros - base;
        // A failure told during the batch stands where the batch's answer is missing.
        if (error == Integer.MIN_VALUE) error = probe.sending == Sending.FAILED ? probe.error : -1;
        if (error != 0) {
            fail(probe, error == -1 ? Sending.NOT_TRIED : Sending.FAILED, error == -1 ? 0 : error);
            if (probe.sending == Sending.FAILED) lastTried = Math.max(lastTried, probe.dueMicros);
            update(probe);
            advanceSettled();
            return;
        }
        probe.sending = Sending.SENT;
        // The MAC-level stack's 0: sent, without saying when.
        probe.sendTimed = !frames && sendTime > 0;
        probe.sendMicros = sendTime;
        probe.transmitted = transmitTime >= 0 && probe.sendTimed;
        probe.transmitMicros = probe.transmitted ? transmitTime : 0;
        probe.stampMicros = stamp;
        // What came meanwhile, in order, as if it came now; an answer from before the send is none.
        List<Taken> early = probe.early;
        probe.early = null;
        if (early != null) {
            for (Taken taken : early) {
                if (afterSend(probe, taken)) answer(probe, taken, told);
            }
        }
        if (probe.held != null && afterSend(probe, probe.held)) answer(probe, probe.held, told);
        probe.held = null;
        resolvePending(probe, told);
        lastTried = Math.max(lastTried, probe.sendTimed ? probe.sendMicros
                : probe.answer != null ? probe.answer.stampedSend() : probe.dueMicros);
        update(probe);
        advanceSettled();
    }

    /** Probe index failed to send with error, told while its batch still sends. */
    void sendFailed(long index, int error) {
        Probe probe = probe(index);
        if (probe != null && probe.sending == Sending.HANDED_OVER) {
            fail(probe, Sending.FAILED, error);
            update(probe);
        }
    }

    /** The probe did not leave: whatever was taken for it goes. */
    private void fail(Probe probe, Sending how, int error) {
        if (probe.sending != Sending.FAILED && probe.sending != Sending.NOT_TRIED) unanswerable++;
        probe.sending = how;
        probe.error = error;
        if (probe.answer != null) answered--;
        probe.answer = null;
        probe.early = null;
        probe.held = null;
        probe.pending = null;
    }

    private void advanceSettled() {
        while (settled < high) {
            Probe probe = probe(settled);
            if (probe != null && !decided(probe)) return;
            settled++;
        }
    }

    // ---------------------------------------------------------------- what arrived

    /** What a packet that arrived at arrival does; the results to tell. */
    List<Told> arrived(byte[] packet, int ip, long arrival) {
        EchoPackets.Answer claim = reader != null ? reader.read(packet, ip, numbers, arrival)
                : EchoPackets.read(packet, ip, run, numbers);
        if (claim == null) return List.of();
        Probe probe = probe(numberOf(claim.seq()) - 1);
        if (probe == null) return List.of();
        if (probe.sending != Sending.HANDED_OVER && probe.sending != Sending.SENT) return List.of();
        if (arrival < probe.earliestMicros) return List.of();
        if (probe.sending == Sending.SENT && probe.sendTimed && arrival < probe.sendMicros) return List.of();
        EchoPackets.Complaint complaint = claim instanceof EchoPackets.Complaint c ? c : null;
        if (complaint == null || complaint.quote() == EchoPackets.Quote.AUTHENTICATED) {
            long stamp = complaint == null ? ((EchoPackets.Reply) claim).stamp() : complaint.stamp();
            // Without a stamp the earliest the probe can have left stands for it, until its send is told.
            long stamped = stampless ? probe.earliestMicros : EchoPackets.sentFromStamp(stamp, run.stampBytes(), arrival);
            Taken taken = new Taken(claim, arrival, stamped, false);
            if (!stampFits(probe, taken)) return List.of();
            if (probe.sending == Sending.HANDED_OVER) {
                hold(probe, taken, complaint != null && complaint.from().equals(run.source()));
                return List.of();
            }
            List<Told> told = new ArrayList<>(1);
            answer(probe, taken, told);
            return told;
        }
        if (probe.answer != null || frames) return List.of();
        OptionalLong stamped = complaint.quote() == EchoPackets.Quote.STAMP_ONLY
                ? OptionalLong.of(EchoPackets.sentFromStamp(complaint.stamp(), run.stampBytes(), arrival))
                : OptionalLong.empty();
        if (probe.pending == null) probe.pending = new ArrayList<>(PENDING_PER_PROBE);
        if (probe.pending.size() >= PENDING_PER_PROBE || sameAsPending(probe, complaint)) return List.of();
        probe.pending.add(new Waiting(complaint, arrival, stamped));
        if (probe.sending != Sending.SENT) return List.of();
        List<Told> told = new ArrayList<>(1);
        resolvePending(probe, told);
        return told;
    }

    /** An answer before its probe's send is told: kept for the send, this machine's own error apart. */
    private static void hold(Probe probe, Taken taken, boolean local) {
        if (local) {
            if (probe.held == null) probe.held = taken;
            return;
        }
        if (probe.early == null) probe.early = new ArrayList<>(2);
        if (probe.early.size() < EARLY_PER_PROBE) probe.early.add(taken);
    }

    /**
     * An answer that fits a probe whose send is told: its outcome, a duplicate reply, or, at its
     * deadline or later, late (the probe lost first, at its deadline, unless its outcome is told).
     * A reply after the deadline never takes the place of an error told in time.
     */
    private void answer(Probe probe, Taken taken, List<Told> told) {
        boolean pastDeadline = taken.arrival() - reference(probe) >= timeoutMicros;
        if (pastDeadline && !probe.told) lose(probe, told);
        if (!(taken.claim() instanceof EchoPackets.Reply)) {
            if (probe.answer == null) take(probe, taken, told);
        } else if (probe.answer == null || probe.answer.byChecksum() && !pastDeadline) {
            take(probe, taken, told);
        } else if (probe.answer.claim() instanceof EchoPackets.Reply) {
            duplicates++;
            told.add(new Told(result(probe, taken), true));
        }
    }

    private static boolean sameAsPending(Probe probe, EchoPackets.Complaint complaint) {
        for (Waiting waiting : probe.pending) {
            EchoPackets.Complaint other = waiting.complaint();
            if (other.quotedChecksum() == complaint.quotedChecksum() && other.stamp() == complaint.stamp()
                    && other.quote() == complaint.quote()) {
                return true;
            }
        }
        return false;
    }

    /** A stamp lies between the probe's earliest time and the arrival; on a told send, at or before it. */
    private boolean stampFits(Probe probe, Taken taken) {
        long stamped = taken.stampedSend();
        if (stamped < probe.earliestMicros || stamped > taken.arrival()) return false;
        return probe.sending != Sending.SENT || !probe.sendTimed || stamped <= probe.sendMicros;
    }

    private static boolean afterSend(Probe probe, Taken taken) {
        if (!probe.sendTimed) return true;
        return taken.arrival() >= probe.sendMicros && taken.stampedSend() <= probe.sendMicros;
    }

    /** The errors that waited for this probe's send time: the first that fits counts, unless a reply came. */
    private void resolvePending(Probe probe, List<Told> told) {
        List<Waiting> waiting = probe.pending;
        if (waiting == null || probe.sending != Sending.SENT) return;
        probe.pending = null;
        // Only the stamp the probe was sent with can make its checksum.
        long stamp = probe.stampMicros;
        if (probe.answer != null || !probe.sendTimed || stamp < 0 || stamp > probe.sendMicros) return;
        long send = probe.sendMicros;
        long withoutStamp = EchoPackets.sumWithoutStamp(run, probe.index + 1);
        int checksum = EchoPackets.checksumWithStamp(withoutStamp, run, stamp & 0xFFFFFFFFL);
        for (Waiting error : waiting) {
            if (error.arrival() < send) continue;
            EchoPackets.Complaint complaint = error.complaint();
            // The checksum was found right for the quoted stamp as it came: that stamp must be the probe's.
            if (error.stamped().isPresent() && error.stamped().getAsLong() != stamp) continue;
            if (complaint.quotedChecksum() != checksum) continue;
            answer(probe, new Taken(complaint, error.arrival(), stamp, true), told);
            return;
        }
    }

    private void take(Probe probe, Taken taken, List<Told> told) {
        if (probe.lost) {
            // Its loss was told: the answer is late, and the probe stays lost.
            if (probe.answer != null) {
                duplicates++;
                told.add(new Told(result(probe, taken), true));
                return;
            }
            probe.answer = taken;
            late++;
            told.add(new Told(result(probe, taken), false, true, false));
            return;
        }
        boolean replaces = probe.answer != null && probe.told;
        if (probe.answer == null) answered++;
        probe.answer = taken;
        probe.told = true;
        told.add(new Told(result(probe, taken), false, false, replaces));
        update(probe);
        advanceSettled();
    }

    // ---------------------------------------------------------------- deadlines

    /**
     * The probes sent and unanswered whose timeout after their send has passed at nowMicros are
     * lost: told so, in order. A probe whose batch has not returned waits for it.
     */
    List<Told> expire(long nowMicros) {
        List<Told> told = null;
        for (long i = settled; i < high; i++) {
            Probe probe = probe(i);
            if (probe == null || decided(probe)) continue;
            if (probe.sending != Sending.SENT) break;
            if (nowMicros - reference(probe) < timeoutMicros) break;
            if (told == null) told = new ArrayList<>();
            lose(probe, told);
        }
        advanceSettled();
        return told == null ? List.of() : told;
    }

    /** The probe is lost at its deadline: told so. */
    private void lose(Probe probe, List<Told> told) {
        probe.told = true;
        probe.lost = true;
        update(probe);
        told.add(new Told(lostResult(probe), false));
        advanceSettled();
    }

    /**
     * The outcome of probe index that did not leave (failed, or not tried: not sent when the run
     * was cancelled), told once; null for any other probe, or once told.
     */
    EchoResult settle(long index, boolean cancelled) {
        Probe probe = probe(index);
        if (probe == null || probe.told) return null;
        if (probe.sending != Sending.FAILED && probe.sending != Sending.NOT_TRIED) return null;
        probe.told = true;
        return unsent(probe, cancelled);
    }

    /**
     * At the end of a run: every probe remembered whose outcome was not told yet, as it stands
     * (sent and unanswered: lost; not handed over or not tried: not sent after a cancel). A probe
     * never planned is no part of it.
     */
    List<EchoResult> rest(boolean cancelled) {
        List<EchoResult> rest = new ArrayList<>();
        for (long i = low; i < high; i++) {
            Probe probe = probe(i);
            if (probe == null || probe.told || probe.answer != null) continue;
            probe.told = true;
            if (probe.sending == Sending.WAITING || probe.sending == Sending.HANDED_OVER) probe.sending = Sending.NOT_TRIED;
            update(probe);
            if (probe.sending == Sending.SENT) {
                probe.lost = true;
                rest.add(lostResult(probe));
            } else {
                rest.add(unsent(probe, cancelled));
            }
        }
        settled = high;
        return rest;
    }

    // ---------------------------------------------------------------- results

    private EchoResult.Builder builder(Probe probe, EchoStatus status) {
        return new EchoResult.Builder(probe.seq(), status, probe.offsetMicros).target(target).address(address);
    }

    /** A probe's answer as a result; only once its send is told, so it is final. */
    private EchoResult result(Probe probe, Taken taken) {
        EchoPackets.Answer claim = taken.claim();
        EchoStatus status;
        EchoResult.Builder b;
        long stamped = taken.stampedSend();
        if (stampless && probe.sendTimed) stamped = probe.sendMicros;
        if (claim instanceof EchoPackets.Reply reply) {
            b = builder(probe, EchoStatus.REPLY).reply(reply.ttl(), reply.bytes(), run.target().text());
        } else {
            EchoPackets.Complaint complaint = (EchoPackets.Complaint) claim;
            status = EchoPackets.statusOf(run.ipv6(), complaint.type());
            b = builder(probe, status).reply(complaint.ttl(), null, complaint.from().text())
                    .icmp(complaint.type(), complaint.code()).nextHopMtu(complaint.mtu());
        }
        // Where the send is told the raw stacks' send time is the probe's; else the stamp's.
        long send = probe.sendTimed ? probe.sendMicros : stamped;
        boolean fromTransmit = probe.transmitted;
        b.rtt(taken.arrival() - (fromTransmit ? probe.transmitMicros : stamped), fromTransmit);
        b.lateness(send - scheduled(probe));
        b.timesOf(send, fromTransmit ? probe.transmitMicros : Long.MIN_VALUE, taken.arrival());
        b.late(probe.lost);
        return b.build();
    }

    private EchoResult lostResult(Probe probe) {
        EchoResult.Builder lost = builder(probe, EchoStatus.LOST).timesOf(probe.sendTimed ? probe.sendMicros : Long.MIN_VALUE,
                probe.transmitted ? probe.transmitMicros : Long.MIN_VALUE, Long.MIN_VALUE);
        if (probe.sendTimed) lost.lateness(probe.sendMicros - scheduled(probe));
        return lost.build();
    }

    private EchoResult unsent(Probe probe, boolean cancelled) {
        if (probe.sending == Sending.FAILED) {
            return builder(probe, EchoStatus.SEND_FAILED).sendError(probe.error != 0 ? probe.error : null).build();
        }
        return builder(probe, cancelled ? EchoStatus.NOT_SENT : EchoStatus.SEND_FAILED).build();
    }

    /** When the run's schedule had the probe leave; only once its send is told. */
    private long scheduled(Probe probe) {
        return startTold ? startMicros + probe.offsetMicros : probe.dueMicros;
    }

    /** A finite run's one result per probe, in sequence order: count probes, planned or not. */
    List<EchoResult> results(int count, boolean cancelled) {
        List<EchoResult> list = new ArrayList<>(count);
        for (long i = 0; i < count; i++) {
            Probe probe = probe(i);
            if (probe == null) {
                list.add(new EchoResult.Builder((int) (i + 1) & 0xFFFF, cancelled ? EchoStatus.NOT_SENT : EchoStatus.SEND_FAILED,
                        offsets.of(i)).target(target).address(address).build());
            } else if (probe.answer != null && !probe.lost) {
                list.add(result(probe, probe.answer));
            } else if (probe.sending == Sending.SENT) {
                list.add(lostResult(probe));
            } else {
                list.add(unsent(probe, cancelled));
            }
        }
        return list;
    }

    /** The old form: one result per probe remembered. */
    List<EchoResult> results(boolean cancelled) {
        return results((int) high, cancelled);
    }

    /** Whether the first batch has been handed over, which gives the run its start. */
    boolean started() {
        return started;
    }

    /**
     * The start of the run's schedule: the first batch's start as the library told it, once it
     * has; the run's reading just before it while it sends. Only once {@link #started()}.
     */
    long startMicros() {
        return startMicros;
    }

    long duplicates() {
        return duplicates;
    }

    long late() {
        return late;
    }

    /** Probes answered so far (late answers not counted). */
    long answered() {
        return answered;
    }

    /** Probes that left, or may still be leaving, of those planned. */
    long answerable() {
        return high - unanswerable;
    }

    /** Probes planned so far. */
    long planned() {
        return high;
    }

    /** Whether every probe planned has its send told and its outcome told or taken. */
    boolean allDecided() {
        advanceSettled();
        return settled >= high;
    }

    /**
     * From the start to the last send the library tried, as ping's time counts: a failed one at
     * its due time, one whose time the stack does not tell at its stamp or else its due time.
     */
    long elapsedMillis() {
        long last = lastTried == Long.MIN_VALUE ? startMicros : lastTried;
        if (keepAll) {
            // An answer may have come since for a probe the stack tells no send time of.
            for (long i = low; i < high; i++) {
                Probe probe = probe(i);
                if (probe.sending == Sending.SENT && !probe.sendTimed && probe.answer != null) {
                    last = Math.max(last, probe.answer.stampedSend());
                }
            }
        }
        return Math.max(0, last - startMicros) / 1000;
    }
}
