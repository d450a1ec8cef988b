package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Which texts are dotted quads: the library would read a leading zero as octal, so none is taken. */
class TargetsTest {
    @ParameterizedTest(name = "\"{0}\" -> {1}")
    @CsvSource(delimiter = '|', nullValues = "none", textBlock = """
            192.0.2.1       | -1073741311
            0.0.0.0         | 0
            255.255.255.255 | -1
            198.18.39.16    | -971888880
            10.0.0.010      | none
            01.2.3.4        | none
            1.2.3           | none
            1.2.3.4.        | none
            .1.2.3          | none
            1..2.3          | none
            1.2.3.256       | none
            1.2.3.1234      | none
            1.2.3.4x        | none
            1.2.3.-4        | none
            ' 1.2.3.4'      | none
            ''              | none
            """)
    void aDottedQuadIsFourNumbersUpTo255WithoutLeadingZeros(String text, Integer address) {
        assertEquals(address, Targets.dottedQuad(text));
    }
}
