package tarvo.measurements.nio.probe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.net.NetworkInterface;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import tarvo.measurements.nio.plot.LatencyPlot;
import tarvo.measurements.nio.plot.SvgPictures;

/**
 * Whole runs of the probe in the network namespace the test command runs in: loopback, and
 * a veth pair whose far end (192.0.2.2, a fixed neighbour entry) takes frames and never
 * answers. Nothing leaves the namespace.
 */
@Tag("live")
class ProbeLiveTest {
    @BeforeAll
    static void vethPairInOurOwnNamespace() throws Exception {
        List<String> names = new ArrayList<>();
        for (NetworkInterface device : Collections.list(NetworkInterface.getNetworkInterfaces())) {
            names.add(device.getName());
        }
        // Anything but lo means this is not the namespace of our own that the test needs.
        assertEquals(List.of("lo"), names, "run only inside tests/net/in-private-netns");
        ip("link add p0 type veth peer name p1");
        ip("addr add 192.0.2.1/24 dev p0");
        ip("link set p0 up");
        ip("link set p1 up");
        ip("neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev p0 nud permanent");
    }

    private static void ip(String arguments) throws Exception {
        List<String> command = new ArrayList<>(List.of("ip"));
        command.addAll(List.of(arguments.split(" ")));
        Process ip = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output = new String(ip.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(ip.waitFor(10, TimeUnit.SECONDS) && ip.exitValue() == 0, "ip " + arguments + ": " + output);
    }

    private static ProbeRun run(String line) {
        return ProbeRun.of(line.split(" +"));
    }

    @ParameterizedTest(name = "[{0}] exits {1}")
    @CsvSource(delimiter = '|', textBlock = """
            -c 2 -i 0.01 localhost          | 0 | out | ^PROBE localhost \\(127.0.0.1\\) from 127.0.0.1: 56\\(84\\) bytes of data, 2 probes every 0.01 s, id \\d+, raw stack, kernel transmit times\\n64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=\\S+ ms late=\\S+ ms\\n64 bytes from 127.0.0.1: icmp_seq=2 .*\\n\\n--- localhost probe statistics ---\\n2 packets transmitted, 2 received, 0% packet loss, time \\d+ms\\n
            -q -c 2 -i 0 127.0.0.1          | 0 | out | ^PROBE [^\\n]*all at once[^\\n]*\\n\\n--- 127.0.0.1 probe statistics ---\\n2 packets transmitted, 2 received
            --stack pelkar -c 2 -i 0.01 -I lo 127.0.0.2 | 0 | out | ^PROBE 127.0.0.2 from 127.0.0.1: [^\\n]*pelkar stack, kernel transmit times\\n64 bytes from 127.0.0.2: icmp_seq=1
            -c 1 -t 3 -Q 0x10 -s 1000 127.0.0.1 | 0 | out | \\n1008 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=
            -c 3 -i 0.05 -W 0.2 192.0.2.2   | 1 | out | ^PROBE 192.0.2.2 from 192.0.2.1: [^\\n]*\\n\\n--- 192.0.2.2 probe statistics ---\\n3 packets transmitted, 0 received, 100% packet loss, time \\d+ms\\n
            -c 2 -i 0.01 -s 1600 192.0.2.2  | 2 | err | ^probe: send failed: message too long: the packet is larger than the path MTU \\(10040\\)\\nprobe: send failed: message too long: the packet is larger than the path MTU \\(10040\\)\\n$
            -c 2 -i 0.01 -s 1600 192.0.2.2  | 2 | out | \\n2 packets transmitted, 0 received, \\+2 errors, 100% packet loss, time 10ms\\nsend failed 2 times \\(icmp_seq 1-2\\): message too long: the packet is larger than the path MTU \\(10040\\); the MTU of 192.0.2.1's interface is 1500, so -s 1472 at most\\n
            -c 1 -I 192.0.2.1 192.0.2.255   | 2 | err | ^probe: send failed: permission denied: a broadcast address, or a firewall rule refuses the packet \\(10013\\)\\n$
            -c 1 -I 127.0.0.1 0.0.0.0       | 2 | err | ^probe: send failed: cannot assign requested address: 0.0.0.0, or a source this machine does not have \\(10049\\)\\n$
            -c 1 192.0.2.255                | 2 | err | ^probe: cannot send to 192.0.2.255: permission denied: a broadcast address, or a firewall rule refuses it\\n$
            -c 1 198.51.100.1               | 2 | err | ^probe: no route to 198.51.100.1: network is unreachable\\n$
            -c 1 -I 192.0.2.77 127.0.0.1    | 2 | err | ^probe: cannot listen on 192.0.2.77: cannot assign requested address: it is not an address of this machine \\(see -I\\)\\n$
            -c 2 -i 0.01 127.0.0.1 localhost | 0 | out | \\n127.0.0.1 : 64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=\\S+ ms late=\\S+ ms\\n
            -c 2 -i 0.01 127.0.0.1 localhost | 0 | out | \\nlocalhost : 64 bytes from 127.0.0.1: icmp_seq=2 ttl=64 time=\\S+ ms late=\\S+ ms\\n
            -c 2 -i 0.01 127.0.0.1 localhost | 0 | out | \\n\\n127.0.0.1 : xmt/rcv/%loss = 2/2/0%, min/avg/max = [0-9.]+/[0-9.]+/[0-9.]+\\nlocalhost : xmt/rcv/%loss = 2/2/0%, min/avg/max = [0-9.]+/[0-9.]+/[0-9.]+\\n
            -c 2 -i 0.05 -W 0.2 192.0.2.1 192.0.2.2 | 1 | out | \\n\\n192.0.2.1 : xmt/rcv/%loss = 2/2/0%, min/avg/max = [^\\n]+\\n192.0.2.2 : xmt/rcv/%loss = 2/0/100%\\n
            -O -c 2 -i 0.05 -W 0.1 192.0.2.1 192.0.2.2 | 1 | out | \\n192.0.2.2 : no answer yet for icmp_seq=1\\n(.*\\n)?192.0.2.2 : no answer yet for icmp_seq=2\\n
            -O -c 2 -i 0.05 -W 0.1 192.0.2.2 | 1 | out | ^PROBE [^\\n]*\\nno answer yet for icmp_seq=1\\nno answer yet for icmp_seq=2\\n\\n--- 192.0.2.2 probe statistics ---\\n
            -D -a -c 1 127.0.0.1             | 0 | out | ^PROBE [^\\n]*\\n\\[\\d{9,}\\.\\d{6}\\] 64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=\\S+ ms late=\\S+ ms\\x07\\n\\n--- 127.0.0.1
            -n -c 1 127.0.0.1                | 0 | out | \\n64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=
            -w 0.5 -i 0.1 127.0.0.1          | 0 | out | ^PROBE 127.0.0.1 from 127.0.0.1: 56\\(84\\) bytes of data, probes every 0.1 s for 0.5 s, id \\d+, [^\\n]*\\n.*\\n--- 127.0.0.1 probe statistics ---\\n([3-6]) packets transmitted, \\1 received, 0% packet loss, time \\d+ms\\n
            -w 0.4 -c 2 -i 0.05 -W 0.1 192.0.2.2 | 1 | out | '\\n--- 192.0.2.2 probe statistics ---\\n([3-9]|1[0-2]) packets transmitted, 0 received, 100% packet loss, time \\d+ms\\n'
            -w 30 -c 3 -i 0.2 127.0.0.1      | 0 | out | \\n--- 127.0.0.1 probe statistics ---\\n3 packets transmitted, 3 received, 0% packet loss, time \\d{1,3}ms\\n
            -f -c 20 127.0.0.1               | 0 | out | ^PROBE 127.0.0.1 [^\\n]*20 probes all at once[^\\n]*\\n[.\\x08 ]+\\n--- 127.0.0.1 probe statistics ---\\n20 packets transmitted, 20 received, 0% packet loss
            -6 -c 2 -i 0.01                  | 0 | out | ^PROBE ::1 from ::1: 56\\(104\\) bytes of data, 2 probes every 0.01 s, id \\d+, raw stack, kernel transmit times\\n64 bytes from ::1: icmp_seq=1 ttl=64 time=\\S+ ms late=\\S+ ms\\n64 bytes from ::1: icmp_seq=2 .*\\n\\n--- ::1 probe statistics ---\\n2 packets transmitted, 2 received, 0% packet loss, time \\d+ms\\n
            --stack pelkar -6 -c 1 -I lo -Q 0xb8 -t 9 -s 1000 ::1 | 0 | out | ^PROBE ::1 from ::1: 1000\\(1048\\) bytes of data, [^\\n]*pelkar stack, kernel transmit times\\n1008 bytes from ::1: icmp_seq=1 ttl=64 time=
            -c 2 -i 0.01 ::1 127.0.0.1       | 0 | out | \\n::1       : 64 bytes from ::1: icmp_seq=1 ttl=64 time=\\S+ ms late=\\S+ ms\\n.*\\n\\n::1       : xmt/rcv/%loss = 2/2/0%, min/avg/max = [0-9.]+/[0-9.]+/[0-9.]+\\n127.0.0.1 : xmt/rcv/%loss = 2/2/0%, min/avg/max = [0-9.]+/[0-9.]+/[0-9.]+\\n
            --json -c 1 0:0:0:0:0:0:0:1      | 0 | out | "target": "0:0:0:0:0:0:0:1",\\n  "target_address": "::1",\\n  "source": "::1",\\n.*"status": "reply".*"reply_ttl": 64, "reply_bytes": 64, "error_from": null
            -c 1 -6 2001:db8::1              | 2 | err | ^probe: no route to 2001:db8::1: network is unreachable\\n$
            -c 1 --plot /nonexistent/plot.svg 127.0.0.1 | 2 | err | ^probe: cannot write the plot to /nonexistent/plot.svg: no such directory\\n$
            """)
    void runsAsPingWouldWithItsExitStatus(String line, int status, String stream, String pattern) {
        ProbeRun run = run(line);
        String text = stream.equals("out") ? run.out() : run.err();
        assertEquals(status, run.status(), run.out() + run.err());
        assertTrue(Pattern.compile(pattern, Pattern.DOTALL).matcher(text).find(), pattern + "\nnot in\n" + text);
    }

    @ParameterizedTest(name = "[{0}]")
    @CsvSource(delimiter = '|', textBlock = """
            -q -c 40 -i 0.005 -W 0.2 127.0.0.1 192.0.2.2 | 1 | 127.0.0.1,192.0.2.2   | 10  | 10   | 0 | 0
            -q -w 0.5 -i 0.01 127.0.0.1                  | 0 | 127.0.0.1             | 3.. | 0..1 | 0 | 0
            -q -c 3 -i 0 localhost                       | 0 | localhost (127.0.0.1) | 0   | 0    | 1 | 0
            -q -c 2 -i 0.01 -s 1600 192.0.2.2            | 2 | 192.0.2.2             | 0   | 2    | 0 | 2
            """)
    void plotDrawsAPanelPerTargetThatRenders(String line, int status, String titles, String medianLines, String lost,
            int points, int failedSends, @TempDir Path folder) throws Exception {
        // 40 probes a target: 4 to an interval. A run with a deadline keeps no results: the probe keeps them;
        // how many intervals they fill depends on how many left before the deadline, and a probe still on
        // its way then is lost, alone in the last interval when it opened one.
        Path svg = folder.resolve("run.svg");
        ProbeRun run = run(line + " --plot " + svg);
        assertEquals(status, run.status(), run.out() + run.err());
        Document picture = SvgPictures.parse(Files.readString(svg, StandardCharsets.UTF_8));
        List<String> named = new ArrayList<>();
        for (Element title : SvgPictures.elements(picture, "text", "title")) named.add(title.getTextContent());
        assertEquals(List.of(titles.split(",")), named);
        assertIn(medianLines, SvgPictures.elements(picture, "line", "median").size(), "median lines");
        assertIn(lost, SvgPictures.elements(picture, "rect", "lost").size(), "intervals all lost");
        assertEquals(points, SvgPictures.elements(picture, "circle", "median").size(), "median points");
        assertEquals(failedSends, SvgPictures.elements(picture, "path", "send-failure").size(), "failed-send marks");
        SvgPictures.assertDrawn(SvgPictures.render(svg), LatencyPlot.WIDTH, LatencyPlot.height(named.size()));
    }

    /** A count against N, N.. (at least N) or N..M. */
    private static void assertIn(String range, int count, String what) {
        String[] ends = range.split("\\.\\.", -1);
        int least = Integer.parseInt(ends[0]);
        int most = ends.length == 1 ? least : ends[1].isEmpty() ? Integer.MAX_VALUE : Integer.parseInt(ends[1]);
        assertTrue(count >= least && count <= most, count + " " + what + ", not " + range);
    }

    @Test
    void jsonIsTheWholeOfStdout() {
        ProbeRun run = run("--json -c 2 -i 0.01 localhost");
        assertEquals(0, run.status(), run.err());
        assertTrue(run.out().startsWith("{\n  \"tool\": \"tarvonio probe\",\n"), run.out());
        assertTrue(run.out().endsWith("\n}\n"), run.out());
        assertTrue(Pattern.compile("\\{\"seq\": 2, \"scheduled_ms\": 10, \"status\": \"reply\", \"sent_at\": \"\\d{4}-"
                + "[^\"]+Z\", \"tx_at\": \"[^\"]+Z\", \"late_us\": \\d+, \"error\": null, \"reply_at\": \"[^\"]+Z\", \"rtt_us\": \\d+, \"rtt_from\": \"kernel\","
                + " \"reply_ttl\": 64, \"reply_bytes\": 64, \"error_from\": null, \"icmp_type\": null, \"icmp_code\": null\\}").matcher(run.out()).find(), run.out());
        assertEquals("", run.err());
    }

    /** ping's -f: a dot for each probe sent, a backspace over it for each reply, and nothing else. */
    @Test
    void floodMarksEachProbeAndRubsOutEachReply() {
        ProbeRun run = run("-f -c 50 127.0.0.1");
        assertEquals(0, run.status(), run.out() + run.err());
        String marks = run.out().substring(run.out().indexOf('\n') + 1, run.out().indexOf("\n--- "));
        assertEquals(50, marks.chars().filter(c -> c == '.').count(), marks);
        assertEquals(50, marks.split("\b \b", -1).length - 1, marks);
        assertEquals("", marks.replace(".", "").replace("\b \b", ""), "only dots and rub-outs");
        // Without a count it floods until the deadline.
        ProbeRun timed = run("-f -w 0.3 127.0.0.1");
        assertEquals(0, timed.status(), timed.out() + timed.err());
        Matcher counts = Pattern.compile("\n(\\d+) packets transmitted, (\\d+) received").matcher(timed.out());
        assertTrue(counts.find(), timed.out());
        assertTrue(Integer.parseInt(counts.group(1)) > 50, timed.out());
    }

    /**
     * --json of several targets, or without an end, is NDJSON: every line a whole object, a
     * line per result as it comes, the summary object last.
     */
    @ParameterizedTest(name = "[{0}]")
    @CsvSource(delimiter = '|', textBlock = """
            --json -c 2 -i 0.01 127.0.0.1 localhost  | 4 | 2
            --json -w 0.35 -i 0.1 127.0.0.1         | 3 | 1
            """)
    void jsonLinesOfAStreamAndItsSummary(String line, int atLeast, int targets) {
        ProbeRun run = run(line);
        assertEquals(0, run.status(), run.err());
        assertEquals("", run.err());
        List<String> lines = run.out().lines().toList();
        assertTrue(run.out().endsWith("}\n"), run.out());
        assertTrue(lines.size() > atLeast, run.out());
        for (String object : lines) assertTrue(object.startsWith("{\"type\": \"") && object.endsWith("}"), object);
        Pattern reply = Pattern.compile("^\\{\"type\": \"probe\", \"target\": \"(127.0.0.1|localhost)\", \"target_address\":"
                + " \"127.0.0.1\", \"seq\": \\d+, \"scheduled_ms\": \\d+, \"status\": \"reply\", \"sent_at\": \"[^\"]+Z\".*"
                + "\"rtt_us\": \\d+, .*\"icmp_code\": null\\}$");
        List<String> probes = lines.subList(0, lines.size() - 1);
        assertTrue(probes.stream().allMatch(object -> reply.matcher(object).matches()), run.out());
        assertTrue(probes.size() >= atLeast, run.out());
        String summary = lines.get(lines.size() - 1);
        assertTrue(summary.startsWith("{\"type\": \"summary\", \"tool\": \"tarvonio probe\", "), summary);
        assertEquals(targets, summary.split("\"target_address\": ", -1).length - 1, summary);
        assertTrue(summary.contains("\"loss_percent\": 0,") && summary.endsWith(", \"exit_status\": 0}"), summary);
    }

    @Test
    void ctrlCDuringALongBatchEndsWithinASecondWithTheSummary() throws Exception {
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        // SIGINT may be ignored by whatever started the tests; the probe must get it as a terminal gives it.
        Process probe = new ProcessBuilder("env", "--default-signal=INT", java, "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getProperty("tarvonio.probe.classpath"), Probe.class.getName(),
                "-c", "600", "-i", "0.05", "127.0.0.1")
                .redirectErrorStream(true)
                .start();
        List<String> lines = Collections.synchronizedList(new ArrayList<>());
        CountDownLatch thirdReply = new CountDownLatch(1);
        Thread reader = new Thread(() -> {
            try (BufferedReader in = new BufferedReader(
                    new InputStreamReader(probe.getInputStream(), StandardCharsets.UTF_8))) {
                for (String line = in.readLine(); line != null; line = in.readLine()) {
                    lines.add(line);
                    if (line.contains("icmp_seq=3 ")) thirdReply.countDown();
                }
            } catch (IOException e) {
                lines.add("reading failed: " + e);
            }
        });
        reader.start();
        try {
            assertTrue(thirdReply.await(30, TimeUnit.SECONDS), String.join("\n", lines));
            long sent = System.nanoTime();
            Process kill = new ProcessBuilder("kill", "-INT", Long.toString(probe.pid())).start();
            assertTrue(kill.waitFor(10, TimeUnit.SECONDS) && kill.exitValue() == 0);
            assertTrue(probe.waitFor(10, TimeUnit.SECONDS), "still running 10 s after Ctrl-C");
            long millis = (System.nanoTime() - sent) / 1_000_000;
            reader.join(10_000);
            String output = String.join("\n", lines);
            assertTrue(millis < 1000, "ended " + millis + " ms after Ctrl-C\n" + output);
            assertEquals(0, probe.exitValue(), output);
            assertTrue(Pattern.compile("\ninterrupted: \\d+ of 600 probes not sent\n\n--- 127.0.0.1 probe statistics ---\n"
                    + "\\d+ packets transmitted, \\d+ received, [0-9.]+% packet loss, time \\d+ms\nrtt min/avg/max/mdev = ")
                    .matcher(output).find(), output);
            assertFalse(output.contains("WARNING in native method"), output);
        } finally {
            probe.destroyForcibly();
        }
    }

    /**
     * Without -c the probe runs as ping does, until interrupted: SIGQUIT prints ping's line of
     * the statistics so far on stderr and the run goes on, SIGINT ends it with the summary.
     */
    @Test
    void withoutACountItRunsUntilSigintAndTellsItsStatisticsOnSigquit() throws Exception {
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        Process probe = new ProcessBuilder("env", "--default-signal=INT", java, "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getProperty("tarvonio.probe.classpath"), Probe.class.getName(), "-i", "0.05", "127.0.0.1")
                .start();
        List<String> out = Collections.synchronizedList(new ArrayList<>());
        // Read as it is, since readLine would take ping's carriage return for a line's end.
        StringBuffer err = new StringBuffer();
        CountDownLatch third = new CountDownLatch(1);
        CountDownLatch eighth = new CountDownLatch(1);
        CountDownLatch status = new CountDownLatch(1);
        Thread outReader = reader(probe.getInputStream(), out, line -> {
            if (line.contains("icmp_seq=3 ")) third.countDown();
            if (line.contains("icmp_seq=8 ")) eighth.countDown();
        });
        Thread errReader = new Thread(() -> {
            try (InputStreamReader in = new InputStreamReader(probe.getErrorStream(), StandardCharsets.UTF_8)) {
                for (int c = in.read(); c >= 0; c = in.read()) {
                    err.append((char) c);
                    if (c == '\n') status.countDown();
                }
            } catch (IOException e) {
                err.append("reading failed: ").append(e);
            }
        });
        errReader.start();
        try {
            assertTrue(third.await(30, TimeUnit.SECONDS), String.join("\n", out));
            signal("QUIT", probe);
            assertTrue(status.await(10, TimeUnit.SECONDS), "nothing on stderr after SIGQUIT\n" + String.join("\n", out));
            assertTrue(eighth.await(10, TimeUnit.SECONDS), "the run stopped at SIGQUIT\n" + String.join("\n", out));
            long sent = System.nanoTime();
            signal("INT", probe);
            assertTrue(probe.waitFor(10, TimeUnit.SECONDS), "still running 10 s after SIGINT");
            long millis = (System.nanoTime() - sent) / 1_000_000;
            outReader.join(10_000);
            errReader.join(10_000);
            String output = String.join("\n", out);
            assertTrue(millis < 1000, "ended " + millis + " ms after SIGINT\n" + output);
            assertEquals(0, probe.exitValue(), output + err);
            assertTrue(Pattern.compile("(^|\n)PROBE 127.0.0.1 from 127.0.0.1: 56\\(84\\) bytes of data, probes every 0.05 s until"
                    + " interrupted, ").matcher(output).find(), output);
            assertTrue(Pattern.compile("\n\n--- 127.0.0.1 probe statistics ---\n(\\d+) packets transmitted, \\1 received,"
                    + " 0% packet loss, time \\d+ms\nrtt min/avg/max/mdev = ").matcher(output).find(), output);
            assertFalse(output.contains("interrupted:"), "nothing was kept back: there is no count\n" + output);
            // The one line on stderr, as ping writes it: a carriage return first.
            assertTrue(Pattern.compile("^\r([3-9]|\\d\\d+)/\\1 packets, 0% loss, min/avg/ewma/max = \\d+\\.\\d{3}/\\d+\\.\\d{3}"
                    + "/\\d+\\.\\d{3}/\\d+\\.\\d{3} ms\n$").matcher(err).find(), err.toString());
        } finally {
            probe.destroyForcibly();
        }
    }

    private static void signal(String name, Process process) throws Exception {
        Process kill = new ProcessBuilder("kill", "-" + name, Long.toString(process.pid())).start();
        assertTrue(kill.waitFor(10, TimeUnit.SECONDS) && kill.exitValue() == 0);
    }

    private static Thread reader(InputStream stream, List<String> lines, Consumer<String> each) {
        Thread reader = new Thread(() -> {
            try (BufferedReader in = new BufferedReader(new InputStreamReader(stream, StandardCharsets.UTF_8))) {
                for (String line = in.readLine(); line != null; line = in.readLine()) {
                    lines.add(line);
                    each.accept(line);
                }
            } catch (IOException e) {
                lines.add("reading failed: " + e);
            }
        });
        reader.start();
        return reader;
    }
}
