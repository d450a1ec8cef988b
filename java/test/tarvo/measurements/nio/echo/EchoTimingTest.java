package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * When things happen in a run: how late a long fast batch leaves, which thread listeners are told
 * on, and how soon a cancel from a send failure ends the run. Probes too big for the router's
 * 1280-byte link with DF set draw a Destination Unreachable for the first; the kernel then knows
 * the path's MTU and refuses the later sends itself (10040). Each such test takes a target of its
 * own on that link, as the kernel remembers the MTU per destination.
 */
@Tag("echo")
class EchoTimingTest {
    private static final int TOO_BIG = 1300;
    private static final int MESSAGE_TOO_LONG = 10040;
    private static RouterNamespace router;

    @BeforeAll
    static void routerBesideUs() throws Exception {
        // These runs open and close the stacks each, as a run did before the engine kept them.
        EchoEngine.idleClose(Duration.ZERO);
        router = RouterNamespace.up("echo-timing-" + ProcessHandle.current().pid());
    }

    @AfterAll
    static void noRouter() throws Exception {
        EchoEngine.idleClose(EchoEngine.DEFAULT_IDLE_CLOSE);
        router.down();
    }

    /** The calling thread's scheduling policy, as the kernel tells it: 0 ordinary, 1 SCHED_FIFO. */
    private static int schedulingPolicy() {
        try {
            String stat = new String(Files.readAllBytes(Paths.get("/proc/thread-self/stat")), StandardCharsets.US_ASCII);
            // After the name in parentheses, field 3 onwards; the policy is field 41.
            String[] fields = stat.substring(stat.lastIndexOf(')') + 2).trim().split(" ");
            return Integer.parseInt(fields[41 - 3]);
        } catch (Exception e) {
            throw new AssertionError(e);
        }
    }

    /**
     * 65,535 probes 20 µs apart to loopback: the lateness counts from the library's own start of
     * the batch, so registering them all is no part of it (it was 21 ms on every probe).
     */
    @Test
    void aLongFastBatchIsLateByItsSendsOnly() throws Exception {
        EchoResults results = EchoProbe.to("127.0.0.1").count(65535).intervalMillis(0.02).timeoutMillis(200).run();
        long[] late = results.summary().latenessMicros();
        assertEquals(65535, late.length, results.summary().toString());
        Arrays.sort(late);
        long p99 = late[(int) Math.ceil(late.length * 0.99) - 1];
        assertTrue(late[0] >= 0, "early: " + late[0]);
        assertTrue(p99 < 5_000, "p99 lateness " + p99 + " us");
        assertEquals(20, results.results().get(1).scheduledMicros(), "microsecond offsets");
    }

    /** What a listener call saw of its thread. */
    private record Call(String what, Thread thread, int policy) {
    }

    @Test
    void listenersAndLogLinesAreToldOnAnOrdinaryThreadOfTheirOwn() throws Exception {
        List<Call> calls = Collections.synchronizedList(new ArrayList<>());
        EchoListener recording = new EchoListener() {
            @Override
            public void started(EchoResults run) {
                calls.add(new Call("started", Thread.currentThread(), schedulingPolicy()));
            }

            @Override
            public void result(EchoResult result) {
                calls.add(new Call("result " + result.status(), Thread.currentThread(), schedulingPolicy()));
            }

            @Override
            public void sendFailed(int code) {
                calls.add(new Call("sendFailed " + code, Thread.currentThread(), schedulingPolicy()));
            }
        };
        EchoResults results = EchoProbe.to("198.51.100.5").payloadBytes(TOO_BIG).count(4).intervalMillis(20)
                .timeoutMillis(200).listener(recording)
                .log((stack, level, message) -> calls.add(new Call("line", Thread.currentThread(), schedulingPolicy())))
                .run();
        assertEquals(EchoStatus.UNREACHABLE, results.results().get(0).status(), results.toString());
        assertEquals(EchoStatus.SEND_FAILED, results.results().get(3).status(), results.toString());
        List<String> what = new ArrayList<>();
        for (Call call : calls) what.add(call.what());
        assertTrue(what.contains("sendFailed " + MESSAGE_TOO_LONG) && what.contains("line"), what.toString());
        for (Call call : calls) {
            assertNotSame(Thread.currentThread(), call.thread(), call.what() + " on the thread that ran the batch");
            assertEquals(0, call.policy(), call.what() + " at a real-time policy");
            assertEquals(calls.get(0).thread(), call.thread(), "one thread for all");
        }
    }

    /**
     * A listener cancels at the third failed send: every failure reaches it while the batch still
     * sends, so the run ends before the next probe leaves, instead of when the batch is done.
     */
    @Test
    void aCancelFromSendFailedEndsTheRunWithinAnInterval() throws Exception {
        EchoProbe[] probe = new EchoProbe[1];
        int[] failures = new int[1];
        probe[0] = EchoProbe.to("198.51.100.6").payloadBytes(TOO_BIG).count(40).intervalMillis(100).timeoutMillis(500)
                .listener(new EchoListener() {
                    @Override
                    public void result(EchoResult result) {
                    }

                    @Override
                    public void sendFailed(int code) {
                        if (++failures[0] == 3) probe[0].cancel();
                    }
                });
        long began = System.nanoTime();
        EchoResults results = probe[0].run();
        long tookMillis = (System.nanoTime() - began) / 1_000_000;
        List<EchoStatus> statuses = new ArrayList<>();
        for (EchoResult result : results.results()) statuses.add(result.status());
        List<EchoStatus> expected = new ArrayList<>(Collections.nCopies(40, EchoStatus.NOT_SENT));
        expected.set(0, EchoStatus.UNREACHABLE);
        for (int i = 1; i <= 3; i++) expected.set(i, EchoStatus.SEND_FAILED);
        assertEquals(expected, statuses, results.toString());
        assertEquals(MESSAGE_TOO_LONG, results.results().get(3).sendError().getAsInt());
        assertTrue(results.cancelled());
        assertTrue(tookMillis < 2000, "took " + tookMillis + " ms, not the batch's 4 s");
    }
}
