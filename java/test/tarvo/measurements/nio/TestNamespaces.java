package tarvo.measurements.nio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.NetworkInterface;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** What the tests that build namespaces beside their own share: the check that they are in one, and commands. */
public final class TestNamespaces {
    private TestNamespaces() {
    }

    /** Fails unless this is a test's own namespace, holding only lo (tests/net/in-private-netns). */
    public static void requireOwnNamespace() throws Exception {
        List<String> devices = new ArrayList<>();
        for (NetworkInterface device : Collections.list(NetworkInterface.getNetworkInterfaces())) {
            devices.add(device.getName());
        }
        assertEquals(List.of("lo"), devices, "run only inside tests/net/in-private-netns");
    }

    /** A command here, to its end; its output. */
    public static String run(String... command) throws Exception {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(process.waitFor(30, TimeUnit.SECONDS), String.join(" ", command));
        assertEquals(0, process.exitValue(), String.join(" ", command) + ": " + output);
        return output;
    }
}
