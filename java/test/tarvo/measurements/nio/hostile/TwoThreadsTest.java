package tarvo.measurements.nio.hostile;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static tarvo.measurements.nio.hostile.Hostile.echoRequest;
import static tarvo.measurements.nio.hostile.Hostile.within;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.PacketList;
import tarvo.measurements.nio.RawNetworkStack;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.MeasurementInitializationException;

/** Two threads on one stack: what the caller was once told not to do must still leave the VM alive. */
@Tag("live")
class TwoThreadsTest {
    private final RawNetworkStack raw = new RawNetworkStack();

    @AfterEach
    void closeAndDrain() throws Exception {
        raw.close();
        raw.init(Hostile.LOOPBACK);
        raw.send();
        raw.close();
    }

    /** Starts the body on a new thread and hands back what it threw, if anything. */
    private static Thread start(List<Throwable> failures, Hostile.Action body) {
        Thread thread = new Thread(() -> {
            try {
                body.run();
            } catch (Throwable e) {
                failures.add(e);
            }
        });
        thread.start();
        return thread;
    }

    @Test
    void aSecondReceiveIsRefusedAndTheFirstGoesOn() {
        within(20, () -> {
            raw.init(Hostile.LOOPBACK);
            List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
            PacketList first = new PacketList();
            CountDownLatch waiting = new CountDownLatch(1);
            Thread receiver = start(failures, () -> {
                waiting.countDown();
                raw.receive(1_500, first, null);
            });
            waiting.await();
            Thread.sleep(200);
            MeasurementException refused =
                    assertThrows(MeasurementException.class, () -> raw.receive(1_000, new PacketList(), null));
            assertEquals("Native : receive already in progress", refused.getMessage());
            raw.sendPacket(echoRequest(1, 8), -1, -1);
            receiver.join();
            assertEquals(List.of(), failures);
            assertEquals(2, first.size(), "the first receive got the request and its reply");
        });
    }

    @Test
    void registeringBesideABatchGoesToTheNextBatch() {
        within(30, () -> {
            raw.init(Hostile.LOOPBACK);
            for (int i = 0; i < 100; i++) raw.registerPacket(i, echoRequest(i, 8), -1, -1);
            List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
            AtomicInteger registered = new AtomicInteger();
            CountDownLatch sending = new CountDownLatch(1);
            Thread registrar = start(failures, () -> {
                sending.await();
                for (int i = 0; i < 2_000; i++) {
                    raw.registerPacket(0, echoRequest(i, 8), -1, -1);
                    registered.incrementAndGet();
                }
            });
            sending.countDown();
            long[] times = raw.send();
            registrar.join();
            assertEquals(List.of(), failures);
            assertEquals(2_000, registered.get());
            // Registrations may land before the batch starts, never twice and never lost.
            assertTrue(times.length >= 100, "the batch has at least what was registered before it");
            assertEquals(2_100, times.length + raw.send().length);
        });
    }

    @Test
    void ofTwoInitsAtOnceExactlyOneOpensAndNothingLeaks() {
        within(60, () -> {
            int descriptors = Hostile.openSockets();
            for (int round = 0; round < 50; round++) {
                CyclicBarrier together = new CyclicBarrier(2);
                List<String> outcomes = Collections.synchronizedList(new ArrayList<>());
                List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
                Hostile.Action open = () -> {
                    together.await();
                    try {
                        raw.init(Hostile.LOOPBACK);
                        outcomes.add("opened");
                    } catch (MeasurementInitializationException e) {
                        outcomes.add(e.getMessage());
                    }
                };
                Thread a = start(failures, open);
                Thread b = start(failures, open);
                a.join();
                b.join();
                assertEquals(List.of(), failures);
                Collections.sort(outcomes);
                assertEquals(List.of("Network Stack must close before re initialization", "opened"), outcomes);
                raw.close();
            }
            assertEquals(descriptors, Hostile.openSockets(), "every close released its sockets");
        });
    }

    @Test
    void closeAndInitDuringAReceiveNeverHandItTheNewSocket() {
        within(20, () -> {
            raw.init(Hostile.LOOPBACK);
            List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
            PacketList old = new PacketList();
            CountDownLatch waiting = new CountDownLatch(1);
            Thread receiver = start(failures, () -> {
                waiting.countDown();
                raw.receive(60_000, old, null);
            });
            waiting.await();
            Thread.sleep(200);
            long start = System.nanoTime();
            raw.close();
            raw.init(Hostile.LOOPBACK);
            raw.sendPacket(echoRequest(2, 8), -1, -1);
            receiver.join();
            assertTrue(System.nanoTime() - start < 2_000_000_000L, "the old receive ended with the close");
            assertEquals(List.of(), failures);
            assertEquals(0, old.size(), "nothing read from the new socket");
            PacketList fresh = new PacketList();
            raw.receive(300, fresh, null);
            assertEquals(2, fresh.size());
        });
    }
}
