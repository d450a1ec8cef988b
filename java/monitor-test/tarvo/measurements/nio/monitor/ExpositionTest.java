package tarvo.measurements.nio.monitor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class ExpositionTest {
    static Stream<Arguments> labelValues() {
        return Stream.of(
                Arguments.of("plain", "plain"),
                Arguments.of("a\\b", "a\\\\b"),
                Arguments.of("say \"hi\"", "say \\\"hi\\\""),
                Arguments.of("two\nlines", "two\\nlines"),
                Arguments.of("\\\"\n", "\\\\\\\"\\n"),
                Arguments.of("tab\tand ü, 日本", "tab\tand ü, 日本"),
                Arguments.of("", ""));
    }

    @ParameterizedTest
    @MethodSource("labelValues")
    void labelValuesAreEscaped(String value, String written) {
        assertEquals("site=\"" + written + "\"", Exposition.labels("site", value));
    }

    static Stream<Arguments> helpTexts() {
        return Stream.of(
                Arguments.of("plain text", "plain text"),
                Arguments.of("a \"quote\" stays", "a \"quote\" stays"),
                Arguments.of("back\\slash", "back\\\\slash"),
                Arguments.of("line\nfeed", "line\\nfeed"));
    }

    @ParameterizedTest
    @MethodSource("helpTexts")
    void helpIsEscaped(String help, String written) {
        StringBuilder out = new StringBuilder();
        new Exposition(out).family("x_total", "counter", help);
        assertEquals("# HELP x_total " + written + "\n# TYPE x_total counter\n", out.toString());
    }

    static Stream<Arguments> seconds() {
        return Stream.of(
                Arguments.of(0L, "0"),
                Arguments.of(1L, "0.000001"),
                Arguments.of(10L, "0.00001"),
                Arguments.of(120L, "0.00012"),
                Arguments.of(1_000_000L, "1"),
                Arguments.of(1_500_000L, "1.5"),
                Arguments.of(10_000_000L, "10"),
                Arguments.of(123_456_789L, "123.456789"),
                Arguments.of(-2_500L, "-0.0025"),
                Arguments.of(Long.MAX_VALUE, "9223372036854.775807"));
    }

    @ParameterizedTest
    @MethodSource("seconds")
    void microsAreWrittenAsExactSeconds(long micros, String written) {
        assertEquals(written, Exposition.appendSeconds(micros, new StringBuilder()).toString());
        if (Math.abs(micros) < 1L << 40) assertEquals(micros, Math.round(Double.parseDouble(written) * 1e6));
    }

    @Test
    void histogramBucketsAreCumulativeWithInfSumAndCount() {
        StringBuilder out = new StringBuilder();
        // 1 at most 10 us, none in (10, 20], 3 in (20, 50], 2 above 50 us.
        new Exposition(out).histogram("rtt_seconds", "target=\"a\"", new long[] {10, 20, 50}, new long[] {1, 0, 3, 2},
                1_234_567);
        assertEquals("""
                rtt_seconds_bucket{target="a",le="0.00001"} 1
                rtt_seconds_bucket{target="a",le="0.00002"} 1
                rtt_seconds_bucket{target="a",le="0.00005"} 4
                rtt_seconds_bucket{target="a",le="+Inf"} 6
                rtt_seconds_sum{target="a"} 1.234567
                rtt_seconds_count{target="a"} 6
                """, out.toString());
    }

    @Test
    void samplesWithAndWithoutLabels() {
        StringBuilder out = new StringBuilder();
        Exposition exposition = new Exposition(out);
        exposition.sample("up", "", 1);
        exposition.sample("drops_total", "", "stack", "r\"aw", 7);
        exposition.sample("errors_total", "target=\"a\"", "error", "10065", 2);
        exposition.histogram("h_seconds", "", new long[] {5}, new long[] {0, 0}, 0);
        assertEquals("""
                up 1
                drops_total{stack="r\\"aw"} 7
                errors_total{target="a",error="10065"} 2
                h_seconds_bucket{le="0.000005"} 0
                h_seconds_bucket{le="+Inf"} 0
                h_seconds_sum 0
                h_seconds_count 0
                """, out.toString());
    }

    static Stream<String> texts() {
        return Stream.of("", "plain", "tab\tand ü, 日本", "emoji 😀", "a lone \uD800 high", "a lone \uDFFF low", "\uD800");
    }

    @ParameterizedTest
    @MethodSource("texts")
    void pagesAreUtf8AsTheJdkWritesIt(String text) {
        byte[] utf8 = text.getBytes(StandardCharsets.UTF_8);
        byte[] out = new byte[utf8.length];
        int length = MetricsPage.utf8(text, out);
        assertArrayEquals(utf8, Arrays.copyOf(out, length));
        if (utf8.length > 0) assertEquals(-1, MetricsPage.utf8(text, new byte[utf8.length - 1]));
    }

    static Stream<Arguments> bucketIndexes() {
        // Bounds are upper bounds, included: a value on a bound is in that bound's bucket.
        return Stream.of(
                Arguments.of(0L, 0), Arguments.of(10L, 0), Arguments.of(11L, 1), Arguments.of(20L, 1),
                Arguments.of(50L, 2), Arguments.of(51L, 3), Arguments.of(Long.MAX_VALUE, 3));
    }

    @ParameterizedTest
    @MethodSource("bucketIndexes")
    void valuesFallInTheFirstBucketTheyDoNotExceed(long micros, int index) {
        assertEquals(index, Buckets.index(new long[] {10, 20, 50}, micros));
    }

    @Test
    void roundTripBucketsRunFromTenMicrosecondsToTenSecondsInOneTwoFiveSteps() {
        assertEquals(19, Buckets.RTT.length);
        assertEquals(10, Buckets.RTT[0]);
        assertEquals(10_000_000, Buckets.RTT[Buckets.RTT.length - 1]);
        for (int i = 1; i < Buckets.RTT.length; i++) {
            double step = (double) Buckets.RTT[i] / Buckets.RTT[i - 1];
            assertEquals(true, step == 2 || step == 2.5, "step " + i);
        }
        assertEquals(5, Buckets.LATENESS[0]);
        assertEquals(1_000_000, Buckets.LATENESS[Buckets.LATENESS.length - 1]);
    }
}
