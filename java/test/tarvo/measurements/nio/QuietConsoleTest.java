package tarvo.measurements.nio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** tarvonio.console in a process of its own: what reaches standard output and what reaches logging. */
@Tag("live")
class QuietConsoleTest {
    /** Run in the child process: opens, sends, receives and closes, and prints every log record to standard error. */
    public static void main(String[] args) throws Exception {
        Logger root = Logger.getLogger("");
        for (Handler handler : root.getHandlers()) root.removeHandler(handler);
        root.setLevel(Level.ALL);
        root.addHandler(new Handler() {
            @Override
            public void publish(LogRecord record) {
                System.err.println("record " + record.getLevel().getName() + "|" + record.getMessage());
            }

            @Override
            public void flush() {
            }

            @Override
            public void close() {
            }
        });
        try (RawNetworkStack stack = new RawNetworkStack()) {
            stack.init(new String[] {Probes.LOOPBACK});
            stack.sendPacket(Probes.echoRequest(1, 8), -1, -1);
            stack.receive(100, new PacketList(), null);
        }
        System.err.println("done");
    }

    private record Run(String out, List<String> records) {
    }

    private static Run run(String console) throws Exception {
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        List<String> command = new ArrayList<>(List.of(java, "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getProperty("tarvonio.test.classpath")));
        if (!console.isEmpty()) command.add("-Dtarvonio.console=" + console);
        command.add(QuietConsoleTest.class.getName());
        Process child = new ProcessBuilder(command).start();
        byte[] err = child.getErrorStream().readAllBytes();
        byte[] out = child.getInputStream().readAllBytes();
        assertTrue(child.waitFor(60, TimeUnit.SECONDS));
        List<String> records = new String(err, StandardCharsets.UTF_8).lines().toList();
        assertTrue(records.contains("done"), () -> String.join("\n", records));
        return new Run(new String(out, StandardCharsets.UTF_8), records.stream()
                .filter(line -> line.startsWith("record ")).map(line -> line.substring(7)).toList());
    }

    private static long count(List<String> records, String prefix) {
        return records.stream().filter(line -> line.startsWith(prefix)).count();
    }

    @ParameterizedTest
    @CsvSource({
        // property, clock line on standard output, clock line logged at FINE, warnings
        "'',      true,  false, 0",
        "stdout,  true,  false, 0",
        "LOG,     false, true,  0",
        "log,     false, true,  0",
        "off,     false, false, 0",
        "loud,    true,  false, 1",
    })
    void theConsoleGoesWhereThePropertySays(String console, boolean onStdout, boolean logged, int warnings)
            throws Exception {
        Run run = run(console);
        String clock = "JavaTimeNanos : adjusting frequeincies...";
        assertEquals(onStdout ? clock + "\n" : "", run.out());
        assertEquals(logged ? 1 : 0, count(run.records(), "FINE|" + clock), run.records()::toString);
        assertEquals(warnings, count(run.records(), "WARNING|tarvonio.console=" + console
                + " is not stdout, log or off; standard output it is"), run.records()::toString);
        assertEquals(warnings, count(run.records(), "WARNING|"), run.records()::toString);
    }
}
