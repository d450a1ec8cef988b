package tarvo.measurements.nio.maclevel;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The link that tests/net/in-mac-harness made: this namespace's end, the far namespace's end
 * and the tool that plays the far end. Outside the harness nothing here is set, and the
 * tests refuse to run.
 */
final class MacLink {
    final String farNetns;
    final String nearInterface;
    final String farInterface;
    final String nearAddress;
    final String farAddress;
    final byte[] nearMac;
    final byte[] farMac;
    final String linkFramesTool;
    final String serviceDatabase;

    private MacLink() {
        farNetns = required("TARVO_MAC_FAR_NETNS");
        nearInterface = required("TARVO_MAC_NEAR_INTERFACE");
        farInterface = required("TARVO_MAC_FAR_INTERFACE");
        nearAddress = required("TARVO_MAC_NEAR_ADDRESS");
        farAddress = required("TARVO_MAC_FAR_ADDRESS");
        nearMac = Frames.mac(required("TARVO_MAC_NEAR_MAC"));
        farMac = Frames.mac(required("TARVO_MAC_FAR_MAC"));
        linkFramesTool = required("TARVO_MAC_LINK_FRAMES");
        serviceDatabase = required("TARVONIO_SERVICE_DB");
    }

    private static String required(String name) {
        String value = System.getenv(name);
        if (value == null || value.isEmpty()) {
            fail("refusing to run: " + name + " is not set; these tests run only inside tests/net/in-mac-harness");
        }
        return value;
    }

    /** The link of the harness; fails the caller outside it. */
    static MacLink fromEnvironment() {
        return new MacLink();
    }

    /** Runs a command to its end and answers what it printed; it must succeed. */
    static String run(String... command) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(process.waitFor(10, TimeUnit.SECONDS), String.join(" ", command));
        assertEquals(0, process.exitValue(), String.join(" ", command) + ": " + output);
        return output;
    }

    String inFar(String... command) throws IOException, InterruptedException {
        return run(farCommand(command).toArray(new String[0]));
    }

    private List<String> farCommand(String... command) {
        List<String> full = new ArrayList<>(List.of("ip", "netns", "exec", farNetns));
        full.addAll(List.of(command));
        return full;
    }

    /** The far end answers ARP, or stays silent to it. */
    void farAnswersArp(boolean answers) throws IOException, InterruptedException {
        inFar("ip", "link", "set", farInterface, "arp", answers ? "on" : "off");
    }

    /** Forgets what this end's kernel knows of its neighbours. */
    void forgetNeighbours() throws IOException, InterruptedException {
        run("ip", "neigh", "flush", "dev", nearInterface);
    }

    /** The promiscuity count of this end's interface. */
    int nearPromiscuity() throws IOException, InterruptedException {
        String details = run("ip", "-d", "link", "show", nearInterface);
        Matcher matcher = Pattern.compile("promiscuity (\\d+)").matcher(details);
        assertTrue(matcher.find(), details);
        return Integer.parseInt(matcher.group(1));
    }

    /** The far end sends the frame every everyMillis for forMillis, until stopped. */
    Process farKeepsSending(byte[] frame, int everyMillis, int forMillis) throws IOException {
        return new ProcessBuilder(farCommand(linkFramesTool, "send", farInterface, Frames.hex(frame),
                String.valueOf(everyMillis), String.valueOf(forMillis))).redirectErrorStream(true).start();
    }

    static void stop(Process process) throws InterruptedException {
        if (process == null) return;
        process.destroy();
        process.waitFor(5, TimeUnit.SECONDS);
    }

    /** What arrives at the far end for a while, started and ready when this returns. */
    Capture farCaptures(int forMillis) throws IOException {
        Process process = new ProcessBuilder(farCommand(linkFramesTool, "capture", farInterface,
                String.valueOf(forMillis))).redirectErrorStream(true).start();
        BufferedReader lines = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.US_ASCII));
        String first = lines.readLine();
        assertEquals("ready", first, "the far end's capture started");
        return new Capture(process, lines);
    }

    static final class Capture {
        private final Process process;
        private final BufferedReader lines;

        Capture(Process process, BufferedReader lines) {
            this.process = process;
            this.lines = lines;
        }

        /** Every frame that arrived, once the capture has run its time. */
        List<byte[]> frames() throws IOException, InterruptedException {
            List<byte[]> frames = new ArrayList<>();
            for (String line = lines.readLine(); line != null; line = lines.readLine()) frames.add(Frames.fromHex(line));
            assertTrue(process.waitFor(10, TimeUnit.SECONDS));
            assertEquals(0, process.exitValue());
            return frames;
        }
    }
}
