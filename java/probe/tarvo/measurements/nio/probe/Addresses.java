package tarvo.measurements.nio.probe;

import java.io.IOException;
import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.NetworkInterface;
import java.net.SocketException;
import java.util.Enumeration;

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
     * The source -I gives: a dotted quad as it stands, an interface name by its first IPv4
     * address; null when none is given (the echo API then takes the route's).
     */
    static String source(String given) throws AddressException {
        if (given == null) return null;
        if (looksNumeric(given)) {
            if (octets(given) == null) {
                throw new AddressException("-I must be an IPv4 address like 192.0.2.1 or an interface name, not '"
                        + given + "'");
            }
            return given;
        }
        try {
            NetworkInterface device = NetworkInterface.getByName(given);
            if (device == null) throw new AddressException("-I " + given + ": no such interface");
            for (Enumeration<InetAddress> all = device.getInetAddresses(); all.hasMoreElements();) {
                InetAddress address = all.nextElement();
                if (address instanceof Inet4Address) return address.getHostAddress();
            }
            throw new AddressException("-I " + given + ": the interface has no IPv4 address");
        } catch (SocketException e) {
            throw new AddressException("-I " + given + ": " + e.getMessage());
        }
    }

    /** The interface MTU of a source address of this machine, or -1 when it cannot be told. */
    static int mtuOf(String source) {
        byte[] bytes = octets(source);
        if (bytes == null) return -1;
        try {
            NetworkInterface device = NetworkInterface.getByInetAddress(InetAddress.getByAddress(bytes));
            return device == null ? -1 : device.getMTU();
        } catch (IOException | RuntimeException e) {
            return -1;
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
