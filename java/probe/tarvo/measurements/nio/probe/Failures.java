package tarvo.measurements.nio.probe;

import tarvo.measurements.nio.echo.EchoStack;
import tarvo.measurements.nio.error.NativeFailure;

/**
 * The library's send and open failures in words a Linux user knows, from the values it tells
 * (a failed send's error, an open's {@link NativeFailure}). The raw stacks speak Winsock, so
 * their numbers are Winsock's; the words are those of the matching errno, and the number follows
 * them for whoever searches for it. The MAC-level stack's numbers are the system errors its
 * capture driver gives.
 */
final class Failures {
    static final int ACCESS = 10013;
    static final int ADDRESS_NOT_AVAILABLE = 10049;
    static final int MESSAGE_TOO_LONG = 10040;
    /** What the capture driver answers for a frame longer than the link takes. */
    static final int INVALID_PARAMETER = 87;
    /** The Windows errors of a refused driver or device, and of a working directory whose name cannot be registered. */
    static final int ACCESS_DENIED = 5;
    static final int INVALID_NAME = 123;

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

    /**
     * Why the MAC-level stack could not be opened, from the library's reason: its words, and what
     * to do about the failures a user can mend.
     */
    static String frameOpenWords(NativeFailure failure) {
        String hint = switch (failure.code()) {
            // The system refused the driver binary or the service database, or the device.
            case ACCESS_DENIED -> "; the MAC-level stack needs root, and every directory down to the driver and the"
                    + " service database must be root's (or yours) and writable by no one else: build where only root"
                    + " can write, e.g. TARVONIO_BUILD_DIR=/root/tarvonio-build scripts/probe ...";
            case INVALID_NAME -> "; run from a directory whose path has none";
            default -> " (scripts/adapters shows what it sees)";
        };
        return failure.getMessage() + hint;
    }

    /** Why a raw stack could not be opened, from the library's reason. */
    static String openWords(String stack, String source, NativeFailure failure) {
        int code = failure.socketError();
        // The library's reason names the setting that lets this user open ICMP sockets.
        if (stack.equals(EchoStack.UNPRIVILEGED.word())) return "cannot open the unprivileged stack: " + failure.getMessage();
        if (code == ACCESS) return "raw sockets need root or CAP_NET_RAW: permission denied (" + code + ")";
        if (code == ADDRESS_NOT_AVAILABLE) {
            return "cannot listen on " + source + ": cannot assign requested address: it is not an address of"
                    + " this machine (see -I)";
        }
        if (code != 0) {
            return "cannot open the " + stack + " stack: " + words(code) + " (" + code + "; the library says \""
                    + failure.getMessage() + "\")";
        }
        return "cannot open the " + stack + " stack: " + failure.getMessage();
    }
}
