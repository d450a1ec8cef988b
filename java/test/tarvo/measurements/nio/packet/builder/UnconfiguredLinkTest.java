package tarvo.measurements.nio.packet.builder;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static tarvo.measurements.nio.packet.builder.HeaderBytes.concat;
import static tarvo.measurements.nio.packet.builder.HeaderBytes.foldedSum;
import static tarvo.measurements.nio.packet.builder.HeaderBytes.hex;
import static tarvo.measurements.nio.packet.builder.HeaderBytes.range;
import static tarvo.measurements.nio.packet.builder.HeaderBytes.unsigned16;

import java.nio.charset.StandardCharsets;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.EnabledIfSystemProperty;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The builder entries while no MAC-level init has set up a link: no link
 * addresses, no PPPoE session. Any MAC-level test in the same VM could change
 * that for good, so {@link UnconfiguredLinkProcessTest} runs this class in a
 * fresh VM; in the shared one it is skipped.
 */
@EnabledIfSystemProperty(named = UnconfiguredLinkTest.OWN_PROCESS, matches = "true")
class UnconfiguredLinkTest {
    static final String OWN_PROCESS = "tarvonio.test.unconfiguredLink";

    @Test
    void macLevelHeaderIsEthernetWithZeroAddresses() {
        byte[] frame = MacLevelIPHeaderBuilder.buildHeader("192.168.1.2", "10.0.0.1", 64, 0, 6, 0x1234, 40);
        assertArrayEquals(hex("00 00 00 00 00 00 00 00 00 00 00 00 08 00"
                + " 45 00 00 3C 12 34 00 00 40 06 00 00 C0 A8 01 02 0A 00 00 01"), frame);
    }

    static Stream<Arguments> fillMethods() {
        return Stream.of(
                Arguments.of("RawIPHeaderBuilder", (Consumer<byte[]>) RawIPHeaderBuilder::fillIPChecksum),
                Arguments.of("MacLevelIPHeaderBuilder", (Consumer<byte[]>) MacLevelIPHeaderBuilder::fillIPChecksum));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("fillMethods")
    void fillMakesValidIPv4AndIcmpChecksumsFromByteZero(String builder, Consumer<byte[]> fill) {
        byte[] payload = "timestamp probe".getBytes(StandardCharsets.US_ASCII);
        byte[] icmp = IcmpPacketBuilder.buildIcmpHeader(8, 0x0102, 7);
        byte[] ip = RawIPHeaderBuilder.buildHeader("127.0.0.1", "127.0.0.1", 64, 0, 1, 99,
                icmp.length + payload.length);
        byte[] packet = concat(ip, icmp, payload);
        byte[] before = packet.clone();

        fill.accept(packet);

        assertEquals(0xFFFF, foldedSum(packet, 0, 20), "IPv4 header checksum");
        assertEquals(0xFFFF, foldedSum(packet, 20, packet.length), "ICMP checksum");
        assertNotEquals(0, unsigned16(packet, 10));
        assertNotEquals(0, unsigned16(packet, 22));
        // Only the two checksum fields changed.
        packet[10] = packet[11] = packet[22] = packet[23] = 0;
        assertArrayEquals(before, packet);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("fillMethods")
    void fillOfABareIPv4HeaderSetsItsChecksum(String builder, Consumer<byte[]> fill) {
        byte[] header = RawIPHeaderBuilder.buildHeader("10.1.2.3", "127.0.0.1", 1, 0, 253, 0xFFFF, 0);
        fill.accept(header);
        assertEquals(0xFFFF, foldedSum(header, 0, 20));
    }

    @Test
    void macLevelFillStartsAtByteZeroEvenOverItsOwnLinkHeader() {
        byte[] frame = MacLevelIPHeaderBuilder.buildHeader("127.0.0.1", "127.0.0.1", 64, 0, 17, 1, 0);
        byte[] before = frame.clone();

        MacLevelIPHeaderBuilder.fillIPChecksum(frame);

        // The IPv4 header after the link header keeps checksum 0; what changed
        // lies in the first 20 bytes, where a header at byte 0 has its checksum.
        assertArrayEquals(range(before, 14, frame.length), range(frame, 14, frame.length));
        assertArrayEquals(range(before, 0, 10), range(frame, 0, 10));
        assertNotEquals(unsigned16(before, 10), unsigned16(frame, 10));
    }
}
