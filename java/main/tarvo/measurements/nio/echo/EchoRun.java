package tarvo.measurements.nio.echo;

import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.OptionalLong;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;
import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.packet.builder.MacLevelIPHeaderBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/**
 * One run: the schedule handed to the sender, replies and errors read on a helper thread and
 * matched to probes, and at the end one result per probe.
 *
 * <p>Times are microseconds on the library's clock, which is System.nanoTime's: a start read
 * here just before the batch and the library's send times and stamps compare.
 */
final class EchoRun {
    /** A caller's stacks are sent to in slices this long, so that a cancel ends the run soon. */
    static final long SLICE_MILLIS = 100;
    /** How long before its first probe a slice is handed to the library. */
    private static final long SLICE_LEAD_MILLIS = 2;
    /** Short receive calls, so that a deadline, the end of a run or a cancel is seen soon. */
    private static final long RECEIVE_CHUNK_MILLIS = 50;
    /** The library ends a wait with less than 100 ms left; each call is padded by that much. */
    private static final long LIBRARY_MARGIN_MILLIS = 100;
    /** Time for the receiving thread to get from the latch into the library's wait. */
    private static final long SETTLE_MILLIS = 20;
    /** A raw stack stamps a probe at most this long before the send time it tells. */
    private static final long STAMP_BEFORE_SEND_MICROS = 200;
    private static final long NONE = Long.MIN_VALUE;
    /** The MAC-level stack's send time: the frame left, the stack does not tell when. */
    private static final long UNTIMED = Long.MIN_VALUE + 1;

    record Settings(String target, EchoPackets.Run ids, EchoStack stack, double intervalMillis, long timeoutMillis,
            int ttl, int tos, boolean dontFragment, EchoListener listener) {
    }

    private final Settings settings;
    private final EchoPackets.Run ids;
    private final EchoStacks stacks;
    private final boolean frames;
    private final int count;
    private final long[] offsetMillis;
    private final Object listenerLock = new Object();
    private final Object registering = new Object();
    /** Guarded by registering: the thread whose packets are registered and not yet sent, or null. */
    private Thread registeredBy;
    /** How long a cancel waits for the batch to take the registered packets before it closes anyway. */
    private static final long BATCH_ENTRY_WAIT_MILLIS = 100;
    /** Tests only: runs between the registering of the run's own batch and its send. */
    static volatile Runnable beforeBatch;

    private volatile boolean cancelled;
    /** The run is over, on whatever path: the receiving thread ends. */
    private volatile boolean stopped;
    private volatile long startMicros;
    private volatile long deadlineNanos;
    private volatile boolean batchOver;
    private volatile Throwable receiveFailure;
    private RuntimeException listenerFailure;
    private final CountDownLatch receiverStarted = new CountDownLatch(1);

    // Guarded by this.
    private final EchoResult.Builder[] answers;
    private final long[] stampedSend;
    private final List<Pending> pending = new ArrayList<>();
    private int answered;
    private int duplicates;
    private int expected;
    private final long[] sendTimes;
    private final long[] transmitTimes;

    /** An error whose quote ended before the stamp, waiting for its probe's send time. */
    private record Pending(EchoPackets.Complaint complaint, int ttl, long arrival, int mtu) {
    }

    EchoRun(Settings settings, EchoStacks stacks) {
        this.settings = settings;
        this.ids = settings.ids();
        this.stacks = stacks;
        this.frames = settings.stack() == EchoStack.MAC_LEVEL;
        this.count = ids.count();
        offsetMillis = new long[count];
        for (int i = 0; i < count; i++) offsetMillis[i] = Math.round(i * settings.intervalMillis());
        answers = new EchoResult.Builder[count];
        stampedSend = new long[count];
        Arrays.fill(stampedSend, NONE);
        sendTimes = new long[count];
        Arrays.fill(sendTimes, NONE);
        transmitTimes = new long[count];
        Arrays.fill(transmitTimes, NONE);
        expected = count;
    }

    void cancel() {
        cancelled = true;
        // Closing ends the batch and the wait at once; the caller's stacks stay open. A stack
        // closed before its batch took the registered packets keeps them for whoever sends on
        // it next: not while they are registered, nor before the sender is inside send.
        Thread sending;
        synchronized (registering) {
            sending = registeredBy;
            if (sending == null) {
                stacks.closeOwn();
                return;
            }
        }
        if (sending != Thread.currentThread()) awaitBatchEntry(sending);
        stacks.closeOwn();
    }

    /** Until the thread is in the native send (or done with the packets), boundedly. */
    private void awaitBatchEntry(Thread sending) {
        long until = System.nanoTime() + BATCH_ENTRY_WAIT_MILLIS * 1_000_000;
        while (System.nanoTime() - until < 0) {
            synchronized (registering) {
                if (registeredBy == null) return;
            }
            StackTraceElement[] frames = sending.getStackTrace();
            if (frames.length > 0 && frames[0].isNativeMethod() && frames[0].getMethodName().equals("send")) {
                // In the native call: it takes the schedule at once.
                LockSupport.parkNanos(1_000_000);
                return;
            }
            LockSupport.parkNanos(100_000);
        }
    }

    EchoResults run() throws MeasurementException {
        byte[][] packets = new byte[count][];
        for (int seq = 1; seq <= count; seq++) packets[seq - 1] = request(seq);
        // The stamp opens the ICMP payload.
        int stampOffset = packets[0].length - ids.payloadBytes();
        String adapter = frames ? mac(((MacLevelNetworkStack) stacks.sender).getSourceMac()) : null;
        String gateway = frames ? mac(((MacLevelNetworkStack) stacks.sender).getDestMac()) : null;
        boolean told = stacks.sender.transmitTimesTold();
        if (stacks.lines != null) stacks.lines.onSendFailure(code -> tell(l -> l.sendFailed(code)));
        tell(l -> l.started(results(Instant.now(), System.nanoTime() / 1000, told, adapter, gateway, List.of())));

        Thread receiver = new Thread(this::receive, "tarvonio-echo-receiver");
        receiver.setDaemon(true);
        receiver.start();
        try {
            return sendAndAwait(receiver, packets, stampOffset, told, adapter, gateway);
        } finally {
            // On every way out, a listener's Error included: the receiving thread must not go on
            // reading a caller's stack after the run.
            stopped = true;
            join(receiver);
        }
    }

    private EchoResults sendAndAwait(Thread receiver, byte[][] packets, int stampOffset, boolean told, String adapter,
            String gateway) throws MeasurementException {
        awaitQuietly(receiverStarted);
        if (frames) LockSupport.parkNanos(SETTLE_MILLIS * 1_000_000);

        // The wall clock first: the schedule starts at the later reading.
        Instant wall = Instant.now().truncatedTo(ChronoUnit.MICROS);
        startMicros = System.nanoTime() / 1000;
        try {
            if (stacks.own) sendAll(packets, stampOffset);
            else sendInSlices(packets, stampOffset);
        } catch (MeasurementException | RuntimeException e) {
            // A cancel closes the run's own stacks: the batch then ends early, or never starts.
            if (!cancelled) throw e;
        }
        int sent = batchSent();
        deadlineNanos = System.nanoTime() + (cancelled ? 0 : settings.timeoutMillis() * 1_000_000);
        synchronized (this) {
            expected = sent;
        }
        batchOver = true;
        join(receiver);
        Throwable failure = receiveFailure;
        if (failure != null && !cancelled) {
            if (failure instanceof MeasurementException) throw (MeasurementException) failure;
            if (failure instanceof RuntimeException) throw (RuntimeException) failure;
            throw (Error) failure;
        }
        EchoResults results = results(wall, startMicros, told, adapter, gateway, finalResults(sent));
        // The outcomes known only now: a reply or an error was told as it came.
        for (EchoResult result : results.results()) {
            EchoStatus status = result.status();
            if (status == EchoStatus.LOST || status == EchoStatus.SEND_FAILED || status == EchoStatus.NOT_SENT) {
                tell(l -> l.result(result));
            }
        }
        synchronized (listenerLock) {
            if (listenerFailure != null) throw listenerFailure;
        }
        RuntimeException logFailure = stacks.lines != null ? stacks.lines.logFailure() : null;
        if (logFailure != null) throw logFailure;
        return results;
    }

    private EchoResults results(Instant wall, long start, boolean told, String adapter, String gateway,
            List<EchoResult> list) {
        OptionalLong drops = stacks.lines != null && !frames ? OptionalLong.of(stacks.lines.drops()) : OptionalLong.empty();
        return new EchoResults(settings.target(), EchoPackets.dotted(ids.target()), EchoPackets.dotted(ids.source()),
                ids.identifier(), settings.stack(), told, adapter, gateway, wall, start, cancelled, list, duplicates(),
                drops, elapsedMillis());
    }

    // ---------------------------------------------------------------- sending

    private byte[] request(int seq) {
        String source = EchoPackets.dotted(ids.source());
        String target = EchoPackets.dotted(ids.target());
        int length = EchoPackets.ICMP_HEADER + ids.payloadBytes();
        int ipId = (ids.identifier() + seq) & 0xFFFF;
        byte[] headers = frames
                ? MacLevelIPHeaderBuilder.buildHeader(source, target, settings.ttl(), settings.tos(), EchoPackets.ICMP, ipId, length)
                : RawIPHeaderBuilder.buildHeader(source, target, settings.ttl(), settings.tos(), EchoPackets.ICMP, ipId, length);
        int ipAt = headers.length - EchoPackets.IPV4_HEADER;
        byte[] packet = EchoPackets.request(headers, ipAt, ids, seq, settings.tos(), settings.dontFragment());
        // Filled here, as the library refills them after stamping.
        EchoPackets.fillChecksums(packet, ipAt);
        return packet;
    }

    /** The run's own stacks: one batch; a cancel closes the sender, which ends it. */
    private void sendAll(byte[][] packets, int stampOffset) throws MeasurementException {
        NetworkStack sender = stacks.sender;
        synchronized (registering) {
            if (cancelled) return;
            for (int i = 0; i < count; i++) sender.registerPacket(offsetMillis[i], packets[i], stampOffset, 0);
            registeredBy = Thread.currentThread();
        }
        long[] times;
        try {
            Runnable hook = beforeBatch;
            if (hook != null) hook.run();
            times = sender.send();
        } finally {
            synchronized (registering) {
                registeredBy = null;
            }
        }
        record(0, count, times, sender.transmitTimes());
    }

    /**
     * A caller's stacks, which a cancel may not close: slices of the schedule. The wait for a
     * slice is this thread's, where a cancel ends it; the slice is handed over on a whole
     * millisecond of the run's clock shortly before its first probe, with the offsets less that
     * millisecond, and the library's own wait does the rest.
     */
    private void sendInSlices(byte[][] packets, int stampOffset) throws MeasurementException {
        NetworkStack sender = stacks.sender;
        int next = 0;
        while (next < count && !cancelled) {
            long base = 0;
            if (next > 0) {
                long until = startMicros + Math.max(0, offsetMillis[next] - SLICE_LEAD_MILLIS) * 1000;
                for (long now = System.nanoTime() / 1000; now < until && !cancelled; now = System.nanoTime() / 1000) {
                    LockSupport.parkNanos(Math.min(until - now, RECEIVE_CHUNK_MILLIS * 1000) * 1000);
                }
                if (cancelled) break;
                long elapsed = System.nanoTime() / 1000 - startMicros;
                base = Math.min(offsetMillis[next], (elapsed + 999) / 1000);
                for (long now = System.nanoTime() / 1000; now < startMicros + base * 1000; now = System.nanoTime() / 1000) {
                    LockSupport.parkNanos((startMicros + base * 1000 - now) * 1000);
                }
            }
            int end = next;
            while (end < count && offsetMillis[end] < offsetMillis[next] + SLICE_MILLIS) end++;
            for (int i = next; i < end; i++) sender.registerPacket(offsetMillis[i] - base, packets[i], stampOffset, 0);
            record(next, end, sender.send(), sender.transmitTimes());
            next = end;
        }
    }

    private static long[] tail(long[] values, int length) {
        if (length <= 0) return new long[0];
        return length >= values.length ? values : Arrays.copyOfRange(values, values.length - length, values.length);
    }

    /**
     * Records the send and transmit times of probes from..to-1 from a batch's answer. Packets
     * registered before ours and never sent (a close between registering and sending keeps
     * them) left first: ours are the last entries.
     */
    private synchronized void record(int from, int to, long[] batchTimes, long[] batchTransmitted) {
        long[] times = tail(batchTimes, to - from);
        long[] transmitted = tail(batchTransmitted, batchTransmitted.length - (batchTimes.length - (to - from)));
        for (int i = from; i < to; i++) {
            long time = i - from < times.length ? times[i - from] : -1;
            // The MAC-level stack's 0: sent, without saying when.
            sendTimes[i] = time == -1 ? NONE : frames && time == 0 ? UNTIMED : time;
            long tx = i - from < transmitted.length ? transmitted[i - from] : -1;
            transmitTimes[i] = tx >= 0 && sendTimes[i] != NONE ? tx : NONE;
        }
    }

    /** Checks the errors that waited for send times; answers how many probes left. */
    private int batchSent() {
        List<EchoResult> told = new ArrayList<>();
        int sent = 0;
        synchronized (this) {
            for (long time : sendTimes) {
                if (time != NONE) sent++;
            }
            for (Pending wait : pending) {
                EchoPackets.Complaint complaint = wait.complaint();
                int at = complaint.seq() - 1;
                long send = sendTimes[at];
                if (answers[at] != null || send == NONE || send == UNTIMED) continue;
                long withoutStamp = EchoPackets.sumWithoutStamp(ids, complaint.seq());
                for (long stamp = send; stamp >= send - STAMP_BEFORE_SEND_MICROS; stamp--) {
                    if (EchoPackets.checksumWithStamp(withoutStamp, ids, stamp & 0xFFFFFFFFL) == complaint.quotedChecksum()) {
                        told.add(complained(complaint, wait.ttl(), wait.arrival(), stamp, wait.mtu()));
                        break;
                    }
                }
            }
            pending.clear();
        }
        for (EchoResult result : told) tell(l -> l.result(result));
        return sent;
    }

    // ---------------------------------------------------------------- receiving

    private void receive() {
        PacketCallback callback = new PacketCallback() {
            @Override
            public boolean callback() {
                return false;
            }

            @Override
            public boolean callback(byte[] packet, long receiveMillis, long receiveMicros) {
                arrived(packet, receiveMicros);
                return finished();
            }
        };
        receiverStarted.countDown();
        try {
            while (!finished()) {
                long left = batchOver ? (deadlineNanos - System.nanoTime()) / 1_000_000 : RECEIVE_CHUNK_MILLIS;
                if (left <= 0) break;
                stacks.listener.receive(Math.min(left, RECEIVE_CHUNK_MILLIS) + LIBRARY_MARGIN_MILLIS, null, callback);
            }
        } catch (Throwable e) {
            // A cancel closes the run's own stacks, and a receive that starts after that is refused.
            if (!cancelled && !stopped) receiveFailure = e;
        }
    }

    private boolean finished() {
        if (cancelled || stopped) return true;
        if (batchOver && System.nanoTime() - deadlineNanos >= 0) return true;
        synchronized (this) {
            return answered >= expected;
        }
    }

    private void arrived(byte[] packet, long arrival) {
        int ip = frames ? EchoPackets.ipStartInFrame(packet) : 0;
        Object match = EchoPackets.read(packet, ip, ids);
        if (match == null) return;
        int ttl = packet[ip + 8] & 0xFF;
        EchoResult result;
        boolean duplicate = false;
        synchronized (this) {
            if (match instanceof EchoPackets.Reply) {
                EchoPackets.Reply reply = (EchoPackets.Reply) match;
                int at = reply.seq() - 1;
                long sent = sentFromStamp(reply.stamp(), arrival);
                if (answers[at] != null) {
                    duplicate = answers[at].build().status() == EchoStatus.REPLY;
                    if (!duplicate) return;
                    duplicates++;
                    result = replied(reply, arrival, sent).build();
                } else {
                    stampedSend[at] = sent;
                    answers[at] = replied(reply, arrival, sent);
                    answered++;
                    result = answers[at].build();
                }
            } else {
                EchoPackets.Complaint complaint = (EchoPackets.Complaint) match;
                int at = complaint.seq() - 1;
                if (answers[at] != null) return;
                // Fragmentation needed: the next hop's MTU is in the error's header.
                int mtu = complaint.type() == EchoPackets.UNREACHABLE && complaint.code() == 4
                        ? EchoPackets.u16(packet, ip + (packet[ip] & 0x0F) * 4 + 6) : 0;
                if (complaint.stamp() == EchoPackets.NO_STAMP) {
                    if (!frames && pending.size() < count) pending.add(new Pending(complaint, ttl, arrival, mtu));
                    return;
                }
                result = complained(complaint, ttl, arrival, complaint.stamp(), mtu);
            }
        }
        EchoResult told = result;
        if (duplicate) tell(l -> l.duplicate(told));
        else tell(l -> l.result(told));
    }

    /** Records an error whose stamp is known; holds this. */
    private EchoResult complained(EchoPackets.Complaint complaint, int ttl, long arrival, long stamp, int mtu) {
        int at = complaint.seq() - 1;
        long sent = sentFromStamp(stamp, arrival);
        stampedSend[at] = sent;
        EchoStatus status = complaint.type() == EchoPackets.TIME_EXCEEDED ? EchoStatus.TIME_EXCEEDED : EchoStatus.UNREACHABLE;
        answers[at] = new EchoResult.Builder(at + 1, status, offsetMillis[at])
                .rtt(arrival - sent, false).reply(ttl, null, EchoPackets.dotted(complaint.from()))
                .icmp(complaint.type(), complaint.code()).nextHopMtu(mtu).lateness(sent - startMicros - offsetMillis[at] * 1000)
                .times(sent, null, arrival);
        answered++;
        return answers[at].build();
    }

    private EchoResult.Builder replied(EchoPackets.Reply reply, long arrival, long sent) {
        int at = reply.seq() - 1;
        return new EchoResult.Builder(reply.seq(), EchoStatus.REPLY, offsetMillis[at]).rtt(arrival - sent, false)
                .reply(reply.ttl(), reply.bytes(), EchoPackets.dotted(ids.target()))
                .lateness(sent - startMicros - offsetMillis[at] * 1000).times(sent, null, arrival);
    }

    /**
     * The send time a stamp carries: a raw stack's holds the low 32 bits of it only, so it is
     * taken as the latest such time before the arrival; the MAC-level stack's holds all.
     */
    private long sentFromStamp(long stamp, long arrival) {
        return EchoPackets.sentFromStamp(stamp, ids.stampBytes(), arrival);
    }

    // ---------------------------------------------------------------- the end

    private synchronized List<EchoResult> finalResults(int sent) {
        int[] failures = stacks.lines != null ? stacks.lines.sendFailures() : new int[0];
        int failure = 0;
        List<EchoResult> list = new ArrayList<>(count);
        for (int at = 0; at < count; at++) {
            long send = sendTimes[at];
            long tx = transmitTimes[at];
            long known = send == NONE || send == UNTIMED ? stampedSend[at] : send;
            EchoResult.Builder b = answers[at];
            if (b != null) {
                EchoResult live = b.build();
                long arrival = live.arrivalMicros().orElseThrow();
                if (tx != NONE) b.rtt(arrival - tx, true);
                if (known != NONE) b.lateness(known - startMicros - offsetMillis[at] * 1000);
                b.times(known == NONE ? null : known, tx == NONE ? null : tx, arrival);
                list.add(b.build());
                continue;
            }
            if (send != NONE) {
                EchoResult.Builder lost = new EchoResult.Builder(at + 1, EchoStatus.LOST, offsetMillis[at])
                        .times(send == UNTIMED ? null : send, tx == NONE ? null : tx, null);
                if (send != UNTIMED) lost.lateness(send - startMicros - offsetMillis[at] * 1000);
                list.add(lost.build());
                continue;
            }
            // The library logs one failure per failed send, and a cancelled batch sends nothing
            // after the cancel, so the failures are the first of the unsent probes.
            if (failure < failures.length) {
                list.add(new EchoResult.Builder(at + 1, EchoStatus.SEND_FAILED, offsetMillis[at])
                        .sendError(failures[failure++]).build());
            } else {
                EchoStatus status = cancelled ? EchoStatus.NOT_SENT : EchoStatus.SEND_FAILED;
                list.add(new EchoResult.Builder(at + 1, status, offsetMillis[at]).build());
            }
        }
        return list;
    }

    private synchronized int duplicates() {
        return duplicates;
    }

    /** From the start to the last probe that left; one of unknown time counts at its offset. */
    private synchronized long elapsedMillis() {
        long last = startMicros;
        for (int at = 0; at < count; at++) {
            if (sendTimes[at] == NONE) continue;
            long time = sendTimes[at] != UNTIMED ? sendTimes[at]
                    : stampedSend[at] != NONE ? stampedSend[at] : startMicros + offsetMillis[at] * 1000;
            last = Math.max(last, time);
        }
        return Math.max(0, last - startMicros) / 1000;
    }

    // ---------------------------------------------------------------- the listener

    private interface Telling {
        void to(EchoListener listener);
    }

    /** One call at a time; a listener that throws is remembered and the run goes on. */
    private void tell(Telling telling) {
        EchoListener listener = settings.listener();
        if (listener == null) return;
        synchronized (listenerLock) {
            try {
                telling.to(listener);
            } catch (RuntimeException e) {
                if (listenerFailure == null) listenerFailure = e;
            }
        }
    }

    private static String mac(byte[] bytes) {
        StringBuilder text = new StringBuilder();
        for (byte b : bytes) {
            if (text.length() > 0) text.append(':');
            text.append(Character.forDigit((b >> 4) & 0xF, 16)).append(Character.forDigit(b & 0xF, 16));
        }
        return text.toString();
    }

    private static void awaitQuietly(CountDownLatch latch) {
        boolean interrupted = false;
        while (true) {
            try {
                latch.await();
                break;
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    private void join(Thread thread) {
        boolean interrupted = false;
        while (thread.isAlive()) {
            try {
                thread.join();
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }
}
