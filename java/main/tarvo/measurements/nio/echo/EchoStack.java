package tarvo.measurements.nio.echo;

/** Which of the library's stacks a run sends and listens with. */
public enum EchoStack {
    /**
     * The raw socket stack: {@code RawNetworkStack} sends, {@code PelkarNetworkStack} (the second
     * raw stack) listens for the replies. On the engine both send, a slice each in turn, and the
     * second listens: the engine opens {@code RawNetworkStack} first. Needs root or CAP_NET_RAW.
     */
    RAW("raw"),
    /**
     * The same two raw stacks with their roles swapped: {@code PelkarNetworkStack} is opened
     * first, {@code RawNetworkStack} listens. A run of either raw kind joins the engine's raw
     * pair as it is open, and tells that kind.
     */
    PELKAR("pelkar"),
    /**
     * The MAC-level stack: whole Ethernet frames through the capture driver, sent to the gateway
     * of the adapter the stack chooses; one stack sends and listens. Needs root and the driver file.
     */
    MAC_LEVEL("mac"),
    /**
     * The stack without privilege, {@code UnprivilegedNetworkStack}: echo through the system's own
     * echo service (on Linux the kernel's ICMP datagram sockets, open to the groups of the sysctl
     * {@code net.ipv4.ping_group_range}; on Windows {@code IcmpSendEcho2}). One stack sends and
     * listens; the system builds the IP header and gives each family one identifier for all
     * targets, so that two runs at once cannot probe the same address. The engine also takes it
     * when a run that did not ask for a stack finds the raw stacks refused for want of privilege.
     */
    UNPRIVILEGED("unprivileged");

    private final String word;

    EchoStack(String word) {
        this.word = word;
    }

    /**
     * The stack's short name, as log lines and the probe tool's {@code --stack} use it.
     *
     * @return "raw", "pelkar", "mac" or "unprivileged"
     */
    public String word() {
        return word;
    }
}
