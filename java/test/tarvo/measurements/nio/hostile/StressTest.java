package tarvo.measurements.nio.hostile;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static tarvo.measurements.nio.hostile.Hostile.echoRequest;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.PacketList;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * Four threads calling random entries on both raw stacks, with callbacks and log lines that close or
 * call back in. Runs tarvonio.stress.seconds (30 by default); the VM must come out alive, every call
 * must end, and nothing may stay open.
 */
@Tag("live")
@Tag("stress")
class StressTest {
    private static final int THREADS = 4;
    private final Hostile.Raw raw = new Hostile.Raw();
    private final Hostile.Pelkar pelkar = new Hostile.Pelkar();
    private final NetworkStack[] stacks = {raw, pelkar};
    private final AtomicLong calls = new AtomicLong();
    private final AtomicLong refusals = new AtomicLong();

    @Test
    void randomCallsFromFourThreadsLeaveTheVmAliveAndNothingOpen() throws Exception {
        long seconds = Long.getLong("tarvonio.stress.seconds", 30);
        int descriptors = Hostile.openSockets();
        long end = System.nanoTime() + seconds * 1_000_000_000L;
        List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
        raw.onLog = line -> maybe(new Random(), 50);
        pelkar.onLog = line -> maybe(new Random(), 50);
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            long seed = 1234L * (t + 1);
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
        raw.onLog = null;
        pelkar.onLog = null;
        for (NetworkStack stack : stacks) {
            stack.close();
            stack.init(Hostile.LOOPBACK);
            stack.send();
            stack.close();
        }
        System.out.printf("stress: %d s, %d threads, %d calls, %d refused as expected%n", seconds, THREADS,
                calls.get(), refusals.get());
        assertEquals(List.of(), failures);
        assertEquals(descriptors, Hostile.openSockets(), "every socket was released");
    }

    /** One random entry call; the refusals the library documents are expected. */
    private void call(Random random) {
        NetworkStack stack = stacks[random.nextInt(stacks.length)];
        calls.incrementAndGet();
        try {
            switch (random.nextInt(9)) {
                case 0 -> stack.init(Hostile.LOOPBACK);
                case 1 -> stack.close();
                case 2 -> stack.registerPacket(random.nextInt(20), echoRequest(random.nextInt(65536), 8),
                        random.nextBoolean() ? Hostile.STAMP_OFFSET : -1, random.nextInt(2) - 1);
                case 3 -> stack.send();
                case 4 -> stack.sendPacket(echoRequest(random.nextInt(65536), 8), Hostile.STAMP_OFFSET, 0);
                case 5 -> stack.sendPacket(Hostile.unsendable(), -1, -1);
                case 6 -> stack.receive(100 + random.nextInt(150), new PacketList(), null);
                case 7 -> stack.receive(150, random.nextBoolean() ? new PacketList() : null, callback(random));
                default -> stack.sendTimedPacket(echoRequest(1, 8), random.nextInt(3));
            }
        } catch (MeasurementException | IllegalStateException e) {
            refusals.incrementAndGet();
        }
    }

    /** A callback that now and then closes a stack, re-enters one or stops. */
    private PacketCallback callback(Random random) {
        long seed = random.nextLong();
        return new PacketCallback() {
            private final Random own = new Random(seed);

            @Override
            public boolean callback() {
                maybe(own, 5);
                return own.nextInt(4) == 0;
            }

            @Override
            public boolean callback(byte[] packet, long millis, long micros) {
                maybe(own, 5);
                return own.nextInt(8) == 0;
            }
        };
    }

    /** With a chance of one in oneIn, calls into a random stack from where it is. */
    private void maybe(Random random, int oneIn) {
        if (random.nextInt(oneIn) != 0) return;
        NetworkStack stack = stacks[random.nextInt(stacks.length)];
        calls.incrementAndGet();
        try {
            switch (random.nextInt(6)) {
                case 0 -> stack.close();
                case 1 -> stack.init(Hostile.LOOPBACK);
                case 2 -> stack.registerPacket(0, echoRequest(7, 8), -1, -1);
                case 3 -> stack.send();
                case 4 -> stack.receive(110, new PacketList(), null);
                default -> throw new IllegalStateException("a callback or log line that throws");
            }
        } catch (MeasurementException e) {
            refusals.incrementAndGet();
        }
    }
}
