package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.net.NetworkInterface;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Comparator;
import java.util.stream.Stream;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.UnprivilegedNetworkStack;

/**
 * The echo API as a uid without capabilities (65534, through setpriv) against the router
 * namespace: the raw stacks are refused, so a run that asked for no stack goes through the
 * unprivileged stack where net.ipv4.ping_group_range lets that group in, and is refused with the
 * sysctl named where it does not. The range is this namespace's own.
 */
@Tag("echo")
class UnprivilegedEchoLiveTest {
    private static final String RANGE = "net.ipv4.ping_group_range";
    private static final String SILENT = "198.51.100.1";
    private static final String NOWHERE = "203.0.113.1";
    private static final String ROUTER6 = "2001:db8:1::2";
    private static final String SILENT6 = "2001:db8:2::1";
    private static RouterNamespace router;
    /** The child's class path and library, where the plain uid can read them. */
    private static Path readable;

    @BeforeAll
    static void up() throws Exception {
        router = RouterNamespace.up("tarvo-unprivileged");
        readable = readableCopy();
    }

    @AfterAll
    static void down() throws Exception {
        RouterNamespace.run("sysctl", "-qw", RANGE + "=1 0");
        if (router != null) router.down();
        if (readable != null) {
            try (Stream<Path> all = Files.walk(readable)) {
                for (Path path : all.sorted(Comparator.reverseOrder()).toList()) Files.deleteIfExists(path);
            }
        }
    }

    /**
     * The jars of the class path and the library, copied into a folder of their own that every
     * user may read: the build tree may lie in a folder only root may enter (a clone in a 0700
     * folder), where uid 65534 finds nothing.
     */
    private static Path readableCopy() throws Exception {
        Path folder = Files.createTempDirectory("tarvonio-plain-user");
        Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString("rwxr-xr-x"));
        List<String> sources = new ArrayList<>(List.of(System.getProperty("tarvonio.test.classpath").split(File.pathSeparator)));
        for (String directory : System.getProperty("java.library.path").split(File.pathSeparator)) {
            if (directory.isEmpty() || !Files.isDirectory(Paths.get(directory))) continue;
            try (DirectoryStream<Path> libraries = Files.newDirectoryStream(Paths.get(directory), "libtarvonio*.so")) {
                for (Path library : libraries) sources.add(library.toString());
            }
        }
        for (String source : sources) {
            Path copy = folder.resolve(Paths.get(source).getFileName());
            Files.copy(Paths.get(source), copy, StandardCopyOption.REPLACE_EXISTING);
            Files.setPosixFilePermissions(copy, PosixFilePermissions.fromString("rw-r--r--"));
        }
        return folder;
    }

    private static String readableClassPath() {
        List<String> jars = new ArrayList<>();
        for (String source : System.getProperty("tarvonio.test.classpath").split(File.pathSeparator)) {
            jars.add(readable.resolve(Paths.get(source).getFileName()).toString());
        }
        return String.join(File.pathSeparator, jars);
    }

    /** In the child, as the plain uid: one line per case, the values the test checks. */
    public static void main(String[] args) throws Exception {
        if (args[0].equals("stamps")) {
            stamps();
            return;
        }
        if (args[0].equals("forged")) {
            forged();
            return;
        }
        if (args[0].equals("wire")) {
            EchoRunResults asked = EchoProbe.to(RouterNamespace.ROUTER, ROUTER6).count(3).intervalMillis(1)
                    .timeoutMillis(500).tos(0xB8).hopLimit(7).dontFragment(true).runAll();
            EchoResults other = EchoProbe.to(RouterNamespace.ROUTER).count(3).intervalMillis(1).timeoutMillis(500)
                    .tos(0x20).ttl(9).dontFragment(false).run();
            System.out.println("= " + asked.targets().get(0).identifier() + " " + asked.targets().get(1).identifier()
                    + " " + asked.targets().get(0).summary().received() + " " + asked.targets().get(1).summary().received()
                    + " " + other.summary().received());
            return;
        }
        record Case(String target, int ttl, int payload) {
        }
        List<Case> cases = args[0].equals("refused") ? List.of(new Case(RouterNamespace.ROUTER, 64, 56))
                : List.of(new Case(RouterNamespace.ROUTER, 64, 56), new Case(SILENT, 1, 56), new Case(NOWHERE, 64, 56),
                        new Case(SILENT, 64, 1300), new Case(ROUTER6, 64, 56), new Case(SILENT6, 1, 56),
                        new Case(SILENT6, 64, 1300), new Case("127.0.0.1", 64, EchoProbe.MAX_PAYLOAD),
                        new Case("::1", 64, EchoProbe.MAX_PAYLOAD - 20));
        for (Case c : cases) {
            try {
                EchoResults run = EchoProbe.to(c.target()).ttl(c.ttl()).payloadBytes(c.payload()).dontFragment(true)
                        .count(2).intervalMillis(5).timeoutMillis(1000).run();
                EchoResult first = run.results().get(0);
                System.out.println("= " + c.target() + " ttl " + c.ttl() + " size " + c.payload() + ": " + run.stack().word()
                        + " " + first.status() + " from " + first.from().orElse("-") + " type "
                        + first.icmpType().orElse(-1) + " code " + first.icmpCode().orElse(-1) + " mtu "
                        + first.nextHopMtu().orElse(0) + " transmit " + first.rttFromTransmitTime());
            } catch (EchoOpenException e) {
                System.out.println("= " + c.target() + ": refused by the " + e.stack() + " stack: " + e.getMessage() + ": "
                        + e.getCause().getCause().getMessage());
            }
        }
    }

    /**
     * A reply read a while after it came: its arrival time is the kernel's stamp, not the read's;
     * and the send's transmit time is the kernel's.
     */
    private static void stamps() throws Exception {
        UnprivilegedNetworkStack stack = new UnprivilegedNetworkStack();
        stack.init(new String[] {"0.0.0.0"});
        try {
            byte[] packet = new byte[20 + 8 + 16];
            packet[0] = 0x45;
            packet[8] = 64;
            packet[9] = 1;
            packet[16] = (byte) 192;
            packet[18] = 2;
            packet[19] = 2;
            packet[20] = 8;
            packet[27] = 1;
            long sent = stack.sendPacket(packet, 28, -1);
            Thread.sleep(300);
            long[] arrival = {-1};
            int[] identifier = {-1};
            stack.receive(200, null, new PacketCallback() {
                @Override
                public boolean callback() {
                    return true;
                }

                @Override
                public boolean callback(byte[] reply, long millis, long micros) {
                    arrival[0] = micros;
                    identifier[0] = (reply[24] & 0xFF) << 8 | (reply[25] & 0xFF);
                    return true;
                }
            });
            System.out.println("= identifier " + (identifier[0] == stack.identifier(false)) + " transmit "
                    + (stack.transmitTimes()[0] - sent) + " arrival " + (arrival[0] - sent));
        } finally {
            stack.close();
        }
    }

    /** A run to the silent host that tells its identifier as it starts; the test forges errors about its probes. */
    private static void forged() throws Exception {
        EchoListener told = new EchoListener() {
            @Override
            public void started(EchoResults run) {
                System.out.println("= identifier " + run.identifier());
                System.out.flush();
            }

            @Override
            public void result(EchoResult result) {
            }
        };
        EchoResults run = EchoProbe.to(SILENT).count(3).intervalMillis(1).timeoutMillis(1500).listener(told).run();
        List<EchoStatus> statuses = new ArrayList<>();
        for (EchoResult result : run.results()) statuses.add(result.status());
        System.out.println("= " + run.stack().word() + " " + statuses + " errors " + run.summary().icmpErrors());
    }

    private static List<String> asPlainUser(String mode) throws Exception {
        return asPlainUser(mode, line -> { });
    }

    /** The child's own lines, each also handed to told as it comes. */
    private static List<String> asPlainUser(String mode, java.util.function.Consumer<String> told) throws Exception {
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        Process child = new ProcessBuilder("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                "--inh-caps=-all", java, "-Djava.library.path=" + readable,
                "-Dtarvonio.console=off", "-cp", readableClassPath(),
                UnprivilegedEchoLiveTest.class.getName(), mode).redirectErrorStream(true).start();
        StringBuilder output = new StringBuilder();
        List<String> lines = new ArrayList<>();
        try (BufferedReader reader = new BufferedReader(new InputStreamReader(child.getInputStream(),
                StandardCharsets.UTF_8))) {
            // The child's own lines; its log lines go to standard error beside them.
            for (String line = reader.readLine(); line != null; line = reader.readLine()) {
                output.append(line).append('\n');
                if (!line.startsWith("= ")) continue;
                lines.add(line.substring(2));
                told.accept(line.substring(2));
            }
        }
        assertTrue(child.waitFor(60, TimeUnit.SECONDS), output.toString());
        assertTrue(!lines.isEmpty(), output.toString());
        return lines;
    }

    @Test
    void aPlainUserProbesThroughTheUnprivilegedStackWhereTheRangeLetsItIn() throws Exception {
        RouterNamespace.run("sysctl", "-qw", RANGE + "=65534 65534");
        assertEquals(List.of(
                "192.0.2.2 ttl 64 size 56: unprivileged REPLY from 192.0.2.2 type -1 code -1 mtu 0 transmit true",
                "198.51.100.1 ttl 1 size 56: unprivileged TIME_EXCEEDED from 192.0.2.2 type 11 code 0 mtu 0 transmit true",
                "203.0.113.1 ttl 64 size 56: unprivileged UNREACHABLE from 192.0.2.2 type 3 code 0 mtu 0 transmit true",
                "198.51.100.1 ttl 64 size 1300: unprivileged UNREACHABLE from 192.0.2.2 type 3 code 4 mtu 1280 transmit true",
                "2001:db8:1::2 ttl 64 size 56: unprivileged REPLY from 2001:db8:1::2 type -1 code -1 mtu 0 transmit true",
                "2001:db8:2::1 ttl 1 size 56: unprivileged TIME_EXCEEDED from 2001:db8:1::2 type 3 code 0 mtu 0 transmit true",
                "2001:db8:2::1 ttl 64 size 1300: unprivileged UNREACHABLE from 2001:db8:1::2 type 2 code 0 mtu 1280 "
                        + "transmit true",
                // The largest payloads the echo API takes (IPv6 replies come behind a header 20 bytes longer) come back whole.
                "127.0.0.1 ttl 64 size 2020: unprivileged REPLY from 127.0.0.1 type -1 code -1 mtu 0 transmit true",
                "::1 ttl 64 size 2000: unprivileged REPLY from ::1 type -1 code -1 mtu 0 transmit true"),
                asPlainUser("probe"));
    }

    @Test
    void kernelStampsTimeTheUnprivilegedStacksSendsAndArrivals() throws Exception {
        RouterNamespace.run("sysctl", "-qw", RANGE + "=65534 65534");
        List<String> lines = asPlainUser("stamps");
        assertEquals(1, lines.size(), lines.toString());
        String[] words = lines.get(0).split(" ");
        assertEquals("true", words[1], "the reply carries the identifier the stack reports");
        long transmit = Long.parseLong(words[3]);
        long arrival = Long.parseLong(words[5]);
        assertTrue(transmit >= 0 && transmit < 50_000, lines.get(0));
        // Read 300 ms after it was sent: an arrival time before then is the kernel's.
        assertTrue(arrival > 0 && arrival < 150_000, lines.get(0));
    }

    /**
     * What the runs asked for of the IP header is on the wire, set through the sockets' options:
     * TOS (traffic class), TTL (hop limit) and DF, changed between runs.
     */
    @Test
    void theRequestsCarryTheTosTtlAndDfAskedFor() throws Exception {
        RouterNamespace.run("sysctl", "-qw", RANGE + "=65534 65534");
        RouterNamespace.Capture capture = router.capture(4000);
        List<String> lines = asPlainUser("wire");
        List<String> frames = capture.all();
        String[] told = lines.get(0).split(" ");
        assertEquals(List.of("3", "3", "3"), List.of(told[2], told[3], told[4]), lines.toString());
        int v4 = Integer.parseInt(told[0]);
        int v6 = Integer.parseInt(told[1]);
        int asked = 0;
        int other = 0;
        int asked6 = 0;
        for (String hex : frames) {
            byte[] frame = RouterNamespace.bytes(hex);
            int etherType = EchoPackets.u16(frame, 12);
            if (etherType == 0x0800 && frame[14 + 9] == 1 && frame[34] == 8 && EchoPackets.u16(frame, 38) == v4) {
                String header = "tos " + (frame[15] & 0xFF) + " ttl " + frame[22] + " df " + ((frame[20] & 0x40) != 0);
                if (header.equals("tos 184 ttl 7 df true")) asked++;
                else if (header.equals("tos 32 ttl 9 df false")) other++;
                else throw new AssertionError("a request with " + header);
            }
            if (etherType == 0x86DD && frame[20] == 58 && (frame[54] & 0xFF) == 128 && EchoPackets.u16(frame, 58) == v6) {
                int trafficClass = (frame[14] & 0x0F) << 4 | (frame[15] & 0xF0) >>> 4;
                assertEquals("traffic class 184 hop limit 7", "traffic class " + trafficClass + " hop limit " + frame[21]);
                asked6++;
            }
        }
        assertEquals(List.of(3, 3, 3), List.of(asked, other, asked6), "the requests on the wire");
    }

    /**
     * A Time Exceeded about each probe from the router's side, with the run's identifier but not
     * its authenticator: the kernel queues it for the socket of that identifier, the run counts
     * none of them.
     */
    @Test
    void aForgedErrorOnTheErrorQueueIsNoAnswer() throws Exception {
        RouterNamespace.run("sysctl", "-qw", RANGE + "=65534 65534");
        String linkFrames = System.getenv("TARVO_LINK_FRAMES");
        assertTrue(linkFrames != null, "TARVO_LINK_FRAMES names tarvonio-link-frames");
        StringBuilder ourMac = new StringBuilder();
        for (byte b : NetworkInterface.getByName("h0").getHardwareAddress()) ourMac.append(String.format("%02x", b & 0xFF));
        List<String> forged = new ArrayList<>();
        List<String> lines = asPlainUser("forged", line -> {
            if (!line.startsWith("identifier ")) return;
            int identifier = Integer.parseInt(line.substring("identifier ".length()));
            try {
                // After the probes have left, as a stranger who saw the identifier would answer them.
                Thread.sleep(50);
                for (int seq = 1; seq <= 3; seq++) {
                    String frame = EchoLiveTest.forgedTimeExceeded(ourMac.toString(), identifier, seq);
                    router.inRouter(linkFrames, "send", "r0", frame);
                    forged.add(frame);
                }
            } catch (Exception e) {
                forged.add("failed: " + e);
            }
        });
        assertEquals(3, forged.size(), forged.toString());
        assertEquals("unprivileged [LOST, LOST, LOST] errors 0", lines.get(lines.size() - 1), lines.toString());
    }

    @Test
    void theEngineTellsAndClosesItsUnprivilegedStackAsItsOthers() throws Exception {
        RouterNamespace.run("sysctl", "-qw", RANGE + "=0 0");
        try {
            EchoEngine.idleClose(java.time.Duration.ZERO);
            EchoEngine.idleClose(EchoEngine.DEFAULT_IDLE_CLOSE);
            EchoResults run = EchoProbe.to("127.0.0.1").stack(EchoStack.UNPRIVILEGED).count(1).timeoutMillis(500).run();
            assertEquals(EchoStack.UNPRIVILEGED, run.stack());
            assertTrue(EchoEngine.stacksOpen(), "open for the idle time after its run");
            EchoEngine.idleClose(java.time.Duration.ZERO);
            assertTrue(!EchoEngine.stacksOpen(), "closed by an idle time of zero");
        } finally {
            EchoEngine.idleClose(EchoEngine.DEFAULT_IDLE_CLOSE);
            RouterNamespace.run("sysctl", "-qw", RANGE + "=1 0");
        }
    }

    @Test
    void aSourceTheKernelWouldNotSendFromIsRefusedNotClaimed() throws Exception {
        RouterNamespace.run("sysctl", "-qw", RANGE + "=0 0");
        try {
            // The kernel sends to 127.0.0.1 from 127.0.0.1: probes claimed from 127.0.0.2 would all look lost.
            tarvo.measurements.nio.error.MeasurementException refused = org.junit.jupiter.api.Assertions.assertThrows(
                    tarvo.measurements.nio.error.MeasurementException.class, () -> EchoProbe.to("127.0.0.1")
                            .source("127.0.0.2").stack(EchoStack.UNPRIVILEGED).count(1).timeoutMillis(500).run());
            assertEquals("the unprivileged stack sends from the address the kernel chooses: 127.0.0.1 to reach 127.0.0.1,"
                    + " not 127.0.0.2 (see source())", refused.getMessage());
            EchoResults kept = EchoProbe.to("127.0.0.1").source("127.0.0.1").stack(EchoStack.UNPRIVILEGED).count(1)
                    .timeoutMillis(500).run();
            assertEquals(1, kept.summary().received());
        } finally {
            RouterNamespace.run("sysctl", "-qw", RANGE + "=1 0");
        }
    }

    @Test
    void outsideTheRangeTheRefusalNamesTheSysctl() throws Exception {
        RouterNamespace.run("sysctl", "-qw", RANGE + "=1 0");
        List<String> lines = asPlainUser("refused");
        assertEquals(1, lines.size(), lines.toString());
        String line = lines.get(0);
        assertTrue(line.startsWith("192.0.2.2: refused by the unprivileged stack: cannot open the unprivileged stack"),
                line);
        assertTrue(line.contains("ICMP datagram socket: Permission denied (group 65534 is outside "
                + "net.ipv4.ping_group_range \"1 0\": allow it with sysctl -w net.ipv4.ping_group_range="), line);
    }
}
