package tarvo.measurements.nio.maclevel;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.PacketList;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.filter.PacketFilters;

/**
 * Three threads calling random entries of the MAC-level stack for a few seconds, with
 * callbacks and log lines that close or call back in: every call ends, the VM lives, and the
 * stack opens and answers afterwards. Runs after the ordered cases of MacLevelStackTest.
 */
@Tag("mac")
@Order(2)
class MacStressTest {
    private static final int THREADS = 3;
    private final AtomicLong calls = new AtomicLong();
    private final AtomicLong refusals = new AtomicLong();

    /** The MAC-level stack whose log lines now and then call back in. */
    private final class Hostile extends MacLevelNetworkStack {
        private final Random random = new Random(99);

        @Override
        public void log(String level, String message) {
            Random chance;
            synchronized (random) {
                chance = new Random(random.nextLong());
            }
            maybe(chance, 20);
        }
    }

    private final MacLink link = MacLink.fromEnvironment();
    private final Hostile stack = new Hostile();

    @Test
    void randomCallsFromThreeThreadsEndAndLeaveTheStackUsable() throws Exception {
        long seconds = Long.getLong("tarvonio.mac.stress.seconds", 8);
        long end = System.nanoTime() + seconds * 1_000_000_000L;
        List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            long seed = 4321L * (t + 1);
            Thread thread = new Thread(() -> {
                Random random = new Random(seed);
                try {
                    while (System.nanoTime() < end) call(random);
                } catch (Throwable e) {
                    failures.add(e);
                }
            });
            threads.add(thread);
            thread.start();
        }
        for (Thread thread : threads) {
            thread.join((seconds + 60) * 1_000L);
            assertTrue(!thread.isAlive(), "a call hung past its timeout");
        }
        System.out.printf("MAC-level stress: %d s, %d threads, %d calls, %d refused as expected%n", seconds, THREADS,
                calls.get(), refusals.get());
        assertEquals(List.of(), failures);

        // Still usable: a quiet open, one echo request answered, a close.
        MacLevelNetworkStack quiet = new MacLevelNetworkStack();
        quiet.close();
        quiet.init(new String[0]);
        quiet.setPacketFilter(PacketFilters.echoRepliesTo(link.nearAddress));
        quiet.sendPacket(Frames.echoRequest(link.nearAddress, link.farAddress, 0x3A3A, 1), -1, -1);
        PacketList replies = new PacketList();
        quiet.receive(400, replies, null);
        quiet.send();
        quiet.close();
        assertEquals(1, replies.size(), "the stack answers after the storm");
    }

    private void call(Random random) {
        calls.incrementAndGet();
        try {
            switch (random.nextInt(9)) {
                case 0 -> stack.init(new String[0]);
                case 1 -> stack.close();
                case 2 -> stack.registerPacket(random.nextInt(10),
                        Frames.echoRequest(link.nearAddress, link.farAddress, 0x2B2B, random.nextInt(1000)), 42, 0);
                case 3 -> stack.send();
                case 4 -> stack.sendPacket(Frames.echoRequest(link.nearAddress, link.farAddress, 0x2B2B, 1), 42, 0);
                case 5 -> stack.receive(100 + random.nextInt(100), new PacketList(), null);
                case 6 -> stack.receive(120, random.nextBoolean() ? new PacketList() : null, callback(random));
                case 7 -> stack.setPacketFilter(PacketFilters.echoRepliesTo(link.nearAddress));
                default -> stack.openListener();
            }
        } catch (MeasurementException | IllegalStateException e) {
            refusals.incrementAndGet();
        }
    }

    private PacketCallback callback(Random random) {
        long seed = random.nextLong();
        return new PacketCallback() {
            private final Random own = new Random(seed);

            @Override
            public boolean callback() {
                maybe(own, 4);
                return own.nextInt(4) == 0;
            }

            @Override
            public boolean callback(byte[] packet, long millis, long micros) {
                maybe(own, 4);
                return own.nextInt(6) == 0;
            }
        };
    }

    /** With a chance of one in oneIn, calls into the stack from where it is. */
    private void maybe(Random random, int oneIn) {
        if (random.nextInt(oneIn) != 0) return;
        calls.incrementAndGet();
        try {
            switch (random.nextInt(5)) {
                case 0 -> stack.close();
                case 1 -> stack.send();
                case 2 -> stack.receive(105, new PacketList(), null);
                case 3 -> stack.sendPacket(Frames.echoRequest(link.nearAddress, link.farAddress, 0x2B2B, 2), -1, -1);
                default -> throw new IllegalStateException("a callback or log line that throws");
            }
        } catch (MeasurementException e) {
            refusals.incrementAndGet();
        }
    }
}
