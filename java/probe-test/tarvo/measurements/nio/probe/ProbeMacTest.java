package tarvo.measurements.nio.probe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The probe over the MAC-level stack, inside tests/net/in-mac-harness: a veth link to a far
 * namespace that is this end's gateway and answers pings, the driver in the working
 * directory, a temporary service database. Outside the harness the tests refuse to run.
 */
@Tag("mac")
class ProbeMacTest {
    private static String required(String name) {
        String value = System.getenv(name);
        if (value == null || value.isEmpty()) {
            fail("refusing to run: " + name + " is not set; these tests run only inside tests/net/in-mac-harness");
        }
        return value;
    }

    @Test
    void threeProbesThroughTheGatewayAreAnsweredAsPingWouldTellThem() {
        String far = required("TARVO_MAC_FAR_ADDRESS");
        String near = required("TARVO_MAC_NEAR_ADDRESS");
        String farMac = required("TARVO_MAC_FAR_MAC");
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        int status;
        try (PrintStream o = new PrintStream(out, true, StandardCharsets.UTF_8);
                PrintStream e = new PrintStream(err, true, StandardCharsets.UTF_8)) {
            status = Probe.run(new String[] {"--stack", "mac", "-c", "3", "-i", "0.01", far}, o, e, new CtrlC());
        }
        String report = out.toString(StandardCharsets.UTF_8);
        assertEquals(0, status, report + err.toString(StandardCharsets.UTF_8));
        assertEquals("", err.toString(StandardCharsets.UTF_8));
        String header = "^PROBE " + Pattern.quote(far) + " from " + Pattern.quote(near)
                + ": 56\\(84\\) bytes of data, 3 probes every 0.01 s, id \\d+, mac stack on "
                + required("TARVO_MAC_NEAR_INTERFACE") + ", gateway " + Pattern.quote(farMac)
                + ", kernel transmit times\n";
        String replies = "(64 bytes from " + Pattern.quote(far) + ": icmp_seq=[123] ttl=64 time=[0-9.]+ ms"
                + " late=[0-9.]+ ms\n){3}";
        String summary = "\n--- " + Pattern.quote(far) + " probe statistics ---\n"
                + "3 packets transmitted, 3 received, 0% packet loss, time \\d+ms\n"
                + "rtt min/avg/max/mdev = [^\n]+\nrtt p50/p90/p99 = [^\n]+\n"
                // The lateness of every probe, from the stamps its reply echoed.
                + "late min/avg/max = [^\n]+\n"
                + "dropped on this machine: not told by the MAC-level stack\n$";
        assertTrue(Pattern.compile(header + replies + summary).matcher(report).find(), report);
    }

    /** With the driver at hand, a loopback target is refused before a stack opens. */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"127.0.0.1", "localhost"})
    void aLoopbackTargetIsRefusedWithOneLineAndStatus2(String target) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        int status;
        try (PrintStream o = new PrintStream(out, true, StandardCharsets.UTF_8);
                PrintStream e = new PrintStream(err, true, StandardCharsets.UTF_8)) {
            status = Probe.run(new String[] {"--stack", "mac", target}, o, e, new CtrlC());
        }
        assertEquals(Probe.EXIT_ERROR, status);
        assertEquals("probe: the MAC-level stack sends Ethernet frames to a gateway; 127.0.0.1 is a loopback address\n",
                err.toString(StandardCharsets.UTF_8));
        assertEquals("", out.toString(StandardCharsets.UTF_8));
    }

    @Test
    void theJsonNamesTheAdapterAndTheGateway() {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        int status;
        try (PrintStream o = new PrintStream(out, true, StandardCharsets.UTF_8);
                PrintStream e = new PrintStream(err, true, StandardCharsets.UTF_8)) {
            status = Probe.run(new String[] {"--stack", "mac", "--json", "-c", "1", required("TARVO_MAC_FAR_ADDRESS")},
                    o, e, new CtrlC());
        }
        String json = out.toString(StandardCharsets.UTF_8);
        assertEquals(0, status, json + err.toString(StandardCharsets.UTF_8));
        assertTrue(json.contains("\n  \"stack\": \"mac\",\n  \"adapter\": \"" + required("TARVO_MAC_NEAR_INTERFACE")
                + "\",\n  \"gateway\": \"" + required("TARVO_MAC_FAR_MAC") + "\",\n"), json);
    }

    /**
     * In a namespace of its own holding only lo, as scripts/probe starts it: the library's lines
     * in logging, nothing on stdout, and the user told in one line.
     */
    @Test
    void withoutAUsableAdapterTheUserGetsOneLineAndStatus2(@TempDir Path work) throws Exception {
        Path resources = Files.createDirectory(work.resolve("resources"));
        Files.copy(Paths.get("resources", "tarvopacket.sys"), resources.resolve("tarvopacket.sys"));
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        ProcessBuilder builder = new ProcessBuilder("unshare", "--net", "--", "sh", "-c",
                "ip link set lo up && exec \"$@\"", "in-own-netns", java, "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"), "-Dtarvonio.console=log",
                "-cp", System.getProperty("tarvonio.probe.classpath"), Probe.class.getName(),
                // A source given: without one the route to the target is asked first, and there is none.
                "--stack", "mac", "-I", "192.0.2.1", "192.0.2.9").directory(work.toFile());
        builder.environment().put("TARVONIO_SERVICE_DB", work.resolve("services").toString());
        Process probe = builder.start();
        CompletableFuture<byte[]> report = CompletableFuture.supplyAsync(() -> readAll(probe.getInputStream()));
        String err = new String(probe.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(probe.waitFor(30, TimeUnit.SECONDS), "still running: " + err);
        String out = new String(report.get(10, TimeUnit.SECONDS), StandardCharsets.UTF_8);
        assertEquals(Probe.EXIT_ERROR, probe.exitValue(), out + err);
        assertEquals("probe: no adapter the MAC-level stack can use: it needs an Ethernet adapter that is up, with an"
                + " IPv4 address and a gateway whose MAC address it can learn (scripts/adapters shows what it sees)\n",
                err);
        assertEquals("", out, "nothing on the report's stdout");
    }

    private static byte[] readAll(InputStream in) {
        try {
            return in.readAllBytes();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
