package tarvo.measurements.nio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.error.MeasurementInitializationException;

/** init in a process that lacks CAP_NET_RAW: the socket failure is logged and init refused. */
@Tag("live")
class WithoutRawCapabilityTest {
    /** Run in the child process: prints the log lines and the outcome. */
    public static void main(String[] args) {
        try (Probes.LogLines log = new Probes.LogLines(); RawNetworkStack stack = new RawNetworkStack()) {
            try {
                stack.init(new String[] {Probes.LOOPBACK});
                System.out.println("opened");
            } catch (MeasurementInitializationException e) {
                System.out.println("refused: " + e.getMessage());
            }
            for (String line : log.snapshot()) System.out.println(line);
        } catch (Exception e) {
            System.out.println("failed: " + e);
        }
    }

    @Test
    void theSocketFailureIsLoggedWithItsWinsockError() throws Exception {
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        Process child = new ProcessBuilder("setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw", java,
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getProperty("tarvonio.test.classpath"), WithoutRawCapabilityTest.class.getName())
                .redirectErrorStream(true)
                .start();
        assertTrue(child.waitFor(60, TimeUnit.SECONDS));
        List<String> lines = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8)
                .lines()
                .filter(line -> !line.startsWith("JavaTimeNanos"))
                .toList();
        assertEquals(List.of("refused: Uninitialized network stack", "INFO|Initializing Listener with Address 127.0.0.1",
                "SEVERE|recvsock is invalid (10013)"), lines);
    }
}
