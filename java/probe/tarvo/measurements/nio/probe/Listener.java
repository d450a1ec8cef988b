package tarvo.measurements.nio.probe;

import java.util.concurrent.CountDownLatch;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * Reads the echo replies on its own thread while the batch is being sent: on a stack of
 * its own (the raw stacks) or on the sending stack itself (the MAC-level stack).
 */
final class Listener implements Runnable {
    /** Our reply that a received packet is, or null. */
    interface Reader {
        Echo.Reply read(byte[] packet);
    }

    /** Short receive calls, so that a deadline set once the batch is sent is seen soon. */
    private static final long CHUNK_MILLIS = 250;
    /** The library ends a wait with less than 100 ms left; each call is padded by that much. */
    private static final long LIBRARY_MARGIN_MILLIS = 100;
    /** Time for the thread to get from the latch into the library's wait. */
    private static final long SETTLE_MILLIS = 20;

    private final NetworkStack stack;
    private final Report report;
    private final LiveOutput output;
    private final Reader reader;
    private final CountDownLatch started = new CountDownLatch(1);

    private volatile int expected;
    /** System.nanoTime at which to stop; none until the batch has been sent. */
    private volatile long deadline;
    private volatile boolean deadlineSet;
    private volatile boolean stopped;
    private volatile Throwable failure;

    Listener(NetworkStack stack, Report report, LiveOutput output, Reader reader, int count) {
        this.stack = stack;
        this.report = report;
        this.output = output;
        this.reader = reader;
        this.expected = count;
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
                Echo.Reply reply = reader.read(packet);
                if (reply != null) {
                    String line = report.arrived(reply, receiveMicros);
                    if (line != null) output.reply(line);
                }
                return done();
            }
        };
        started.countDown();
        try {
            while (!done()) {
                long left = deadlineSet ? (deadline - System.nanoTime()) / 1_000_000 : CHUNK_MILLIS;
                if (left <= 0) break;
                stack.receive(Math.min(left, CHUNK_MILLIS) + LIBRARY_MARGIN_MILLIS, null, callback);
            }
        } catch (MeasurementException | RuntimeException e) {
            // A stop closes the stack, and a receive that starts after that is refused.
            if (!stopped) failure = e;
        }
    }

    private boolean done() {
        return stopped || report.received() >= expected || deadlineSet && System.nanoTime() - deadline >= 0;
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

    /** The batch is over: replies are awaited until timeoutMillis from now, for the probes that left. */
    void batchSent(int sent, long timeoutMillis) {
        expected = sent;
        deadline = System.nanoTime() + timeoutMillis * 1_000_000;
        deadlineSet = true;
    }

    /** Ends the listening after the current receive call; closing the stack ends that call too. */
    void stop() {
        stopped = true;
    }

    void rethrow() throws MeasurementException {
        if (failure instanceof MeasurementException e) throw e;
        if (failure instanceof RuntimeException e) throw e;
    }
}
