package tarvo.measurements.nio.probe;

import java.math.BigDecimal;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Pattern;

/**
 * The command line of the probe tool in ping's habits: short options with ping's units
 * (seconds with decimals), the long options of earlier versions with theirs (milliseconds),
 * and positional targets. Checked before anything is resolved or opened.
 */
final class Options {
    static final int MAX_COUNT = 65535;
    static final int MAX_INTERVAL_MS = 60_000;
    /** Every probe carries the send stamp (4 bytes on the raw stacks) and its 8-byte authenticator. */
    static final int MIN_SIZE = 12;
    /** The MAC-level stack's stamp takes 8 bytes, then the authenticator. */
    static final int MIN_FRAME_SIZE = 16;
    /** A reply longer than the library's 2048-byte receive buffer can never be read. */
    static final int MAX_SIZE = 2048 - 20 - 8;
    /** The same behind the 40-byte IPv6 header the raw stacks write in front of ICMPv6. */
    static final int MAX_IPV6_SIZE = 2048 - 40 - 8;
    static final int MAX_TIMEOUT_MS = 3_600_000;
    /** Probes of one target that may wait for their answers at a time in a run without an end. */
    static final int MAX_IN_FLIGHT = 32_767;
    /** A day, in milliseconds: far more than anybody waits, and no overflow with it. */
    static final int MAX_DEADLINE_MS = 86_400_000;

    /** Which family a name resolves to: -4, -6, or the first address the resolver gives. */
    enum Family {
        ANY, IPV4, IPV6
    }

    enum Stack {
        RAW("raw"), PELKAR("pelkar"), MAC("mac"), UNPRIVILEGED("unprivileged");

        final String word;

        Stack(String word) {
            this.word = word;
        }
    }

    static final String USAGE = String.join("\n",
            "usage: probe [options] [TARGET...]",
            "Sends ICMP echo requests to each TARGET (an IPv4 or IPv6 address or a host name,",
            "default 127.0.0.1, with -6 ::1; ICMPv6 to IPv6) through a tarvonio stack on one",
            "schedule, prints each reply as it arrives, and ends with ping's summary (one TARGET)",
            "or fping's line per target (several), how late the probes left, and what this",
            "machine dropped itself.",
            "",
            "  -4                 IPv4 only: a name's first IPv4 address; an IPv6 address refused",
            "  -6                 IPv6 only: a name's first IPv6 address; an IPv4 address refused",
            "                     (without either: the first address the resolver gives a name)",
            "  -c COUNT           probes to send to each target, 1.." + MAX_COUNT + " (default: until",
            "                     interrupted, as ping)",
            "  -i SECONDS         time between probes to a target, 0..60 in steps of 0.001 (default 1;",
            "                     0, all at once, needs -c)",
            "  -W SECONDS         how long to wait for each reply, 0.001..3600 (default 1): a probe",
            "                     unanswered that long after it left is lost, and a reply after that",
            "                     is shown as (after the timeout) and not counted as received",
            "  -w SECONDS         deadline: stop this long after the start, however many probes were",
            "                     sent; with -c, keep sending until every target has COUNT replies",
            "                     or the deadline comes, 0.001.." + MAX_DEADLINE_MS / 1000,
            "  -s BYTES           ICMP data bytes, " + MIN_SIZE + ".." + MAX_SIZE + " (IPv6 targets: .."
                    + MAX_IPV6_SIZE + "; mac: " + MIN_FRAME_SIZE + ".." + MAX_SIZE + "); the first 4",
            "                     (mac: 8) carry the send stamp, the next 8 the probe's",
            "                     authenticator (default 56)",
            "  -t TTL             time to live (IPv6: hop limit), 1..255 (default 64)",
            "  -Q TOS             type of service byte (IPv6: traffic class), 0..255 or 0x00..0xff",
            "                     (default 0)",
            "  -M do|dont         set the don't-fragment bit (do, the default) or leave it clear;",
            "                     IPv6 has no such bit: its routers never fragment",
            "  -I, --source ADDR  this machine's IPv4 or IPv6 address to send from and listen on",
            "                     (for the targets of its family), or the name of an interface",
            "                     whose first IPv4 address (with -6: IPv6 address) is used",
            "                     (default: the address the kernel would use to reach each TARGET)",
            "  -q, --quiet        the header lines and the summary only",
            "  -O                 print \"no answer yet for icmp_seq=N\" when a probe's -W passes",
            "  -D                 print the time (Unix seconds and microseconds) before each line of",
            "                     a reply, an ICMP error or a probe without an answer",
            "  -a                 audible: ring the bell (BEL) with each reply",
            "  -n                 numeric output: accepted for ping's sake; the probe never looks up",
            "                     names for addresses",
            "  -f                 flood: no lines per probe, a dot for each probe sent and a",
            "                     backspace for each reply, so the dots left are the probes lost;",
            "                     without -i, with -c the probes leave all at once, without -c",
            "                     one every -W/" + MAX_IN_FLIGHT + " (at least 0.00001 s), as many as may wait",
            "  --json             JSON on stdout instead of the text (fields: README.md): one",
            "                     document for a run of one TARGET with -c and without -w; else one",
            "                     object per line as results come and a summary object at the end",
            "  --plot FILE.svg    at the end, draw the round trips over time into FILE.svg as",
            "                     smokeping does: per interval (up to 20 probes of a target) the",
            "                     median as a line coloured by the interval's loss and the 10-90",
            "                     and 25-75 percentiles shaded, ICMP errors and failed sends marked;",
            "                     one panel per TARGET, stacked in the one file",
            "  --stack NAME       which library stack sends the batch: raw (default), pelkar, mac or",
            "                     unprivileged. unprivileged needs no privilege: the kernel's ICMP",
            "                     datagram sockets (the groups of the sysctl net.ipv4.ping_group_range)",
            "                     or IcmpSendEcho2 build the IP header and choose the identifier; it",
            "                     is what runs without --stack when raw sockets are refused.",
            "                     raw and pelkar are independent instances of one raw-socket stack",
            "                     (pelkar is only the name of the second); the one named sends while",
            "                     the other listens for the replies. mac sends and listens with the",
            "                     Ethernet-frame stack: it starts its capture driver, picks an",
            "                     Ethernet adapter that has a gateway, and sends every frame to the",
            "                     gateway's MAC address, so it needs an explicit TARGET behind that",
            "                     gateway (not loopback). It runs from a directory holding",
            "                     resources/tarvopacket.sys, its driver (scripts/probe runs from",
            "                     build/linux, which holds it), takes the source from -I or from the",
            "                     route to TARGET, and reads the round trip from the 8-byte stamp",
            "                     echoed in each reply.",
            "  --count N, --size BYTES, --ttl N, --tos N, --target ADDR",
            "                     long forms of -c, -s, -t, -Q and TARGET (--target may be repeated)",
            "  --interval MS, --timeout MS, --deadline MS",
            "                     as -i, -W and -w, in milliseconds",
            "  -V, --version      print the version and exit",
            "  -h, --help         print this and exit",
            "",
            "Needs root or CAP_NET_RAW (mac: root, for its driver service). Reply lines show the",
            "ICMP bytes, icmp_seq (the number a capture shows), the reply's TTL, time (from the",
            "kernel's transmit time of the probe where told, else from its send stamp, to the",
            "kernel's arrival stamp of the reply, as the summary counts it) and",
            "late (how long after its scheduled moment the probe left, the schedule counted from",
            "the library's own start of the batch). With several TARGETs each line begins with",
            "its target as given, as fping's do (\"127.0.0.2 : 64 bytes from ...\"). A Time",
            "Exceeded or Destination Unreachable (IPv6: or Packet Too Big) about a probe is",
            "printed as ping prints it (From 192.0.2.2 icmp_seq=1 Time to live exceeded; From",
            "2001:db8::2 icmp_seq=1 Time exceeded: Hop limit) and counted in the summary's",
            "errors. A failed send is told on stderr as it happens, in words.",
            "Ctrl-C stops at once and prints the summary of what was sent; a second Ctrl-C",
            "exits at once. SIGQUIT (Ctrl-\\) prints the statistics so far on stderr and goes on:",
            "ping's line for one TARGET, fping's line per target for several.",
            "",
            "Exit status: with one TARGET as ping's: 0 when at least one reply came (with -c and",
            "-w: COUNT replies), 1 when none did; with several TARGETs as fping's: 0 when every",
            "target answered (with -c and -w: with COUNT replies), 1 when any did not. Either way",
            "2 for a bad command line, a target that does not resolve, a stack that cannot be",
            "opened or when every send failed, and 130 after a second Ctrl-C.");

    /** The targets as the user typed them: dotted quads or host names, resolved later. */
    List<String> targets = List.of("127.0.0.1");
    /** The first of them, which a run of one target names. */
    String target = "127.0.0.1";
    /** -4 or -6; neither: a name's first address. */
    Family family = Family.ANY;
    /** Whether a target was given rather than the default. */
    boolean targetGiven;
    /** A dotted quad or an interface name; null for the kernel's choice. */
    String source;
    /** Probes per target; 0 for none given: until interrupted or the deadline. */
    int count;
    int intervalMillis = 1000;
    /** Whether -i or --interval was given, which -f leaves alone. */
    boolean intervalGiven;
    int timeoutMillis = 1000;
    /** -w: the run ends this long after its start; 0 for none. */
    int deadlineMillis;
    int size = 56;
    int ttl = 64;
    int tos;
    /** DF on every probe, as ping's -M do. */
    boolean dontFragment = true;
    Stack stack = Stack.RAW;
    /** --plot: the SVG file to draw the run into at its end; null for none. */
    String plot;
    /** Whether --stack named it: else the library falls back to the unprivileged stack where raw sockets are refused. */
    boolean stackGiven;
    boolean quiet;
    boolean json;
    boolean outstanding;
    boolean timestamps;
    boolean numeric;
    boolean audible;
    boolean flood;
    boolean help;
    boolean version;

    /** Whether the run has an end of its own: a count without a deadline. */
    boolean finite() {
        return count > 0 && deadlineMillis == 0;
    }

    /** Whether the run is ping's one-document kind: one target, finite. */
    boolean oneDocument() {
        return targets.size() == 1 && finite();
    }

    /**
     * The time between one target's probes in the schedule: -i's, or for -f without -i none
     * with an end (all at once) and without one the least that keeps a -W's worth of probes
     * in flight within what the echo API allows, to the microsecond.
     */
    double scheduleIntervalMillis() {
        if (!flood || intervalGiven || finite()) return intervalMillis;
        double micros = Math.ceil(timeoutMillis * 1000.0 / MAX_IN_FLIGHT);
        return Math.max(10, micros) / 1000;
    }

    /** Replies each target needs for exit status 0: -c with -w asks for COUNT, as ping. */
    int wantedReplies() {
        return count > 0 && deadlineMillis > 0 ? count : 1;
    }

    /** A command line that cannot be run; its message is the one line the user sees. */
    static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    private static final String SHORT_FLAGS = "qhVODnaf46";
    private static final String SHORT_WITH_VALUE = "ciWwstQMI";
    private static final Pattern DECIMAL = Pattern.compile("[0-9]+(\\.[0-9]*)?|\\.[0-9]+");

    static Options parse(String[] args) throws UsageException {
        Options options = new Options();
        List<String> positional = new ArrayList<>();
        List<String> targetOptions = new ArrayList<>();
        boolean optionsEnded = false;
        for (int i = 0; i < args.length; i++) {
            String arg = args[i];
            if (optionsEnded || !arg.startsWith("-") || arg.equals("-")) {
                positional.add(arg);
            } else if (arg.equals("--")) {
                optionsEnded = true;
            } else if (arg.startsWith("--")) {
                int equals = arg.indexOf('=');
                String name = equals > 0 ? arg.substring(0, equals) : arg;
                String value = equals > 0 ? arg.substring(equals + 1) : null;
                switch (name) {
                    case "--json", "--quiet", "--help", "--version" -> {
                        if (value != null) throw new UsageException(name + " takes no value");
                        switch (name) {
                            case "--json" -> options.json = true;
                            case "--quiet" -> options.quiet = true;
                            case "--help" -> options.help = true;
                            default -> options.version = true;
                        }
                        // As getopt reads it: what follows help is not looked at.
                        if (options.help || options.version) return options;
                    }
                    case "--target", "--source", "--count", "--interval", "--timeout", "--deadline", "--size", "--ttl",
                            "--tos", "--stack", "--plot" -> {
                        if (value == null) {
                            if (i + 1 >= args.length) throw new UsageException(name + " needs a value");
                            value = args[++i];
                        }
                        if (name.equals("--target")) {
                            targetOptions.add(value);
                        } else {
                            options.set(name, value);
                        }
                    }
                    default -> throw new UsageException("unknown option " + name + " (see --help)");
                }
            } else {
                // Short options as getopt reads them: flags may be grouped, a value may follow at once.
                for (int at = 1; at < arg.length(); at++) {
                    char letter = arg.charAt(at);
                    if (SHORT_FLAGS.indexOf(letter) >= 0) {
                        switch (letter) {
                            case 'q' -> options.quiet = true;
                            case 'h' -> options.help = true;
                            case 'O' -> options.outstanding = true;
                            case 'D' -> options.timestamps = true;
                            case 'n' -> options.numeric = true;
                            case 'a' -> options.audible = true;
                            case 'f' -> options.flood = true;
                            case '4', '6' -> {
                                Family asked = letter == '4' ? Family.IPV4 : Family.IPV6;
                                // ping's words for both.
                                if (options.family != Family.ANY && options.family != asked) {
                                    throw new UsageException("only one -4 or -6 option may be specified");
                                }
                                options.family = asked;
                            }
                            default -> options.version = true;
                        }
                        if (options.help || options.version) return options;
                    } else if (SHORT_WITH_VALUE.indexOf(letter) >= 0) {
                        String value;
                        if (at + 1 < arg.length()) {
                            value = arg.substring(at + 1);
                        } else if (i + 1 < args.length) {
                            value = args[++i];
                        } else {
                            throw new UsageException("-" + letter + " needs a value");
                        }
                        options.set("-" + letter, value);
                        break;
                    } else {
                        throw new UsageException("unknown option -" + letter + " (see --help)");
                    }
                }
            }
        }
        if (!positional.isEmpty() && !targetOptions.isEmpty()) {
            throw new UsageException("the target is given twice: --target " + targetOptions.get(0) + " and "
                    + positional.get(0));
        }
        List<String> given = positional.isEmpty() ? targetOptions : positional;
        if (!given.isEmpty()) {
            options.targets = List.copyOf(given);
            options.target = given.get(0);
            options.targetGiven = true;
        } else if (options.family == Family.IPV6) {
            options.targets = List.of("::1");
            options.target = "::1";
        }
        if (options.targets.contains("")) throw new UsageException("the target is empty");
        if (options.stack == Stack.MAC && options.size < MIN_FRAME_SIZE) {
            throw new UsageException("--stack mac needs -s " + MIN_FRAME_SIZE + " at least: the first "
                    + MIN_FRAME_SIZE + " data bytes carry its send stamp and the probe's authenticator");
        }
        if (options.family == Family.IPV6 && options.size > MAX_IPV6_SIZE) {
            throw new UsageException("-s must be a whole number from " + MIN_SIZE + " to " + MAX_IPV6_SIZE
                    + " with -6 (the replies come behind a 40-byte IPv6 header), not '" + options.size + "'");
        }
        if (options.flood && !options.intervalGiven) options.intervalMillis = 0;
        // Without an end the schedule must space the probes (-f without -i spaces them itself).
        boolean spacedByI = !options.flood || options.intervalGiven;
        if (!options.finite() && spacedByI) {
            if (options.intervalMillis == 0) {
                throw new UsageException("-i 0 sends all probes at once, which needs -c and no -w");
            }
            if (options.timeoutMillis >= (MAX_IN_FLIGHT + 1L) * options.intervalMillis) {
                throw new UsageException("without -c, or with -w, -W must be shorter than " + (MAX_IN_FLIGHT + 1)
                        + " times -i: no more than " + MAX_IN_FLIGHT + " probes of a target wait at a time");
            }
        }
        return options;
    }

    private void set(String name, String value) throws UsageException {
        switch (name) {
            case "-c", "--count" -> count = whole(name, value, 1, MAX_COUNT);
            case "-i" -> {
                intervalMillis = seconds(name, value, 0, MAX_INTERVAL_MS);
                intervalGiven = true;
            }
            case "--interval" -> {
                intervalMillis = whole(name, value, 0, MAX_INTERVAL_MS);
                intervalGiven = true;
            }
            case "-W" -> timeoutMillis = seconds(name, value, 1, MAX_TIMEOUT_MS);
            case "--timeout" -> timeoutMillis = whole(name, value, 1, MAX_TIMEOUT_MS);
            case "-w" -> deadlineMillis = seconds(name, value, 1, MAX_DEADLINE_MS);
            case "--deadline" -> deadlineMillis = whole(name, value, 1, MAX_DEADLINE_MS);
            case "-s", "--size" -> size = whole(name, value, MIN_SIZE, MAX_SIZE);
            case "-t", "--ttl" -> ttl = whole(name, value, 1, 255);
            case "-Q", "--tos" -> tos = typeOfService(name, value);
            case "-M" -> dontFragment = switch (value) {
                case "do" -> true;
                case "dont" -> false;
                default -> throw new UsageException("-M must be do or dont, not '" + value + "'");
            };
            case "-I", "--source" -> {
                if (value.isEmpty()) throw new UsageException(name + " needs an address or an interface name");
                source = value;
            }
            case "--plot" -> {
                if (value.isEmpty()) throw new UsageException("--plot needs a file name");
                plot = value;
            }
            default -> {
                stack = stack(value);
                stackGiven = true;
            }
        }
    }

    private static int whole(String name, String value, int min, int max) throws UsageException {
        long parsed = -1;
        if (value.matches("[0-9]{1,10}")) parsed = Long.parseLong(value);
        if (parsed < min || parsed > max) {
            throw new UsageException(name + " must be a whole number from " + min + " to " + max + ", not '" + value
                    + "'");
        }
        return (int) parsed;
    }

    /** Seconds with decimals, as ping takes them; the library schedules in whole milliseconds. */
    private static int seconds(String name, String value, int minMillis, int maxMillis) throws UsageException {
        String range = name + " must be seconds from " + BigDecimal.valueOf(minMillis, 3).stripTrailingZeros()
                .toPlainString() + " to " + maxMillis / 1000 + " in steps of 0.001, not '" + value + "'";
        if (!DECIMAL.matcher(value).matches()) throw new UsageException(range);
        BigDecimal millis = new BigDecimal(value).movePointRight(3);
        if (millis.compareTo(BigDecimal.valueOf(minMillis)) < 0 || millis.compareTo(BigDecimal.valueOf(maxMillis)) > 0
                || millis.stripTrailingZeros().scale() > 0) {
            throw new UsageException(range);
        }
        return millis.intValueExact();
    }

    private static int typeOfService(String name, String value) throws UsageException {
        int parsed = -1;
        if (value.matches("0[xX][0-9a-fA-F]{1,2}")) parsed = Integer.parseInt(value.substring(2), 16);
        else if (value.matches("[0-9]{1,3}")) parsed = Integer.parseInt(value);
        if (parsed < 0 || parsed > 255) {
            throw new UsageException(name + " must be a byte, 0..255 or 0x00..0xff, not '" + value + "'");
        }
        return parsed;
    }

    private static Stack stack(String value) throws UsageException {
        for (Stack stack : Stack.values()) {
            if (stack.word.equals(value)) return stack;
        }
        throw new UsageException("--stack must be raw, pelkar, mac or unprivileged, not '" + value + "'");
    }
}
