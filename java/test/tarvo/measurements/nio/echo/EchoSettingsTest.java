package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** What the settings take and what they refuse, before anything runs. */
class EchoSettingsTest {
    @ParameterizedTest(name = "rate limit {0}: {1}")
    @CsvSource({
        "0, true",
        "0.001, true",
        "1, true",
        "10000000, true",
        "0.000999, false",
        "1e-300, false",
        "4.9e-324, false",
        "-0.5, false",
        "10000000.5, false",
        "NaN, false",
        "Infinity, false",
    })
    void aRateLimitIsZeroOrWithinItsRange(double rate, boolean taken) {
        EchoProbe probe = EchoProbe.to("192.0.2.1");
        if (taken) {
            probe.rateLimit(rate);
            return;
        }
        IllegalArgumentException refused = assertThrows(IllegalArgumentException.class, () -> probe.rateLimit(rate));
        assertTrue(refused.getMessage().startsWith("rate limit neither 0 nor in 0.001..10000000 probes/s: "),
                refused.getMessage());
    }

    @Test
    void aNullArgumentIsNamed() {
        NullPointerException more = assertThrows(NullPointerException.class, () -> EchoProbe.to("192.0.2.1", (String[]) null));
        assertEquals("more", more.getMessage());
        NullPointerException target = assertThrows(NullPointerException.class, () -> EchoProbe.to("192.0.2.1", "192.0.2.2", null));
        assertEquals("target", target.getMessage());
    }
}
