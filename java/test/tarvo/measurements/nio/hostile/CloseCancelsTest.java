package tarvo.measurements.nio.hostile;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static tarvo.measurements.nio.hostile.Hostile.echoRequest;
import static tarvo.measurements.nio.hostile.Hostile.within;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.PacketList;
import tarvo.measurements.nio.RawNetworkStack;

/** close is the cancellation of a running receive or batch. */
@Tag("live")
class CloseCancelsTest {
    private final RawNetworkStack raw = new RawNetworkStack();

    @AfterEach
    void closeAndDrain() throws Exception {
        raw.close();
        raw.init(Hostile.LOOPBACK);
        raw.send();
        raw.close();
    }

    @Test
    void aReceiveWithoutDeadlineEndsAtTheCloseWithoutSpinning() {
        within(20, () -> {
            raw.init(Hostile.LOOPBACK);
            ThreadMXBean threads = ManagementFactory.getThreadMXBean();
            AtomicLong cpuNanos = new AtomicLong();
            AtomicReference<Throwable> failure = new AtomicReference<>();
            CountDownLatch waiting = new CountDownLatch(1);
            Thread receiver = new Thread(() -> {
                try {
                    waiting.countDown();
                    raw.receive(Long.MAX_VALUE, new PacketList(), null);
                } catch (Throwable e) {
                    failure.set(e);
                }
                cpuNanos.set(threads.getCurrentThreadCpuTime());
            });
            receiver.start();
            waiting.await();
            // Packets arriving while it waits must not make it spin either.
            for (int i = 0; i < 10; i++) {
                raw.sendPacket(echoRequest(i, 8), -1, -1);
                Thread.sleep(100);
            }
            long start = System.nanoTime();
            raw.close();
            long closeTook = System.nanoTime() - start;
            receiver.join(2_000);
            assertTrue(!receiver.isAlive(), "the receive ended with the close");
            assertEquals(null, failure.get(), "and returned normally");
            assertTrue(closeTook < 500_000_000L, "close did not wait for the receive: " + closeTook + " ns");
            assertTrue(cpuNanos.get() < 500_000_000L, "a second of waiting cost " + cpuNanos.get() + " ns of CPU");
        });
    }

    @Test
    void aBatchAsleepBeforeItsNextPacketIsWokenAndSendsNothingMore() {
        within(20, () -> {
            raw.init(Hostile.LOOPBACK);
            raw.registerPacket(0, echoRequest(1, 8), -1, -1);
            raw.registerPacket(5_000, echoRequest(2, 8), -1, -1);
            raw.registerPacket(5_000, echoRequest(3, 8), -1, -1);
            raw.registerPacket(10_000, echoRequest(4, 8), -1, -1);
            AtomicReference<long[]> times = new AtomicReference<>();
            Thread sender = new Thread(() -> {
                try {
                    times.set(raw.send());
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            });
            sender.start();
            Thread.sleep(300);
            long start = System.nanoTime();
            raw.close();
            sender.join(2_000);
            assertTrue(System.nanoTime() - start < 1_000_000_000L, "woken at once");
            long[] sent = times.get();
            assertEquals(4, sent.length);
            assertTrue(sent[0] > 0);
            for (int i = 1; i < 4; i++) assertEquals(-1, sent[i], "packet " + i + " was not sent");
        });
    }
}
