package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.net.InetAddress;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * Which texts are dotted quads (the library would read a leading zero as octal, so none is
 * taken) and IPv6 addresses, and which addresses of a name each family setting probes.
 */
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

    /** An address given as such, under each family setting: probed as it is, or refused naming why. */
    @ParameterizedTest(name = "{0} under {1} -> {2}")
    @CsvSource(delimiter = '|', textBlock = """
            192.0.2.1         | FIRST | 192.0.2.1
            192.0.2.1         | IPV4  | 192.0.2.1
            192.0.2.1         | BOTH  | 192.0.2.1
            192.0.2.1         | IPV6  | 192.0.2.1 is an IPv4 address, not IPv6 as the run asks
            2001:DB8:0:0::1   | FIRST | 2001:db8::1
            2001:db8::1       | IPV6  | 2001:db8::1
            2001:db8::1       | BOTH  | 2001:db8::1
            ::1               | IPV4  | ::1 is an IPv6 address, not IPv4 as the run asks
            ::ffff:192.0.2.7  | FIRST | 192.0.2.7
            ::ffff:192.0.2.7  | IPV6  | ::ffff:192.0.2.7 is an IPv4-mapped address, not IPv6 as the run asks
            fe80::1%eth0      | FIRST | fe80::1%eth0 is not an IPv6 address (a form of RFC 4291, without a zone index)
            [2001:db8::1]     | FIRST | [2001:db8::1] is not an IPv6 address (a form of RFC 4291, without a zone index)
            2001:db8::1/64    | FIRST | 2001:db8::1/64 is not an IPv6 address (a form of RFC 4291, without a zone index)
            1.2.3             | FIRST | 1.2.3 is not an IPv4 address (four numbers 0..255 without leading zeros)
            """)
    void anAddressGivenIsProbedAsItIsUnlessTheFamilyRefusesIt(String text, EchoFamily family, String expected)
            throws MeasurementException {
        if (expected.contains(" ")) {
            assertEquals(expected, assertThrows(MeasurementException.class, () -> Targets.addresses(text, family))
                    .getMessage());
        } else {
            assertEquals(List.of(expected), texts(Targets.addresses(text, family)));
        }
    }

    /** A name's addresses in the resolver's order, as each setting takes them. */
    @ParameterizedTest(name = "{0} under {1} -> {2}")
    @CsvSource(delimiter = '|', textBlock = """
            192.0.2.1 2001:db8::1   | FIRST | 192.0.2.1
            2001:db8::1 192.0.2.1   | FIRST | 2001:db8::1
            2001:db8::1 192.0.2.1   | IPV4  | 192.0.2.1
            192.0.2.1 192.0.2.2 2001:db8::1 2001:db8::2 | IPV6 | 2001:db8::1
            2001:db8::2 192.0.2.2 2001:db8::1 | BOTH | 192.0.2.2 2001:db8::2
            192.0.2.1 192.0.2.2     | BOTH  | 192.0.2.1
            2001:db8::1             | BOTH  | 2001:db8::1
            2001:db8::1             | IPV4  | host.test has no IPv4 address
            192.0.2.1               | IPV6  | host.test has no IPv6 address
            """)
    void aNamesAddressesAreChosenByTheFamily(String found, EchoFamily family, String expected) throws Exception {
        List<InetAddress> addresses = new ArrayList<>();
        for (String text : found.split(" ")) {
            addresses.add(InetAddress.getByAddress("host.test", Targets.addresses(text, EchoFamily.FIRST).get(0).bytes()));
        }
        InetAddress[] all = addresses.toArray(new InetAddress[0]);
        if (expected.contains("host.test")) {
            assertEquals(expected, assertThrows(MeasurementException.class, () -> Targets.chosen("host.test", all, family))
                    .getMessage());
        } else {
            assertEquals(List.of(expected.split(" ")), texts(Targets.chosen("host.test", all, family)));
        }
    }

    /** Addresses under BOTH are one target each, in the order given, a text given twice twice. */
    @Test
    void addressesUnderBothAreOneTargetEach() throws MeasurementException {
        List<Targets.Resolved> resolved = Targets.resolve(List.of("192.0.2.9", "2001:db8::9", "192.0.2.9"), EchoFamily.BOTH);
        assertEquals(3, resolved.size());
        assertEquals("2001:db8::9", resolved.get(1).address().text());
        assertEquals("192.0.2.9", resolved.get(2).text());
    }

    private static List<String> texts(List<EchoAddress> addresses) {
        List<String> texts = new ArrayList<>();
        for (EchoAddress address : addresses) texts.add(address.text());
        return texts;
    }
}
