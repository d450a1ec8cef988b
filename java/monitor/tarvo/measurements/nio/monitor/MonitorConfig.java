package tarvo.measurements.nio.monitor;

import java.net.InetSocketAddress;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import tarvo.measurements.nio.echo.EchoFamily;
import tarvo.measurements.nio.echo.EchoStack;

/**
 * The monitor's configuration, read from a small file of lines (README, "The monitor"):
 * <pre>
 * listen 127.0.0.1:9386        # where /metrics is served (the default)
 * interval 1s                  # settings for the targets below: interval, timeout, payload,
 * timeout 1s                   #   ttl, tos, family, stack
 * target gw 192.0.2.1 site=hel   # NAME HOST, then settings or labels as key=value
 * </pre>
 * A setting line holds for every target line after it; a target line may set its own. Any other
 * key=value of a target line is a label. Values may be double-quoted, with \" \\ and \n inside;
 * # starts a comment outside quotes.
 */
record MonitorConfig(InetSocketAddress listen, List<Target> targets) {
    static final String DEFAULT_HOST = "127.0.0.1";
    static final int DEFAULT_PORT = 9386;
    /** Label names the monitor writes itself, or that name settings. */
    static final Set<String> RESERVED = Set.of("target", "address", "family", "stack", "le", "type", "code", "error",
            "interval", "timeout", "payload", "ttl", "tos", "job", "instance");

    /** How a target is probed; targets of equal settings share one run of the engine. */
    record Settings(double intervalMillis, long timeoutMillis, int payloadBytes, int ttl, int tos, EchoFamily family,
            EchoStack stack) {
        static final Settings DEFAULT = new Settings(1000, 1000, 56, 64, 0, EchoFamily.FIRST, EchoStack.RAW);
    }

    /** One label a target line gives. */
    record Label(String name, String value) {
    }

    /** One target line: its name (the target label), what it probes, how, and its labels. */
    record Target(String name, String host, Settings settings, List<Label> labels) {
    }

    /** A line that cannot be read, with where it is. */
    static final class Invalid extends Exception {
        private static final long serialVersionUID = 1;

        Invalid(String origin, int line, String message) {
            super(origin + ":" + line + ": " + message);
        }
    }

    private static final Pattern LABEL_NAME = Pattern.compile("[a-zA-Z_][a-zA-Z0-9_]*");
    private static final Pattern TIME = Pattern.compile("([0-9]+(?:\\.[0-9]+)?)(us|ms|s)");

    static MonitorConfig parse(String text, String origin) throws Invalid {
        InetSocketAddress listen = new InetSocketAddress(DEFAULT_HOST, DEFAULT_PORT);
        Settings defaults = Settings.DEFAULT;
        List<Target> targets = new ArrayList<>();
        Set<String> names = new HashSet<>();
        String[] lines = text.split("\n", -1);
        for (int number = 1; number <= lines.length; number++) {
            List<String> words;
            try {
                words = words(lines[number - 1]);
            } catch (IllegalArgumentException e) {
                throw new Invalid(origin, number, e.getMessage());
            }
            if (words.isEmpty()) continue;
            String key = words.get(0);
            try {
                if (key.equals("listen")) {
                    one(words);
                    listen = listenAddress(words.get(1));
                } else if (key.equals("target")) {
                    if (words.size() < 3) throw new IllegalArgumentException("a target line is: target NAME HOST [key=value]...");
                    String name = words.get(1);
                    if (!names.add(name)) throw new IllegalArgumentException("target " + name + " is named twice");
                    Settings settings = defaults;
                    List<Label> labels = new ArrayList<>();
                    Set<String> given = new HashSet<>();
                    for (String pair : words.subList(3, words.size())) {
                        int equals = pair.indexOf('=');
                        if (equals <= 0) throw new IllegalArgumentException("not key=value: " + pair);
                        String pairKey = pair.substring(0, equals);
                        String value = pair.substring(equals + 1);
                        if (!given.add(pairKey)) throw new IllegalArgumentException(pairKey + " given twice");
                        Settings set = setting(settings, pairKey, value);
                        if (set != null) {
                            settings = set;
                        } else {
                            checkLabelName(pairKey);
                            labels.add(new Label(pairKey, value));
                        }
                    }
                    for (Target other : targets) {
                        if (other.host.equals(words.get(2)) && other.settings.equals(settings)) {
                            throw new IllegalArgumentException(words.get(2) + " is probed by " + other.name
                                    + " already, with the same settings");
                        }
                    }
                    targets.add(new Target(name, words.get(2), settings, List.copyOf(labels)));
                } else {
                    one(words);
                    Settings set = setting(defaults, key, words.get(1));
                    if (set == null) throw new IllegalArgumentException("unknown setting " + key);
                    defaults = set;
                }
            } catch (IllegalArgumentException e) {
                throw new Invalid(origin, number, e.getMessage());
            }
        }
        return new MonitorConfig(listen, List.copyOf(targets));
    }

    private static void one(List<String> words) {
        if (words.size() != 2) throw new IllegalArgumentException(words.get(0) + " takes one value");
    }

    /** The settings with one changed, or null when key names no setting. */
    private static Settings setting(Settings s, String key, String value) {
        return switch (key) {
            case "interval" -> {
                double millis = micros(value, "interval") / 1000.0;
                if (millis < 0.01 || millis > 3_600_000) throw new IllegalArgumentException("interval out of 10us..3600s: " + value);
                yield new Settings(millis, s.timeoutMillis, s.payloadBytes, s.ttl, s.tos, s.family, s.stack);
            }
            case "timeout" -> {
                long micros = micros(value, "timeout");
                if (micros % 1000 != 0 || micros > 3_600_000_000L) {
                    throw new IllegalArgumentException("timeout not whole milliseconds up to 3600s: " + value);
                }
                yield new Settings(s.intervalMillis, micros / 1000, s.payloadBytes, s.ttl, s.tos, s.family, s.stack);
            }
            case "payload" -> new Settings(s.intervalMillis, s.timeoutMillis, number(value, "payload", 12, 2020), s.ttl,
                    s.tos, s.family, s.stack);
            case "ttl" -> new Settings(s.intervalMillis, s.timeoutMillis, s.payloadBytes, number(value, "ttl", 1, 255),
                    s.tos, s.family, s.stack);
            case "tos" -> new Settings(s.intervalMillis, s.timeoutMillis, s.payloadBytes, s.ttl,
                    number(value, "tos", 0, 255), s.family, s.stack);
            case "family" -> new Settings(s.intervalMillis, s.timeoutMillis, s.payloadBytes, s.ttl, s.tos, family(value),
                    s.stack);
            case "stack" -> new Settings(s.intervalMillis, s.timeoutMillis, s.payloadBytes, s.ttl, s.tos, s.family,
                    stack(value));
            default -> null;
        };
    }

    private static long micros(String value, String what) {
        Matcher m = TIME.matcher(value);
        if (!m.matches()) throw new IllegalArgumentException(what + " is not a time such as 1s, 500ms or 250us: " + value);
        double scale = switch (m.group(2)) {
            case "us" -> 1;
            case "ms" -> 1000;
            default -> 1_000_000;
        };
        double micros = Double.parseDouble(m.group(1)) * scale;
        if (micros > 1e13 || micros != Math.rint(micros)) throw new IllegalArgumentException(what + " not in whole microseconds: " + value);
        return (long) micros;
    }

    private static int number(String value, String what, int low, int high) {
        int n;
        try {
            n = value.startsWith("0x") ? Integer.parseInt(value.substring(2), 16) : Integer.parseInt(value);
        } catch (NumberFormatException e) {
            throw new IllegalArgumentException(what + " is not a number: " + value);
        }
        if (n < low || n > high) throw new IllegalArgumentException(what + " out of " + low + ".." + high + ": " + value);
        return n;
    }

    private static EchoFamily family(String value) {
        for (EchoFamily f : EchoFamily.values()) {
            if (f.name().toLowerCase(Locale.ROOT).equals(value)) return f;
        }
        throw new IllegalArgumentException("family is first, ipv4, ipv6 or both: " + value);
    }

    private static EchoStack stack(String value) {
        List<String> words = new ArrayList<>();
        for (EchoStack s : EchoStack.values()) {
            if (s.word().equals(value)) return s;
            words.add(s.word());
        }
        throw new IllegalArgumentException("stack is one of " + String.join(", ", words) + ": " + value);
    }

    private static void checkLabelName(String name) {
        if (!LABEL_NAME.matcher(name).matches() || name.startsWith("__")) {
            throw new IllegalArgumentException("not a label name (letters, digits, _; not __ first): " + name);
        }
        if (RESERVED.contains(name)) throw new IllegalArgumentException("label name " + name + " is the monitor's own");
    }

    /** host:port, [IPv6]:port, or :port for every address. */
    static InetSocketAddress listenAddress(String value) {
        int colon = value.lastIndexOf(':');
        if (colon < 0) throw new IllegalArgumentException("listen is HOST:PORT: " + value);
        String host = value.substring(0, colon);
        int port = number(value.substring(colon + 1), "listen port", 0, 65535);
        if (host.startsWith("[") && host.endsWith("]")) host = host.substring(1, host.length() - 1);
        else if (host.contains(":")) throw new IllegalArgumentException("an IPv6 listen address goes in brackets: " + value);
        return host.isEmpty() ? new InetSocketAddress(port) : new InetSocketAddress(host, port);
    }

    /** A line's words: blanks between, double quotes keep blanks and take \" \\ \n, # ends the line. */
    static List<String> words(String line) {
        List<String> words = new ArrayList<>();
        StringBuilder word = null;
        boolean quoted = false;
        for (int i = 0; i < line.length(); i++) {
            char c = line.charAt(i);
            if (quoted) {
                if (c == '"') {
                    quoted = false;
                } else if (c == '\\') {
                    if (++i == line.length()) break;
                    char next = line.charAt(i);
                    switch (next) {
                        case '"', '\\' -> word.append(next);
                        case 'n' -> word.append('\n');
                        default -> throw new IllegalArgumentException("unknown escape \\" + next);
                    }
                } else {
                    word.append(c);
                }
            } else if (c == '#') {
                break;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                if (word != null) words.add(word.toString());
                word = null;
            } else {
                if (word == null) word = new StringBuilder();
                if (c == '"') quoted = true;
                else word.append(c);
            }
        }
        if (quoted) throw new IllegalArgumentException("a quote is not closed");
        if (word != null) words.add(word.toString());
        return words;
    }
}
