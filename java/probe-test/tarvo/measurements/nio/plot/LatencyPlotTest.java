package tarvo.measurements.nio.plot;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.image.BufferedImage;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.LongStream;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.w3c.dom.Document;
import org.w3c.dom.Element;

/** The SVG writer on fixed intervals: what each kind of interval draws, escaping, axes, the rendering. */
class LatencyPlotTest {
    private static final Instant T0 = Instant.parse("2027-01-02T10:00:00Z");
    private static final long MINUTE = 60_000_000L;

    private static PlotInterval interval(int minute, long[] roundTrips, int lost, int errors, int failures) {
        return PlotInterval.of(T0.plusSeconds(60L * minute), MINUTE, roundTrips, lost, errors, failures);
    }

    private static long[] roundTrips(long from, long to) {
        return LongStream.rangeClosed(from, to).toArray();
    }

    static Stream<Arguments> kinds() {
        return Stream.of(
                // name, intervals, medians (lines, circles), the medians' colour, lost, errors, failed sends
                Arguments.of("no loss", List.of(interval(0, roundTrips(100, 119), 0, 0, 0),
                        interval(1, roundTrips(200, 219), 0, 0, 0), interval(2, roundTrips(150, 169), 0, 0, 0)),
                        3, 0, LatencyPlot.LOSS_COLOURS[0], 0, 0, 0),
                Arguments.of("partial loss", List.of(interval(0, roundTrips(100, 118), 1, 0, 0),
                        interval(1, roundTrips(100, 109), 10, 0, 0)), 2, 0, null, 0, 0, 0),
                Arguments.of("all lost", List.of(interval(0, roundTrips(100, 119), 0, 0, 0),
                        interval(1, new long[0], 20, 0, 0)), 1, 0, LatencyPlot.LOSS_COLOURS[0], 1, 0, 0),
                Arguments.of("errors and failed sends", List.of(interval(0, roundTrips(100, 102), 0, 2, 1),
                        interval(1, new long[0], 0, 3, 0)), 1, 0, LatencyPlot.LOSS_COLOURS[4], 1, 2, 1),
                Arguments.of("a single point", List.of(PlotInterval.of(T0, 0, new long[] {250}, 0, 0, 0)), 0, 1,
                        LatencyPlot.LOSS_COLOURS[0], 0, 0, 0));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("kinds")
    void eachKindOfIntervalDrawsItsMarks(String name, List<PlotInterval> intervals, int lines, int circles,
            String colour, int lost, int errors, int failures) throws Exception {
        Document picture = SvgPictures.parse(LatencyPlot.svg(List.of(new PlotSeries("192.0.2.1", intervals))));
        List<Element> medianLines = SvgPictures.elements(picture, "line", "median");
        List<Element> medianPoints = SvgPictures.elements(picture, "circle", "median");
        assertEquals(lines, medianLines.size(), "median lines");
        assertEquals(circles, medianPoints.size(), "median points");
        int withSpread = (int) intervals.stream().filter(i -> i.spread().isPresent()).count();
        assertEquals(withSpread, SvgPictures.elements(picture, "rect", "band-10-90").size(), "outer bands");
        assertEquals(withSpread, SvgPictures.elements(picture, "rect", "band-25-75").size(), "inner bands");
        assertEquals(lost, SvgPictures.elements(picture, "rect", "lost").size(), "intervals all lost");
        assertEquals(errors, SvgPictures.elements(picture, "path", "icmp-error").size(), "ICMP error marks");
        assertEquals(failures, SvgPictures.elements(picture, "path", "send-failure").size(), "failed-send marks");
        List<String> colours = new ArrayList<>();
        for (Element line : medianLines) colours.add(line.getAttribute("stroke"));
        for (Element point : medianPoints) colours.add(point.getAttribute("fill"));
        if (colour != null) {
            colours.forEach(c -> assertEquals(colour, c, "the median's colour for its loss"));
        } else {
            // 1 of 20 lost (5%) and 10 of 20 (50%).
            assertEquals(List.of(LatencyPlot.LOSS_COLOURS[1], LatencyPlot.LOSS_COLOURS[4]), colours);
        }
        for (Element lostInterval : SvgPictures.elements(picture, "rect", "lost")) {
            assertEquals(LatencyPlot.LOSS_COLOURS[6], lostInterval.getAttribute("fill"));
        }
    }

    @ParameterizedTest(name = "{0}% lost")
    @CsvSource({"0, 0", "0.01, 1", "5, 1", "5.01, 2", "10, 2", "20, 3", "50, 4", "50.1, 5", "99.9, 5", "100, 6"})
    void lossTakesSmokepingsShades(double percent, int shade) {
        assertEquals(shade, LatencyPlot.lossShade(percent));
    }

    @Test
    void theSpreadIsTheSummariesPercentilesAndTheMedianSitsInItsBands() throws Exception {
        Spread spread = Spread.of(roundTrips(1, 20));
        assertEquals(new Spread(2, 5, 10, 15, 18), spread);
        Document picture = SvgPictures.parse(LatencyPlot.svg(List.of(new PlotSeries("t",
                List.of(PlotInterval.of(T0, MINUTE, new long[] {10_000, 20_000, 30_000, 40_000, 50_000}, 0, 0, 0))))));
        Element outer = SvgPictures.elements(picture, "rect", "band-10-90").get(0);
        Element inner = SvgPictures.elements(picture, "rect", "band-25-75").get(0);
        double median = Double.parseDouble(SvgPictures.elements(picture, "line", "median").get(0).getAttribute("y1"));
        double outerTop = Double.parseDouble(outer.getAttribute("y"));
        double innerTop = Double.parseDouble(inner.getAttribute("y"));
        double innerBottom = innerTop + Double.parseDouble(inner.getAttribute("height"));
        double outerBottom = outerTop + Double.parseDouble(outer.getAttribute("height"));
        assertTrue(outerTop < innerTop && innerTop < median && median < innerBottom && innerBottom < outerBottom,
                outerTop + " " + innerTop + " " + median + " " + innerBottom + " " + outerBottom);
    }

    @Test
    void axesCarryTheirUnitsAndTicksOnRoundNumbers() throws Exception {
        List<PlotInterval> tenMinutes = new ArrayList<>();
        // The highest 90th percentile is 34 us: the axis goes to 0.04 ms.
        for (int m = 0; m < 10; m++) tenMinutes.add(interval(m, roundTrips(20, 35), 0, 0, 0));
        Document picture = SvgPictures.parse(LatencyPlot.svg(List.of(new PlotSeries("t", tenMinutes))));
        List<String> ticks = new ArrayList<>();
        for (Element tick : SvgPictures.elements(picture, "text", "tick")) ticks.add(tick.getTextContent());
        assertEquals(List.of("0.00", "0.01", "0.02", "0.03", "0.04", "10:00", "10:02", "10:04", "10:06", "10:08", "10:10"),
                ticks);
        List<String> titles = new ArrayList<>();
        for (Element title : SvgPictures.elements(picture, "text", "axis-title")) titles.add(title.getTextContent());
        assertEquals(List.of("round trip (ms)", "time (UTC, 2027-01-02)"), titles);
    }

    @ParameterizedTest(name = "{0} ms highest: axis to {1} ms")
    @CsvSource({"0, 1", "0.034, 0.04", "0.95, 1", "12.3, 15", "950, 1000", "1.9, 2"})
    void theRoundTripAxisEndsOnAStepAboveTheHighest(double highest, double top) {
        assertEquals(top, LatencyPlot.roundTripTop(highest), 1e-9);
    }

    static Stream<Arguments> extremes() {
        long week = 7 * 24 * 60 * MINUTE;
        return Stream.of(
                Arguments.of("the largest round trips a spread holds", List.of(new PlotInterval(T0, MINUTE, 1, 0, 0, 0,
                        java.util.Optional.of(new Spread(0, 0, 0, Double.MAX_VALUE, Double.MAX_VALUE))))),
                Arguments.of("a year of weekly intervals", LongStream.range(0, 53)
                        .mapToObj(w -> PlotInterval.of(T0.plusNanos(w * week * 1000), week, new long[] {100}, 0, 0, 0))
                        .toList()),
                Arguments.of("one interval lasting millennia", List.of(PlotInterval.of(T0, Long.MAX_VALUE / 1000,
                        new long[] {100}, 0, 0, 0))));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("extremes")
    void extremeIntervalsDrawFiniteCoordinatesAndFewTicks(String name, List<PlotInterval> intervals) throws Exception {
        Document picture = SvgPictures.parse(LatencyPlot.svg(List.of(new PlotSeries("t", intervals))));
        org.w3c.dom.NodeList all = picture.getElementsByTagName("*");
        for (int i = 0; i < all.getLength(); i++) {
            Element element = (Element) all.item(i);
            for (String attribute : new String[] {"x", "y", "width", "height", "x1", "y1", "x2", "y2", "cx", "cy"}) {
                String value = element.getAttribute(attribute);
                if (value.isEmpty() || value.endsWith("%")) continue;
                assertTrue(Double.isFinite(Double.parseDouble(value)), element.getTagName() + " " + attribute + "=" + value);
            }
        }
        int timeTicks = 0;
        for (Element tick : SvgPictures.elements(picture, "text", "tick")) {
            if (!"end".equals(tick.getAttribute("text-anchor"))) timeTicks++;
        }
        assertTrue(timeTicks >= 1 && timeTicks <= 8, timeTicks + " time ticks");
        int roundTripTicks = SvgPictures.elements(picture, "text", "tick").size() - timeTicks;
        assertTrue(roundTripTicks >= 2 && roundTripTicks <= 12, roundTripTicks + " round-trip ticks");
    }

    @Test
    void namesAreEscapedAndTextXmlCannotHoldIsReplaced() throws Exception {
        String name = "a<b & \"c\" 'd' \u0001 \ud800 \u00e9\ud83d\ude00";
        Document picture = SvgPictures.parse(LatencyPlot.svg(List.of(new PlotSeries(name, List.of()))));
        assertEquals("a<b & \"c\" 'd' \ufffd \ufffd \u00e9\ud83d\ude00",
                SvgPictures.elements(picture, "text", "title").get(0).getTextContent());
    }

    @Test
    void rendersToAPictureOfItsSizeWithItsColours(@TempDir Path folder) throws Exception {
        List<PlotInterval> steady = new ArrayList<>();
        List<PlotInterval> troubled = new ArrayList<>();
        for (int m = 0; m < 30; m++) {
            steady.add(interval(m, roundTrips(400 + 10 * (m % 7), 600 + 20 * (m % 5)), 0, 0, 0));
            troubled.add(m % 10 == 9 ? interval(m, new long[0], 20, 0, 0)
                    : interval(m, roundTrips(800, 815 + m), m % 4, m % 6 == 0 ? 1 : 0, m == 13 ? 2 : 0));
        }
        Path svg = folder.resolve("plot.svg");
        Files.writeString(svg, LatencyPlot.svg(List.of(new PlotSeries("steady", steady),
                new PlotSeries("troubled", troubled))), StandardCharsets.UTF_8);
        BufferedImage image = SvgPictures.render(svg);
        SvgPictures.assertDrawn(image, LatencyPlot.WIDTH, LatencyPlot.height(2));
        // The first panel's medians in green, the second's losses in their shades and its errors' marks.
        assertTrue(SvgPictures.near(image, LatencyPlot.LOSS_COLOURS[0], 0, LatencyPlot.PANEL_HEIGHT) > 100,
                "green medians in the first panel");
        int second = LatencyPlot.PANEL_HEIGHT;
        assertTrue(SvgPictures.near(image, LatencyPlot.LOSS_COLOURS[3], second, 2 * second) > 20,
                "violet medians of 15% loss in the second panel");
        assertTrue(SvgPictures.near(image, LatencyPlot.ERROR_MARK, second, 2 * second) > 20, "ICMP error marks");
    }
}
