package tarvo.measurements.nio.filter;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.packet.builder.MacLevelIPHeaderBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/**
 * The filters and both header builders read every address text of the shared table
 * (tests/ipv4_texts.txt, which the native tests and the Windows suite also run) as the
 * table says, and refuse the same texts.
 */
class AddressTextsTest {
    private static final class Case {
        final String text;
        final Integer value; // null: refused
        final int line;

        Case(String text, Integer value, int line) {
            this.text = text;
            this.value = value;
            this.line = line;
        }

        String shown() {
            return "line " + line + ": \"" + text + "\"";
        }
    }

    private static final Pattern LINE = Pattern.compile("\"((?:[^\"\\\\]|\\\\.)*)\"\\s+(\\S+)\\s*");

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
        String path = System.getProperty("tarvonio.test.addresses");
        assertTrue(path != null, "-Dtarvonio.test.addresses names the table");
        List<String> lines = Files.readAllLines(Paths.get(path), StandardCharsets.ISO_8859_1);
        List<Case> cases = new ArrayList<>();
        for (int i = 0; i < lines.size(); i++) {
            String line = lines.get(i).trim();
            if (line.isEmpty() || line.startsWith("#")) continue;
            Matcher m = LINE.matcher(line);
            assertTrue(m.matches(), "line " + (i + 1) + " is no case: " + line);
            Integer value = null;
            if (!m.group(2).equals("refused")) {
                String[] parts = m.group(2).split("\\.");
                assertEquals(4, parts.length, "line " + (i + 1));
                int address = 0;
                for (String part : parts) {
                    address = address << 8 | Integer.parseInt(part);
                }
                value = address;
            }
            cases.add(new Case(unescape(m.group(1)), value, i + 1));
        }
        assertFalse(cases.isEmpty());
        return cases;
    }

    private static byte[] bytesOf(int address) {
        return new byte[] {(byte) (address >>> 24), (byte) (address >>> 16), (byte) (address >>> 8), (byte) address};
    }

    @Test
    void filtersReadEveryTextAsTheTableSays() throws IOException {
        for (Case c : table()) {
            if (c.value != null) {
                assertEquals((int) c.value, PacketFilters.addressOf(c.text), c.shown());
            } else {
                IllegalArgumentException refused =
                        assertThrows(IllegalArgumentException.class, () -> PacketFilters.addressOf(c.text), c.shown());
                assertEquals("not an IPv4 address: " + c.text, refused.getMessage(), c.shown());
            }
        }
    }

    @Test
    void buildersReadEveryTextAsTheTableSays() throws IOException {
        for (Case c : table()) {
            if (c.value != null) {
                byte[] raw = RawIPHeaderBuilder.buildHeader(c.text, "192.0.2.7", 64, 0, 1, 0, 8);
                assertArrayEquals(bytesOf(c.value), Arrays.copyOfRange(raw, 12, 16), c.shown());
                byte[] frame = MacLevelIPHeaderBuilder.buildHeader("192.0.2.7", c.text, 64, 0, 1, 0, 8);
                assertArrayEquals(bytesOf(c.value), Arrays.copyOfRange(frame, frame.length - 4, frame.length),
                        c.shown());
            } else {
                IllegalArgumentException source = assertThrows(IllegalArgumentException.class,
                        () -> RawIPHeaderBuilder.buildHeader(c.text, "192.0.2.7", 64, 0, 1, 0, 8), c.shown());
                assertEquals("source is not an IPv4 address: " + c.text, source.getMessage(), c.shown());
                IllegalArgumentException destination = assertThrows(IllegalArgumentException.class,
                        () -> MacLevelIPHeaderBuilder.buildHeader("192.0.2.7", c.text, 64, 0, 1, 0, 8), c.shown());
                assertEquals("destination is not an IPv4 address: " + c.text, destination.getMessage(), c.shown());
            }
        }
    }

    @Test
    void textsJavaCannotWriteInTheTableAgreeToo() {
        // A NUL reaches the library as the two bytes of modified UTF-8; text after white
        // space is never read, whatever it holds.
        for (String text : new String[] {"1.2.3.4\0", "\0", "1.2.3.4\u0100", "1.2.3.\u0664", "\u2003" + "1.2.3.4"}) {
            assertThrows(IllegalArgumentException.class, () -> PacketFilters.addressOf(text));
            assertThrows(IllegalArgumentException.class,
                    () -> RawIPHeaderBuilder.buildHeader(text, "192.0.2.7", 64, 0, 1, 0, 8));
        }
        for (String text : new String[] {"1.2.3.4 \0", "1.2.3.4\t\uD800", "1.2.3.4\n\u00e9\u20ac"}) {
            assertEquals(0x01020304, PacketFilters.addressOf(text));
            byte[] raw = RawIPHeaderBuilder.buildHeader(text, "192.0.2.7", 64, 0, 1, 0, 8);
            assertArrayEquals(bytesOf(0x01020304), Arrays.copyOfRange(raw, 12, 16));
        }
    }
}
