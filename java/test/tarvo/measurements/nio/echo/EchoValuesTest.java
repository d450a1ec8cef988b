package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.OptionalLong;
import org.junit.jupiter.api.Test;

/** Results, their list and the summary are values: equal by content, and nothing a caller holds changes them. */
class EchoValuesTest {
    private static EchoResult reply(int seq, long rtt) {
        return new EchoResult.Builder(seq, EchoStatus.REPLY, 10_000L * (seq - 1)).rtt(rtt, true)
                .reply(64, 64, "192.0.2.2").lateness(5).times(1000L, 1002L, 1002L + rtt).build();
    }

    private static EchoResults results(List<EchoResult> list) {
        return new EchoResults("router", "192.0.2.2", "192.0.2.1", 7, EchoStack.RAW, true, null, null,
                Instant.EPOCH, 1000, false, list, 0, OptionalLong.of(0), 10);
    }

    @Test
    void equalByContentAndUnchangedByWhatTheCallerHolds() {
        assertEquals(reply(1, 40), reply(1, 40));
        assertEquals(reply(1, 40).hashCode(), reply(1, 40).hashCode());
        assertNotEquals(reply(1, 40), reply(1, 41));
        assertNotEquals(reply(1, 40), reply(2, 40));

        List<EchoResult> list = new ArrayList<>(List.of(reply(1, 40), reply(2, 60)));
        EchoResults results = results(list);
        assertEquals(results, results(List.of(reply(1, 40), reply(2, 60))));
        list.add(reply(3, 80));
        assertEquals(2, results.results().size(), "a copy of the caller's list");
        assertThrows(UnsupportedOperationException.class, () -> results.results().add(reply(3, 80)));
        results.summary().rttMicros()[0] = 0;
        assertEquals(40, results.summary().minRttMicros().getAsLong(), "a copy of the round trips");
        assertEquals("EchoResult[seq=1, REPLY, from=192.0.2.2, rtt=40 us (transmit time), ttl=64, bytes=64, late=5 us]",
                reply(1, 40).toString());
    }
}
