package tarvo.measurements.nio.echo;

import java.io.IOException;
import java.net.BindException;
import java.net.Inet4Address;
import java.net.Inet6Address;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ProtocolFamily;
import java.net.StandardProtocolFamily;
import java.net.UnknownHostException;
import java.nio.channels.DatagramChannel;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.NativeFailure;
import tarvo.measurements.nio.packet.builder.Ipv6Addresses;

/** The target and source addresses of a run: the texts given, resolved to IPv4 and IPv6 addresses. */
final class Targets {
    /** Any port: a UDP connect only asks the kernel for a route and sends nothing. */
    private static final int ROUTE_QUERY_PORT = 9;

    /** One target of a run: the text it was given as, and the address it stands for. */
    record Resolved(String text, EchoAddress address) {
    }

    private Targets() {
    }

    /**
     * Each text's addresses, in order: an address as it stands, a name by the family asked for
     * (a blocking lookup); with {@link EchoFamily#BOTH} a name of both families gives two
     * targets, IPv4 first. A text given twice is looked up once.
     */
    static List<Resolved> resolve(List<String> texts, EchoFamily family) throws MeasurementException {
        Map<String, List<EchoAddress>> known = new HashMap<>();
        List<Resolved> all = new ArrayList<>(texts.size());
        for (String text : texts) {
            List<EchoAddress> addresses = known.get(text);
            if (addresses == null) {
                addresses = addresses(text, family);
                known.put(text, addresses);
            }
            for (EchoAddress address : addresses) all.add(new Resolved(text, address));
        }
        return all;
    }

    /** The addresses one text stands for. */
    static List<EchoAddress> addresses(String text, EchoFamily family) throws MeasurementException {
        if (text.indexOf(':') >= 0) {
            EchoAddress address = ipv6Literal(text);
            if (family == EchoFamily.IPV4 && address.ipv6()) {
                throw new MeasurementException(text + " is an IPv6 address, not IPv4 as the run asks");
            }
            if (family == EchoFamily.IPV6 && !address.ipv6()) {
                throw new MeasurementException(text + " is an IPv4-mapped address, not IPv6 as the run asks");
            }
            return List.of(address);
        }
        if (looksNumeric(text)) {
            Integer address = dottedQuad(text);
            if (address == null) {
                throw new MeasurementException(text + " is not an IPv4 address (four numbers 0..255 without leading zeros)");
            }
            if (family == EchoFamily.IPV6) throw new MeasurementException(text + " is an IPv4 address, not IPv6 as the run asks");
            return List.of(EchoAddress.ipv4(address));
        }
        InetAddress[] found;
        try {
            found = InetAddress.getAllByName(text);
        } catch (UnknownHostException e) {
            throw new MeasurementException(text + ": unknown host");
        }
        return chosen(text, found, family);
    }

    /** An IPv6 text as the library reads it; a zone index, brackets or anything else is refused. */
    private static EchoAddress ipv6Literal(String text) throws MeasurementException {
        byte[] bytes;
        try {
            bytes = Ipv6Addresses.parse(text);
        } catch (IllegalArgumentException e) {
            throw new MeasurementException(text + " is not an IPv6 address (a form of RFC 4291, without a zone index)");
        }
        // An IPv4 host written as IPv6: probed by its IPv4 address, as the kernel would reach it.
        if (mapped(bytes)) return EchoAddress.ipv4(EchoPackets.s32(bytes, 12));
        return EchoAddress.ipv6(bytes, 0);
    }

    private static boolean mapped(byte[] bytes) {
        for (int i = 0; i < 10; i++) {
            if (bytes[i] != 0) return false;
        }
        return bytes[10] == (byte) 0xFF && bytes[11] == (byte) 0xFF;
    }

    /** Of the addresses a name resolved to, in the resolver's order, those the family asks for. */
    static List<EchoAddress> chosen(String name, InetAddress[] found, EchoFamily family) throws MeasurementException {
        EchoAddress v4 = null;
        EchoAddress v6 = null;
        EchoAddress first = null;
        for (InetAddress address : found) {
            boolean isV4 = address instanceof Inet4Address;
            if (!isV4 && !(address instanceof Inet6Address)) continue;
            EchoAddress made = EchoAddress.of(address.getAddress());
            if (first == null) first = made;
            if (isV4 && v4 == null) v4 = made;
            if (!isV4 && v6 == null) v6 = made;
        }
        if (first == null) throw new MeasurementException(name + ": unknown host");
        switch (family) {
            case IPV4:
                if (v4 == null) throw new MeasurementException(name + " has no IPv4 address");
                return List.of(v4);
            case IPV6:
                if (v6 == null) throw new MeasurementException(name + " has no IPv6 address");
                return List.of(v6);
            case BOTH:
                if (v4 != null && v6 != null) return List.of(v4, v6);
                return List.of(first);
            default:
                return List.of(first);
        }
    }

    /**
     * Into sources, each target's source: the one given (null for none) to the targets of its
     * family, the route's to the others.
     */
    static void routeSources(EchoAddress[] targets, EchoAddress[] sources, EchoAddress given) throws MeasurementException {
        boolean any = false;
        for (int i = 0; i < targets.length; i++) {
            if (given != null && given.ipv6() == targets[i].ipv6()) sources[i] = given;
            else any = true;
        }
        if (!any) return;
        List<Integer> places = new ArrayList<>();
        for (int i = 0; i < targets.length; i++) {
            if (sources[i] == null) places.add(i);
        }
        EchoAddress[] asked = new EchoAddress[places.size()];
        for (int k = 0; k < asked.length; k++) asked[k] = targets[places.get(k)];
        EchoAddress[] routed = new EchoAddress[asked.length];
        routeSources(asked, routed);
        for (int k = 0; k < asked.length; k++) sources[places.get(k)] = routed[k];
    }

    /**
     * The address the kernel would send from to reach each target, into sources; one socket per
     * family asks for all. A target the kernel has no route to takes the source of the first
     * target of its family that has one (the loopback address when none of its family has): its
     * probes are sent like the others' (the raw stacks' kernel refuses each of them, no route to
     * host or network unreachable, for as long as it has no route), so the others' run is the
     * same with it or without it. Only when no target has a route does the run fail, naming the
     * first.
     */
    static void routeSources(EchoAddress[] targets, EchoAddress[] sources) throws MeasurementException {
        Map<EchoAddress, EchoAddress> known = new HashMap<>();
        DatagramChannel[] channels = new DatagramChannel[2];
        EchoAddress[] anySource = new EchoAddress[2];
        String firstUnrouted = null;
        try {
            for (int i = 0; i < targets.length; i++) {
                int family = targets[i].ipv6() ? 1 : 0;
                EchoAddress found = known.get(targets[i]);
                if (found == null && !known.containsKey(targets[i])) {
                    if (channels[family] == null) channels[family] = open(targets[i]);
                    try {
                        found = routeSource(channels[family], targets[i]);
                    } catch (NoRoute e) {
                        if (firstUnrouted == null) firstUnrouted = e.getMessage();
                    }
                    known.put(targets[i], found);
                }
                if (found == null) continue;
                sources[i] = found;
                if (anySource[family] == null) anySource[family] = found;
            }
        } finally {
            for (DatagramChannel channel : channels) {
                if (channel != null) closeQuietly(channel);
            }
        }
        if (anySource[0] == null && anySource[1] == null) throw new MeasurementException(firstUnrouted);
        for (int i = 0; i < targets.length; i++) {
            if (known.get(targets[i]) != null) continue;
            int family = targets[i].ipv6() ? 1 : 0;
            sources[i] = anySource[family] != null ? anySource[family] : family == 1 ? IPV6_LOOPBACK : IPV4_LOOPBACK;
        }
    }

    private static final EchoAddress IPV4_LOOPBACK = EchoAddress.ipv4(0x7F000001);
    private static final EchoAddress IPV6_LOOPBACK = EchoAddress.ipv6(new byte[] {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);

    /** The kernel has no route to a target: the message says which and why. */
    private static final class NoRoute extends Exception {
        private static final long serialVersionUID = 1L;

        NoRoute(String message) {
            super(message, null, false, false);
        }
    }

    /** A UDP socket of the target's family, to ask the kernel with. */
    private static DatagramChannel open(EchoAddress target) throws MeasurementException {
        ProtocolFamily family = target.ipv6() ? StandardProtocolFamily.INET6 : StandardProtocolFamily.INET;
        try {
            return DatagramChannel.open(family);
        } catch (IOException | UnsupportedOperationException e) {
            if (target.ipv6()) throw new MeasurementException("cannot probe " + target.text() + ": this machine has no IPv6");
            throw new MeasurementException("cannot ask for routes: " + e.getMessage());
        }
    }

    private static EchoAddress routeSource(DatagramChannel channel, EchoAddress target) throws MeasurementException, NoRoute {
        String text = target.text();
        try {
            channel.connect(new InetSocketAddress(InetAddress.getByAddress(target.bytes()), ROUTE_QUERY_PORT));
            InetAddress local = ((InetSocketAddress) channel.getLocalAddress()).getAddress();
            channel.disconnect();
            boolean sameFamily = target.ipv6() ? local instanceof Inet6Address : local instanceof Inet4Address;
            if (!sameFamily || local.isAnyLocalAddress()) {
                throw new MeasurementException("cannot probe " + text + ": it is no host's address");
            }
            return EchoAddress.of(local.getAddress());
        } catch (IOException e) {
            // The kernel's reason in the words of its own message, which Java passes on.
            String message = e.getMessage() == null ? e.getClass().getSimpleName() : e.getMessage();
            message = message.toLowerCase(Locale.ROOT);
            // Refused without SO_BROADCAST, as the raw send would be.
            if (message.contains("permission denied")) {
                throw new MeasurementException("cannot send to " + text
                        + ": permission denied: a broadcast address, or a firewall rule refuses it");
            }
            throw new NoRoute("no route to " + text + ": " + message);
        }
    }

    /**
     * Each source must be an address of this machine, as binding a raw stack to it would demand:
     * the engine's stacks listen on every address, so it asks with a socket of its own. A source
     * that is none fails as the library's bind fails (EADDRNOTAVAIL, Winsock 10049).
     */
    static void checkLocal(EchoAddress[] sources, EchoStack stack) throws MeasurementException {
        Set<EchoAddress> checked = new HashSet<>();
        for (EchoAddress source : sources) {
            if (!checked.add(source)) continue;
            String text = source.text();
            try (DatagramChannel channel = open(source)) {
                channel.bind(new InetSocketAddress(InetAddress.getByAddress(source.bytes()), 0));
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

    private static void closeQuietly(DatagramChannel channel) {
        try {
            channel.close();
        } catch (IOException e) {
            // Only a question was asked of it.
        }
    }

    /** A source given as text: a dotted quad or an IPv6 address, or null when it is neither. */
    static EchoAddress source(String text) {
        if (text.indexOf(':') >= 0) {
            try {
                return ipv6Literal(text);
            } catch (MeasurementException e) {
                return null;
            }
        }
        Integer v4 = dottedQuad(text);
        return v4 == null ? null : EchoAddress.ipv4(v4);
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
