package tarvo.measurements.nio.probe;

import java.io.IOException;
import java.net.Inet4Address;
import java.net.Inet6Address;
import java.net.InetAddress;
import java.net.NetworkInterface;
import java.net.SocketException;
import java.util.Enumeration;
import tarvo.measurements.nio.packet.builder.Ipv6Addresses;

/**
 * What the command line knows of addresses beyond the echo API: -I as an interface name, and
 * the MTU of the source's interface for the summary's hint.
 */
final class Addresses {
    private Addresses() {
    }

    /** An address the probe cannot use; its message is the one line the user sees. */
    static final class AddressException extends Exception {
        private static final long serialVersionUID = 1L;

        AddressException(String message) {
            super(message);
        }
    }

    /**
     * The source -I gives: a dotted quad or an IPv6 address as it stands (the echo API reads the
     * latter), an interface name by its first IPv4 address, or with ipv6 (-6) its first IPv6
     * address that is not link-local; null when none is given (the echo API then takes the
     * route's).
     */
    static String source(String given, Options.Family family) throws AddressException {
        if (given == null) return null;
        boolean ipv6 = family == Options.Family.IPV6;
        boolean colon = given.indexOf(':') >= 0;
        if (colon || looksNumeric(given)) {
            if (colon ? ipv6(given) == null : octets(given) == null) {
                throw new AddressException("-I must be an IPv4 address like 192.0.2.1, an IPv6 address or an interface"
                        + " name, not '" + given + "'");
            }
            // A source of the other family would be dropped without a word.
            if (family != Options.Family.ANY && colon != ipv6) {
                throw new AddressException("-I " + given + " is an " + (colon ? "IPv6" : "IPv4") + " address, and "
                        + (ipv6 ? "-6" : "-4") + " probes " + (ipv6 ? "IPv6" : "IPv4"));
            }
            return given;
        }
        try {
            NetworkInterface device = NetworkInterface.getByName(given);
            if (device == null) throw new AddressException("-I " + given + ": no such interface");
            for (Enumeration<InetAddress> all = device.getInetAddresses(); all.hasMoreElements();) {
                InetAddress address = all.nextElement();
                if (!ipv6 && address instanceof Inet4Address) return address.getHostAddress();
                // A link-local address needs its interface named with it, which a source of the echo API is not.
                if (ipv6 && address instanceof Inet6Address && !address.isLinkLocalAddress()) {
                    return Ipv6Addresses.format(address.getAddress());
                }
            }
            throw new AddressException("-I " + given + ": the interface has no " + (ipv6 ? "IPv6 address beside its"
                    + " link-local one" : "IPv4 address"));
        } catch (SocketException e) {
            throw new AddressException("-I " + given + ": " + e.getMessage());
        }
    }

    /** The interface MTU of a source address of this machine, or -1 when it cannot be told. */
    static int mtuOf(String source) {
        byte[] bytes = source.indexOf(':') >= 0 ? ipv6(source) : octets(source);
        if (bytes == null) return -1;
        try {
            NetworkInterface device = NetworkInterface.getByInetAddress(InetAddress.getByAddress(bytes));
            return device == null ? -1 : device.getMTU();
        } catch (IOException | RuntimeException e) {
            return -1;
        }
    }

    /** The 16 bytes of an IPv6 address text as the library reads it, or null. */
    private static byte[] ipv6(String text) {
        try {
            return Ipv6Addresses.parse(text);
        } catch (IllegalArgumentException e) {
            return null;
        }
    }

    /** Digits and dots only: meant as an address, never a name to look up. */
    private static boolean looksNumeric(String text) {
        return !text.isEmpty() && text.chars().allMatch(c -> c == '.' || (c >= '0' && c <= '9'));
    }

    /** The four bytes of a dotted quad, or null when the text is not one. */
    static byte[] octets(String text) {
        String[] parts = text.split("\\.", -1);
        if (parts.length != 4) return null;
        byte[] bytes = new byte[4];
        for (int i = 0; i < 4; i++) {
            String part = parts[i];
            if (part.isEmpty() || part.length() > 3 || !part.chars().allMatch(c -> c >= '0' && c <= '9')) return null;
            // The library's parser reads a leading zero as octal.
            if (part.length() > 1 && part.charAt(0) == '0') return null;
            int octet = Integer.parseInt(part);
            if (octet > 255) return null;
            bytes[i] = (byte) octet;
        }
        return bytes;
    }
}
