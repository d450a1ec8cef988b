package tarvo.measurements.nio.plot;

import java.time.Instant;
import java.time.ZoneOffset;
import java.time.format.DateTimeFormatter;
import java.util.List;
import java.util.Locale;

/**
 * Round trips over time as smokeping draws them, written as plain SVG: a panel per target,
 * stacked, each with its name as title; per interval the median as a line coloured by the
 * interval's loss and the spread of its round trips as shaded bands (10th to 90th and 25th to
 * 75th percentiles); an interval that lost everything shaded over the panel's height; ICMP
 * errors marked by a triangle at the top, failed sends by a cross at the bottom; round trips
 * in milliseconds, time of day in UTC; one legend at the foot. The picture is
 * {@link #WIDTH} wide and {@link #height(int)} high.
 */
public final class LatencyPlot {
    /** The picture's width in pixels. */
    public static final int WIDTH = 800;
    static final int PANEL_HEIGHT = 280;
    static final int LEGEND_HEIGHT = 56;
    /** The plot area inside a panel: margins left, right, above and below. */
    static final int LEFT = 72;
    static final int RIGHT = 24;
    static final int TOP = 40;
    static final int BOTTOM = 48;

    /** smokeping's colours for loss: green without loss through blue and violet to red for all. */
    static final String[] LOSS_COLOURS = {"#1a9e00", "#00b8ff", "#0059ff", "#5e00ff", "#dd00ff", "#ff7f00", "#ff0000"};
    static final String[] LOSS_WORDS = {"0%", "\u2264 5%", "\u2264 10%", "\u2264 20%", "\u2264 50%", "< 100%", "100%"};
    static final String OUTER_BAND = "#d3d3d3";
    static final String INNER_BAND = "#a9a9a9";
    static final String ERROR_MARK = "#ff8c00";

    /** Steps of the time axis, in microseconds. */
    private static final long[] TIME_STEPS = {1_000, 2_000, 5_000, 10_000, 20_000, 50_000, 100_000, 200_000, 500_000,
        1_000_000L, 2_000_000L, 5_000_000L, 10_000_000L, 15_000_000L, 30_000_000L, 60_000_000L, 120_000_000L,
        300_000_000L, 600_000_000L, 900_000_000L, 1_800_000_000L, 3_600_000_000L, 7_200_000_000L, 10_800_000_000L,
        21_600_000_000L, 43_200_000_000L, 86_400_000_000L, 172_800_000_000L, 604_800_000_000L};
    private static final long DAY_MICROS = 86_400_000_000L;
    private static final int MOST_TIME_TICKS = 7;
    /** A generous width of one character of the 11-pixel font, for labels near the edge. */
    private static final double CHARACTER_WIDTH = 7;

    private LatencyPlot() {
    }

    /**
     * The picture's height for some panels.
     *
     * @param panels how many targets it shows
     * @return pixels
     */
    public static int height(int panels) {
        return panels * PANEL_HEIGHT + LEGEND_HEIGHT;
    }

    /**
     * The picture of some targets.
     *
     * @param panels one series per target, drawn from the top in this order
     * @return an SVG document (UTF-8 text)
     */
    public static String svg(List<PlotSeries> panels) {
        if (panels.isEmpty()) throw new IllegalArgumentException("no targets to draw");
        int height = height(panels.size());
        StringBuilder svg = new StringBuilder(4096);
        svg.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
                .append("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"").append(WIDTH).append("\" height=\"")
                .append(height).append("\" viewBox=\"0 0 ").append(WIDTH).append(' ').append(height)
                .append("\" font-family=\"sans-serif\" font-size=\"11\">\n")
                .append("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n");
        for (int i = 0; i < panels.size(); i++) panel(svg, panels.get(i), i * PANEL_HEIGHT);
        legend(svg, panels.size() * PANEL_HEIGHT);
        return svg.append("</svg>\n").toString();
    }

    /** Which of {@link #LOSS_COLOURS} an interval's loss takes. */
    static int lossShade(double percent) {
        if (percent <= 0) return 0;
        if (percent <= 5) return 1;
        if (percent <= 10) return 2;
        if (percent <= 20) return 3;
        if (percent <= 50) return 4;
        if (percent < 100) return 5;
        return 6;
    }

    private static void panel(StringBuilder svg, PlotSeries series, int top) {
        double left = LEFT;
        double right = WIDTH - RIGHT;
        double upper = top + TOP;
        double lower = top + PANEL_HEIGHT - BOTTOM;
        svg.append("<g class=\"panel\">\n");
        svg.append("<text class=\"title\" x=\"").append(LEFT).append("\" y=\"").append(top + 22)
                .append("\" font-size=\"14\" font-weight=\"bold\">").append(Xml.text(series.name())).append("</text>\n");

        List<PlotInterval> intervals = series.intervals();
        long from = Long.MAX_VALUE;
        long to = Long.MIN_VALUE;
        long step = 0;
        double highest = 0;
        for (PlotInterval interval : intervals) {
            from = Math.min(from, micros(interval.start()));
            to = Math.max(to, end(interval));
            step = Math.max(step, interval.lengthMicros());
            if (interval.spread().isPresent()) highest = Math.max(highest, interval.spread().get().p90Micros());
        }
        if (intervals.isEmpty()) {
            from = micros(Instant.now());
            to = from;
        }
        if (to - from < 1_000) {
            // Probes of one moment: a second around it.
            from -= 500_000;
            to += 500_000;
        }
        if (step > 0) {
            svg.append("<text x=\"").append(fixed(right)).append("\" y=\"").append(top + 22)
                    .append("\" text-anchor=\"end\" fill=\"#555555\">median and spread per ").append(seconds(step))
                    .append("</text>\n");
        }
        Axis time = new Axis(from, to, left, right);
        double topMillis = roundTripTop(highest / 1000);
        Axis roundTrip = new Axis(0, topMillis, lower, upper);

        svg.append("<rect class=\"area\" x=\"").append(fixed(left)).append("\" y=\"").append(fixed(upper))
                .append("\" width=\"").append(fixed(right - left)).append("\" height=\"").append(fixed(lower - upper))
                .append("\" fill=\"#fbfbfb\" stroke=\"#808080\"/>\n");
        roundTripTicks(svg, roundTrip, topMillis, left, right);
        timeTicks(svg, time, from, to, upper, lower);
        svg.append("<text class=\"axis-title\" x=\"18\" y=\"").append(fixed((upper + lower) / 2))
                .append("\" text-anchor=\"middle\" transform=\"rotate(-90 18 ").append(fixed((upper + lower) / 2))
                .append(")\">round trip (ms)</text>\n");
        svg.append("<text class=\"axis-title\" x=\"").append(fixed((left + right) / 2)).append("\" y=\"")
                .append(fixed(lower + 36)).append("\" text-anchor=\"middle\">time (UTC, ")
                .append(DateTimeFormatter.ISO_LOCAL_DATE.format(Instant.ofEpochMilli(Math.floorDiv(from, 1000))
                        .atOffset(ZoneOffset.UTC)))
                .append(")</text>\n");

        for (PlotInterval interval : intervals) {
            double x0 = time.at(micros(interval.start()));
            double x1 = time.at(end(interval));
            double middle = (x0 + x1) / 2;
            // A point in time gets bands wide enough to see; any interval at least a line's width.
            double least = interval.lengthMicros() == 0 ? 8 : 2;
            if (x1 - x0 < least) {
                x0 = middle - least / 2;
                x1 = middle + least / 2;
            }
            String colour = LOSS_COLOURS[lossShade(interval.lossPercent())];
            if (interval.spread().isPresent()) {
                Spread spread = interval.spread().get();
                band(svg, "band-10-90", OUTER_BAND, x0, x1, roundTrip.at(spread.p90Micros() / 1000),
                        roundTrip.at(spread.p10Micros() / 1000));
                band(svg, "band-25-75", INNER_BAND, x0, x1, roundTrip.at(spread.p75Micros() / 1000),
                        roundTrip.at(spread.p25Micros() / 1000));
                double y = roundTrip.at(spread.medianMicros() / 1000);
                if (interval.lengthMicros() == 0) {
                    svg.append("<circle class=\"median\" cx=\"").append(fixed(middle)).append("\" cy=\"").append(fixed(y))
                            .append("\" r=\"3\" fill=\"").append(colour).append("\"/>\n");
                } else {
                    svg.append("<line class=\"median\" x1=\"").append(fixed(x0)).append("\" y1=\"").append(fixed(y))
                            .append("\" x2=\"").append(fixed(x1)).append("\" y2=\"").append(fixed(y))
                            .append("\" stroke=\"").append(colour).append("\" stroke-width=\"2\"/>\n");
                }
            } else if (interval.replies() == 0 && interval.tried() > 0) {
                svg.append("<rect class=\"lost\" x=\"").append(fixed(x0)).append("\" y=\"").append(fixed(upper))
                        .append("\" width=\"").append(fixed(x1 - x0)).append("\" height=\"").append(fixed(lower - upper))
                        .append("\" fill=\"").append(colour).append("\" fill-opacity=\"0.3\"><title>")
                        .append(interval.tried()).append(" probes, none answered</title></rect>\n");
            }
            if (interval.icmpErrors() > 0) {
                svg.append("<path class=\"icmp-error\" d=\"M").append(fixed(middle - 5)).append(' ').append(fixed(upper + 1))
                        .append(" h10 l-5 9 z\" fill=\"").append(ERROR_MARK).append("\"><title>")
                        .append(count(interval.icmpErrors(), "ICMP error")).append("</title></path>\n");
            }
            if (interval.sendFailures() > 0) {
                svg.append("<path class=\"send-failure\" d=\"M").append(fixed(middle - 4)).append(' ').append(fixed(lower - 10))
                        .append(" l8 8 m0 -8 l-8 8\" stroke=\"#000000\" stroke-width=\"2\"><title>")
                        .append(count(interval.sendFailures(), "failed send")).append("</title></path>\n");
            }
        }
        svg.append("</g>\n");
    }

    private static void band(StringBuilder svg, String kind, String fill, double x0, double x1, double y0, double y1) {
        double height = Math.max(1, y1 - y0);
        svg.append("<rect class=\"").append(kind).append("\" x=\"").append(fixed(x0)).append("\" y=\"")
                .append(fixed(y1 - height)).append("\" width=\"").append(fixed(x1 - x0)).append("\" height=\"")
                .append(fixed(height)).append("\" fill=\"").append(fill).append("\"/>\n");
    }

    private static void roundTripTicks(StringBuilder svg, Axis axis, double topMillis, double left, double right) {
        double step = niceStep(topMillis / 5);
        int decimals = Math.max(0, (int) Math.ceil(-Math.log10(step) - 1e-9));
        for (int k = 0; k * step <= topMillis * (1 + 1e-9); k++) {
            double y = axis.at(k * step);
            svg.append("<line class=\"grid\" x1=\"").append(fixed(left)).append("\" y1=\"").append(fixed(y))
                    .append("\" x2=\"").append(fixed(right)).append("\" y2=\"").append(fixed(y))
                    .append("\" stroke=\"#e0e0e0\"/>\n");
            svg.append("<text class=\"tick\" x=\"").append(fixed(left - 6)).append("\" y=\"").append(fixed(y + 4))
                    .append("\" text-anchor=\"end\">")
                    .append(String.format(Locale.ROOT, "%." + decimals + "f", k * step)).append("</text>\n");
        }
    }

    private static void timeTicks(StringBuilder svg, Axis axis, long from, long to, double upper, double lower) {
        long longest = TIME_STEPS[TIME_STEPS.length - 1];
        // Beyond the longest step, whole multiples of it: a year is some weeks a tick, not 52 ticks.
        long step = Math.multiplyExact(Math.max(1, ((to - from) / MOST_TIME_TICKS + longest - 1) / longest), longest);
        for (long candidate : TIME_STEPS) {
            if ((to - from) / candidate <= MOST_TIME_TICKS) {
                step = candidate;
                break;
            }
        }
        DateTimeFormatter format = DateTimeFormatter.ofPattern(step < 1_000_000 ? "HH:mm:ss.SSS"
                : step < 60_000_000 ? "HH:mm:ss" : step < DAY_MICROS ? "HH:mm" : "MM-dd", Locale.ROOT)
                .withZone(ZoneOffset.UTC);
        for (long tick = Math.floorDiv(from, step) * step + (Math.floorMod(from, step) == 0 ? 0 : step); tick <= to;
                tick = to - tick < step ? Long.MAX_VALUE : tick + step) {
            double x = axis.at(tick);
            svg.append("<line class=\"grid\" x1=\"").append(fixed(x)).append("\" y1=\"").append(fixed(upper))
                    .append("\" x2=\"").append(fixed(x)).append("\" y2=\"").append(fixed(lower + 4))
                    .append("\" stroke=\"#e0e0e0\"/>\n");
            String label = format.format(Instant.ofEpochSecond(Math.floorDiv(tick, 1_000_000L),
                    Math.floorMod(tick, 1_000_000L) * 1000L));
            // A label that would run off the picture's edge is left out; its grid line stays.
            if (x + label.length() * CHARACTER_WIDTH / 2 > WIDTH) continue;
            svg.append("<text class=\"tick\" x=\"").append(fixed(x)).append("\" y=\"").append(fixed(lower + 16))
                    .append("\" text-anchor=\"middle\">").append(label).append("</text>\n");
        }
    }

    private static void legend(StringBuilder svg, int top) {
        svg.append("<g class=\"legend\">\n");
        double y = top + 18;
        svg.append("<text x=\"").append(LEFT).append("\" y=\"").append(fixed(y + 4)).append("\">median, by loss:</text>\n");
        double x = LEFT + 100;
        for (int shade = 0; shade < LOSS_COLOURS.length; shade++) {
            svg.append("<line x1=\"").append(fixed(x)).append("\" y1=\"").append(fixed(y)).append("\" x2=\"")
                    .append(fixed(x + 16)).append("\" y2=\"").append(fixed(y)).append("\" stroke=\"")
                    .append(LOSS_COLOURS[shade]).append("\" stroke-width=\"3\"/>\n");
            svg.append("<text x=\"").append(fixed(x + 20)).append("\" y=\"").append(fixed(y + 4)).append("\">")
                    .append(Xml.text(LOSS_WORDS[shade])).append("</text>\n");
            x += 70;
        }
        y += 22;
        x = LEFT;
        svg.append("<rect x=\"").append(fixed(x)).append("\" y=\"").append(fixed(y - 6)).append("\" width=\"16\" height=\"12\" fill=\"")
                .append(OUTER_BAND).append("\"/>\n<text x=\"").append(fixed(x + 20)).append("\" y=\"").append(fixed(y + 4))
                .append("\">10th\u201390th percentile</text>\n");
        x += 150;
        svg.append("<rect x=\"").append(fixed(x)).append("\" y=\"").append(fixed(y - 6)).append("\" width=\"16\" height=\"12\" fill=\"")
                .append(INNER_BAND).append("\"/>\n<text x=\"").append(fixed(x + 20)).append("\" y=\"").append(fixed(y + 4))
                .append("\">25th\u201375th percentile</text>\n");
        x += 150;
        svg.append("<path d=\"M").append(fixed(x + 3)).append(' ').append(fixed(y - 5)).append(" h10 l-5 9 z\" fill=\"")
                .append(ERROR_MARK).append("\"/>\n<text x=\"").append(fixed(x + 20)).append("\" y=\"").append(fixed(y + 4))
                .append("\">ICMP errors</text>\n");
        x += 110;
        svg.append("<path d=\"M").append(fixed(x + 4)).append(' ').append(fixed(y - 4))
                .append(" l8 8 m0 -8 l-8 8\" stroke=\"#000000\" stroke-width=\"2\"/>\n<text x=\"").append(fixed(x + 20))
                .append("\" y=\"").append(fixed(y + 4)).append("\">failed sends</text>\n");
        svg.append("</g>\n");
    }

    /** The top of the round-trip axis: a little above the highest 90th percentile, on a step; 1 ms for none. */
    static double roundTripTop(double highestMillis) {
        if (!(highestMillis > 0)) return 1;
        double step = niceStep(highestMillis * 1.05 / 5);
        return Math.ceil(highestMillis * 1.05 / step - 1e-9) * step;
    }

    /** The least of 1, 2 and 5 times a power of ten that is at least the rough step. */
    static double niceStep(double rough) {
        double power = Math.pow(10, Math.floor(Math.log10(rough)));
        for (double factor : new double[] {1, 2, 5, 10}) {
            if (factor * power >= rough * (1 - 1e-9)) return factor * power;
        }
        return 10 * power;
    }

    private static long micros(Instant instant) {
        return Math.addExact(Math.multiplyExact(instant.getEpochSecond(), 1_000_000L), instant.getNano() / 1000);
    }

    /** An interval's end in microseconds, at the clock's last microsecond for lengths beyond it. */
    private static long end(PlotInterval interval) {
        long start = micros(interval.start());
        return interval.lengthMicros() > Long.MAX_VALUE - start ? Long.MAX_VALUE : start + interval.lengthMicros();
    }

    private static String count(int n, String what) {
        return n + " " + what + (n == 1 ? "" : "s");
    }

    private static String seconds(long micros) {
        String text = java.math.BigDecimal.valueOf(micros, 6).stripTrailingZeros().toPlainString();
        return text + " s";
    }

    private static String fixed(double value) {
        return String.format(Locale.ROOT, "%.1f", value);
    }

    /** A linear map from values to pixels. */
    private record Axis(double from, double to, double start, double end) {
        double at(double value) {
            return start + (value - from) / (to - from) * (end - start);
        }
    }
}
