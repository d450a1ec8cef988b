package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;

/** The run's listener thread: in order, one call at a time, failures kept, never a heap full of duplicates. */
class EchoDispatcherTest {
    @Test
    void callsFromManyThreadsRunInTheOrderHandedOverOnItsOwnThread() throws Exception {
        EchoDispatcher dispatcher = new EchoDispatcher();
        List<Integer> order = new ArrayList<>();
        List<Thread> ran = new ArrayList<>();
        AtomicInteger running = new AtomicInteger();
        AtomicInteger mostAtOnce = new AtomicInteger();
        Object handing = new Object();
        List<Thread> tellers = new ArrayList<>();
        int[] next = {0};
        for (int t = 0; t < 4; t++) {
            Thread teller = new Thread(() -> {
                for (int i = 0; i < 500; i++) {
                    // The order handed over is the order told: numbers are drawn and handed over together.
                    synchronized (handing) {
                        int n = next[0]++;
                        dispatcher.tell(() -> {
                            mostAtOnce.accumulateAndGet(running.incrementAndGet(), Math::max);
                            order.add(n);
                            ran.add(Thread.currentThread());
                            running.decrementAndGet();
                        });
                    }
                }
            });
            tellers.add(teller);
            teller.start();
        }
        for (Thread teller : tellers) teller.join();
        dispatcher.finish();
        assertEquals(2000, order.size());
        for (int i = 0; i < order.size(); i++) assertEquals(i, order.get(i));
        assertEquals(1, mostAtOnce.get());
        assertNotSame(Thread.currentThread(), ran.get(0));
        for (Thread thread : ran) assertSame(ran.get(0), thread);
    }

    @Test
    void theFirstErrorAndTheFirstExceptionAreKeptAndTheCallsGoOn() {
        EchoDispatcher dispatcher = new EchoDispatcher();
        List<String> ran = new ArrayList<>();
        dispatcher.tell(() -> {
            throw new IllegalStateException("first exception");
        });
        dispatcher.tell(() -> {
            throw new IllegalArgumentException("second exception");
        });
        dispatcher.tell(() -> ran.add("after the exceptions"));
        dispatcher.tell(() -> {
            throw new AssertionError("an error");
        });
        dispatcher.tell(() -> ran.add("after the error"));
        dispatcher.finish();
        assertEquals(List.of("after the exceptions", "after the error"), ran);
        assertEquals("an error", dispatcher.failure().getMessage(), "the Error first");
    }

    @Test
    void callsThatMayBeLeftOutAreWhileTheListenerIsBehind() throws Exception {
        EchoDispatcher dispatcher = new EchoDispatcher();
        CountDownLatch release = new CountDownLatch(1);
        AtomicInteger duplicates = new AtomicInteger();
        AtomicInteger results = new AtomicInteger();
        dispatcher.tell(() -> {
            try {
                release.await();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        });
        for (int i = 0; i < 3 * EchoDispatcher.MOST_WAITING; i++) dispatcher.tellUnlessBehind(duplicates::incrementAndGet);
        for (int i = 0; i < 100; i++) dispatcher.tell(results::incrementAndGet);
        release.countDown();
        dispatcher.finish();
        assertTrue(duplicates.get() <= EchoDispatcher.MOST_WAITING, duplicates.get() + " told");
        assertEquals(100, results.get(), "every call that must be made was");
    }
}
