import java.util.ArrayList;
import java.util.List;
import tarvo.measurements.nio.trace.Trace;
import tarvo.measurements.nio.trace.TraceMethod;
import tarvo.measurements.nio.trace.TraceResults;

/**
 * bench/trace -a: the library's {@code Trace.run()} timed in one VM, without its start.
 *
 * <p>{@code RUNS PROBES TIMEOUT_MS icmp|udp MAX_HOP TARGET [PAUSE_MS]}: one untimed trace, then
 * RUNS, each of a flow of its own, PAUSE_MS (200) after the last one's end, so that each finds
 * the engine's lanes idle as a trace of its own would (back to back, a run starts after the
 * windows the lanes planned already: up to two of 20 ms); prints a line {@code times_us T1 T2
 * ...} (the wall time of each {@code run()}, from the call to its return), then the last
 * trace's output as traceroute's.
 */
public final class TraceRunBench {
    private TraceRunBench() {
    }

    public static void main(String[] args) throws Exception {
        int runs = Integer.parseInt(args[0]);
        int probes = Integer.parseInt(args[1]);
        long timeoutMillis = Long.parseLong(args[2]);
        TraceMethod method = args[3].equals("icmp") ? TraceMethod.ICMP : TraceMethod.UDP;
        int maxHop = Integer.parseInt(args[4]);
        String target = args[5];
        long pauseMillis = args.length > 6 ? Long.parseLong(args[6]) : 200;
        List<Long> times = new ArrayList<>();
        TraceResults last = null;
        for (int run = 0; run <= runs; run++) {
            if (run > 0) Thread.sleep(pauseMillis);
            Trace trace = Trace.to(target).method(method).probesPerHop(probes).timeoutMillis(timeoutMillis)
                    .maxHop(maxHop).flowId(100 + run);
            long began = System.nanoTime();
            last = trace.run();
            long took = (System.nanoTime() - began) / 1000;
            if (run > 0) times.add(took);
        }
        StringBuilder line = new StringBuilder("times_us");
        for (long t : times) line.append(' ').append(t);
        System.out.println(line);
        System.out.println(last);
    }
}
