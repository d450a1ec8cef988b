package tarvo.measurements.nio.filter;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import tarvo.measurements.nio.packet.builder.Ipv6Addresses;

/**
 * Ready packet filters for {@link tarvo.measurements.nio.MacLevelNetworkStack#setPacketFilter}:
 * classic BPF programs as the Linux kernel runs them, one row of four ints (code, jt, jf, k)
 * per instruction, over frames that start at the Ethernet destination address.
 *
 * <p>Every program takes IPv4 both straight on Ethernet (EtherType 0x0800, the IPv4 header
 * at byte 14) and in a PPPoE session (EtherType 0x8864, version and type 0x11, code 0,
 * PPP protocol 0x0021, the IPv4 header at byte 22), so one filter serves either link. The
 * IPv6 programs ({@code ...Ipv6}) take IPv6 the same two ways: EtherType 0x86DD, or a PPPoE
 * session carrying PPP protocol 0x0057.
 * A frame that passes is kept whole; every other frame is dropped in the kernel.
 */
public final class PacketFilters {
    // Instruction codes of classic BPF.
    static final int LD_W_ABS = 0x20;
    static final int LD_H_ABS = 0x28;
    static final int LD_B_ABS = 0x30;
    static final int LD_H_IND = 0x48;
    static final int LD_B_IND = 0x50;
    static final int LDX_B_MSH = 0xB1;
    static final int ALU_AND_K = 0x54;
    static final int JEQ_K = 0x15;
    static final int JSET_K = 0x45;
    static final int RET_K = 0x06;

    /** What a passing frame returns: more than any frame is long, so it is kept whole. */
    static final int WHOLE_FRAME = 0x40000;

    private static final int ETHERTYPE_IPV4 = 0x0800;
    private static final int ETHERTYPE_PPPOE_SESSION = 0x8864;
    private static final int PPPOE_SESSION_DATA = 0x1100;
    private static final int PPP_IPV4 = 0x0021;
    private static final int ETHERNET_IP_START = 14;
    private static final int PPPOE_IP_START = 22;
    private static final int ICMP = 1;
    private static final int ICMP_ECHO_REPLY = 0;
    private static final int ICMP_UNREACHABLE = 3;
    private static final int ICMP_TIME_EXCEEDED = 11;
    private static final int LDX_IMM = 0x01;
    private static final int JA = 0x05;
    private static final int ETHERTYPE_IPV6 = 0x86DD;
    private static final int PPP_IPV6 = 0x0057;
    private static final int ICMPV6 = 58;
    private static final int IPV6_FRAGMENT = 44;
    private static final int IPV6_HEADER = 40;
    private static final int FRAGMENT_HEADER = 8;
    private static final int ICMPV6_UNREACHABLE = 1;
    private static final int ICMPV6_PACKET_TOO_BIG = 2;
    private static final int ICMPV6_TIME_EXCEEDED = 3;
    private static final int ICMPV6_ECHO_REPLY = 129;

    private PacketFilters() {
    }

    /**
     * ICMP echo replies to one IPv4 address; fragments past the first are dropped.
     *
     * @param destination the address the replies go to (dotted quad)
     * @return the program
     */
    public static int[][] echoRepliesTo(String destination) {
        return echoReplies(addressOf(destination), null);
    }

    /**
     * ICMP echo replies to one IPv4 address that carry one identifier. The identifier is
     * read as {@link tarvo.measurements.nio.packet.builder.IcmpPacketBuilder#buildIcmpHeader}
     * writes it (its low 16 bits, least significant byte first), so the value given to the
     * builder for the request is the one to give here.
     *
     * @param destination the address the replies go to (dotted quad)
     * @param identifier the identifier as given to the builder
     * @return the program
     */
    public static int[][] echoRepliesTo(String destination, int identifier) {
        return echoReplies(addressOf(destination), identifier & 0xFFFF);
    }

    /**
     * IPv4 packets of one protocol (0 to 255) to one address, every fragment of them included.
     *
     * @param destination the address the packets go to (dotted quad)
     * @param protocol the IPv4 protocol number
     * @return the program
     */
    public static int[][] protocolTo(String destination, int protocol) {
        if (protocol < 0 || protocol > 255) throw new IllegalArgumentException("protocol out of 0..255: " + protocol);
        int address = addressOf(destination);
        return program((code, start) -> ipv4Checks(code, start, protocol, address));
    }

    /**
     * What an echo probe from one IPv4 address can get back: echo replies that carry one
     * identifier (read as {@link #echoRepliesTo(String, int)} reads it), and every Time
     * Exceeded (type 11) and Destination Unreachable (type 3), whose quote tells which probe
     * they are about. Fragments past the first are dropped.
     *
     * @param destination the probes' source, where the answers come to
     * @param identifier the identifier as given to the ICMP header builder
     * @return the program, one row of four ints per instruction
     * @throws IllegalArgumentException naming the text, when destination is no IPv4 address
     */
    public static int[][] echoAnswersTo(String destination, int identifier) {
        int address = addressOf(destination);
        int asOnTheWire = (identifier & 0xFF) << 8 | (identifier & 0xFFFF) >>> 8;
        return program((code, start) -> {
            ipv4Checks(code, start, ICMP, address);
            code.load(LD_H_ABS, start + 6);
            code.jump(JSET_K, 0x1FFF, Assembler.REJECT, null);
            code.load(LDX_B_MSH, start);
            code.load(LD_B_IND, start);
            String pass = "pass" + start;
            code.jump(JEQ_K, ICMP_TIME_EXCEEDED, pass, null);
            code.jump(JEQ_K, ICMP_UNREACHABLE, pass, null);
            code.jump(JEQ_K, ICMP_ECHO_REPLY, null, Assembler.REJECT);
            code.load(LD_H_IND, start + 4);
            code.jump(JEQ_K, asOnTheWire, pass, Assembler.REJECT);
            code.label(pass);
        });
    }

    /**
     * ICMPv6 echo replies to one IPv6 address. The ICMPv6 header follows the IPv6 header, or a
     * fragment header of a first fragment; a packet with other extension headers before it, and
     * fragments past the first, are dropped.
     *
     * @param destination the address the replies go to, in a form {@link Ipv6Addresses#parse} reads
     * @return the program
     * @throws IllegalArgumentException naming the text, when destination is no IPv6 address
     */
    public static int[][] echoRepliesToIpv6(String destination) {
        return icmpv6Answers(ipv6AddressOf(destination), null, false);
    }

    /**
     * ICMPv6 echo replies to one IPv6 address that carry one identifier, read as
     * {@link tarvo.measurements.nio.packet.builder.Icmpv6PacketBuilder#buildEchoHeader} writes it
     * (its low 16 bits, in network order), so the value given to the builder for the request is
     * the one to give here. Extension headers and fragments as {@link #echoRepliesToIpv6(String)}.
     *
     * @param destination the address the replies go to
     * @param identifier the identifier as given to the ICMPv6 echo header builder
     * @return the program
     * @throws IllegalArgumentException naming the text, when destination is no IPv6 address
     */
    public static int[][] echoRepliesToIpv6(String destination, int identifier) {
        return icmpv6Answers(ipv6AddressOf(destination), identifier & 0xFFFF, false);
    }

    /**
     * What an ICMPv6 echo probe from one IPv6 address can get back, as {@link #echoAnswersTo} for
     * IPv4: echo replies that carry one identifier (read as {@link #echoRepliesToIpv6(String, int)}
     * reads it), and every Destination Unreachable (type 1), Packet Too Big (2) and Time Exceeded
     * (3), whose quote tells which probe they are about. Extension headers and fragments as
     * {@link #echoRepliesToIpv6(String)}.
     *
     * @param destination the probes' source, where the answers come to
     * @param identifier the identifier as given to the ICMPv6 echo header builder
     * @return the program, one row of four ints per instruction
     * @throws IllegalArgumentException naming the text, when destination is no IPv6 address
     */
    public static int[][] echoAnswersToIpv6(String destination, int identifier) {
        return icmpv6Answers(ipv6AddressOf(destination), identifier & 0xFFFF, true);
    }

    /**
     * ICMP to one IPv4 address and ICMPv6 to one IPv6 address, every fragment of them included:
     * what echo probes of both families from those sources can get back. Either address may be
     * null, and then that family passes nothing.
     *
     * @param ipv4Destination an IPv4 address (dotted quad), or null
     * @param ipv6Destination an IPv6 address, in a form {@link Ipv6Addresses#parse} reads, or null
     * @return the program
     * @throws IllegalArgumentException naming the text, when an address is none of its family,
     *         or when both are null
     */
    public static int[][] icmpTo(String ipv4Destination, String ipv6Destination) {
        if (ipv4Destination == null && ipv6Destination == null) throw new IllegalArgumentException("no address");
        Integer v4 = ipv4Destination == null ? null : addressOf(ipv4Destination);
        byte[] v6 = ipv6Destination == null ? null : ipv6AddressOf(ipv6Destination);
        Assembler code = new Assembler();
        code.load(LD_H_ABS, 12);
        code.jump(JEQ_K, ETHERTYPE_IPV4, v4 == null ? Assembler.REJECT : "ethernet4", null);
        code.jump(JEQ_K, ETHERTYPE_IPV6, v6 == null ? Assembler.REJECT : "ethernet6", null);
        code.jump(JEQ_K, ETHERTYPE_PPPOE_SESSION, null, Assembler.REJECT);
        code.load(LD_H_ABS, 14);
        code.jump(JEQ_K, PPPOE_SESSION_DATA, null, Assembler.REJECT);
        code.load(LD_H_ABS, 20);
        code.jump(JEQ_K, PPP_IPV4, v4 == null ? Assembler.REJECT : "pppoe4", null);
        code.jump(JEQ_K, PPP_IPV6, v6 == null ? Assembler.REJECT : "pppoe6", Assembler.REJECT);
        int[] starts = {ETHERNET_IP_START, PPPOE_IP_START};
        String[] links = {"ethernet", "pppoe"};
        for (int k = 0; k < 2; k++) {
            int start = starts[k];
            if (v4 != null) {
                code.label(links[k] + "4");
                ipv4Checks(code, start, ICMP, v4);
                code.load(RET_K, WHOLE_FRAME);
            }
            if (v6 != null) {
                code.label(links[k] + "6");
                code.load(LD_B_ABS, start);
                code.load(ALU_AND_K, 0xF0);
                code.jump(JEQ_K, 0x60, null, Assembler.REJECT);
                for (int word = 0; word < 4; word++) {
                    code.load(LD_W_ABS, start + 24 + 4 * word);
                    code.jump(JEQ_K, word32(v6, 4 * word), null, Assembler.REJECT);
                }
                // ICMPv6 behind the IPv6 header or behind a fragment header, of any offset.
                String whole = "whole6" + start;
                code.load(LD_B_ABS, start + 6);
                code.jump(JEQ_K, ICMPV6, whole, null);
                code.jump(JEQ_K, IPV6_FRAGMENT, null, Assembler.REJECT);
                code.load(LD_B_ABS, start + IPV6_HEADER);
                code.jump(JEQ_K, ICMPV6, null, Assembler.REJECT);
                code.label(whole);
                code.load(RET_K, WHOLE_FRAME);
            }
        }
        code.label(Assembler.REJECT);
        code.load(RET_K, 0);
        return code.assemble();
    }

    /** ICMPv6 to the address: echo replies (with the identifier, when given) and, with errors, the three errors. */
    private static int[][] icmpv6Answers(byte[] address, Integer identifier, boolean errors) {
        return program6((code, start) -> {
            code.load(LD_B_ABS, start);
            code.load(ALU_AND_K, 0xF0);
            code.jump(JEQ_K, 0x60, null, Assembler.REJECT);
            for (int word = 0; word < 4; word++) {
                code.load(LD_W_ABS, start + 24 + 4 * word);
                code.jump(JEQ_K, word32(address, 4 * word), null, Assembler.REJECT);
            }
            // X = where the ICMPv6 header starts past start: behind the IPv6
            // header, or behind the fragment header of a first fragment.
            String direct = "direct" + start;
            String icmp = "icmp" + start;
            code.load(LD_B_ABS, start + 6);
            code.jump(JEQ_K, ICMPV6, direct, null);
            code.jump(JEQ_K, IPV6_FRAGMENT, null, Assembler.REJECT);
            code.load(LD_B_ABS, start + IPV6_HEADER);
            code.jump(JEQ_K, ICMPV6, null, Assembler.REJECT);
            code.load(LD_H_ABS, start + IPV6_HEADER + 2);
            code.jump(JSET_K, 0xFFF8, Assembler.REJECT, null);
            code.load(LDX_IMM, IPV6_HEADER + FRAGMENT_HEADER);
            code.always(icmp);
            code.label(direct);
            code.load(LDX_IMM, IPV6_HEADER);
            code.label(icmp);
            code.load(LD_B_IND, start);
            String pass = "pass" + start;
            if (errors) {
                code.jump(JEQ_K, ICMPV6_UNREACHABLE, pass, null);
                code.jump(JEQ_K, ICMPV6_PACKET_TOO_BIG, pass, null);
                code.jump(JEQ_K, ICMPV6_TIME_EXCEEDED, pass, null);
            }
            code.jump(JEQ_K, ICMPV6_ECHO_REPLY, null, Assembler.REJECT);
            if (identifier != null) {
                code.load(LD_H_IND, start + 4);
                code.jump(JEQ_K, identifier, null, Assembler.REJECT);
            }
            code.label(pass);
        });
    }

    /** Read by the library's one reader of IPv6 texts, as the builders read them. */
    private static byte[] ipv6AddressOf(String text) {
        if (text == null) throw new IllegalArgumentException("no address");
        return Ipv6Addresses.parse(text);
    }

    private static int word32(byte[] bytes, int at) {
        return (bytes[at] & 0xFF) << 24 | (bytes[at + 1] & 0xFF) << 16 | (bytes[at + 2] & 0xFF) << 8 | (bytes[at + 3] & 0xFF);
    }

    private static int[][] echoReplies(int address, Integer identifier) {
        return program((code, start) -> {
            ipv4Checks(code, start, ICMP, address);
            // Later fragments hold no ICMP header where one would be.
            code.load(LD_H_ABS, start + 6);
            code.jump(JSET_K, 0x1FFF, Assembler.REJECT, null);
            // X = length of the IPv4 header, options included.
            code.load(LDX_B_MSH, start);
            code.load(LD_B_IND, start);
            code.jump(JEQ_K, ICMP_ECHO_REPLY, null, Assembler.REJECT);
            if (identifier != null) {
                int asOnTheWire = (identifier & 0xFF) << 8 | identifier >>> 8;
                code.load(LD_H_IND, start + 4);
                code.jump(JEQ_K, asOnTheWire, null, Assembler.REJECT);
            }
        });
    }

    /** Version 4, the protocol and the destination address of the IPv4 header at start. */
    private static void ipv4Checks(Assembler code, int start, int protocol, int address) {
        code.load(LD_B_ABS, start);
        code.load(ALU_AND_K, 0xF0);
        code.jump(JEQ_K, 0x40, null, Assembler.REJECT);
        code.load(LD_B_ABS, start + 9);
        code.jump(JEQ_K, protocol, null, Assembler.REJECT);
        code.load(LD_W_ABS, start + 16);
        code.jump(JEQ_K, address, null, Assembler.REJECT);
    }

    /** Writes the tests of the IPv4 header that starts at byte start. */
    private interface IpTest {
        void emit(Assembler code, int start);
    }

    /** The link dispatch, then the same tests once for each place the IPv4 header can start. */
    private static int[][] program(IpTest test) {
        return program(ETHERTYPE_IPV4, PPP_IPV4, test);
    }

    /** The IPv6 link dispatch, then the tests once for each place the IPv6 header can start. */
    private static int[][] program6(IpTest test) {
        return program(ETHERTYPE_IPV6, PPP_IPV6, test);
    }

    /** Frames of one EtherType, or PPPoE session data of one PPP protocol, then the tests at either start. */
    private static int[][] program(int etherType, int pppProtocol, IpTest test) {
        Assembler code = new Assembler();
        code.load(LD_H_ABS, 12);
        code.jump(JEQ_K, etherType, "ethernet", null);
        code.jump(JEQ_K, ETHERTYPE_PPPOE_SESSION, null, Assembler.REJECT);
        code.load(LD_H_ABS, 14);
        code.jump(JEQ_K, PPPOE_SESSION_DATA, null, Assembler.REJECT);
        code.load(LD_H_ABS, 20);
        code.jump(JEQ_K, pppProtocol, "pppoe", Assembler.REJECT);

        code.label("ethernet");
        test.emit(code, ETHERNET_IP_START);
        code.load(RET_K, WHOLE_FRAME);
        code.label("pppoe");
        test.emit(code, PPPOE_IP_START);
        code.load(RET_K, WHOLE_FRAME);
        code.label(Assembler.REJECT);
        code.load(RET_K, 0);
        return code.assemble();
    }

    /**
     * An IPv4 address as the 32-bit value a word load of it gives (first byte most
     * significant), read as the builders read it, by the rules of Winsock's inet_addr:
     * "a.b.c.d", "a.b.c", "a.b" or "a"; each part decimal, octal with a leading 0 ("010" is
     * 8) or hexadecimal with 0x; the last part fills the bytes the others leave. The address
     * ends at the end of the text or at white space (space, tab, line feed, vertical tab,
     * form feed, carriage return), after which anything may follow; a single space is
     * 0.0.0.0.
     *
     * @throws IllegalArgumentException naming the text when it is no address
     */
    static int addressOf(String text) {
        if (text == null) throw new IllegalArgumentException("no address");
        if (text.equals(" ")) return 0;
        long[] parts = new long[4];
        int count = 0;
        int at = 0;
        int length = text.length();
        while (true) {
            if (at >= length || !isDecimal(text.charAt(at))) throw notAnAddress(text);
            int base = 10;
            if (text.charAt(at) == '0') {
                base = 8;
                at++;
                if (at < length && (text.charAt(at) == 'x' || text.charAt(at) == 'X')) {
                    base = 16;
                    at++;
                }
            }
            long part = 0;
            int digits = 0;
            for (; at < length; at++, digits++) {
                int digit = digitOf(text.charAt(at), base);
                if (digit < 0) break;
                if (digit >= base) throw notAnAddress(text);
                part = part * base + digit;
                if (part > 0xFFFFFFFFL) throw notAnAddress(text);
            }
            if (base == 16 && digits == 0) throw notAnAddress(text);
            if (count == 4) throw notAnAddress(text);
            parts[count++] = part;
            if (at >= length || text.charAt(at) != '.') break;
            at++;
        }
        if (at < length && !isAddressEnd(text.charAt(at))) throw notAnAddress(text);
        int leading = count - 1;
        long address = parts[leading];
        if (address > 0xFFFFFFFFL >>> (8 * leading)) throw notAnAddress(text);
        for (int i = 0; i < leading; i++) {
            if (parts[i] > 0xFF) throw notAnAddress(text);
            address |= parts[i] << (24 - 8 * i);
        }
        return (int) address;
    }

    private static boolean isDecimal(char c) {
        return c >= '0' && c <= '9';
    }

    /** The digit's value; a decimal digit counts also in octal, to be refused there. -1 for none. */
    private static int digitOf(char c, int base) {
        if (isDecimal(c)) return c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    /** Only these six: Character.isWhitespace takes more, which inet_addr does not. */
    private static boolean isAddressEnd(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == 0x0B || c == '\f' || c == '\r';
    }

    private static IllegalArgumentException notAnAddress(String text) {
        return new IllegalArgumentException("not an IPv4 address: " + text);
    }

    /** Instructions with jumps to named places, resolved into relative offsets at the end. */
    private static final class Assembler {
        static final String REJECT = "reject";

        private final List<int[]> rows = new ArrayList<>();
        private final List<String[]> targets = new ArrayList<>();
        private final Map<String, Integer> labels = new HashMap<>();

        void label(String name) {
            labels.put(name, rows.size());
        }

        void load(int code, int k) {
            jump(code, k, null, null);
        }

        /** A null target is the next instruction. */
        void jump(int code, int k, String ifTrue, String ifFalse) {
            rows.add(new int[] {code, 0, 0, k});
            targets.add(new String[] {ifTrue, ifFalse, null});
        }

        /** An unconditional jump, its offset in k. */
        void always(String target) {
            rows.add(new int[] {JA, 0, 0, 0});
            targets.add(new String[] {null, null, target});
        }

        int[][] assemble() {
            int[][] program = new int[rows.size()][];
            for (int i = 0; i < program.length; i++) {
                int[] row = rows.get(i).clone();
                row[1] = offset(i, targets.get(i)[0]);
                row[2] = offset(i, targets.get(i)[1]);
                if (targets.get(i)[2] != null) row[3] = offset(i, targets.get(i)[2]);
                program[i] = row;
            }
            return program;
        }

        private int offset(int from, String target) {
            if (target == null) return 0;
            int offset = labels.get(target) - from - 1;
            // Classic BPF jumps forward only, by at most 255.
            if (offset < 0 || offset > 255) throw new IllegalStateException("jump out of reach: " + target);
            return offset;
        }
    }
}
