import java.io.IOException;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import tarvo.measurements.nio.trace.Trace;
import tarvo.measurements.nio.trace.TraceHop;
import tarvo.measurements.nio.trace.TraceMethod;
import tarvo.measurements.nio.trace.TraceProbe;
import tarvo.measurements.nio.trace.TraceResults;

/**
 * bench/trace-times: a trace's hop times against a capture on the sender's interface.
 *
 * <p>{@code run ROUNDS TARGET icmp|udp RECORDS}: ROUNDS traces, 100 ms apart, each of a flow of
 * its own, each answered probe's flow identifier (ICMP identifier or UDP source port), sequence,
 * TTL and round trip (µs) into RECORDS. {@code compare RECORDS
 * CAPTURE}: the capture as {@code tcpdump -n -tt -x} prints it; each probe's time on the wire,
 * from its leaving to its answer's arriving, beside the trace's, per hop.
 */
public final class TraceTimesBench {
    private static final int FIRST_FLOW = 4000;

    private TraceTimesBench() {
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("run")) run(Integer.parseInt(args[1]), args[2], args[3], Path.of(args[4]));
        else compare(Path.of(args[1]), Path.of(args[2]));
    }

    private static void run(int rounds, String target, String method, Path records) throws Exception {
        boolean udp = !method.equals("icmp");
        Trace trace = Trace.to(target).method(udp ? TraceMethod.UDP : TraceMethod.ICMP).timeoutMillis(500);
        List<Long> took = new ArrayList<>();
        try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(records, StandardCharsets.UTF_8))) {
            for (int round = 0; round < rounds; round++) {
                // A flow of its own each round: its identifier or source port names the round in the capture.
                int flow = FIRST_FLOW + round;
                trace.flowId(flow);
                int identifier = udp ? 32768 + flow % 28232 : flow;
                long began = System.nanoTime();
                TraceResults results = trace.run();
                took.add((System.nanoTime() - began) / 1000);
                if (round == 0) System.out.println(results);
                for (TraceHop hop : results.hops()) {
                    for (TraceProbe probe : hop.probes()) {
                        if (!probe.answered() || probe.rttMicros().isEmpty()) continue;
                        out.println(identifier + " " + probe.sequence() + " " + probe.ttl() + " " + probe.rttMicros().getAsLong()
                                + " " + probe.rttFromTransmitTime());
                    }
                }
                Thread.sleep(100);
            }
        }
        Collections.sort(took);
        System.out.printf(Locale.ROOT, "%d traces: run() took median %.2f ms, max %.2f ms%n", rounds,
                took.get(took.size() / 2) / 1000.0, took.get(took.size() - 1) / 1000.0);
    }

    /** One packet of the capture: when, and its IP packet's bytes. */
    private record Packet(long micros, byte[] bytes) {
    }

    private static List<Packet> capture(Path file) throws IOException {
        List<Packet> packets = new ArrayList<>();
        long micros = -1;
        StringBuilder hex = new StringBuilder();
        for (String line : Files.readAllLines(file, StandardCharsets.UTF_8)) {
            if (line.startsWith("\t0x")) {
                hex.append(line.substring(line.indexOf(':') + 1).replace(" ", ""));
                continue;
            }
            if (micros >= 0) packets.add(new Packet(micros, bytes(hex.toString())));
            hex.setLength(0);
            String[] words = line.split(" ");
            String[] parts = words[0].split("\\.");
            micros = Long.parseLong(parts[0]) * 1_000_000 + Long.parseLong((parts[1] + "000000").substring(0, 6));
        }
        if (micros >= 0) packets.add(new Packet(micros, bytes(hex.toString())));
        return packets;
    }

    private static byte[] bytes(String hex) {
        byte[] bytes = new byte[hex.length() / 2];
        for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
        return bytes;
    }

    private static int u16(byte[] b, int at) {
        return (b[at] & 0xFF) << 8 | (b[at + 1] & 0xFF);
    }

    /** A probe's flow identifier and sequence as one key, from its IP packet at at; the identifier is an echo's for a reply. */
    private static long key(byte[] b, int at) {
        boolean v6 = (b[at] & 0xF0) == 0x60;
        int transport = at + (v6 ? 40 : (b[at] & 0x0F) * 4);
        int protocol = b[at + (v6 ? 6 : 9)] & 0xFF;
        int identifier = protocol == 17 ? u16(b, transport) : u16(b, transport + 4);
        return (long) identifier << 32 | sequence(b, at);
    }

    /** A probe's sequence from its IP packet at at (ICMP or ICMPv6 echo, or UDP with it first in the payload); -1 for none. */
    private static int sequence(byte[] b, int at) {
        boolean v6 = (b[at] & 0xF0) == 0x60;
        int transport = at + (v6 ? 40 : (b[at] & 0x0F) * 4);
        int protocol = b[at + (v6 ? 6 : 9)] & 0xFF;
        if (b.length < transport + 10) return -1;
        if (protocol == 17) return u16(b, transport + 8);
        int type = b[transport] & 0xFF;
        if (type == 8 || type == 128 || type == 0 || type == 129) return u16(b, transport + 6);
        return -1;
    }

    private static void compare(Path records, Path captureText) throws IOException {
        // An answer goes to the last probe of its flow and sequence that left.
        Map<Long, Long> onWire = new HashMap<>();
        Map<Long, Long> left = new HashMap<>();
        for (Packet packet : capture(captureText)) {
            byte[] b = packet.bytes();
            if (b.length < 28) continue;
            boolean v6 = (b[0] & 0xF0) == 0x60;
            int transport = v6 ? 40 : (b[0] & 0x0F) * 4;
            int protocol = b[v6 ? 6 : 9] & 0xFF;
            int type = protocol == 17 ? -1 : b[transport] & 0xFF;
            if (protocol == 17 || type == 8 || type == 128) {
                left.put(key(b, 0), packet.micros());
                continue;
            }
            long key;
            if (type == 0 || type == 129) key = key(b, 0);
            else if (type == 11 || type == 3 || type == 1) key = key(b, transport + 8);
            else continue;
            Long sent = left.get(key);
            if (sent != null) onWire.putIfAbsent(key, packet.micros() - sent);
        }
        TreeMap<Integer, List<Long>> byHop = new TreeMap<>();
        List<Long> all = new ArrayList<>();
        int missing = 0;
        int fromTransmit = 0;
        int count = 0;
        for (String line : Files.readAllLines(records, StandardCharsets.UTF_8)) {
            String[] f = line.split(" ");
            Long wire = onWire.get(Long.parseLong(f[0]) << 32 | Integer.parseInt(f[1]));
            count++;
            if (Boolean.parseBoolean(f[4])) fromTransmit++;
            if (wire == null) {
                if (missing < 5) System.out.println("missing " + line);
                missing++;
                continue;
            }
            long delta = Math.abs(Long.parseLong(f[3]) - wire);
            byHop.computeIfAbsent(Integer.parseInt(f[2]), k -> new ArrayList<>()).add(delta);
            all.add(delta);
        }
        System.out.printf(Locale.ROOT, "%d answered probes, %d from the kernel's transmit time, %d not in the capture%n",
                count, fromTransmit, missing);
        for (Map.Entry<Integer, List<Long>> hop : byHop.entrySet()) {
            System.out.printf(Locale.ROOT, "hop %2d: |trace - capture| median %s us, p90 %s us, max %s us (%d probes)%n",
                    hop.getKey(), at(hop.getValue(), 0.5), at(hop.getValue(), 0.9), at(hop.getValue(), 1.0),
                    hop.getValue().size());
        }
        System.out.printf(Locale.ROOT, "all:    |trace - capture| median %s us, p90 %s us, max %s us%n", at(all, 0.5),
                at(all, 0.9), at(all, 1.0));
    }

    private static long at(List<Long> values, double share) {
        List<Long> sorted = new ArrayList<>(values);
        Collections.sort(sorted);
        return sorted.get(Math.min(sorted.size() - 1, (int) (share * sorted.size())));
    }
}
