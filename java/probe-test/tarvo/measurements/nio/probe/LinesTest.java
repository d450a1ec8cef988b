package tarvo.measurements.nio.probe;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.OptionalDouble;
import java.util.OptionalLong;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** fping's and ping's forms for several targets, -D, -f and SIGQUIT, on fixed figures. */
class LinesTest {
    private static OptionalLong micros(String text) {
        return text == null ? OptionalLong.empty() : OptionalLong.of(Long.parseLong(text));
    }

    private static OptionalDouble average(String text) {
        return text == null ? OptionalDouble.empty() : OptionalDouble.of(Double.parseDouble(text));
    }

    @Test
    void fpingsColumnIsTheLongestTargetAsGiven() {
        List<String> targets = List.of("127.0.0.1", "localhost", "192.0.2.22");
        int width = Lines.width(targets);
        assertEquals("127.0.0.1  : ", Lines.prefix("127.0.0.1", width));
        assertEquals("192.0.2.22 : ", Lines.prefix("192.0.2.22", width));
        assertEquals("localhost : ", Lines.prefix("localhost", 0));
    }

    @ParameterizedTest(name = "{0}.{1} s as {2}")
    @CsvSource(delimiter = '|', textBlock = """
            1798920844 | 270546000 | [1798920844.270546]
            1798920844 | 5999      | [1798920844.000005]
            0          | 0         | [0.000000]
            """)
    void pingsTimestampIsUnixSecondsAndMicroseconds(long seconds, int nanos, String stamp) {
        assertEquals(stamp + " ", Lines.timestamp(Instant.ofEpochSecond(seconds, nanos)));
    }

    @ParameterizedTest(name = "{0}/{1}: {5}")
    @CsvSource(delimiter = '|', textBlock = """
            5 | 5 | 40   | 50.4    | 70     | xmt/rcv/%loss = 5/5/0%, min/avg/max = 0.040/0.050/0.070
            3 | 0 |      |         |        | xmt/rcv/%loss = 3/0/100%
            3 | 2 | 1234 | 12345.6 | 123456 | xmt/rcv/%loss = 3/2/33%, min/avg/max = 1.23/12.3/123
            3 | 1 | 999  | 999.5   | 1000   | xmt/rcv/%loss = 3/1/66%, min/avg/max = 0.999/1.00/1.00
            0 | 0 |      |         |        | xmt/rcv/%loss = 0/0/0%
            """)
    void fpingsSummaryOfATarget(int transmitted, int received, String min, String avg, String max, String line) {
        assertEquals("192.0.2.2 : " + line, Lines.fpingSummary("192.0.2.2 : ", transmitted, received, micros(min),
                average(avg), micros(max)));
    }

    @ParameterizedTest(name = "{0}/{1}: {6}")
    @CsvSource(delimiter = '|', textBlock = """
            5 | 5 | 32 | 37.4 | 34.2 | 45 | 5/5 packets, 0% loss, min/avg/ewma/max = 0.032/0.037/0.034/0.045 ms
            0 | 5 |    |      |      |    | 0/5 packets, 100% loss
            2 | 3 | 10 | 1500 | 1999 | 2990 | 2/3 packets, 33% loss, min/avg/ewma/max = 0.010/1.500/1.999/2.990 ms
            0 | 0 |    |      |      |    | 0/0 packets, 0% loss
            """)
    void pingsLineForSigquit(int received, int transmitted, String min, String avg, String ewma, String max,
            String line) {
        assertEquals(line, Lines.status(received, transmitted, micros(min), average(avg), average(ewma), micros(max)));
    }

    @Test
    void theMovingAverageTakesAnEighthOfEachReply() {
        double average = Lines.ewma(0, true, 100);
        assertEquals(100, average);
        average = Lines.ewma(average, false, 900);
        assertEquals(200, average);
        assertEquals(187.5, Lines.ewma(average, false, 100));
    }

    @Test
    void floodRubsOutNoMoreThanItDotted() {
        List<String> marks = new ArrayList<>();
        Lines.Flood flood = new Lines.Flood(marks::add);
        flood.sent(2);
        flood.replied();
        flood.replied();
        // A reply that comes before the schedule tells its send brings its dot along.
        flood.replied();
        flood.sent(3);
        flood.sent(5);
        flood.sent(4);
        assertEquals(List.of("..", "\b \b", "\b \b", ".\b \b", ".."), marks);
    }
}
