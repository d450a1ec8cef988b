package tarvo.measurements.nio.probe;

import java.io.File;
import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.NetworkInterface;
import java.net.SocketException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;

/** What the MAC-level stack needs around it: its driver file, and the adapter it chose. */
final class CaptureDriver {
    /** Where the library looks for tarvopacket*.sys, relative to the working directory, in its order. */
    private static final String[] DIRECTORIES = {"Classes/Base/resources", "resources"};

    private CaptureDriver() {
    }

    /** Null when the library will find its driver file; otherwise what the user is told. */
    static String missing() {
        Path here = Paths.get("").toAbsolutePath();
        for (String directory : DIRECTORIES) {
            File[] found = here.resolve(directory).toFile()
                    .listFiles((dir, name) -> name.startsWith("tarvopacket") && name.endsWith(".sys"));
            if (found != null && found.length > 0) return null;
        }
        return "--stack mac needs its capture driver as resources/tarvopacket.sys under the working directory ("
                + here + "); scripts/probe runs from build/linux, which holds it";
    }

    /** The adapter the stack chose, as this machine names it, and its gateway's MAC address. */
    record Link(String adapter, List<String> addresses, String gateway) {
        /** Whether the adapter is known and has IPv4 addresses, none of them the source. */
        boolean lacks(String source) {
            return adapter != null && !addresses.isEmpty() && !addresses.contains(source);
        }
    }

    /**
     * The interface with the stack's source MAC address (the first with an IPv4 address, if
     * several); both addresses as the echo results give them, six hex pairs joined by colons.
     */
    static Link link(String sourceMac, String gatewayMac) {
        String name = null;
        List<String> addresses = List.of();
        try {
            for (NetworkInterface device : Collections.list(NetworkInterface.getNetworkInterfaces())) {
                byte[] hardware = device.getHardwareAddress();
                if (hardware == null || !sourceMac.equals(mac(hardware))) continue;
                List<String> own = new ArrayList<>();
                for (InetAddress address : Collections.list(device.getInetAddresses())) {
                    if (address instanceof Inet4Address) own.add(address.getHostAddress());
                }
                if (name == null || addresses.isEmpty() && !own.isEmpty()) {
                    name = device.getName();
                    addresses = own;
                }
            }
        } catch (SocketException e) {
            // Only the description suffers.
        }
        return new Link(name == null ? "the adapter " + sourceMac : name, addresses, gatewayMac);
    }

    static String mac(byte[] bytes) {
        StringBuilder text = new StringBuilder();
        for (byte b : bytes) {
            if (text.length() > 0) text.append(':');
            text.append(String.format(Locale.ROOT, "%02x", b & 0xFF));
        }
        return text.toString();
    }
}
