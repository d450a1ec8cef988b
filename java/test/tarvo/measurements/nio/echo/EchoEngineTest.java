package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.RawNetworkStack;

/**
 * The process's one engine: runs at once from several threads share its stacks and each hears
 * only its own answers; it opens the stacks once for runs close together and closes them an idle
 * time after the last. Against the router namespace, which answers for 198.18.0.0/24 too.
 */
@Tag("echo")
class EchoEngineTest {
    private static final String ROUTER = RouterNamespace.ROUTER;
    private static final String SILENT = "198.51.100.1";
    private static RouterNamespace router;

    @BeforeAll
    static void routerBesideUs() throws Exception {
        EchoEngine.idleClose(Duration.ZERO);
        router = RouterNamespace.up("echo-engine-" + ProcessHandle.current().pid());
        router.inRouter("ip", "route", "add", "local", "198.18.0.0/24", "dev", "lo");
    }

    @AfterAll
    static void noRouter() throws Exception {
        router.down();
    }

    @AfterEach
    void engineClosed() {
        EchoEngine.idleClose(Duration.ZERO);
        assertFalse(EchoEngine.stacksOpen());
    }

    /** Counts the lines of the stacks' opening ("Initializing Listener ...") a run's log receiver hears. */
    private static EchoLog countingOpens(AtomicInteger opens) {
        return (stack, level, message) -> {
            if (message.startsWith("Initializing Listener")) opens.incrementAndGet();
        };
    }

    /** A run's own record of what it was told. */
    private static final class Heard implements EchoListener {
        final List<EchoResult> results = Collections.synchronizedList(new ArrayList<>());
        final List<EchoResult> others = Collections.synchronizedList(new ArrayList<>());

        @Override
        public void result(EchoResult result) {
            results.add(result);
        }

        @Override
        public void duplicate(EchoResult result) {
            others.add(result);
        }

        @Override
        public void late(EchoResult result) {
            others.add(result);
        }
    }

    /**
     * Four runs started at once from four threads, two of them to the same target: one engine
     * opens once for all, merges their schedules, and each run gets its own answers only.
     */
    @Test
    void runsAtOnceFromThreadsShareTheEngineAndGetOnlyTheirOwnAnswers() throws Exception {
        EchoEngine.idleClose(Duration.ofSeconds(5));
        List<List<String>> plans = List.of(List.of(ROUTER), List.of(ROUTER), targets(1, 10), List.of(SILENT, "198.18.0.11"));
        int[] counts = {20, 20, 20, 20};
        CountDownLatch go = new CountDownLatch(1);
        AtomicInteger opens = new AtomicInteger();
        List<EchoRunResults> results = Collections.synchronizedList(new ArrayList<>(Collections.nCopies(4, null)));
        List<Heard> heard = new ArrayList<>();
        List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
        List<Thread> threads = new ArrayList<>();
        for (int r = 0; r < 4; r++) {
            Heard mine = new Heard();
            heard.add(mine);
            int run = r;
            Thread thread = new Thread(() -> {
                try {
                    go.await();
                    results.set(run, EchoProbe.to(plans.get(run)).count(counts[run]).intervalMillis(10).timeoutMillis(300)
                            .listener(mine).log(countingOpens(opens)).runAll());
                } catch (Throwable e) {
                    failures.add(e);
                }
            });
            thread.start();
            threads.add(thread);
        }
        go.countDown();
        for (Thread thread : threads) thread.join();
        assertEquals(List.of(), failures);
        assertTrue(EchoEngine.stacksOpen(), "open for the idle time after the runs");
        assertEquals(2, opens.get(), "the raw pair opened once for all four runs");

        long latestStart = Long.MIN_VALUE;
        long earliestEnd = Long.MAX_VALUE;
        for (int r = 0; r < 4; r++) {
            EchoRunResults run = results.get(r);
            Heard mine = heard.get(r);
            assertEquals(List.of(), mine.others, "duplicates or late answers: " + mine.others);
            assertEquals(plans.get(r).size() * counts[r], mine.results.size(), "one outcome per probe of the run");
            for (EchoResult result : mine.results) {
                assertTrue(plans.get(r).contains(result.target()), "another run's answer: " + result);
                EchoStatus expected = result.target().equals(SILENT) ? EchoStatus.LOST : EchoStatus.REPLY;
                assertEquals(expected, result.status(), result.toString());
            }
            for (EchoResults target : run.targets()) {
                assertEquals(0, target.summary().duplicates(), target.toString());
                latestStart = Math.max(latestStart, target.startMicros());
                long lastSend = target.startMicros() + target.results().get(target.results().size() - 1).scheduledMicros();
                earliestEnd = Math.min(earliestEnd, lastSend);
            }
        }
        assertTrue(latestStart < earliestEnd, "the runs went one after the other, not together");
        assertTrue(results.get(0).targets().get(0).identifier() != results.get(1).targets().get(0).identifier(),
                "two runs to one target with one identifier");
    }

    private static List<String> targets(int from, int count) {
        List<String> targets = new ArrayList<>();
        for (int i = from; i < from + count; i++) targets.add("198.18.0." + i);
        return targets;
    }

    /**
     * Runs within the idle time of each other open the stacks once; an idle time after the last
     * the engine closes them (another object may open them then), and a zero idle time closes an
     * idle engine at once.
     */
    @Test
    void theEngineClosesItsStacksAnIdleTimeAfterTheLastRun() throws Exception {
        EchoEngine.idleClose(Duration.ofMillis(400));
        AtomicInteger opens = new AtomicInteger();
        for (int i = 0; i < 3; i++) {
            assertEquals(2, EchoProbe.to(ROUTER).count(2).intervalMillis(5).timeoutMillis(300).log(countingOpens(opens))
                    .run().summary().received());
            assertTrue(EchoEngine.stacksOpen());
            Thread.sleep(100);
        }
        assertEquals(2, opens.get(), "opened once for three runs 100 ms apart");
        long ended = System.nanoTime();
        while (EchoEngine.stacksOpen() && System.nanoTime() - ended < 5_000_000_000L) Thread.sleep(10);
        long closedAfter = (System.nanoTime() - ended) / 1_000_000;
        assertFalse(EchoEngine.stacksOpen(), "still open 5 s after the last run");
        assertTrue(closedAfter >= 250, "closed " + closedAfter + " ms after the last run");
        try (RawNetworkStack raw = new RawNetworkStack()) {
            raw.init(RouterNamespace.HERE);
        }

        EchoEngine.idleClose(Duration.ofSeconds(30));
        assertEquals(1, EchoProbe.to(ROUTER).count(1).timeoutMillis(300).run().summary().received());
        assertTrue(EchoEngine.stacksOpen());
        EchoEngine.idleClose(Duration.ZERO);
        assertFalse(EchoEngine.stacksOpen(), "a zero idle time closes an idle engine at once");
    }
}
