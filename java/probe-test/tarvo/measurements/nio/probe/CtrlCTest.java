package tarvo.measurements.nio.probe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/** A second Ctrl-C ends the process at once, even while the first one's work hangs. */
class CtrlCTest {
    /** Run in the child: a first Ctrl-C whose work never ends. */
    public static void main(String[] args) throws Exception {
        CtrlC ctrlC = new CtrlC();
        if (!ctrlC.install()) System.exit(3);
        ctrlC.onFirst(() -> {
            System.out.println("first");
            try {
                Thread.sleep(60_000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        });
        System.out.println("ready");
        Thread.sleep(60_000);
        System.exit(4);
    }

    private static void interrupt(Process process) throws Exception {
        Process kill = new ProcessBuilder("kill", "-INT", Long.toString(process.pid())).start();
        assertTrue(kill.waitFor(10, TimeUnit.SECONDS) && kill.exitValue() == 0);
    }

    private static void awaitLine(BufferedReader in, String expected) throws Exception {
        assertEquals(expected, in.readLine());
    }

    @Test
    void theSecondCtrlCExitsWith130() throws Exception {
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        Process child = new ProcessBuilder("env", "--default-signal=INT", java, "-cp",
                System.getProperty("tarvonio.probe.classpath"), CtrlCTest.class.getName())
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        try (BufferedReader in = new BufferedReader(new InputStreamReader(child.getInputStream(),
                StandardCharsets.UTF_8))) {
            awaitLine(in, "ready");
            interrupt(child);
            awaitLine(in, "first");
            interrupt(child);
            assertTrue(child.waitFor(5, TimeUnit.SECONDS), "the second Ctrl-C did not end it");
            assertEquals(CtrlC.EXIT_SECOND, child.exitValue());
        } finally {
            child.destroyForcibly();
        }
    }
}
