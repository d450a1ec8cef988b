package tarvo.measurements.nio.filter;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.packet.builder.IcmpPacketBuilder;
import tarvo.measurements.nio.packet.builder.Icmpv6PacketBuilder;
import tarvo.measurements.nio.packet.builder.Ipv6Addresses;

/** The ready filters run by a reference interpreter over hand-made frames. */
class PacketFiltersTest {
    private static final String US = "192.0.2.1";
    private static final byte[] US_BYTES = {(byte) 192, 0, 2, 1};
    private static final byte[] OTHER_BYTES = {(byte) 192, 0, 2, 9};
    private static final byte[] FAR_BYTES = {(byte) 192, 0, 2, 2};
    private static final int IDENTIFIER = 0x4A7C;

    /** An IPv4 packet: header of ihl words (options zero), then the payload. */
    private static byte[] ipv4(int ihl, int protocol, int flagsAndOffset, byte[] destination, byte[] payload) {
        byte[] packet = new byte[ihl * 4 + payload.length];
        packet[0] = (byte) (0x40 | ihl);
        packet[2] = (byte) (packet.length >> 8);
        packet[3] = (byte) packet.length;
        packet[6] = (byte) (flagsAndOffset >> 8);
        packet[7] = (byte) flagsAndOffset;
        packet[8] = 64;
        packet[9] = (byte) protocol;
        System.arraycopy(FAR_BYTES, 0, packet, 12, 4);
        System.arraycopy(destination, 0, packet, 16, 4);
        System.arraycopy(payload, 0, packet, ihl * 4, payload.length);
        return packet;
    }

    /** An ICMP message as the builder writes its header, and 16 payload bytes. */
    private static byte[] icmp(int type, int identifier) {
        byte[] header = IcmpPacketBuilder.buildIcmpHeader(type, identifier, 7);
        return concat(header, new byte[16]);
    }

    private static byte[] echoReply(byte[] destination) {
        return ipv4(5, 1, 0, destination, icmp(0, IDENTIFIER));
    }

    private static byte[] ethernet(int etherType, byte[] payload) {
        byte[] head = {2, 0x74, 0x76, 0, 0, 1, 2, 0x74, 0x76, 0, 0, 2, (byte) (etherType >> 8), (byte) etherType};
        return concat(head, payload);
    }

    /** A PPPoE session frame: version and type, code, session 0x1234, length, PPP protocol. */
    private static byte[] pppoe(int versionTypeAndCode, int pppProtocol, byte[] payload) {
        int length = payload.length + 2;
        byte[] head = {(byte) (versionTypeAndCode >> 8), (byte) versionTypeAndCode, 0x12, 0x34,
            (byte) (length >> 8), (byte) length, (byte) (pppProtocol >> 8), (byte) pppProtocol};
        return ethernet(0x8864, concat(head, payload));
    }

    private static byte[] pppoe(byte[] ip) {
        return pppoe(0x1100, 0x0021, ip);
    }

    private static byte[] concat(byte[] first, byte[] second) {
        byte[] joined = Arrays.copyOf(first, first.length + second.length);
        System.arraycopy(second, 0, joined, first.length, second.length);
        return joined;
    }

    private static final class Case {
        final String what;
        final byte[] frame;
        final boolean passes;

        Case(String what, byte[] frame, boolean passes) {
            this.what = what;
            this.frame = frame;
            this.passes = passes;
        }
    }

    private static void assertVerdicts(int[][] program, List<Case> cases) {
        ClassicBpf.check(program);
        for (Case c : cases) {
            long kept = ClassicBpf.run(program, c.frame);
            if (c.passes) {
                assertTrue(kept >= 65535, c.what + ": the whole frame is kept, not " + kept);
            } else {
                assertEquals(0, kept, c.what);
            }
        }
    }

    /** What both echo-reply filters agree on. */
    private static List<Case> echoReplyCases() {
        byte[] reply = echoReply(US_BYTES);
        List<Case> cases = new ArrayList<>();
        cases.add(new Case("an echo reply to us", ethernet(0x0800, reply), true));
        cases.add(new Case("the same in a PPPoE session", pppoe(reply), true));
        cases.add(new Case("an echo reply behind IPv4 options", ethernet(0x0800, ipv4(7, 1, 0, US_BYTES, icmp(0, IDENTIFIER))), true));
        cases.add(new Case("a first fragment (more fragments set)", ethernet(0x0800, ipv4(5, 1, 0x2000, US_BYTES, icmp(0, IDENTIFIER))), true));
        cases.add(new Case("a later fragment that reads like a reply", ethernet(0x0800, ipv4(5, 1, 0x00B9, US_BYTES, icmp(0, IDENTIFIER))), false));
        cases.add(new Case("the last fragment", ethernet(0x0800, ipv4(5, 1, 0x0001, US_BYTES, icmp(0, IDENTIFIER))), false));
        cases.add(new Case("an echo request", ethernet(0x0800, ipv4(5, 1, 0, US_BYTES, icmp(8, IDENTIFIER))), false));
        cases.add(new Case("a destination unreachable", ethernet(0x0800, ipv4(5, 1, 0, US_BYTES, icmp(3, IDENTIFIER))), false));
        cases.add(new Case("a reply to another address", ethernet(0x0800, echoReply(OTHER_BYTES)), false));
        cases.add(new Case("UDP that reads like a reply", ethernet(0x0800, ipv4(5, 17, 0, US_BYTES, icmp(0, IDENTIFIER))), false));
        byte[] notVersion4 = reply.clone();
        notVersion4[0] = 0x65;
        cases.add(new Case("version 6 in the version field", ethernet(0x0800, notVersion4), false));
        cases.add(new Case("IPv6 EtherType", ethernet(0x86DD, reply), false));
        cases.add(new Case("ARP EtherType", ethernet(0x0806, reply), false));
        cases.add(new Case("a VLAN tag in front", ethernet(0x8100, concat(new byte[] {0, 5, 8, 0}, reply)), false));
        cases.add(new Case("PPPoE discovery", ethernet(0x8863, concat(new byte[] {0x11, 0, 0x12, 0x34, 0, 0, 0, 0x21}, reply)), false));
        cases.add(new Case("PPPoE session carrying LCP", pppoe(0x1100, 0xC021, reply), false));
        cases.add(new Case("PPPoE session carrying IPv6", pppoe(0x1100, 0x0057, reply), false));
        cases.add(new Case("PPPoE with another code", pppoe(0x1109, 0x0021, reply), false));
        cases.add(new Case("a PPPoE reply to another address", pppoe(echoReply(OTHER_BYTES)), false));
        byte[] whole = ethernet(0x0800, reply);
        cases.add(new Case("cut before the ICMP type", Arrays.copyOf(whole, 14 + 20), false));
        cases.add(new Case("cut inside the Ethernet header", Arrays.copyOf(whole, 13), false));
        cases.add(new Case("an empty frame", new byte[0], false));
        return cases;
    }

    @Test
    void echoRepliesToOneAddress() {
        List<Case> cases = echoReplyCases();
        cases.add(new Case("a reply with another identifier", ethernet(0x0800, ipv4(5, 1, 0, US_BYTES, icmp(0, 0x1111))), true));
        assertVerdicts(PacketFilters.echoRepliesTo(US), cases);
    }

    @Test
    void echoRepliesToOneAddressWithOneIdentifier() {
        List<Case> cases = echoReplyCases();
        cases.add(new Case("a reply with another identifier", ethernet(0x0800, ipv4(5, 1, 0, US_BYTES, icmp(0, 0x1111))), false));
        cases.add(new Case("the identifier's bytes swapped", ethernet(0x0800, ipv4(5, 1, 0, US_BYTES, icmp(0, 0x7C4A))), false));
        byte[] cut = ethernet(0x0800, echoReply(US_BYTES));
        cases.add(new Case("cut inside the identifier", Arrays.copyOf(cut, 14 + 20 + 5), false));
        cases.add(new Case("in a PPPoE session, options and all", pppoe(ipv4(6, 1, 0, US_BYTES, icmp(0, IDENTIFIER))), true));
        assertVerdicts(PacketFilters.echoRepliesTo(US, IDENTIFIER), cases);
        // Only the low 16 bits count, as for the builder.
        assertEquals(Arrays.deepToString(PacketFilters.echoRepliesTo(US, IDENTIFIER)),
                Arrays.deepToString(PacketFilters.echoRepliesTo(US, 0x30000 | IDENTIFIER)));
    }

    @Test
    void echoAnswersToOneAddress() {
        List<Case> cases = new ArrayList<>();
        for (Case c : echoReplyCases()) {
            // Errors pass whatever they quote: which probe they are about is read after.
            cases.add(c.what.equals("a destination unreachable") ? new Case(c.what, c.frame, true) : c);
        }
        cases.add(new Case("a reply with another identifier", ethernet(0x0800, ipv4(5, 1, 0, US_BYTES, icmp(0, 0x1111))), false));
        cases.add(new Case("a time exceeded", ethernet(0x0800, ipv4(5, 1, 0, US_BYTES, icmp(11, 0x1111))), true));
        cases.add(new Case("a time exceeded in a PPPoE session", pppoe(ipv4(6, 1, 0, US_BYTES, icmp(11, 0))), true));
        cases.add(new Case("a time exceeded to another address", ethernet(0x0800, ipv4(5, 1, 0, OTHER_BYTES, icmp(11, 0))), false));
        cases.add(new Case("a later fragment of an error", ethernet(0x0800, ipv4(5, 1, 0x0010, US_BYTES, icmp(3, 0))), false));
        cases.add(new Case("a redirect", ethernet(0x0800, ipv4(5, 1, 0, US_BYTES, icmp(5, IDENTIFIER))), false));
        cases.add(new Case("a source quench", ethernet(0x0800, ipv4(5, 1, 0, US_BYTES, icmp(4, IDENTIFIER))), false));
        assertVerdicts(PacketFilters.echoAnswersTo(US, IDENTIFIER), cases);
    }

    @Test
    void packetsOfOneProtocolToOneAddress() {
        byte[] udp = ipv4(5, 17, 0, US_BYTES, new byte[12]);
        List<Case> cases = List.of(
                new Case("UDP to us", ethernet(0x0800, udp), true),
                new Case("UDP to us in a PPPoE session", pppoe(udp), true),
                new Case("a later fragment of it", ethernet(0x0800, ipv4(5, 17, 0x00B9, US_BYTES, new byte[12])), true),
                new Case("ICMP to us", ethernet(0x0800, echoReply(US_BYTES)), false),
                new Case("UDP to another address", ethernet(0x0800, ipv4(5, 17, 0, OTHER_BYTES, new byte[12])), false),
                new Case("IPv6 EtherType", ethernet(0x86DD, udp), false),
                new Case("PPPoE carrying IPv6", pppoe(0x1100, 0x0057, udp), false),
                new Case("cut before the destination address", Arrays.copyOf(ethernet(0x0800, udp), 14 + 19), false));
        assertVerdicts(PacketFilters.protocolTo(US, 17), cases);
    }

    /** What the address texts read as is the shared table's business: AddressTextsTest. */
    @Test
    void theAddressMustBeOneAndTheProtocolAByte() {
        assertEquals(0xC0000201, PacketFilters.addressOf("192.0.2.1"));
        for (String bad : new String[] {null, "", "192.0.2.1.5", "192.0.2.256", "192.0.2.-1", "192.0..1", "a.b.c.d",
            "example.org"}) {
            assertThrows(IllegalArgumentException.class, () -> PacketFilters.echoRepliesTo(bad), String.valueOf(bad));
            assertThrows(IllegalArgumentException.class, () -> PacketFilters.echoRepliesTo(bad, 1), String.valueOf(bad));
            assertThrows(IllegalArgumentException.class, () -> PacketFilters.protocolTo(bad, 1), String.valueOf(bad));
        }
        // Read as the builders read it: the filter matches the header they build.
        byte[] reply = ipv4(5, 1, 0, new byte[] {10, 0, 0, 8}, icmp(0, IDENTIFIER));
        assertVerdicts(PacketFilters.echoRepliesTo("10.0.0.010"), List.of(new Case("octal", ethernet(0x0800, reply), true)));
        assertThrows(IllegalArgumentException.class, () -> PacketFilters.protocolTo(US, 256));
        assertThrows(IllegalArgumentException.class, () -> PacketFilters.protocolTo(US, -1));
    }

    private static final String US6 = "2001:db8:1::1";
    private static final byte[] US6_BYTES = Ipv6Addresses.parse(US6);
    private static final byte[] FAR6_BYTES = Ipv6Addresses.parse("2001:db8:1::2");

    /** An IPv6 packet from the far end: its 40-byte header, then the payload. */
    private static byte[] ipv6(int nextHeader, byte[] destination, byte[] payload) {
        byte[] packet = new byte[40 + payload.length];
        packet[0] = 0x60;
        packet[4] = (byte) (payload.length >> 8);
        packet[5] = (byte) payload.length;
        packet[6] = (byte) nextHeader;
        packet[7] = 64;
        System.arraycopy(FAR6_BYTES, 0, packet, 8, 16);
        System.arraycopy(destination, 0, packet, 24, 16);
        System.arraycopy(payload, 0, packet, 40, payload.length);
        return packet;
    }

    /** An ICMPv6 message as the echo builder writes its header (the identifier in network order), and 16 payload bytes. */
    private static byte[] icmpv6(int type, int identifier) {
        return concat(Icmpv6PacketBuilder.buildEchoHeader(type, identifier, 7), new byte[16]);
    }

    /** A fragment header (next header, fragment offset and flags) in front of the payload. */
    private static byte[] fragment(int nextHeader, int offsetAndFlags, byte[] payload) {
        byte[] header = {(byte) nextHeader, 0, (byte) (offsetAndFlags >> 8), (byte) offsetAndFlags, 0, 0, 0x12, 0x34};
        return concat(header, payload);
    }

    private static byte[] to(byte[] address, int word, int value) {
        byte[] changed = address.clone();
        changed[4 * word + 3] ^= (byte) value;
        return changed;
    }

    /** What both ICMPv6 echo-reply filters agree on. */
    private static List<Case> icmpv6ReplyCases() {
        byte[] reply = ipv6(58, US6_BYTES, icmpv6(129, IDENTIFIER));
        List<Case> cases = new ArrayList<>();
        cases.add(new Case("an echo reply to us", ethernet(0x86DD, reply), true));
        cases.add(new Case("the same in a PPPoE session", pppoe(0x1100, 0x0057, reply), true));
        cases.add(new Case("a first fragment", ethernet(0x86DD,
                ipv6(44, US6_BYTES, fragment(58, 0x0001, icmpv6(129, IDENTIFIER)))), true));
        cases.add(new Case("a later fragment that reads like a reply", ethernet(0x86DD,
                ipv6(44, US6_BYTES, fragment(58, 0x00B9, icmpv6(129, IDENTIFIER)))), false));
        cases.add(new Case("the last fragment", ethernet(0x86DD,
                ipv6(44, US6_BYTES, fragment(58, 0x0008, icmpv6(129, IDENTIFIER)))), false));
        cases.add(new Case("a first fragment of UDP", ethernet(0x86DD,
                ipv6(44, US6_BYTES, fragment(17, 0x0001, icmpv6(129, IDENTIFIER)))), false));
        cases.add(new Case("an echo request", ethernet(0x86DD, ipv6(58, US6_BYTES, icmpv6(128, IDENTIFIER))), false));
        cases.add(new Case("a parameter problem", ethernet(0x86DD, ipv6(58, US6_BYTES, icmpv6(4, IDENTIFIER))), false));
        cases.add(new Case("a neighbour advertisement", ethernet(0x86DD, ipv6(58, US6_BYTES, icmpv6(136, IDENTIFIER))), false));
        for (int word = 0; word < 4; word++) {
            cases.add(new Case("a reply to another address, word " + word,
                    ethernet(0x86DD, ipv6(58, to(US6_BYTES, word, 0x40), icmpv6(129, IDENTIFIER))), false));
        }
        cases.add(new Case("UDP that reads like a reply", ethernet(0x86DD, ipv6(17, US6_BYTES, icmpv6(129, IDENTIFIER))), false));
        cases.add(new Case("behind a hop-by-hop header", ethernet(0x86DD,
                ipv6(0, US6_BYTES, concat(new byte[] {58, 0, 0, 0, 0, 0, 0, 0}, icmpv6(129, IDENTIFIER)))), false));
        byte[] notVersion6 = reply.clone();
        notVersion6[0] = 0x40;
        cases.add(new Case("version 4 in the version field", ethernet(0x86DD, notVersion6), false));
        cases.add(new Case("IPv4 EtherType", ethernet(0x0800, reply), false));
        cases.add(new Case("an IPv4 echo reply", ethernet(0x0800, echoReply(US_BYTES)), false));
        cases.add(new Case("PPPoE session carrying IPv4", pppoe(0x1100, 0x0021, reply), false));
        cases.add(new Case("PPPoE session carrying LCP", pppoe(0x1100, 0xC021, reply), false));
        cases.add(new Case("PPPoE with another code", pppoe(0x1109, 0x0057, reply), false));
        cases.add(new Case("PPPoE discovery", ethernet(0x8863, concat(new byte[] {0x11, 0, 0x12, 0x34, 0, 0, 0, 0x57}, reply)), false));
        cases.add(new Case("a VLAN tag in front", ethernet(0x8100, concat(new byte[] {0, 5, (byte) 0x86, (byte) 0xDD}, reply)), false));
        byte[] whole = ethernet(0x86DD, reply);
        cases.add(new Case("cut before the ICMPv6 type", Arrays.copyOf(whole, 14 + 40), false));
        cases.add(new Case("cut inside the destination", Arrays.copyOf(whole, 14 + 30), false));
        cases.add(new Case("cut inside the Ethernet header", Arrays.copyOf(whole, 13), false));
        cases.add(new Case("an empty frame", new byte[0], false));
        return cases;
    }

    @Test
    void icmpv6EchoRepliesToOneAddress() {
        List<Case> cases = icmpv6ReplyCases();
        cases.add(new Case("a destination unreachable", ethernet(0x86DD, ipv6(58, US6_BYTES, icmpv6(1, 0))), false));
        cases.add(new Case("a reply with another identifier", ethernet(0x86DD, ipv6(58, US6_BYTES, icmpv6(129, 0x1111))), true));
        assertVerdicts(PacketFilters.echoRepliesToIpv6(US6), cases);
    }

    @Test
    void icmpv6EchoRepliesToOneAddressWithOneIdentifier() {
        List<Case> cases = icmpv6ReplyCases();
        cases.add(new Case("a reply with another identifier", ethernet(0x86DD, ipv6(58, US6_BYTES, icmpv6(129, 0x1111))), false));
        cases.add(new Case("the identifier's bytes swapped", ethernet(0x86DD, ipv6(58, US6_BYTES, icmpv6(129, 0x7C4A))), false));
        byte[] cut = ethernet(0x86DD, ipv6(58, US6_BYTES, icmpv6(129, IDENTIFIER)));
        cases.add(new Case("cut inside the identifier", Arrays.copyOf(cut, 14 + 40 + 5), false));
        cases.add(new Case("a first fragment in a PPPoE session", pppoe(0x1100, 0x0057,
                ipv6(44, US6_BYTES, fragment(58, 0x0001, icmpv6(129, IDENTIFIER)))), true));
        assertVerdicts(PacketFilters.echoRepliesToIpv6(US6, IDENTIFIER), cases);
        assertEquals(Arrays.deepToString(PacketFilters.echoRepliesToIpv6(US6, IDENTIFIER)),
                Arrays.deepToString(PacketFilters.echoRepliesToIpv6(US6, 0x30000 | IDENTIFIER)));
    }

    @Test
    void icmpv6EchoAnswersToOneAddress() {
        List<Case> cases = icmpv6ReplyCases();
        cases.add(new Case("a reply with another identifier", ethernet(0x86DD, ipv6(58, US6_BYTES, icmpv6(129, 0x1111))), false));
        for (int type : new int[] {1, 2, 3}) {
            cases.add(new Case("error " + type, ethernet(0x86DD, ipv6(58, US6_BYTES, icmpv6(type, 0x1111))), true));
            cases.add(new Case("error " + type + " in a PPPoE session", pppoe(0x1100, 0x0057, ipv6(58, US6_BYTES, icmpv6(type, 0))), true));
            cases.add(new Case("error " + type + " to another address",
                    ethernet(0x86DD, ipv6(58, to(US6_BYTES, 3, 1), icmpv6(type, 0))), false));
            cases.add(new Case("a later fragment of error " + type, ethernet(0x86DD,
                    ipv6(44, US6_BYTES, fragment(58, 0x0010, icmpv6(type, 0)))), false));
        }
        cases.add(new Case("a redirect", ethernet(0x86DD, ipv6(58, US6_BYTES, icmpv6(137, IDENTIFIER))), false));
        cases.add(new Case("an IPv4 time exceeded", ethernet(0x0800, ipv4(5, 1, 0, US_BYTES, icmp(11, 0))), false));
        assertVerdicts(PacketFilters.echoAnswersToIpv6(US6, IDENTIFIER), cases);
    }

    @Test
    void icmpOfBothFamiliesToOneAddressEach() {
        byte[] error6 = ipv6(58, US6_BYTES, icmpv6(3, 0));
        byte[] udp6 = ipv6(17, US6_BYTES, icmpv6(129, IDENTIFIER));
        List<Case> both = List.of(
                new Case("an ICMP echo reply to us", ethernet(0x0800, echoReply(US_BYTES)), true),
                new Case("a later ICMP fragment to us", ethernet(0x0800, ipv4(5, 1, 0x0010, US_BYTES, icmp(0, 0))), true),
                new Case("ICMP to another address", ethernet(0x0800, echoReply(OTHER_BYTES)), false),
                new Case("UDP to us", ethernet(0x0800, ipv4(5, 17, 0, US_BYTES, new byte[12])), false),
                new Case("an ICMPv6 error to us", ethernet(0x86DD, error6), true),
                new Case("an ICMPv6 reply of any identifier in a PPPoE session", pppoe(0x1100, 0x0057,
                        ipv6(58, US6_BYTES, icmpv6(129, 0x1111))), true),
                new Case("a later ICMPv6 fragment to us", ethernet(0x86DD,
                        ipv6(44, US6_BYTES, fragment(58, 0x00B9, icmpv6(129, 0)))), true),
                new Case("ICMP in a PPPoE session", pppoe(ipv4(6, 1, 0, US_BYTES, icmp(11, 0))), true),
                new Case("ICMPv6 to another address", ethernet(0x86DD, ipv6(58, to(US6_BYTES, 2, 1), icmpv6(3, 0))), false),
                new Case("UDP over IPv6 to us", ethernet(0x86DD, udp6), false),
                new Case("a first fragment of UDP over IPv6", ethernet(0x86DD,
                        ipv6(44, US6_BYTES, fragment(17, 0x0001, icmpv6(129, 0)))), false),
                new Case("an IPv6 packet behind the IPv4 EtherType", ethernet(0x0800, error6), false),
                new Case("cut inside the IPv6 destination", Arrays.copyOf(ethernet(0x86DD, error6), 14 + 30), false),
                new Case("an empty frame", new byte[0], false));
        assertVerdicts(PacketFilters.icmpTo(US, US6), both);
        List<Case> v4Only = new ArrayList<>();
        List<Case> v6Only = new ArrayList<>();
        for (Case c : both) {
            boolean ipv6 = c.frame.length > 21
                    && (c.frame[12] == (byte) 0x86 || c.frame[12] == (byte) 0x88 && c.frame[21] == 0x57);
            v4Only.add(new Case(c.what, c.frame, c.passes && !ipv6));
            v6Only.add(new Case(c.what, c.frame, c.passes && ipv6));
        }
        assertVerdicts(PacketFilters.icmpTo(US, null), v4Only);
        assertVerdicts(PacketFilters.icmpTo(null, US6), v6Only);
        assertThrows(IllegalArgumentException.class, () -> PacketFilters.icmpTo(null, null));
        assertThrows(IllegalArgumentException.class, () -> PacketFilters.icmpTo(US6, US6));
        assertThrows(IllegalArgumentException.class, () -> PacketFilters.icmpTo(US, US));
    }

    @Test
    void theIpv6AddressIsReadByTheLibrarysReader() {
        for (String bad : new String[] {null, "", "192.0.2.1", "fe80::1%eth0", "2001:db8::1/64", "[2001:db8::1]",
            "example.org"}) {
            assertThrows(IllegalArgumentException.class, () -> PacketFilters.echoRepliesToIpv6(bad), String.valueOf(bad));
            assertThrows(IllegalArgumentException.class, () -> PacketFilters.echoAnswersToIpv6(bad, 1), String.valueOf(bad));
        }
        assertEquals(Arrays.deepToString(PacketFilters.echoAnswersToIpv6("2001:DB8:1:0:0:0:0:1", 5)),
                Arrays.deepToString(PacketFilters.echoAnswersToIpv6(US6, 5)));
        // An IPv6 text is no IPv4 address, nor the other way round.
        assertThrows(IllegalArgumentException.class, () -> PacketFilters.echoAnswersTo(US6, 1));
    }

    @Test
    void theInterpreterRefusesWhatTheKernelRefuses() {
        int[][][] refused = {
            {},
            {{0x06, 0, 0, 0}, {0xFFFF, 0, 0, 0}},
            {{0x15, 1, 0, 0}, {0x06, 0, 0, 0}},
            {{0x28, 0, 0, 12}},
            {{0x34, 0, 0, 0}, {0x06, 0, 0, 0}},
        };
        for (int[][] program : refused) {
            assertThrows(IllegalArgumentException.class, () -> ClassicBpf.check(program), Arrays.deepToString(program));
        }
    }
}
