package tarvo.measurements.nio.probe;

import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The library's send and open failures in words a Linux user knows. The raw stacks speak
 * Winsock, so their numbers are Winsock's; the words are those of the matching errno, and
 * the number follows them for whoever searches for it. The MAC-level stack's numbers are
 * the system errors its capture driver gives.
 */
final class Failures {
    private static final Pattern SOCKET_REFUSED = Pattern.compile("(?i)(recvsock|sendsock) is invalid \\((-?\\d+)\\)");
    private static final Pattern BIND_FAILED = Pattern.compile("bind failed for recvsock .*");
    private static final Pattern NUMBER_AT_END = Pattern.compile(".*?[(: ]+(-?\\d+)\\)?$");
    static final int ACCESS = 10013;
    static final int MESSAGE_TOO_LONG = 10040;
    /** What the capture driver answers for a frame longer than the link takes. */
    static final int INVALID_PARAMETER = 87;
    static final String NO_ADAPTER = "Couldn't get appropriate interface.";
    static final String DEVICE_FAILED = "Ethernet Device failed to open.";
    /** The library's line when the system refused the driver binary or the service database. */
    static final String REFUSED = "Native : refused ";
    static final String BACKSLASH = "Native : the working directory's name holds a backslash: ";

    private Failures() {
    }

    /** What went wrong with a send of that stack. */
    static String sendWords(Options.Stack stack, int code) {
        return stack == Options.Stack.MAC ? frameSendWords(code) : sendWords(code);
    }

    /** Whether a send of that stack failed for a packet larger than the MTU. */
    static boolean tooLong(Options.Stack stack, int code) {
        return code == (stack == Options.Stack.MAC ? INVALID_PARAMETER : MESSAGE_TOO_LONG);
    }

    /** What went wrong with a frame the capture driver did not send. */
    static String frameSendWords(int code) {
        String why = switch (code) {
            case 87 -> "invalid parameter: the frame is larger than the adapter's MTU";
            case 8 -> "not enough memory: the send queue is full; lengthen -i";
            case 5 -> "access denied";
            case 55 -> "the adapter is gone or down";
            case 31 -> "the capture driver could not send the frame";
            default -> "error";
        };
        return why + " (" + code + ")";
    }

    /** What went wrong with a send, and why it usually does. */
    static String sendWords(int code) {
        String why = switch (code) {
            case 10040 -> "message too long: the packet is larger than the path MTU";
            case 10049 -> "cannot assign requested address: 0.0.0.0, or a source this machine does not have";
            case 10013 -> "permission denied: a broadcast address, or a firewall rule refuses the packet";
            case 10065 -> "no route to host: the target, or the gateway to it, does not answer ARP";
            case 10051 -> "network is unreachable: no route to the target";
            case 10050 -> "network is down: the interface on the way is down";
            case 10055 -> "no buffer space available: the send queue is full; lengthen -i";
            default -> words(code);
        };
        return why + " (" + code + ")";
    }

    /** The errno words for a Winsock number. */
    static String words(int code) {
        return switch (code) {
            case 10004 -> "interrupted system call";
            case 10009 -> "bad file descriptor";
            case 10013 -> "permission denied";
            case 10014 -> "bad address";
            case 10022 -> "invalid argument";
            case 10024 -> "too many open files";
            case 10035 -> "resource temporarily unavailable";
            case 10038 -> "socket operation on non-socket";
            case 10040 -> "message too long";
            case 10043 -> "protocol not supported";
            case 10047 -> "address family not supported by protocol";
            case 10048 -> "address already in use";
            case 10049 -> "cannot assign requested address";
            case 10050 -> "network is down";
            case 10051 -> "network is unreachable";
            case 10055 -> "no buffer space available";
            case 10060 -> "connection timed out";
            case 10064 -> "host is down";
            case 10065 -> "no route to host";
            case 10093 -> "the socket layer was not started";
            default -> "error";
        };
    }

    /** Why the MAC-level stack could not be opened, from the lines it logged while trying. */
    static String frameOpenWords(List<String> severeLines) {
        // Without its driver no adapter suits, so the driver's refusal is what to tell.
        for (String line : severeLines) {
            if (line.startsWith(REFUSED)) {
                return "the capture driver was refused: " + line.substring(REFUSED.length()) + "; every directory down to"
                        + " the driver and the service database must be root's (or yours) and writable by no one else:"
                        + " build where only root can write, e.g. TARVONIO_BUILD_DIR=/root/tarvonio-build scripts/probe ...";
            }
            if (line.startsWith(BACKSLASH)) {
                return "the capture driver is not started: the working directory's name holds a backslash ("
                        + line.substring(BACKSLASH.length()) + "); run from a directory whose path has none";
            }
        }
        if (severeLines.contains(NO_ADAPTER)) {
            return "no adapter the MAC-level stack can use: it needs an Ethernet adapter that is up, with an IPv4"
                    + " address and a gateway whose MAC address it can learn (scripts/adapters shows what it sees)";
        }
        if (severeLines.contains(DEVICE_FAILED)) {
            return "the MAC-level stack chose an adapter but cannot open its capture device";
        }
        String last = severeLines.isEmpty() ? null : severeLines.get(severeLines.size() - 1);
        return "cannot open the mac stack" + (last == null ? "" : ": " + last.trim());
    }

    /** Why a stack could not be opened, from the lines it logged while trying. */
    static String openWords(String stack, String source, List<String> severeLines) {
        for (String line : severeLines) {
            Matcher refused = SOCKET_REFUSED.matcher(line);
            if (refused.matches()) {
                int code = Integer.parseInt(refused.group(2));
                if (code == ACCESS) return "raw sockets need root or CAP_NET_RAW: permission denied (" + code + ")";
                return "cannot open a raw socket: " + words(code) + " (" + code + ")";
            }
            if (BIND_FAILED.matcher(line).matches()) {
                return "cannot listen on " + source + ": cannot assign requested address: it is not an address of"
                        + " this machine (see -I)";
            }
        }
        String last = severeLines.isEmpty() ? null : severeLines.get(severeLines.size() - 1);
        if (last == null) return "cannot open the " + stack + " stack";
        Matcher number = NUMBER_AT_END.matcher(last);
        if (number.matches()) {
            int code = Integer.parseInt(number.group(1));
            return "cannot open the " + stack + " stack: " + words(code) + " (" + code + "; the library says \""
                    + last.trim() + "\")";
        }
        return "cannot open the " + stack + " stack: " + last.trim();
    }
}
