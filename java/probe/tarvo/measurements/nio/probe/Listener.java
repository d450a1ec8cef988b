package tarvo.measurements.nio.probe;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.error.MeasurementException;

/** Collects the echo replies on its own thread and stack while the batch is being sent. */
final class Listener implements Runnable {
    /** One reply as read: the library's receive time and the send stamp it echoes. */
    record Reply(int seq, long receiveMicros, long stamp) {
    }

    /** Short receive calls, so that a deadline set once the batch is sent is seen soon. */
    private static final long CHUNK_MILLIS = 250;
    /** The library ends a wait with less than 100 ms left; each call is padded by that much. */
    private static final long LIBRARY_MARGIN_MILLIS = 100;
    /** Time for the thread to get from the latch into the library's wait. */
    private static final long SETTLE_MILLIS = 20;

    private final NetworkStack stack;
    private final byte[] target;
    private final int identifier;
    private final int count;
    private final CountDownLatch started = new CountDownLatch(1);
    // Touched by the listening thread only, until it has been joined.
    private final List<Reply> replies = new ArrayList<>();
    private final boolean[] seen;
    private int distinct;

    private volatile int expected;
    /** System.nanoTime at which to stop; none until the batch has been sent. */
    private volatile long deadline;
    private volatile boolean deadlineSet;
    private volatile boolean stopped;
    private volatile Throwable failure;

    Listener(NetworkStack stack, byte[] target, int identifier, int count) {
        this.stack = stack;
        this.target = target;
        this.identifier = identifier;
        this.count = count;
        this.expected = count;
        this.seen = new boolean[count];
        // Load what the first reply needs now, not while later replies wait to be read.
        new Reply(0, 0, 0).hashCode();
        Probe.ourReply(new byte[40], target, identifier, count);
    }

    @Override
    public void run() {
        PacketCallback callback = new PacketCallback() {
            @Override
            public boolean callback() {
                return false;
            }

            @Override
            public boolean callback(byte[] packet, long receiveMillis, long receiveMicros) {
                int seq = Probe.ourReply(packet, target, identifier, count);
                if (seq >= 0) {
                    replies.add(new Reply(seq, receiveMicros, Probe.stamp(packet)));
                    if (!seen[seq]) {
                        seen[seq] = true;
                        distinct++;
                    }
                }
                return stopped || distinct >= expected || deadlineSet && System.nanoTime() - deadline >= 0;
            }
        };
        started.countDown();
        try {
            while (!stopped && distinct < expected) {
                long left = deadlineSet ? (deadline - System.nanoTime()) / 1_000_000 : CHUNK_MILLIS;
                if (left <= 0) break;
                stack.receive(Math.min(left, CHUNK_MILLIS) + LIBRARY_MARGIN_MILLIS, null, callback);
            }
        } catch (MeasurementException | RuntimeException e) {
            failure = e;
        }
    }

    /** Returns once the thread is about to wait in the library. */
    void awaitListening() {
        try {
            started.await();
            Thread.sleep(SETTLE_MILLIS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** Replies are awaited until timeoutMillis from now. */
    void batchSent(long timeoutMillis) {
        deadline = System.nanoTime() + timeoutMillis * 1_000_000;
        deadlineSet = true;
    }

    /** Probes that actually left: no more replies than these are waited for. */
    void expect(int transmitted) {
        expected = transmitted;
    }

    /** Ends the listening after the current receive call, whatever is still missing. */
    void stop() {
        stopped = true;
    }

    void rethrow() throws MeasurementException {
        if (failure instanceof MeasurementException e) throw e;
        if (failure instanceof RuntimeException e) throw e;
    }

    /** Every reply of ours, duplicates included; read after the thread has ended. */
    List<Reply> replies() {
        return replies;
    }
}
