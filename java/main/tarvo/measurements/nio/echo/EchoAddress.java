package tarvo.measurements.nio.echo;

import tarvo.measurements.nio.packet.builder.Ipv6Addresses;

/**
 * An IPv4 or IPv6 address of a run, as an immutable value that compares with the bytes of a
 * packet without making anything: IPv4 as one 32-bit value (first byte most significant), IPv6 as
 * two 64-bit halves. Its text is the dotted quad, or RFC 5952's one text of the address.
 */
final class EchoAddress {
    static final int IPV4_BYTES = 4;
    static final int IPV6_BYTES = 16;

    private final boolean ipv6;
    private final int v4;
    private final long high;
    private final long low;
    private String text;

    private EchoAddress(boolean ipv6, int v4, long high, long low) {
        this.ipv6 = ipv6;
        this.v4 = v4;
        this.high = high;
        this.low = low;
    }

    static EchoAddress ipv4(int address) {
        return new EchoAddress(false, address, 0, 0);
    }

    /** The IPv6 address of 16 bytes at at, in network order. */
    static EchoAddress ipv6(byte[] bytes, int at) {
        return new EchoAddress(true, 0, s64(bytes, at), s64(bytes, at + 8));
    }

    /** An address of 4 or 16 bytes, as InetAddress.getAddress gives them. */
    static EchoAddress of(byte[] bytes) {
        if (bytes.length == IPV6_BYTES) return ipv6(bytes, 0);
        if (bytes.length != IPV4_BYTES) throw new IllegalArgumentException("an address has 4 or 16 bytes: " + bytes.length);
        return ipv4(EchoPackets.s32(bytes, 0));
    }

    boolean ipv6() {
        return ipv6;
    }

    /** The IPv4 address as a 32-bit value; 0 for an IPv6 one. */
    int v4() {
        return v4;
    }

    /** How many bytes it takes in a header. */
    int length() {
        return ipv6 ? IPV6_BYTES : IPV4_BYTES;
    }

    /** Whether the bytes at at are this address (of its own length). */
    boolean at(byte[] bytes, int at) {
        if (!ipv6) return EchoPackets.s32(bytes, at) == v4;
        return s64(bytes, at) == high && s64(bytes, at + 8) == low;
    }

    /** Writes the address at at. */
    void writeTo(byte[] bytes, int at) {
        if (!ipv6) {
            for (int i = 0; i < 4; i++) bytes[at + i] = (byte) (v4 >>> (24 - 8 * i));
            return;
        }
        for (int i = 0; i < 8; i++) {
            bytes[at + i] = (byte) (high >>> (56 - 8 * i));
            bytes[at + 8 + i] = (byte) (low >>> (56 - 8 * i));
        }
    }

    byte[] bytes() {
        byte[] bytes = new byte[length()];
        writeTo(bytes, 0);
        return bytes;
    }

    /** The ones' complement sum of its 16-bit words, not folded: its part of a pseudo header. */
    long wordSum() {
        if (!ipv6) return (v4 >>> 16) + (v4 & 0xFFFF);
        long sum = 0;
        for (int shift = 48; shift >= 0; shift -= 16) sum += (high >>> shift & 0xFFFF) + (low >>> shift & 0xFFFF);
        return sum;
    }

    /**
     * Where its answers go in the engine's table: an IPv4 address as it is, in bits 16 to 47 of
     * the route key; an IPv6 one as 46 bits of a hash of it with bit 62 set, so that the two
     * families never meet and no key is {@link EchoPackets#NO_ROUTE}. Two IPv6 addresses may
     * share a hash: the key only chooses a target, whose reading compares the whole address.
     */
    long routeBits() {
        return ipv6 ? ipv6RouteBits(high, low) : v4 & 0xFFFFFFFFL;
    }

    /** {@link #routeBits} of the IPv6 address of 16 bytes at at. */
    static long ipv6RouteBits(byte[] bytes, int at) {
        return ipv6RouteBits(s64(bytes, at), s64(bytes, at + 8));
    }

    private static long ipv6RouteBits(long high, long low) {
        long h = (high * 0x9E3779B97F4A7C15L) ^ low;
        h *= 0xC2B2AE3D27D4EB4FL;
        h ^= h >>> 29;
        return 1L << 46 | (h & ((1L << 46) - 1));
    }

    /** The dotted quad, or the IPv6 address in RFC 5952's form. */
    String text() {
        String made = text;
        if (made == null) {
            made = ipv6 ? Ipv6Addresses.format(bytes()) : EchoPackets.dotted(v4);
            text = made;
        }
        return made;
    }

    /** Whether it is a loopback address: 127.0.0.0/8 or ::1. */
    boolean loopback() {
        return ipv6 ? high == 0 && low == 1 : v4 >>> 24 == 127;
    }

    static long s64(byte[] bytes, int at) {
        return (EchoPackets.s32(bytes, at) & 0xFFFFFFFFL) << 32 | (EchoPackets.s32(bytes, at + 4) & 0xFFFFFFFFL);
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof EchoAddress that && ipv6 == that.ipv6 && v4 == that.v4 && high == that.high
                && low == that.low;
    }

    @Override
    public int hashCode() {
        return Long.hashCode(routeBits());
    }

    @Override
    public String toString() {
        return text();
    }
}
