package tarvo.measurements.nio.probe.trace;

import tarvo.measurements.nio.echo.EchoFamily;
import tarvo.measurements.nio.trace.TraceMethod;

/** scripts/trace's command line, in traceroute's and mtr's words. */
final class TraceOptions {
    static final String USAGE = String.join("\n",
            "usage: trace [options] TARGET",
            "  -4 | -6            trace IPv4 | IPv6 (a name's first address of that family)",
            "  -I                 ICMP echo probes (-M icmp)",
            "  -M icmp|udp        the method; udp (traceroute's) unless given",
            "  -f FIRST_TTL       the first hop probed (1)",
            "  -m MAX_TTL         the last hop probed (30)",
            "  -q NQUERIES        probes per hop (3; 1 a round with --report, as mtr)",
            "  -w WAIT            seconds each probe waits for its answer (1)",
            "  -n                 numeric addresses (always: no names are looked up)",
            "  --flow N           the flow all probes belong to, 0 to 65535 (random)",
            "  --report           mtr's report table over several rounds",
            "  -c N               rounds of --report (10)",
            "  -i SECONDS         between the rounds' starts (1)",
            "  --multipath        the hop graph of every path (MDA)",
            "  --json             one JSON document instead of the text",
            "  -h | --help        this text",
            "exit status: 0 when the destination answered, 1 when it did not, 2 for a failure");

    /** A command line that cannot be run: its message. */
    static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    EchoFamily family = EchoFamily.FIRST;
    TraceMethod method = TraceMethod.UDP;
    int firstHop = 1;
    int maxHop = 30;
    /** Unless given: traceroute's 3, mtr's 1 a round for --report. */
    int probes;
    long timeoutMillis = 1000;
    Integer flow;
    boolean report;
    int rounds = 10;
    double intervalMillis = 1000;
    boolean multipath;
    boolean json;
    boolean help;
    String target;

    static TraceOptions parse(String... args) throws UsageException {
        TraceOptions o = new TraceOptions();
        for (int i = 0; i < args.length; i++) {
            String arg = args[i];
            switch (arg) {
                case "-4" -> o.family = EchoFamily.IPV4;
                case "-6" -> o.family = EchoFamily.IPV6;
                case "-I" -> o.method = TraceMethod.ICMP;
                case "-n" -> { }
                case "--report", "-r" -> o.report = true;
                case "--multipath" -> o.multipath = true;
                case "--json" -> o.json = true;
                case "-h", "--help" -> o.help = true;
                case "-M" -> {
                    String how = value(args, ++i, arg);
                    if (how.equalsIgnoreCase("icmp")) o.method = TraceMethod.ICMP;
                    else if (how.equalsIgnoreCase("udp")) o.method = TraceMethod.UDP;
                    else throw new UsageException("-M takes icmp or udp: " + how);
                }
                case "-f" -> o.firstHop = integer(args, ++i, arg, 1, 255);
                case "-m" -> o.maxHop = integer(args, ++i, arg, 1, 255);
                case "-q" -> o.probes = integer(args, ++i, arg, 1, 10);
                case "-c" -> o.rounds = integer(args, ++i, arg, 1, 1_000_000);
                case "--flow" -> o.flow = integer(args, ++i, arg, 0, 65535);
                case "-w" -> o.timeoutMillis = Math.round(seconds(args, ++i, arg, 0, 3600) * 1000);
                case "-i" -> o.intervalMillis = seconds(args, ++i, arg, 0, 3600) * 1000;
                default -> {
                    if (arg.startsWith("-") && arg.length() > 1) throw new UsageException("unknown option " + arg);
                    if (o.target != null) throw new UsageException("one target only: " + o.target + " and " + arg);
                    o.target = arg;
                }
            }
        }
        if (o.probes == 0) o.probes = o.report ? 1 : 3;
        if (o.help) return o;
        if (o.target == null) throw new UsageException("no target");
        if (o.firstHop > o.maxHop) throw new UsageException("first hop " + o.firstHop + " past max hop " + o.maxHop);
        return o;
    }

    private static String value(String[] args, int at, String option) throws UsageException {
        if (at >= args.length) throw new UsageException(option + " needs a value");
        return args[at];
    }

    private static int integer(String[] args, int at, String option, int least, int most) throws UsageException {
        String text = value(args, at, option);
        try {
            int value = Integer.parseInt(text);
            if (value >= least && value <= most) return value;
        } catch (NumberFormatException e) {
            // Told below, as one out of range.
        }
        throw new UsageException(option + " takes " + least + " to " + most + ": " + text);
    }

    private static double seconds(String[] args, int at, String option, double least, double most) throws UsageException {
        String text = value(args, at, option);
        try {
            double value = Double.parseDouble(text);
            if (value >= least && value <= most) return value;
        } catch (NumberFormatException e) {
            // Told below.
        }
        throw new UsageException(option + " takes " + least + " to " + most + " seconds: " + text);
    }
}
