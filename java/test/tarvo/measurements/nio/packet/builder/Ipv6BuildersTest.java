package tarvo.measurements.nio.packet.builder;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static tarvo.measurements.nio.packet.builder.HeaderBytes.concat;
import static tarvo.measurements.nio.packet.builder.HeaderBytes.hex;
import static tarvo.measurements.nio.packet.builder.HeaderBytes.range;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The IPv6 builders and address texts through the real library: every text of the shared
 * table (tests/ipv6_texts.txt, which the native tests run against glibc's inet_pton and the
 * Windows suite against Winsock's) read and written as the table says, the header fields at
 * their offsets, and checksums a receiver accepts.
 */
class Ipv6BuildersTest {
    private record Case(String text, String canonical, int line) {
        String shown() {
            return "line " + line + ": \"" + text + "\"";
        }
    }

    private static final Pattern LINE = Pattern.compile("\"((?:[^\"\\\\]|\\\\.)*)\"\\s+(\\S+)(?:\\s+winsock\\s+\\S+)?\\s*");

    /** \xHH stands for the char HH, \" and \\ for themselves. */
    private static String unescape(String quoted) {
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < quoted.length(); i++) {
            char c = quoted.charAt(i);
            if (c != '\\') {
                text.append(c);
            } else if (quoted.charAt(i + 1) == 'x') {
                text.append((char) Integer.parseInt(quoted.substring(i + 2, i + 4), 16));
                i += 3;
            } else {
                text.append(quoted.charAt(++i));
            }
        }
        return text.toString();
    }

    private static List<Case> table() throws IOException {
        String path = System.getProperty("tarvonio.test.ipv6addresses");
        assertTrue(path != null, "-Dtarvonio.test.ipv6addresses names the table");
        List<String> lines = Files.readAllLines(Paths.get(path), StandardCharsets.ISO_8859_1);
        List<Case> cases = new ArrayList<>();
        for (int i = 0; i < lines.size(); i++) {
            String line = lines.get(i).trim();
            if (line.isEmpty() || line.startsWith("#")) continue;
            Matcher m = LINE.matcher(line);
            assertTrue(m.matches(), "line " + (i + 1) + " is no case: " + line);
            cases.add(new Case(unescape(m.group(1)), m.group(2).equals("refused") ? null : m.group(2), i + 1));
        }
        assertFalse(cases.isEmpty());
        return cases;
    }

    @Test
    void everyTextOfTheTableIsReadAndWrittenAsItSays() throws IOException {
        for (Case c : table()) {
            if (c.canonical() == null) {
                IllegalArgumentException refused =
                        assertThrows(IllegalArgumentException.class, () -> Ipv6Addresses.parse(c.text()), c.shown());
                assertEquals("text is not an IPv6 address: " + c.text(), refused.getMessage(), c.shown());
                assertThrows(IllegalArgumentException.class,
                        () -> RawIPv6HeaderBuilder.buildHeader(c.text(), "::1", 64, 0, 58, 0, 8), c.shown());
                continue;
            }
            byte[] address = Ipv6Addresses.parse(c.text());
            assertEquals(16, address.length, c.shown());
            assertEquals(c.canonical(), Ipv6Addresses.format(address), c.shown());
            assertArrayEquals(address, Ipv6Addresses.parse(c.canonical()), c.shown());
            // The builder reads the same text the same way, as either address.
            byte[] header = RawIPv6HeaderBuilder.buildHeader(c.text(), "::1", 64, 0, 58, 0, 8);
            assertArrayEquals(address, range(header, 8, 24), c.shown());
            header = RawIPv6HeaderBuilder.buildHeader("::1", c.text(), 64, 0, 58, 0, 8);
            assertArrayEquals(address, range(header, 24, 40), c.shown());
        }
    }

    @Test
    void writtenTextsReadBackAsTheirAddress() {
        Random random = new Random(5952);
        for (int round = 0; round < 20000; round++) {
            byte[] address = new byte[16];
            for (int group = 0; group < 8; group++) {
                if (random.nextInt(3) == 0) continue;
                address[2 * group] = (byte) random.nextInt(256);
                address[2 * group + 1] = (byte) random.nextInt(256);
            }
            String text = Ipv6Addresses.format(address);
            assertEquals(text.toLowerCase(), text);
            assertFalse(text.contains(":::"), text);
            assertArrayEquals(address, Ipv6Addresses.parse(text), text);
        }
    }

    @Test
    void misuseIsNamed() {
        assertEquals("text must not be null", assertThrows(NullPointerException.class, () -> Ipv6Addresses.parse(null)).getMessage());
        assertEquals("address must not be null", assertThrows(NullPointerException.class, () -> Ipv6Addresses.format(null)).getMessage());
        for (int length : new int[] {0, 4, 15, 17}) {
            assertThrows(IllegalArgumentException.class, () -> Ipv6Addresses.format(new byte[length]));
        }
        assertEquals("source must not be null", assertThrows(NullPointerException.class,
                () -> RawIPv6HeaderBuilder.buildHeader(null, "::1", 64, 0, 58, 0, 8)).getMessage());
        assertEquals("destination must not be null", assertThrows(NullPointerException.class,
                () -> RawIPv6HeaderBuilder.buildHeader("::1", null, 64, 0, 58, 0, 8)).getMessage());
        assertEquals("destination is not an IPv6 address: 192.0.2.1", assertThrows(IllegalArgumentException.class,
                () -> RawIPv6HeaderBuilder.buildHeader("::1", "192.0.2.1", 64, 0, 58, 0, 8)).getMessage());
        assertEquals("source is not an IPv6 address: fe80::1%eth0", assertThrows(IllegalArgumentException.class,
                () -> RawIPv6HeaderBuilder.buildHeader("fe80::1%eth0", "::1", 64, 0, 58, 0, 8)).getMessage());
        assertThrows(NullPointerException.class, () -> RawIPv6HeaderBuilder.fillChecksum(null));
    }

    @ParameterizedTest(name = "hop limit {0}, class {1}, next {2}, flow {3}, payload {4}")
    @CsvSource(delimiter = '|', textBlock = """
        64    | 0     | 58    | 0          | 16         | 60 00 00 00 00 10 3A 40
        1     | 0xB8  | 17    | 0xABCDE    | 65535      | 6B 8A BC DE FF FF 11 01
        0x1FF | 0x101 | 0x106 | -1         | 65536      | 60 1F FF FF 00 00 06 FF
        255   | -1    | 0     | 0x100001   | -1         | 6F F0 00 01 FF FF 00 FF
        """)
    void headerHasEveryFieldAtItsOffset(String hopLimit, String trafficClass, String nextHeader, String flowLabel,
            String payloadLength, String firstEight) {
        byte[] header = RawIPv6HeaderBuilder.buildHeader("2001:db8::1", "2001:DB8:0:0:0:0:ab:cd",
                Integer.decode(hopLimit), Integer.decode(trafficClass), Integer.decode(nextHeader),
                Integer.decode(flowLabel), Integer.decode(payloadLength));
        assertArrayEquals(concat(hex(firstEight), hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"),
                hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 ab 00 cd")), header);
    }

    @ParameterizedTest(name = "type {0}, identifier {1}, sequence {2}")
    @CsvSource(delimiter = '|', textBlock = """
        128   | 1       | 2      | 80 00 00 00 00 01 00 02
        129   | 0xABCD  | 0x0100 | 81 00 00 00 AB CD 01 00
        0x1FF | 0x12345 | -1     | FF 00 00 00 23 45 FF FF
        """)
    void echoHeaderWritesIdentifierAndSequenceInNetworkOrder(String type, String identifier, String sequence,
            String expected) {
        assertArrayEquals(hex(expected), Icmpv6PacketBuilder.buildEchoHeader(Integer.decode(type),
                Integer.decode(identifier), Integer.decode(sequence)));
    }

    /** An echo request built from the builders carries a checksum a receiver accepts, however long. */
    @Test
    void aFilledEchoRequestSumsToAllOnesWithItsPseudoHeader() {
        for (int payload : new int[] {0, 1, 7, 56, 1232}) {
            byte[] ip = RawIPv6HeaderBuilder.buildHeader("2001:db8:1::1", "2001:db8:2::1", 64, 0, 58, 0, 8 + payload);
            byte[] echo = Icmpv6PacketBuilder.buildEchoHeader(Icmpv6PacketBuilder.ECHO_REQUEST, 0x4242, payload);
            byte[] data = new byte[payload];
            for (int i = 0; i < payload; i++) data[i] = (byte) (i * 7 + 3);
            byte[] packet = concat(ip, echo, data);
            RawIPv6HeaderBuilder.fillChecksum(packet);
            byte[] pseudo = concat(range(packet, 8, 40), new byte[] {0, 0, (byte) ((8 + payload) >> 8),
                    (byte) (8 + payload), 0, 0, 0, 58});
            assertEquals(0xFFFF, foldedSum(concat(pseudo, range(packet, 40, packet.length))), "payload " + payload);
        }
    }

    /** fillChecksum leaves anything that is no IPv6 packet alone, an IPv4 packet included. */
    @Test
    void fillChecksumTouchesOnlyVersionSix() {
        byte[] ipv4 = hex("45 00 00 1c 00 01 00 00 40 01 00 00 7f 00 00 01 7f 00 00 01 08 00 00 00 34 12 01 00");
        byte[] copy = ipv4.clone();
        RawIPv6HeaderBuilder.fillChecksum(copy);
        assertArrayEquals(ipv4, copy);
        RawIPv6HeaderBuilder.fillChecksum(new byte[0]);
        // Through the IPv4 builder's fill, version 6 is IPv6 too.
        byte[] ip = RawIPv6HeaderBuilder.buildHeader("::1", "::1", 64, 0, 58, 0, 8);
        byte[] viaIpv4Fill = concat(ip, Icmpv6PacketBuilder.buildEchoHeader(128, 1, 1));
        byte[] viaIpv6Fill = viaIpv4Fill.clone();
        RawIPHeaderBuilder.fillIPChecksum(viaIpv4Fill);
        RawIPv6HeaderBuilder.fillChecksum(viaIpv6Fill);
        assertArrayEquals(viaIpv6Fill, viaIpv4Fill);
        assertFalse(viaIpv6Fill[42] == 0 && viaIpv6Fill[43] == 0);
    }

    private static int foldedSum(byte[] bytes) {
        long sum = 0;
        for (int i = 0; i < bytes.length; i += 2) {
            sum += (bytes[i] & 0xFF) << 8 | (i + 1 < bytes.length ? bytes[i + 1] & 0xFF : 0);
        }
        while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
        return (int) sum;
    }
}
