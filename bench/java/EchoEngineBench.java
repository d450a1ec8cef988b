import java.io.File;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadInfo;
import java.lang.management.ThreadMXBean;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.PelkarNetworkStack;
import tarvo.measurements.nio.RawNetworkStack;
import tarvo.measurements.nio.echo.EchoEngine;
import tarvo.measurements.nio.echo.EchoListener;
import tarvo.measurements.nio.echo.EchoProbe;
import tarvo.measurements.nio.echo.EchoResult;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.echo.EchoRunResults;
import tarvo.measurements.nio.echo.EchoRunning;
import tarvo.measurements.nio.echo.EchoSnapshot;
import tarvo.measurements.nio.echo.EchoStatistics;
import tarvo.measurements.nio.echo.EchoStatus;
import tarvo.measurements.nio.echo.EchoSummary;
import tarvo.measurements.nio.packet.builder.IcmpPacketBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/**
 * The echo engine's benchmarks, run by bench/echo-engine inside the near namespace it makes:
 * 198.18.0.0/15 answers (the far namespace's local route), 198.51.100.0/24 is silent (its
 * blackhole). Each mode prints its figures; the script runs fping beside it.
 *
 * <pre>
 *   many N RATE TIMEOUT_MS ROUNDS     N targets x 1 probe at RATE probes/s, ROUNDS times, and the
 *                                     library's bare batch of the same schedule
 *   continuous N SILENT SECONDS       N targets (SILENT of them silent) every 1 s until SECONDS
 *   independence N ROUNDS             N answering alone, then with N silent, ROUNDS probes 100 ms apart
 * </pre>
 */
public final class EchoEngineBench {
    private static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();

    private EchoEngineBench() {
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "many" -> many(Integer.parseInt(args[1]), Double.parseDouble(args[2]), Long.parseLong(args[3]),
                    Integer.parseInt(args[4]));
            case "continuous" -> continuous(Integer.parseInt(args[1]), Integer.parseInt(args[2]), Long.parseLong(args[3]));
            case "independence" -> independence(Integer.parseInt(args[1]), Integer.parseInt(args[2]));
            default -> throw new IllegalArgumentException(args[0]);
        }
        System.exit(0);
    }

    /** The n-th address of 198.18.0.0/15 from .0.1 on. */
    static String answering(int n) {
        int address = 0xC6120001 + n;
        return (address >>> 24) + "." + (address >>> 16 & 0xFF) + "." + (address >>> 8 & 0xFF) + "." + (address & 0xFF);
    }

    static String silent(int n) {
        return "198.51.100." + (1 + n % 250);
    }

    static List<String> targets(int count) {
        List<String> targets = new ArrayList<>(count);
        for (int i = 0; i < count; i++) targets.add(answering(i));
        return targets;
    }

    // ---------------------------------------------------------------- CPU by thread

    /** CPU time of the live threads by name prefix, in nanoseconds. */
    static Map<Long, Long> cpuNow() {
        Map<Long, Long> cpu = new HashMap<>();
        for (long id : THREADS.getAllThreadIds()) cpu.put(id, THREADS.getThreadCpuTime(id));
        return cpu;
    }

    /** CPU since before of the engine's threads (its lanes and its receiver), and of the rest. */
    static long[] engineCpu(Map<Long, Long> before) {
        long engine = 0;
        long other = 0;
        for (long id : THREADS.getAllThreadIds()) {
            ThreadInfo info = THREADS.getThreadInfo(id);
            long now = THREADS.getThreadCpuTime(id);
            if (info == null || now < 0) continue;
            long used = now - before.getOrDefault(id, 0L);
            if (info.getThreadName().startsWith("tarvonio-echo-sender") || info.getThreadName().startsWith("tarvonio-echo-receiver")) {
                engine += used;
            } else {
                other += used;
            }
        }
        return new long[] {engine, other};
    }

    static long processCpu() {
        return ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean()).getProcessCpuTime();
    }

    static long collections() {
        long count = 0;
        for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) count += Math.max(0, bean.getCollectionCount());
        return count;
    }

    static long percentile(long[] sorted, double percent) {
        return sorted[(int) Math.max(1, Math.ceil(percent / 100 * sorted.length)) - 1];
    }

    // ---------------------------------------------------------------- many targets

    static void many(int count, double rate, long timeoutMillis, int rounds) throws Exception {
        List<String> targets = targets(count);
        EchoEngine.idleClose(Duration.ofSeconds(30));
        // Warm-up: the classes loaded and compiled, the engine open, the heap grown.
        for (int i = 0; i < 5; i++) {
            EchoProbe.to(targets).count(1).intervalMillis(0).rateLimit(rate).timeoutMillis(timeoutMillis)
                    .log((stack, level, message) -> { }).runAll();
        }
        System.out.printf(Locale.ROOT, "echo run: %d targets x 1 probe at %.0f probes/s, timeout %d ms%n", count, rate, timeoutMillis);
        System.out.println("round  matched   late p50/p99/max us   start ms  run ms  total ms   cpu us/probe: engine  caller  process  GCs");
        for (int round = 1; round <= rounds; round++) {
            // No System.gc() first: a full collection shrinks G1's young generation, and the run
            // then meets more collections than an agent's steady heap would.
            Map<Long, Long> before = cpuNow();
            long process = processCpu();
            long gcs = collections();
            long began = System.nanoTime();
            EchoRunning running = EchoProbe.to(targets).count(1).intervalMillis(0).rateLimit(rate)
                    .timeoutMillis(timeoutMillis).log((stack, level, message) -> { }).start();
            long started = System.nanoTime();
            EchoRunResults results = running.await();
            long ended = System.nanoTime();
            long[] cpu = engineCpu(before);
            long processUsed = processCpu() - process;
            EchoSummary summary = results.summary();
            long[] late = summary.latenessMicros();
            Arrays.sort(late);
            System.out.printf(Locale.ROOT, "%5d  %5d/%d  %6d/%d/%d  %9.1f  %6.1f  %8.1f   %19.2f  %6.2f  %7.2f  %3d%n", round,
                    summary.received(), count, percentile(late, 50), percentile(late, 99), late[late.length - 1],
                    (started - began) / 1e6, (ended - started) / 1e6, (ended - began) / 1e6, cpu[0] / 1e3 / count,
                    cpu[1] / 1e3 / count, processUsed / 1e3 / count, collections() - gcs);
        }
        EchoEngine.idleClose(Duration.ZERO);
        bareBatch(count, Math.round(1e6 / rate));
    }

    /**
     * The library alone: one raw stack sends the same schedule as one batch, the other receives
     * (with no matching), the floor under the engine's figures.
     */
    static void bareBatch(int count, long gapMicros) throws Exception {
        try (RawNetworkStack raw = new RawNetworkStack(); PelkarNetworkStack pelkar = new PelkarNetworkStack()) {
            raw.init("0.0.0.0");
            pelkar.init("0.0.0.0");
            System.out.println("the library's bare batch: the same schedule as one send(), a bare receive loop");
            System.out.println("round  replies  late p50/p99/max us   send cpu us/probe  receive cpu us/probe");
            for (int round = 1; round <= 3; round++) {
                for (int i = 0; i < count; i++) {
                    byte[] ip = RawIPHeaderBuilder.buildHeader("192.0.2.1", answering(i), 64, 0, 1, i, 8 + 56);
                    byte[] icmp = IcmpPacketBuilder.buildIcmpHeader(8, 0x2143, i);
                    byte[] packet = new byte[20 + 8 + 56];
                    System.arraycopy(ip, 0, packet, 0, 20);
                    System.arraycopy(icmp, 0, packet, 20, 8);
                    raw.registerPacketMicros(i * gapMicros, packet, 28, 0);
                }
                AtomicLong replies = new AtomicLong();
                long[] receiveCpu = new long[1];
                long stopAt = System.nanoTime() + (count * gapMicros + 300_000) * 1000;
                Thread receiver = new Thread(() -> {
                    long cpu0 = THREADS.getCurrentThreadCpuTime();
                    try {
                        while (System.nanoTime() < stopAt) {
                            pelkar.receive(150, null, new PacketCallback() {
                                @Override
                                public boolean callback() {
                                    return false;
                                }

                                @Override
                                public boolean callback(byte[] packet, long millis, long micros) {
                                    if (packet[20] == 0) replies.incrementAndGet();
                                    return System.nanoTime() >= stopAt;
                                }
                            });
                        }
                    } catch (Exception e) {
                        throw new RuntimeException(e);
                    }
                    receiveCpu[0] = THREADS.getCurrentThreadCpuTime() - cpu0;
                });
                receiver.start();
                long cpu0 = THREADS.getCurrentThreadCpuTime();
                long[] times = raw.send();
                long sendCpu = THREADS.getCurrentThreadCpuTime() - cpu0;
                long start = raw.batchStartMicros();
                receiver.join();
                long[] late = new long[count];
                for (int i = 0; i < count; i++) late[i] = times[i] - start - i * gapMicros;
                Arrays.sort(late);
                System.out.printf(Locale.ROOT, "%5d  %7d  %6d/%d/%d   %17.2f  %20.2f%n", round, replies.get(), percentile(late, 50),
                        percentile(late, 99), late[count - 1], sendCpu / 1e3 / count, receiveCpu[0] / 1e3 / count);
            }
        }
    }

    // ---------------------------------------------------------------- continuous

    static long heapAfterCollection() {
        for (int i = 0; i < 3; i++) System.gc();
        Runtime runtime = Runtime.getRuntime();
        return runtime.totalMemory() - runtime.freeMemory();
    }

    static int descriptors() {
        String[] open = new File("/proc/self/fd").list();
        return open == null ? -1 : open.length;
    }

    static void continuous(int count, int silentCount, long seconds) throws Exception {
        List<String> targets = new ArrayList<>();
        for (int i = 0; i < count - silentCount; i++) targets.add(answering(i));
        for (int i = 0; i < silentCount; i++) targets.add(silent(i) + "");
        long timeoutMillis = 1000;
        AtomicLong worstLossDelay = new AtomicLong(Long.MIN_VALUE);
        AtomicLong losses = new AtomicLong();
        AtomicLong results = new AtomicLong();
        EchoListener listener = new EchoListener() {
            @Override
            public void result(EchoResult result) {
                results.incrementAndGet();
                if (result.status() == EchoStatus.LOST && result.sendMicros().isPresent()) {
                    long delay = System.nanoTime() / 1000 - (result.sendMicros().getAsLong() + timeoutMillis * 1000);
                    losses.incrementAndGet();
                    worstLossDelay.accumulateAndGet(delay, Math::max);
                }
            }
        };
        System.out.printf(Locale.ROOT, "continuous run: %d targets (%d silent) every 1 s, timeout %d ms, for %d s%n", count,
                silentCount, timeoutMillis, seconds);
        EchoRunning running = EchoProbe.to(targets).continuous().intervalMillis(1000).timeoutMillis(timeoutMillis)
                .log((stack, level, message) -> { }).listener(listener).start();
        long began = System.nanoTime();
        System.out.println("    s  results   received    lost  worst loss told after its deadline ms  heap MB  threads  fds  engine cpu %");
        long heapAfterWarmUp = -1;
        long heapMost = 0;
        int threadsAtStart = -1;
        int fdsAtStart = -1;
        boolean steady = true;
        Map<Long, Long> cpuBefore = cpuNow();
        long cpuAt = System.nanoTime();
        for (long at = 10; at <= seconds; at += 10) {
            long until = began + at * 1_000_000_000L;
            while (System.nanoTime() < until) Thread.sleep(Math.max(1, (until - System.nanoTime()) / 1_000_000));
            EchoSnapshot snapshot = running.snapshot();
            EchoStatistics total = snapshot.total();
            long heap = heapAfterCollection();
            int threads = THREADS.getThreadCount();
            int fds = descriptors();
            long[] cpu = engineCpu(cpuBefore);
            double share = 100.0 * cpu[0] / (System.nanoTime() - cpuAt);
            cpuBefore = cpuNow();
            cpuAt = System.nanoTime();
            if (at == 30) {
                heapAfterWarmUp = heap;
                threadsAtStart = threads;
                fdsAtStart = fds;
            }
            if (at > 30) {
                heapMost = Math.max(heapMost, heap);
                steady &= threads == threadsAtStart && fds == fdsAtStart;
            }
            System.out.printf(Locale.ROOT, "%5d  %7d  %9d  %6d  %39.1f  %7.1f  %7d  %3d  %12.1f%n", at, results.get(), total.received(),
                    total.lost(), worstLossDelay.get() / 1e3, heap / 1e6, threads, fds, share);
        }
        running.cancel();
        EchoRunResults end = running.await();
        System.out.printf(Locale.ROOT, "heap after warm-up (30 s) %.1f MB, largest after %.1f MB: growth %.1f MB; threads and"
                + " descriptors %s; %d losses, the latest told %.1f ms after its deadline; %d probes answered%n",
                heapAfterWarmUp / 1e6, heapMost / 1e6, (heapMost - heapAfterWarmUp) / 1e6, steady ? "constant" : "CHANGED",
                losses.get(), worstLossDelay.get() / 1e3, end.summary().received());
    }

    // ---------------------------------------------------------------- independence

    static void independence(int count, int rounds) throws Exception {
        List<String> answering = targets(count);
        List<String> both = new ArrayList<>(answering);
        for (int i = 0; i < count; i++) both.add(silent(i));
        EchoEngine.idleClose(Duration.ofSeconds(30));
        EchoProbe.to(answering).count(2).intervalMillis(100).timeoutMillis(500).log((s, l, m) -> { }).runAll();
        System.out.printf(Locale.ROOT, "%d answering targets alone, then with %d silent ones in the same run: %d probes each"
                + " 100 ms apart, timeout 500 ms%n", count, count, rounds);
        System.out.println("run                 answering loss  rtt p50 us  rtt p90 us  rtt avg us   silent lost");
        for (int pass = 0; pass < 3; pass++) {
            for (boolean withSilent : new boolean[] {false, true}) {
                System.gc();
                EchoRunResults run = EchoProbe.to(withSilent ? both : answering).count(rounds).intervalMillis(100).timeoutMillis(500)
                        .log((s, l, m) -> { }).runAll();
                List<EchoSummary> mine = new ArrayList<>();
                long silentLost = 0;
                for (int t = 0; t < run.targets().size(); t++) {
                    EchoResults target = run.targets().get(t);
                    if (t < count) mine.add(target.summary());
                    else silentLost += target.summary().lost();
                }
                long[] rtts = mine.stream().flatMapToLong(s -> Arrays.stream(s.rttMicros())).sorted().toArray();
                long transmitted = mine.stream().mapToLong(EchoSummary::transmitted).sum();
                long received = mine.stream().mapToLong(EchoSummary::received).sum();
                System.out.printf(Locale.ROOT, "%-18s  %13.2f%%  %10d  %10d  %10.2f   %11s%n", withSilent ? "with the silent" : "alone",
                        100.0 * (transmitted - received) / transmitted, percentile(rtts, 50), percentile(rtts, 90),
                        Arrays.stream(rtts).average().orElse(0), withSilent ? silentLost + "/" + (long) count * rounds : "-");
            }
        }
        EchoEngine.idleClose(Duration.ZERO);
    }
}
