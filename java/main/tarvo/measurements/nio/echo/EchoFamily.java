package tarvo.measurements.nio.echo;

/**
 * Which addresses of a host name a run probes ({@link EchoProbe#family}). An address given as
 * such is probed as it is, whatever the setting, unless the setting names the other family.
 */
public enum EchoFamily {
    /**
     * The name's first address, of whichever family: the first that {@code InetAddress.getAllByName}
     * gives (IPv4 addresses come first there unless the VM is started with
     * {@code -Djava.net.preferIPv6Addresses=true}, or {@code =system} for the system resolver's
     * order). The default.
     */
    FIRST,
    /** The name's first IPv4 address, as ping's {@code -4}; an IPv6 address given is refused. */
    IPV4,
    /** The name's first IPv6 address, as ping's {@code -6}; an IPv4 address given is refused. */
    IPV6,
    /**
     * The name's first IPv4 and its first IPv6 address, as two targets of the run one after the
     * other, each with its own identifier, results and statistics (both named by the name as
     * given, told apart by their {@code address()}); a name with addresses of one family only
     * is one target. An address given is one target.
     */
    BOTH
}
