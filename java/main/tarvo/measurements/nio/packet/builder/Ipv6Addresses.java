package tarvo.measurements.nio.packet.builder;

import tarvo.measurements.nio.NativeLibrary;

/**
 * IPv6 address texts, read and written by the library's one reading of them, which the raw
 * stacks' {@code init} and {@link RawIPv6HeaderBuilder} use too.
 */
public final class Ipv6Addresses {
    static {
        NativeLibrary.load();
    }

    private Ipv6Addresses() {
    }

    /**
     * The 16 bytes, in network order, of an address text in a form of RFC 4291: eight groups of one
     * to four hexadecimal digits, {@code ::} once for one or more groups of zeros, and the last 32
     * bits perhaps a dotted quad of decimal parts without leading zeros
     * ({@code ::ffff:192.0.2.1}). Nothing else belongs to the text: white space, brackets, a prefix
     * length and a zone index ({@code fe80::1%eth0}) are refused.
     *
     * @param text the address text
     * @return the address, a fresh array of 16 bytes
     * @throws IllegalArgumentException "text is not an IPv6 address: " and the text, when it is none
     * @throws NullPointerException when text is null
     */
    public static native byte[] parse(String text);

    /**
     * The one text of an address by RFC 5952: lower case, no leading zeros, the longest run of two
     * or more zero groups as {@code ::} (the first of runs of equal length), and an IPv4-mapped
     * address as {@code ::ffff:} and its dotted quad.
     *
     * @param address 16 bytes in network order
     * @return the text
     * @throws IllegalArgumentException when the array is not 16 bytes long
     * @throws NullPointerException when address is null
     */
    public static native String format(byte[] address);
}
