package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/** The library's log lines as a run reads them for the probe: failed sends and local drops. */
class EchoStackLinesTest {
    @Test
    void sendFailuresAndDropsAreReadFromTheStacksLog() {
        List<String> passedOn = new ArrayList<>();
        EchoStacks.Lines log = new EchoStacks.Lines((stack, level, message) -> passedOn.add(level + " " + message));
        List<Integer> failedAtOnce = new ArrayList<>();
        log.onSendFailure(failedAtOnce::add);
        log.line("raw", "INFO", "Initializing Listener with Address 127.0.0.1");
        log.line("raw", "SEVERE", "send failed with error: 10040");
        log.line("raw", "SEVERE", "send failed with error: 10065");
        log.line("pelkar", "WARNING", "Native : 17 packets dropped by the receive queue");
        log.line("pelkar", "INFO", "Native : 3 packets dropped by the receive queue");
        log.line("pelkar", "SEVERE", "Socket Error : 10054");
        assertArrayEquals(new int[] {10040, 10065}, log.sendFailures());
        assertEquals(List.of(10040, 10065), failedAtOnce, "each failure is told as it happens");
        assertEquals(17, log.drops(), "the library's warning only");
        assertEquals(6, passedOn.size(), "every line reaches the run's log");
    }

    @Test
    void sendFailuresTheLibraryLeftOutCountAsTheOneToldBeforeThem() {
        EchoStacks.Lines log = new EchoStacks.Lines(null);
        List<Integer> failedAtOnce = new ArrayList<>();
        log.onSendFailure(failedAtOnce::add);
        log.line("raw", "SEVERE", "send failed with error: 10065");
        log.line("raw", "WARNING", "Native : 3 lines like the last were not logged");
        log.line("raw", "SEVERE", "send failed with error: 10040");
        log.line("raw", "WARNING", "Native : 1 lines like the last were not logged");
        // Lines left out after a receive failure are no send failures.
        log.line("raw", "SEVERE", "Socket Error : 10040");
        log.line("raw", "WARNING", "Native : 9 lines like the last were not logged");
        assertArrayEquals(new int[] {10065, 10065, 10065, 10065, 10040, 10040}, log.sendFailures());
        assertArrayEquals(log.sendFailures(), failedAtOnce.stream().mapToInt(Integer::intValue).toArray());
    }
}
