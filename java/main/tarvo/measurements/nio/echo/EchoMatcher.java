package tarvo.measurements.nio.echo;

import java.util.ArrayList;
import java.util.List;
import java.util.OptionalLong;

/**
 * What the answers of one run count for: one record per probe, fed what the sender did and what
 * arrived, and at the end one result per probe. Pure (no threads, stacks or clocks of its own),
 * not thread-safe: the run calls it under one lock. Times are microseconds on the library's clock.
 *
 * <p>The rules, and why they hold:
 * <ul>
 * <li>A reply counts only with the authenticator of its sequence ({@link Authenticators}). Nobody
 * can make one up without the run's key; a host that saw the probe can copy it, so a host on the
 * path can always answer the probe it saw (and time it as it likes), but never another one.
 * <li>No answer counts when it arrived before its probe could have left. The batch never sends a
 * packet before its offset, so a probe leaves at the earliest at the run's clock reading just
 * before it handed the batch over, plus the offset: anything about it that arrives earlier is a
 * forgery, whatever it carries. Once the send is told, the answer must also have arrived after the
 * real send time, and the stamp it carries must lie between the earliest time and its arrival.
 * <li>An authenticated answer can be told at once: its authenticator proves that its sender saw the
 * probe, which exists only once sent. It is still checked against the real send time when that is
 * told (a batch tells its send times only when it returns) and taken back if it fails.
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
 * machine sent itself about a probe (Linux answers a send it refuses with one) waits until the
 * probe's send is told, so that it is never told for a probe that did not leave.
 * </ul>
 */
final class EchoMatcher {
    /** Errors checked by their checksum alone that one probe keeps until its send time is told. */
    static final int PENDING_PER_PROBE = 4;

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

    /** An answer as it was taken: what it claims, when it arrived, the send time its stamp gives. */
    private record Taken(EchoPackets.Answer claim, long arrival, long stampedSend, boolean byChecksum) {
    }

    /** An error short of the authenticator, waiting for its probe's send time; stamped when it quotes the stamp. */
    private record Waiting(EchoPackets.Complaint complaint, long arrival, OptionalLong stamped) {
    }

    /** One probe of the run. */
    private static final class Probe {
        final int seq;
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
        /** An error from this machine itself, waiting for the send to be told. */
        Taken held;
        List<Waiting> pending;

        Probe(int seq, long offsetMicros) {
            this.seq = seq;
            this.offsetMicros = offsetMicros;
        }
    }

    /** A result to tell the listener: a probe's outcome, or a further reply to an answered probe. */
    record Told(EchoResult result, boolean duplicate) {
    }

    private final EchoPackets.Run run;
    private final boolean frames;
    private final Probe[] probes;
    /** The start of the run's schedule once the first batch told it; before that the reading before it. */
    private long startMicros;
    private boolean started;
    private boolean startTold;
    private int answered;
    /** Probes that can never be answered: failed or not tried. */
    private int unanswerable;
    private int duplicates;

    /** offsetsMicros: each probe's offset in the run's schedule, in sequence order. */
    EchoMatcher(EchoPackets.Run run, boolean frames, long[] offsetsMicros) {
        this.run = run;
        this.frames = frames;
        probes = new Probe[offsetsMicros.length];
        for (int i = 0; i < probes.length; i++) probes[i] = new Probe(i + 1, offsetsMicros[i]);
    }

    /**
     * Probes from..to-1 (indexes) were handed to a batch whose offsets are theirs less base,
     * the run's clock reading just before the call being readingMicros.
     */
    void handedOver(int from, int to, long base, long readingMicros) {
        if (!startTold && from == 0) {
            startMicros = readingMicros - base;
            started = true;
        }
        for (int i = from; i < to; i++) {
            Probe probe = probes[i];
            probe.sending = Sending.HANDED_OVER;
            probe.earliestMicros = readingMicros + probe.offsetMicros - base;
        }
    }

    /**
     * The batch of probes from..to-1 returned: its start as the library told it, and per packet
     * the send time, transmit time (-1 for none), error (0 sent, -1 not tried, else the system's)
     * and the stamp it was sent with (-1 for none; an empty array where the stack tells none).
     * Arrays shorter than the batch (a send that threw) leave the rest not tried.
     */
    List<Told> sent(int from, int to, long base, long batchStartMicros, long[] sendTimes, long[] transmitTimes,
            int[] errors, long[] stamps) {
        if (!startTold && from == 0) {
            startMicros = batchStartMicros - base;
            startTold = true;
        }
        List<Told> told = new ArrayList<>();
        for (int i = from; i < to; i++) {
            Probe probe = probes[i];
            int k = i - from;
            probe.dueMicros = batchStartMicros + probe.offsetMicros - base;
            // A failure told during the batch stands where the batch's answer is missing.
            boolean answer = k < errors.length && k < sendTimes.length;
            int error = answer ? errors[k] : probe.sending == Sending.FAILED ? probe.error : -1;
            if (error != 0) {
                fail(probe, error == -1 ? Sending.NOT_TRIED : Sending.FAILED, error == -1 ? 0 : error);
                continue;
            }
            probe.sending = Sending.SENT;
            // The MAC-level stack's 0: sent, without saying when.
            probe.sendTimed = !frames && sendTimes[k] > 0;
            probe.sendMicros = sendTimes[k];
            probe.transmitted = k < transmitTimes.length && transmitTimes[k] >= 0 && probe.sendTimed;
            probe.transmitMicros = probe.transmitted ? transmitTimes[k] : 0;
            probe.stampMicros = k < stamps.length ? stamps[k] : -1;
            if (probe.answer != null && !afterSend(probe, probe.answer)) {
                // Told at once, and found before the probe left: taken back.
                probe.answer = null;
                answered--;
            }
            if (probe.held != null && probe.answer == null && afterSend(probe, probe.held)) {
                take(probe, probe.held, told);
            }
            probe.held = null;
            resolvePending(probe, told);
        }
        return told;
    }

    /** Probe index failed to send with error, told while its batch still sends. */
    void sendFailed(int index, int error) {
        if (index < 0 || index >= probes.length) return;
        Probe probe = probes[index];
        if (probe.sending == Sending.HANDED_OVER) fail(probe, Sending.FAILED, error);
    }

    /** The probe did not leave: whatever was taken for it goes. */
    private void fail(Probe probe, Sending how, int error) {
        if (probe.sending != Sending.FAILED && probe.sending != Sending.NOT_TRIED) unanswerable++;
        probe.sending = how;
        probe.error = error;
        if (probe.answer != null) answered--;
        probe.answer = null;
        probe.held = null;
        probe.pending = null;
    }

    /** What a packet that arrived at arrival does; the results to tell. */
    List<Told> arrived(byte[] packet, int ip, long arrival) {
        EchoPackets.Answer claim = EchoPackets.read(packet, ip, run);
        if (claim == null) return List.of();
        Probe probe = probes[claim.seq() - 1];
        if (probe.sending != Sending.HANDED_OVER && probe.sending != Sending.SENT) return List.of();
        if (arrival < probe.earliestMicros) return List.of();
        if (probe.sending == Sending.SENT && probe.sendTimed && arrival < probe.sendMicros) return List.of();
        List<Told> told = new ArrayList<>(1);
        if (claim instanceof EchoPackets.Reply reply) {
            long stamped = EchoPackets.sentFromStamp(reply.stamp(), run.stampBytes(), arrival);
            Taken taken = new Taken(reply, arrival, stamped, false);
            if (!stampFits(probe, taken)) return List.of();
            if (probe.answer == null || probe.answer.byChecksum()) {
                take(probe, taken, told);
            } else if (probe.answer.claim() instanceof EchoPackets.Reply) {
                duplicates++;
                told.add(new Told(result(probe, taken), true));
            }
            return told;
        }
        EchoPackets.Complaint complaint = (EchoPackets.Complaint) claim;
        if (probe.answer != null) return List.of();
        if (complaint.quote() == EchoPackets.Quote.AUTHENTICATED) {
            long stamped = EchoPackets.sentFromStamp(complaint.stamp(), run.stampBytes(), arrival);
            Taken taken = new Taken(complaint, arrival, stamped, false);
            if (!stampFits(probe, taken)) return List.of();
            if (complaint.from() == run.source() && probe.sending == Sending.HANDED_OVER) {
                if (probe.held == null) probe.held = taken;
                return List.of();
            }
            take(probe, taken, told);
            return told;
        }
        if (frames) return List.of();
        OptionalLong stamped = complaint.quote() == EchoPackets.Quote.STAMP_ONLY
                ? OptionalLong.of(EchoPackets.sentFromStamp(complaint.stamp(), run.stampBytes(), arrival))
                : OptionalLong.empty();
        if (probe.pending == null) probe.pending = new ArrayList<>(PENDING_PER_PROBE);
        if (probe.pending.size() >= PENDING_PER_PROBE || sameAsPending(probe, complaint)) return List.of();
        probe.pending.add(new Waiting(complaint, arrival, stamped));
        if (probe.sending == Sending.SENT) resolvePending(probe, told);
        return told;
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
        long withoutStamp = EchoPackets.sumWithoutStamp(run, probe.seq);
        int checksum = EchoPackets.checksumWithStamp(withoutStamp, run, stamp & 0xFFFFFFFFL);
        for (Waiting error : waiting) {
            if (error.arrival() < send) continue;
            EchoPackets.Complaint complaint = error.complaint();
            // The checksum was found right for the quoted stamp as it came: that stamp must be the probe's.
            if (error.stamped().isPresent() && error.stamped().getAsLong() != stamp) continue;
            if (complaint.quotedChecksum() != checksum) continue;
            take(probe, new Taken(complaint, error.arrival(), stamp, true), told);
            return;
        }
    }

    private void take(Probe probe, Taken taken, List<Told> told) {
        if (probe.answer == null) answered++;
        probe.answer = taken;
        told.add(new Told(result(probe, taken), false));
    }

    // ---------------------------------------------------------------- results

    /** A probe's answer as a result, with what is known of its send so far. */
    private EchoResult result(Probe probe, Taken taken) {
        EchoPackets.Answer claim = taken.claim();
        EchoStatus status;
        EchoResult.Builder b;
        long stamped = taken.stampedSend();
        boolean told = probe.sending == Sending.SENT;
        if (claim instanceof EchoPackets.Reply reply) {
            b = new EchoResult.Builder(probe.seq, EchoStatus.REPLY, probe.offsetMicros)
                    .reply(reply.ttl(), reply.bytes(), EchoPackets.dotted(run.target()));
        } else {
            EchoPackets.Complaint complaint = (EchoPackets.Complaint) claim;
            status = complaint.type() == EchoPackets.TIME_EXCEEDED ? EchoStatus.TIME_EXCEEDED : EchoStatus.UNREACHABLE;
            b = new EchoResult.Builder(probe.seq, status, probe.offsetMicros)
                    .reply(complaint.ttl(), null, EchoPackets.dotted(complaint.from()))
                    .icmp(complaint.type(), complaint.code()).nextHopMtu(complaint.mtu());
        }
        // Where the send is told the raw stacks' send time is the probe's; else the stamp's.
        long send = told && probe.sendTimed ? probe.sendMicros : stamped;
        boolean fromTransmit = told && probe.transmitted;
        b.rtt(taken.arrival() - (fromTransmit ? probe.transmitMicros : stamped), fromTransmit);
        b.lateness(send - scheduled(probe));
        b.times(send, fromTransmit ? probe.transmitMicros : null, taken.arrival());
        return b.build();
    }

    /** When the run's schedule had the probe leave; before the send is told, its earliest time. */
    private long scheduled(Probe probe) {
        if (probe.sending != Sending.SENT) return probe.earliestMicros;
        return startTold ? startMicros + probe.offsetMicros : probe.dueMicros;
    }

    /** One result per probe, in sequence order. */
    List<EchoResult> results(boolean cancelled) {
        List<EchoResult> list = new ArrayList<>(probes.length);
        for (Probe probe : probes) {
            if (probe.answer != null) {
                list.add(result(probe, probe.answer));
                continue;
            }
            switch (probe.sending) {
                case SENT -> {
                    EchoResult.Builder lost = new EchoResult.Builder(probe.seq, EchoStatus.LOST, probe.offsetMicros)
                            .times(probe.sendTimed ? probe.sendMicros : null,
                                    probe.transmitted ? probe.transmitMicros : null, null);
                    if (probe.sendTimed) lost.lateness(probe.sendMicros - scheduled(probe));
                    list.add(lost.build());
                }
                case FAILED -> list.add(new EchoResult.Builder(probe.seq, EchoStatus.SEND_FAILED, probe.offsetMicros)
                        .sendError(probe.error != 0 ? probe.error : null).build());
                default -> list.add(new EchoResult.Builder(probe.seq,
                        cancelled ? EchoStatus.NOT_SENT : EchoStatus.SEND_FAILED, probe.offsetMicros).build());
            }
        }
        return list;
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

    int duplicates() {
        return duplicates;
    }

    /** Probes answered so far; none can be answered any more once they all are. */
    int answered() {
        return answered;
    }

    /** Probes that left, or may still be leaving. */
    int answerable() {
        return probes.length - unanswerable;
    }

    /**
     * From the start to the last send the library tried, as ping's time counts: a failed one at
     * its due time, one whose time the stack does not tell at its stamp or else its due time.
     */
    long elapsedMillis() {
        long last = startMicros;
        for (Probe probe : probes) {
            long time;
            if (probe.sending == Sending.SENT) {
                time = probe.sendTimed ? probe.sendMicros
                        : probe.answer != null ? probe.answer.stampedSend() : probe.dueMicros;
            } else if (probe.sending == Sending.FAILED) {
                time = probe.dueMicros;
            } else {
                continue;
            }
            last = Math.max(last, time);
        }
        return Math.max(0, last - startMicros) / 1000;
    }
}
