package tarvo.measurements.nio.probe;

/** The command line of the probe tool, checked before anything is opened. */
final class Options {
    static final int MAX_COUNT = 65535;
    static final int MAX_INTERVAL_MS = 60_000;
    static final int MIN_SIZE = 4;
    /** A reply longer than the library's 2048-byte receive buffer can never be read. */
    static final int MAX_SIZE = 2048 - 20 - 8;
    static final int MAX_TIMEOUT_MS = 3_600_000;

    static final String USAGE = String.join("\n",
            "usage: probe [options]",
            "Sends ICMP echo requests as one timed batch through the tarvonio raw socket stack",
            "and reports, for each probe, its actual send offset and the round trip time read",
            "from the send stamp written into the packet.",
            "",
            "  --target ADDR     address to probe, dotted quad (default 127.0.0.1)",
            "  --source ADDR     this machine's address to send from and listen on",
            "                    (default 127.0.0.1 for targets in 127.0.0.0/8, required otherwise)",
            "  --count N         number of probes, 1.." + MAX_COUNT + " (default 10)",
            "  --interval MS     milliseconds between scheduled probes, 0.." + MAX_INTERVAL_MS + " (default 10)",
            "  --size BYTES      ICMP payload bytes, " + MIN_SIZE + ".." + MAX_SIZE
                    + "; the first 4 hold the send stamp (default 56)",
            "  --stack NAME      raw or pelkar: the library stack that sends (default raw);",
            "                    the other one listens for the replies meanwhile",
            "  --timeout MS      how long to wait for replies once the batch is sent, 1.." + MAX_TIMEOUT_MS
                    + " (default 1000)",
            "  --json            print one JSON document instead of the table",
            "  --help            print this and exit",
            "",
            "Needs root or CAP_NET_RAW. A round trip ends when the library reads the reply, so it",
            "includes the listening thread's wake-up; a burst faster than that thread reads can",
            "overflow its socket's queue and shows as loss.",
            "Run directly, the library prints one line of its own (\"JavaTimeNanos : ...\") first;",
            "scripts/probe drops it, so that with --json stdout is the JSON document alone.",
            "Exit status: 0 when the probes were sent (lost replies included), 1 when the stack",
            "could not be opened, 2 for a bad command line.");

    String target = "127.0.0.1";
    String source;
    int count = 10;
    int interval = 10;
    int size = 56;
    String stack = "raw";
    int timeout = 1000;
    boolean json;
    boolean help;

    /** A command line that cannot be run; its message is the one line the user sees. */
    static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    static Options parse(String[] args) throws UsageException {
        Options options = new Options();
        for (String arg : args) {
            if (arg.equals("--help") || arg.equals("-h")) {
                options.help = true;
                return options;
            }
        }
        boolean sourceGiven = false;
        for (int i = 0; i < args.length; i++) {
            String arg = args[i];
            String name = arg;
            String value = null;
            int equals = arg.indexOf('=');
            if (arg.startsWith("--") && equals > 0) {
                name = arg.substring(0, equals);
                value = arg.substring(equals + 1);
            }
            switch (name) {
                case "--json" -> {
                    if (value != null) throw new UsageException("--json takes no value");
                    options.json = true;
                }
                case "--target", "--source", "--count", "--interval", "--size", "--stack", "--timeout" -> {
                    if (value == null) {
                        if (i + 1 >= args.length) throw new UsageException(name + " needs a value");
                        value = args[++i];
                    }
                    switch (name) {
                        case "--target" -> options.target = address(name, value);
                        case "--source" -> {
                            options.source = address(name, value);
                            sourceGiven = true;
                        }
                        case "--count" -> options.count = integer(name, value, 1, MAX_COUNT);
                        case "--interval" -> options.interval = integer(name, value, 0, MAX_INTERVAL_MS);
                        case "--size" -> options.size = integer(name, value, MIN_SIZE, MAX_SIZE);
                        case "--timeout" -> options.timeout = integer(name, value, 1, MAX_TIMEOUT_MS);
                        default -> {
                            if (!value.equals("raw") && !value.equals("pelkar")) {
                                throw new UsageException("--stack must be raw or pelkar, not '" + value + "'");
                            }
                            options.stack = value;
                        }
                    }
                }
                default -> throw new UsageException(
                        (arg.startsWith("-") ? "unknown option " : "unexpected argument ") + arg + " (see --help)");
            }
        }
        if (!sourceGiven) {
            if (!isLoopback(options.target)) {
                throw new UsageException("--source is needed for a target outside 127.0.0.0/8:"
                        + " give this machine's address on the way to " + options.target);
            }
            options.source = "127.0.0.1";
        }
        return options;
    }

    private static int integer(String name, String value, int min, int max) throws UsageException {
        long parsed;
        try {
            parsed = Long.parseLong(value);
        } catch (NumberFormatException e) {
            parsed = Long.MIN_VALUE;
        }
        if (parsed < min || parsed > max) {
            throw new UsageException(name + " must be a whole number from " + min + " to " + max + ", not '"
                    + value + "'");
        }
        return (int) parsed;
    }

    /** Only plain dotted quads: the library's parser reads anything else as another address. */
    private static String address(String name, String value) throws UsageException {
        if (octets(value) == null) {
            throw new UsageException(name + " must be an IPv4 address like 192.0.2.1, not '" + value + "'");
        }
        return value;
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

    static boolean isLoopback(String address) {
        byte[] bytes = octets(address);
        return bytes != null && bytes[0] == 127;
    }
}
