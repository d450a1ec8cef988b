package tarvo.measurements.nio.packet.builder;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static tarvo.measurements.nio.packet.builder.HeaderBytes.hex;
import static tarvo.measurements.nio.packet.builder.HeaderBytes.range;
import static tarvo.measurements.nio.packet.builder.HeaderBytes.unsigned16;

import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The builder entries through the real library, in whatever link state the
 * MAC-level stack has left in this VM. The state the library starts with is
 * checked in a process of its own by {@link UnconfiguredLinkTest}.
 */
class BuilderEntriesTest {

    @ParameterizedTest(name = "{0} -> {1}, ttl {2}, protocol {4}, id {5}, payload {6}")
    @CsvSource(delimiter = '|', textBlock = """
        10.0.0.1       | 192.168.1.2 | 64    | 0    | 6     | 0x1234  | 40         | 45 00 00 3C 12 34 00 00 40 06 00 00 0A 00 00 01 C0 A8 01 02
        127.0.0.1      | 127.0.0.2   | 0x1FF | 0xFF | 0x111 | 0x12345 | 0          | 45 00 00 14 23 45 00 00 FF 11 00 00 7F 00 00 01 7F 00 00 02
        127.0.0.1      | 127.0.0.1   | -1    | -1   | 1     | -1      | 65515      | 45 00 FF FF FF FF 00 00 FF 01 00 00 7F 00 00 01 7F 00 00 01
        127.0.0.1      | 127.0.0.1   | 1     | 0    | 1     | 0       | 65516      | 45 00 00 00 00 00 00 00 01 01 00 00 7F 00 00 01 7F 00 00 01
        127.0.0.1      | 127.0.0.1   | 1     | 0    | 1     | 0       | 0x7FFFFFFF | 45 00 00 13 00 00 00 00 01 01 00 00 7F 00 00 01 7F 00 00 01
        10.0.0.010     | 255.255.255.255 | 128 | 0x10 | 17  | 0x0100  | 8          | 45 00 00 1C 01 00 00 00 80 11 00 00 0A 00 00 08 FF FF FF FF
        127.1          | 10.1.2      | 2     | 0    | 2     | 0x00FF  | 8          | 45 00 00 1C 00 FF 00 00 02 02 00 00 7F 00 00 01 0A 01 00 02
        """)
    void rawHeaderHasEveryFieldAtItsOffset(String source, String destination, String ttl, String typeOfService,
            String protocol, String identification, String payloadLength, String expected) {
        byte[] header = RawIPHeaderBuilder.buildHeader(source, destination, Integer.decode(ttl),
                Integer.decode(typeOfService), Integer.decode(protocol), Integer.decode(identification),
                Integer.decode(payloadLength));
        assertArrayEquals(hex(expected), header);
    }

    @ParameterizedTest(name = "payload {0}")
    @ValueSource(ints = {0, 8, 1480, 65535})
    void macLevelHeaderIsALinkHeaderBeforeTheRawHeader(int payloadLength) {
        byte[] raw = RawIPHeaderBuilder.buildHeader("127.0.0.1", "127.0.0.9", 30, 0xB8, 1, 0xBEEF, payloadLength);
        byte[] frame = MacLevelIPHeaderBuilder.buildHeader("127.0.0.1", "127.0.0.9", 30, 0xB8, 1, 0xBEEF,
                payloadLength);
        int link = frame.length - 20;
        assertArrayEquals(raw, range(frame, link, frame.length));
        if (link == 14) {
            assertArrayEquals(hex("08 00"), range(frame, 12, 14));
        } else {
            assertEquals(22, link);
            assertArrayEquals(hex("88 64"), range(frame, 12, 14));
            assertEquals((payloadLength + 22) & 0xFFFF, unsigned16(frame, 18));
        }
    }

    @ParameterizedTest(name = "type {0}, identifier {1}, sequence {2}")
    @CsvSource(delimiter = '|', textBlock = """
        8     | 1       | 2      | 08 00 00 00 01 00 02 00
        0     | 0xABCD  | 0x0100 | 00 00 00 00 CD AB 00 01
        0x1FF | 0x12345 | -1     | FF 00 00 00 45 23 FF FF
        """)
    void icmpHeaderWritesIdentifierAndSequenceLowByteFirst(String type, String identifier, String sequence,
            String expected) {
        byte[] header = IcmpPacketBuilder.buildIcmpHeader(Integer.decode(type), Integer.decode(identifier),
                Integer.decode(sequence));
        assertArrayEquals(hex(expected), header);
    }

    static Stream<Arguments> fillMethods() {
        return Stream.of(
                Arguments.of("RawIPHeaderBuilder", (Consumer<byte[]>) RawIPHeaderBuilder::fillIPChecksum),
                Arguments.of("MacLevelIPHeaderBuilder", (Consumer<byte[]>) MacLevelIPHeaderBuilder::fillIPChecksum));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("fillMethods")
    void arraysShorterThanAnIPv4HeaderStayUnchanged(String builder, Consumer<byte[]> fill) {
        for (int length : new int[] {0, 1, 19}) {
            byte[] packet = new byte[length];
            for (int i = 0; i < length; i++) {
                packet[i] = (byte) (0x45 + i);
            }
            byte[] before = packet.clone();
            fill.accept(packet);
            assertArrayEquals(before, packet, "length " + length);
        }
    }

    static Stream<Arguments> notAddresses() {
        return Stream.of(
                Arguments.of("source is not an IPv4 address: not an address",
                        (Executable) () -> RawIPHeaderBuilder.buildHeader("not an address", "127.0.0.1", 1, 0, 1, 0, 0)),
                Arguments.of("destination is not an IPv4 address: 1.2.3.256",
                        (Executable) () -> RawIPHeaderBuilder.buildHeader("127.0.0.1", "1.2.3.256", 1, 0, 1, 0, 0)),
                Arguments.of("source is not an IPv4 address: ",
                        (Executable) () -> MacLevelIPHeaderBuilder.buildHeader("", "", 1, 0, 1, 0, 0)),
                Arguments.of("destination is not an IPv4 address:  127.0.0.1",
                        (Executable) () -> MacLevelIPHeaderBuilder.buildHeader("127.0.0.1", " 127.0.0.1", 1, 0, 1, 0, 0)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("notAddresses")
    void aTextThatIsNoAddressRaisesIllegalArgumentExceptionNamingIt(String message, Executable call) {
        IllegalArgumentException thrown = assertThrows(IllegalArgumentException.class, call);
        assertEquals(message, thrown.getMessage());
    }

    static Stream<Arguments> nullArguments() {
        return Stream.of(
                Arguments.of("RawIPHeaderBuilder.buildHeader", "source",
                        (Executable) () -> RawIPHeaderBuilder.buildHeader(null, "127.0.0.1", 1, 0, 1, 0, 0)),
                Arguments.of("RawIPHeaderBuilder.buildHeader", "destination",
                        (Executable) () -> RawIPHeaderBuilder.buildHeader("127.0.0.1", null, 1, 0, 1, 0, 0)),
                Arguments.of("MacLevelIPHeaderBuilder.buildHeader", "source",
                        (Executable) () -> MacLevelIPHeaderBuilder.buildHeader(null, null, 1, 0, 1, 0, 0)),
                Arguments.of("MacLevelIPHeaderBuilder.buildHeader", "destination",
                        (Executable) () -> MacLevelIPHeaderBuilder.buildHeader("127.0.0.1", null, 1, 0, 1, 0, 0)),
                Arguments.of("RawIPHeaderBuilder.fillIPChecksum", "packet",
                        (Executable) () -> RawIPHeaderBuilder.fillIPChecksum(null)),
                Arguments.of("MacLevelIPHeaderBuilder.fillIPChecksum", "packet",
                        (Executable) () -> MacLevelIPHeaderBuilder.fillIPChecksum(null)));
    }

    @ParameterizedTest(name = "{0} with null {1}")
    @MethodSource("nullArguments")
    void nullArgumentRaisesNullPointerExceptionNamingIt(String method, String argument, Executable call) {
        NullPointerException thrown = assertThrows(NullPointerException.class, call);
        assertTrue(thrown.getMessage().startsWith(argument + " "), thrown.getMessage());
    }
}
