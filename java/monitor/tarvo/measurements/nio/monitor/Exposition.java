package tarvo.measurements.nio.monitor;

/**
 * Prometheus' text exposition format, version 0.0.4, written into a StringBuilder: a family's
 * HELP and TYPE lines, samples with their labels, and histograms with cumulative buckets, the
 * +Inf bucket, _sum and _count. Times are kept in whole microseconds and written as exact decimal
 * seconds, so bucket bounds read the same at every scrape and sums carry no rounding.
 */
final class Exposition {
    static final String CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

    private final StringBuilder out;

    Exposition(StringBuilder out) {
        this.out = out;
    }

    /** The HELP and TYPE lines that open a family; its samples follow before the next family. */
    void family(String name, String type, String help) {
        out.append("# HELP ").append(name).append(' ');
        escapeHelp(help, out);
        out.append("\n# TYPE ").append(name).append(' ').append(type).append('\n');
    }

    /** A sample with an integer value; labels are rendered pairs ({@link #labels}) or "". */
    void sample(String name, String labels, long value) {
        head(name, labels, null, null).append(value).append('\n');
    }

    /** A sample with one more label pair after the rendered ones. */
    void sample(String name, String labels, String label, String labelValue, long value) {
        head(name, labels, label, labelValue).append(value).append('\n');
    }

    /** A sample whose value is a time in microseconds, written as seconds. */
    void seconds(String name, String labels, long micros) {
        appendSeconds(micros, head(name, labels, null, null)).append('\n');
    }

    /**
     * A histogram's lines for one series: counts holds the observations per bucket (counts[i]
     * those above bound i-1 and at most bound i; the last, those above every bound), which are
     * written cumulative, then the +Inf bucket, the sum and the count.
     */
    void histogram(String name, String labels, long[] boundsMicros, long[] counts, long sumMicros) {
        long cumulative = 0;
        String bucket = name + "_bucket";
        for (int i = 0; i < boundsMicros.length; i++) {
            cumulative += counts[i];
            head(bucket, labels, "le", null);
            appendSeconds(boundsMicros[i], out).append("\"} ").append(cumulative).append('\n');
        }
        cumulative += counts[boundsMicros.length];
        head(bucket, labels, "le", "+Inf").append(cumulative).append('\n');
        seconds(name + "_sum", labels, sumMicros);
        sample(name + "_count", labels, cumulative);
    }

    /**
     * The name, "{", the labels and one more pair, "}" and a space. With label given and
     * labelValue null the line stops inside that pair's open quote, for a value written after.
     */
    private StringBuilder head(String name, String labels, String label, String labelValue) {
        out.append(name);
        boolean any = !labels.isEmpty();
        if (!any && label == null) return out.append(' ');
        out.append('{').append(labels);
        if (label != null) {
            if (any) out.append(',');
            out.append(label).append("=\"");
            if (labelValue == null) return out;
            escapeLabelValue(labelValue, out);
            out.append('"');
        }
        return out.append("} ");
    }

    /** Label pairs name="value", comma-separated, values escaped; names as given (checked before). */
    static String labels(String... namesAndValues) {
        StringBuilder text = new StringBuilder();
        for (int i = 0; i + 1 < namesAndValues.length; i += 2) {
            if (i > 0) text.append(',');
            text.append(namesAndValues[i]).append("=\"");
            escapeLabelValue(namesAndValues[i + 1], text);
            text.append('"');
        }
        return text.toString();
    }

    /** A label value as the format takes it: backslash, double quote and line feed escaped. */
    static void escapeLabelValue(String value, StringBuilder out) {
        for (int i = 0; i < value.length(); i++) {
            char c = value.charAt(i);
            switch (c) {
                case '\\' -> out.append("\\\\");
                case '"' -> out.append("\\\"");
                case '\n' -> out.append("\\n");
                default -> out.append(c);
            }
        }
    }

    /** HELP text: backslash and line feed escaped, a double quote as it is. */
    static void escapeHelp(String text, StringBuilder out) {
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            switch (c) {
                case '\\' -> out.append("\\\\");
                case '\n' -> out.append("\\n");
                default -> out.append(c);
            }
        }
    }

    /** Microseconds as decimal seconds, exactly: 10 as 0.00001, 1500000 as 1.5, 0 as 0. */
    static StringBuilder appendSeconds(long micros, StringBuilder out) {
        if (micros < 0) {
            if (micros == Long.MIN_VALUE) return out.append("-9223372036854.775808");
            out.append('-');
            micros = -micros;
        }
        out.append(micros / 1_000_000);
        long fraction = micros % 1_000_000;
        if (fraction == 0) return out;
        out.append('.');
        int digits = 6;
        while (fraction % 10 == 0) {
            fraction /= 10;
            digits--;
        }
        String text = Long.toString(fraction);
        for (int pad = digits - text.length(); pad > 0; pad--) out.append('0');
        return out.append(text);
    }
}
