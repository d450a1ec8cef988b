package tarvo.measurements.nio.probe;

import java.io.IOException;
import java.net.Inet4Address;
import java.net.Inet6Address;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.NetworkInterface;
import java.net.SocketException;
import java.net.UnknownHostException;
import java.nio.channels.DatagramChannel;
import java.util.Enumeration;
import java.util.Locale;

/** The target and source addresses the probe hands the library, as dotted quads. */
final class Addresses {
    /** Any port: a UDP connect only asks the kernel for a route and sends nothing. */
    private static final int ROUTE_QUERY_PORT = 9;

    private Addresses() {
    }

    /** An address the probe cannot use; its message is the one line the user sees. */
    static final class AddressException extends Exception {
        private static final long serialVersionUID = 1L;

        AddressException(String message) {
            super(message);
        }
    }

    /** The IPv4 address of the target: a dotted quad as it stands, a name by its first IPv4 address. */
    static String target(String text) throws AddressException {
        if (looksNumeric(text)) {
            if (octets(text) == null) {
                throw new AddressException(text + " is not an IPv4 address (four numbers 0..255 without leading zeros)");
            }
            return text;
        }
        InetAddress[] found;
        try {
            found = InetAddress.getAllByName(text);
        } catch (UnknownHostException e) {
            throw new AddressException(text + ": unknown host");
        }
        return firstIPv4(text, found);
    }

    /** The first IPv4 address among those a name resolved to, in the resolver's order. */
    static String firstIPv4(String name, InetAddress[] found) throws AddressException {
        boolean v6 = false;
        for (InetAddress address : found) {
            if (address instanceof Inet4Address) return address.getHostAddress();
            v6 |= address instanceof Inet6Address;
        }
        if (v6) {
            throw new AddressException(name + (name.indexOf(':') >= 0 ? " is an IPv6 address" : " has only IPv6 addresses")
                    + "; the probe sends IPv4 only");
        }
        throw new AddressException(name + ": unknown host");
    }

    /**
     * The source: a dotted quad as it stands, an interface name by its first IPv4 address,
     * or, when none is given, the address the kernel would send from to reach the target.
     */
    static String source(String given, String target) throws AddressException {
        if (given != null) return givenSource(given);
        try (DatagramChannel channel = DatagramChannel.open()) {
            channel.connect(new InetSocketAddress(InetAddress.getByAddress(octets(target)), ROUTE_QUERY_PORT));
            InetAddress local = ((InetSocketAddress) channel.getLocalAddress()).getAddress();
            if (!(local instanceof Inet4Address) || local.isAnyLocalAddress()) {
                throw new AddressException("cannot probe " + target + ": it is no host's address");
            }
            return local.getHostAddress();
        } catch (IOException e) {
            throw new AddressException(routeFailure(target, e));
        }
    }

    private static String givenSource(String given) throws AddressException {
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

    /** The kernel's reason in the words of its own message, which Java passes on. */
    private static String routeFailure(String target, IOException e) {
        String message = e.getMessage() == null ? e.getClass().getSimpleName() : e.getMessage();
        message = message.toLowerCase(Locale.ROOT);
        // Refused without SO_BROADCAST, as the raw send would be.
        if (message.contains("permission denied")) {
            return "cannot send to " + target + ": permission denied: a broadcast address, or a firewall rule"
                    + " refuses it";
        }
        return "no route to " + target + ": " + message;
    }

    /** The interface MTU of a source address of this machine, or -1 when it cannot be told. */
    static int mtuOf(String source) {
        try {
            NetworkInterface device = NetworkInterface.getByInetAddress(InetAddress.getByAddress(octets(source)));
            return device == null ? -1 : device.getMTU();
        } catch (IOException | RuntimeException e) {
            return -1;
        }
    }

    /** Whether a dotted quad is in 127.0.0.0/8. */
    static boolean isLoopback(String dottedQuad) {
        byte[] bytes = octets(dottedQuad);
        return bytes != null && bytes[0] == 127;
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
