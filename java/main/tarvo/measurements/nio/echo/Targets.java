package tarvo.measurements.nio.echo;

import java.io.IOException;
import java.net.BindException;
import java.net.Inet4Address;
import java.net.Inet6Address;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.UnknownHostException;
import java.nio.channels.DatagramChannel;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.NativeFailure;

/** The target and source addresses of a run, as 32-bit values (first byte most significant). */
final class Targets {
    /** Any port: a UDP connect only asks the kernel for a route and sends nothing. */
    private static final int ROUTE_QUERY_PORT = 9;

    private Targets() {
    }

    /** A dotted quad as it stands, a name by its first IPv4 address (a blocking lookup). */
    static int target(String text) throws MeasurementException {
        if (looksNumeric(text)) {
            Integer address = dottedQuad(text);
            if (address == null) {
                throw new MeasurementException(text + " is not an IPv4 address (four numbers 0..255 without leading zeros)");
            }
            return address;
        }
        InetAddress[] found;
        try {
            found = InetAddress.getAllByName(text);
        } catch (UnknownHostException e) {
            throw new MeasurementException(text + ": unknown host");
        }
        return firstIPv4(text, found);
    }

    /** Each target's address, in order; a text given twice is looked up once. */
    static int[] targets(List<String> texts) throws MeasurementException {
        Map<String, Integer> known = new HashMap<>();
        int[] addresses = new int[texts.size()];
        for (int i = 0; i < addresses.length; i++) {
            String text = texts.get(i);
            Integer address = known.get(text);
            if (address == null) {
                address = target(text);
                known.put(text, address);
            }
            addresses[i] = address;
        }
        return addresses;
    }

    /** The first IPv4 address among those a name resolved to, in the resolver's order. */
    static int firstIPv4(String name, InetAddress[] found) throws MeasurementException {
        boolean v6 = false;
        for (InetAddress address : found) {
            if (address instanceof Inet4Address) return EchoPackets.s32(address.getAddress(), 0);
            v6 |= address instanceof Inet6Address;
        }
        if (v6) {
            throw new MeasurementException(name + (name.indexOf(':') >= 0 ? " is an IPv6 address" : " has only IPv6 addresses")
                    + "; echo probes are IPv4 only");
        }
        throw new MeasurementException(name + ": unknown host");
    }

    /** The address the kernel would send from to reach the target. */
    static int routeSource(int target) throws MeasurementException {
        String text = EchoPackets.dotted(target);
        try (DatagramChannel channel = DatagramChannel.open()) {
            channel.connect(new InetSocketAddress(InetAddress.getByAddress(bytes(target)), ROUTE_QUERY_PORT));
            InetAddress local = ((InetSocketAddress) channel.getLocalAddress()).getAddress();
            if (!(local instanceof Inet4Address) || local.isAnyLocalAddress()) {
                throw new MeasurementException("cannot probe " + text + ": it is no host's address");
            }
            return EchoPackets.s32(local.getAddress(), 0);
        } catch (IOException e) {
            throw new MeasurementException(routeFailure(text, e));
        }
    }

    /**
     * The address the kernel would send from to reach each target, into sources; one socket asks
     * for all. A target the kernel has no route to takes the source of the first target that has
     * one: its probes are sent like the others' (the raw stacks' kernel refuses each of them, no
     * route to host or network unreachable, for as long as it has no route), so the others' run is
     * the same with it or without it. Only when no target has a route does the run fail, naming
     * the first.
     */
    static void routeSources(int[] targets, int[] sources) throws MeasurementException {
        Map<Integer, Integer> known = new HashMap<>();
        String firstUnrouted = null;
        Integer anySource = null;
        try (DatagramChannel channel = DatagramChannel.open()) {
            for (int i = 0; i < targets.length; i++) {
                Integer found = known.get(targets[i]);
                if (found == null && !known.containsKey(targets[i])) {
                    try {
                        found = routeSource(channel, targets[i]);
                    } catch (NoRoute e) {
                        if (firstUnrouted == null) firstUnrouted = e.getMessage();
                    }
                    known.put(targets[i], found);
                }
                if (found == null) continue;
                sources[i] = found;
                if (anySource == null) anySource = found;
            }
        } catch (IOException e) {
            throw new MeasurementException("cannot ask for routes: " + e.getMessage());
        }
        if (anySource == null) throw new MeasurementException(firstUnrouted);
        for (int i = 0; i < targets.length; i++) {
            if (known.get(targets[i]) == null) sources[i] = anySource;
        }
    }

    /** The kernel has no route to a target: the message says which and why. */
    private static final class NoRoute extends Exception {
        private static final long serialVersionUID = 1L;

        NoRoute(String message) {
            super(message, null, false, false);
        }
    }

    private static int routeSource(DatagramChannel channel, int target) throws MeasurementException, NoRoute {
        String text = EchoPackets.dotted(target);
        try {
            channel.connect(new InetSocketAddress(InetAddress.getByAddress(bytes(target)), ROUTE_QUERY_PORT));
            InetAddress local = ((InetSocketAddress) channel.getLocalAddress()).getAddress();
            channel.disconnect();
            if (!(local instanceof Inet4Address) || local.isAnyLocalAddress()) {
                throw new MeasurementException("cannot probe " + text + ": it is no host's address");
            }
            return EchoPackets.s32(local.getAddress(), 0);
        } catch (IOException e) {
            String failure = routeFailure(text, e);
            if (failure.startsWith(NO_ROUTE)) throw new NoRoute(failure);
            throw new MeasurementException(failure);
        }
    }

    /**
     * Each source must be an address of this machine, as binding a raw stack to it would demand:
     * the engine's stacks listen on every address, so it asks with a socket of its own. A source
     * that is none fails as the library's bind fails (EADDRNOTAVAIL, Winsock 10049).
     */
    static void checkLocal(int[] sources, EchoStack stack) throws MeasurementException {
        Set<Integer> checked = new HashSet<>();
        for (int source : sources) {
            if (!checked.add(source)) continue;
            String text = EchoPackets.dotted(source);
            try (DatagramChannel channel = DatagramChannel.open()) {
                channel.bind(new InetSocketAddress(InetAddress.getByAddress(bytes(source)), 0));
            } catch (BindException e) {
                throw new EchoOpenException(stack.word(), "cannot listen on " + text + ": it is not an address of this machine",
                        new NativeFailure("bind to the address: Cannot assign requested address", EADDRNOTAVAIL,
                                WSAEADDRNOTAVAIL));
            } catch (IOException e) {
                throw new MeasurementException("cannot check the source " + text + ": " + e.getMessage());
            }
        }
    }

    /** Linux's errno and Winsock's number for an address that is not this machine's. */
    private static final int EADDRNOTAVAIL = 99;
    private static final int WSAEADDRNOTAVAIL = 10049;

    private static final String NO_ROUTE = "no route to ";

    /** The kernel's reason in the words of its own message, which Java passes on. */
    private static String routeFailure(String target, IOException e) {
        String message = e.getMessage() == null ? e.getClass().getSimpleName() : e.getMessage();
        message = message.toLowerCase(Locale.ROOT);
        // Refused without SO_BROADCAST, as the raw send would be.
        if (message.contains("permission denied")) {
            return "cannot send to " + target + ": permission denied: a broadcast address, or a firewall rule refuses it";
        }
        return NO_ROUTE + target + ": " + message;
    }

    /** Digits and dots only: meant as an address, never a name to look up. */
    static boolean looksNumeric(String text) {
        if (text.isEmpty()) return false;
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c != '.' && (c < '0' || c > '9')) return false;
        }
        return true;
    }

    /** A strict dotted quad, or null: the library's parser would read a leading zero as octal. */
    static Integer dottedQuad(String text) {
        int address = 0;
        int parts = 0;
        int at = 0;
        int length = text.length();
        while (parts < 4) {
            int start = at;
            int octet = 0;
            while (at < length && text.charAt(at) >= '0' && text.charAt(at) <= '9' && at - start < 3) {
                octet = octet * 10 + (text.charAt(at) - '0');
                at++;
            }
            int digits = at - start;
            if (digits == 0 || digits > 1 && text.charAt(start) == '0' || octet > 255) return null;
            address = address << 8 | octet;
            parts++;
            if (parts < 4) {
                if (at >= length || text.charAt(at) != '.') return null;
                at++;
            }
        }
        return at == length ? address : null;
    }

    static byte[] bytes(int address) {
        return new byte[] {(byte) (address >>> 24), (byte) (address >>> 16), (byte) (address >>> 8), (byte) address};
    }
}
