package tarvo.measurements.nio.probe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.net.NetworkInterface;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.w3c.dom.Document;
import tarvo.measurements.nio.plot.LatencyPlot;
import tarvo.measurements.nio.plot.SvgPictures;

/**
 * Probes past a router namespace (tests/net/router-namespace): 192.0.2.1 here, the router
 * 192.0.2.2 forwards to a silent 198.51.100.0/24 and has no other route, so a TTL of 1 gets a
 * Time Exceeded and 203.0.113.1 a Destination Net Unreachable, both from 192.0.2.2; on IPv6 the
 * same from 2001:db8:1::2, which forwards to a silent 2001:db8:2::/64 over a link of MTU 1280.
 *
 * <p>The unreachable runs first: the router's kernel holds back a "no route" error for about a
 * second after an ICMP error to the same host, as both draw on one token bucket per peer.
 */
@Tag("router")
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class ProbeRouterTest {
    private static final String ROUTER = "probe-r" + ProcessHandle.current().pid();

    @BeforeAll
    static void routerBesideOurOwnNamespace() throws Exception {
        List<String> names = new ArrayList<>();
        for (NetworkInterface device : Collections.list(NetworkInterface.getNetworkInterfaces())) {
            names.add(device.getName());
        }
        assertEquals(List.of("lo"), names, "run only inside tests/net/in-private-netns");
        routerNamespace("up");
    }

    @AfterAll
    static void routerGone() throws Exception {
        routerNamespace("down");
    }

    private static void routerNamespace(String action) throws Exception {
        String script = System.getenv("TARVO_ROUTER_NAMESPACE");
        if (script == null || script.isEmpty()) fail("TARVO_ROUTER_NAMESPACE names tests/net/router-namespace");
        Process process = new ProcessBuilder(script, action, ROUTER).redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(process.waitFor(20, TimeUnit.SECONDS) && process.exitValue() == 0,
                "router-namespace " + action + ": " + output);
    }

    private static ProbeRun run(String line) {
        return ProbeRun.of(line.split(" +"));
    }

    @Order(1)
    @ParameterizedTest(name = "[{0}]")
    @CsvSource(delimiter = '|', textBlock = """
            -c 2 -W 0.5 203.0.113.1       | Destination Net Unreachable
            -c 2 -t 1 -W 0.5 198.51.100.1 | Time to live exceeded
            """)
    void errorsArePrintedAsPingPrintsThemAndCountedAsItsErrors(String line, String words) {
        ProbeRun run = run(line);
        String target = line.substring(line.lastIndexOf(' ') + 1);
        assertEquals(1, run.status(), run.out() + run.err());
        assertEquals("", run.err());
        String expected = "^PROBE " + Pattern.quote(target) + " from 192\\.0\\.2\\.1: [^\n]*\n"
                + "From 192\\.0\\.2\\.2 icmp_seq=1 " + words + "\n"
                + "From 192\\.0\\.2\\.2 icmp_seq=2 " + words + "\n"
                + "\n--- " + Pattern.quote(target) + " probe statistics ---\n"
                + "2 packets transmitted, 0 received, \\+2 errors, 100% packet loss, time \\d+ms\n";
        assertTrue(Pattern.compile(expected).matcher(run.out()).find(), expected + "\nnot in\n" + run.out());
    }

    @Order(2)
    @Test
    void theJsonNamesTheErrorItsSenderTypeAndCode() {
        ProbeRun run = run("--json -c 1 -t 1 -W 0.5 198.51.100.1");
        assertEquals(1, run.status(), run.out() + run.err());
        assertEquals("", run.err());
        for (String field : List.of("\"status\": \"time exceeded\"",
                "\"reply_at\": null, \"rtt_us\": null, \"rtt_from\": null, \"reply_ttl\": null, \"reply_bytes\": null,"
                        + " \"error_from\": \"192.0.2.2\", \"icmp_type\": 11, \"icmp_code\": 0}",
                "\"errors\": 0,\n    \"icmp_errors\": 1,", "\"received\": 0,", "\"lost\": 0,",
                "\"exit_status\": 1\n")) {
            assertTrue(run.out().contains(field), field + "\nmissing from\n" + run.out());
        }
    }

    /**
     * A probe too big for the router's 1280-byte link with DF set: the first draws the router's
     * error; the kernel then knows the path's MTU and refuses the later sends itself, which fail
     * with 10040 and are counted as ping counts them (transmitted, "+N errors"), never as answered.
     */
    @Order(3)
    @Test
    void sendsRefusedForThePathsMtuAreFailuresCountedAsPingCountsThem() {
        ProbeRun run = run("-c 3 -i 0.05 -s 1300 -W 0.3 198.51.100.8");
        assertEquals(1, run.status(), run.out() + run.err());
        String tooLong = "message too long: the packet is larger than the path MTU (10040)";
        assertEquals("probe: send failed: " + tooLong + "\nprobe: send failed: " + tooLong + "\n", run.err());
        String expected = "^PROBE 198\\.51\\.100\\.8 from 192\\.0\\.2\\.1: [^\n]*\n"
                + "From 192\\.0\\.2\\.2 icmp_seq=1 Frag needed and DF set \\(mtu = 1280\\)\n"
                + "\n--- 198\\.51\\.100\\.8 probe statistics ---\n"
                + "3 packets transmitted, 0 received, \\+3 errors, 100% packet loss, time 100ms\n"
                + "late [^\n]*\n"
                + "send failed 2 times \\(icmp_seq 2-3\\): " + Pattern.quote(tooLong) + "[^\n]*\n";
        assertTrue(Pattern.compile(expected).matcher(run.out()).find(), expected + "\nnot in\n" + run.out());
    }

    @Order(4)
    @Test
    void theJsonCountsTheRefusedSendsWithTheirCode() {
        ProbeRun run = run("--json -c 3 -i 0.05 -s 1300 -W 0.3 198.51.100.9");
        assertEquals(1, run.status(), run.out() + run.err());
        for (String field : List.of("\"seq\": 1, \"scheduled_ms\": 0, \"status\": \"unreachable\"",
                "\"seq\": 3, \"scheduled_ms\": 100, \"status\": \"send failed\", \"sent_at\": null, \"tx_at\": null,"
                        + " \"late_us\": null, \"error\": {\"code\": 10040, \"text\": \"message too long:",
                "\"transmitted\": 3,\n    \"sent\": 1,\n    \"errors\": 2,\n    \"icmp_errors\": 1,",
                "\"time_ms\": 100,", "\"send_errors\": [\"send failed 2 times (icmp_seq 2-3): message too long")) {
            assertTrue(run.out().contains(field), field + "\nmissing from\n" + run.out());
        }
    }

    /** The router's ICMPv6 errors in ping -6's words: hop limit 1, and no route beyond it. */
    @Order(5)
    @ParameterizedTest(name = "[{0}]")
    @CsvSource(delimiter = '|', textBlock = """
            -6 -c 2 -t 1 -W 0.5 2001:db8:2::1 | Time exceeded: Hop limit
            -c 2 -W 0.5 2001:db8:3::1         | Destination unreachable: No route
            """)
    void icmpv6ErrorsArePrintedAsPing6PrintsThem(String line, String words) {
        ProbeRun run = run(line);
        String target = line.substring(line.lastIndexOf(' ') + 1);
        assertEquals(1, run.status(), run.out() + run.err());
        assertEquals("", run.err());
        String expected = "^PROBE " + Pattern.quote(target) + " from 2001:db8:1::1: \\d+\\(\\d+\\) bytes[^\n]*\n"
                + "From 2001:db8:1::2 icmp_seq=1 " + Pattern.quote(words) + "\n"
                + "From 2001:db8:1::2 icmp_seq=2 " + Pattern.quote(words) + "\n"
                + "\n--- " + Pattern.quote(target) + " probe statistics ---\n"
                + "2 packets transmitted, 0 received, \\+2 errors, 100% packet loss, time \\d+ms\n";
        assertTrue(Pattern.compile(expected).matcher(run.out()).find(), expected + "\nnot in\n" + run.out());
    }

    /**
     * A 1400-byte probe over the router's 1280 link draws a Packet Too Big, in ping -6's words;
     * the kernel then knows the path's MTU and refuses the next send itself, as on IPv4.
     */
    @Order(6)
    @Test
    void aProbeTooBigForTheLinkDrawsAPacketTooBigWithItsMtu() {
        ProbeRun run = run("-c 2 -i 0.05 -s 1352 -W 0.3 2001:db8:2::8");
        assertEquals(1, run.status(), run.out() + run.err());
        String tooLong = "message too long: the packet is larger than the path MTU (10040)";
        assertEquals("probe: send failed: " + tooLong + "\n", run.err());
        String expected = "^PROBE 2001:db8:2::8 from 2001:db8:1::1: 1352\\(1400\\) bytes of data[^\n]*\n"
                + "From 2001:db8:1::2 icmp_seq=1 Packet too big: mtu=1280\n"
                + "\n--- 2001:db8:2::8 probe statistics ---\n"
                + "2 packets transmitted, 0 received, \\+2 errors, 100% packet loss, time 50ms\n";
        assertTrue(Pattern.compile(expected).matcher(run.out()).find(), expected + "\nnot in\n" + run.out());
    }

    @Order(7)
    @Test
    void theJsonOfAnIcmpv6ErrorNamesItsSenderAsRfc5952WritesIt() {
        ProbeRun run = run("--json -c 1 -t 1 -W 0.5 2001:0db8:0002:0000:0000:0000:0000:0001");
        assertEquals(1, run.status(), run.out() + run.err());
        for (String field : List.of("\"target\": \"2001:0db8:0002:0000:0000:0000:0000:0001\"",
                "\"target_address\": \"2001:db8:2::1\"", "\"source\": \"2001:db8:1::1\"", "\"status\": \"time exceeded\"",
                "\"error_from\": \"2001:db8:1::2\", \"icmp_type\": 3, \"icmp_code\": 0}", "\"icmp_errors\": 1,")) {
            assertTrue(run.out().contains(field), field + "\nmissing from\n" + run.out());
        }
    }

    /** The picture of the same: the router's error marked in the first interval, the refused sends in the others. */
    @Order(8)
    @Test
    void thePlotMarksTheRoutersErrorAndTheRefusedSends(@TempDir Path folder) throws Exception {
        Path svg = folder.resolve("errors.svg");
        ProbeRun run = run("-q -c 3 -i 0.05 -s 1300 -W 0.3 --plot " + svg + " 198.51.100.10");
        assertEquals(1, run.status(), run.out() + run.err());
        Document picture = SvgPictures.parse(Files.readString(svg, StandardCharsets.UTF_8));
        assertEquals(1, SvgPictures.elements(picture, "path", "icmp-error").size(), "ICMP error marks");
        assertEquals(2, SvgPictures.elements(picture, "path", "send-failure").size(), "failed-send marks");
        assertEquals(3, SvgPictures.elements(picture, "rect", "lost").size(), "intervals without a reply");
        assertEquals(0, SvgPictures.elements(picture, "line", "median").size(), "medians");
        SvgPictures.assertDrawn(SvgPictures.render(svg), LatencyPlot.WIDTH, LatencyPlot.height(1));
    }
}
