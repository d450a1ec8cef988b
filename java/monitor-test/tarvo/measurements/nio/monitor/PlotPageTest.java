package tarvo.measurements.nio.monitor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.util.List;
import java.util.stream.Stream;
import javax.xml.parsers.DocumentBuilderFactory;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.w3c.dom.Document;
import tarvo.measurements.nio.echo.MonitorFixtures;
import tarvo.measurements.nio.plot.LatencyPlot;

class PlotPageTest {
    private static final List<TargetFigures> SERIES = series();

    private static List<TargetFigures> series() {
        TargetFigures v4 = new TargetFigures("www <&>", "192.0.2.1", "", "raw");
        TargetFigures v6 = new TargetFigures("www <&>", "2001:db8::1", "", "raw");
        TargetFigures gw = new TargetFigures("gw", "192.0.2.2", "", "raw");
        for (TargetFigures figures : List.of(v4, v6, gw)) {
            figures.started(Instant.parse("2027-01-02T10:00:00Z"), 100_000);
            for (int i = 0; i < 50; i++) figures.result(MonitorFixtures.reply(figures.address, 200 + i, 0, i * 100_000L));
        }
        return List.of(v4, v6, gw);
    }

    static Stream<Arguments> table() {
        String www = "target=www+%3C%26%3E";
        return Stream.of(
                Arguments.of(www, 200, PlotPage.SVG, 2),
                Arguments.of(www + "&family=ipv6", 200, PlotPage.SVG, 1),
                Arguments.of("target=gw", 200, PlotPage.SVG, 1),
                Arguments.of("target=gw&family=ipv6", 404, PlotPage.TEXT, 0),
                Arguments.of("target=nobody", 404, PlotPage.TEXT, 0),
                Arguments.of("target=gw&family=ipx", 400, PlotPage.TEXT, 0),
                Arguments.of(null, 200, PlotPage.HTML, 0));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("table")
    void aQueryGetsItsPanelsOrAReason(String query, int status, String type, int panels) throws Exception {
        PlotPage.Reply reply = PlotPage.render(SERIES, query);
        assertEquals(status, reply.status(), reply.body());
        assertEquals(type, reply.type());
        if (type.equals(PlotPage.SVG)) {
            Document svg = DocumentBuilderFactory.newInstance().newDocumentBuilder()
                    .parse(new ByteArrayInputStream(reply.body().getBytes(StandardCharsets.UTF_8)));
            assertEquals(String.valueOf(LatencyPlot.height(panels)), svg.getDocumentElement().getAttribute("height"));
            assertEquals(panels, svg.getElementsByTagName("g").getLength() - 1, "panels beside the legend");
            assertTrue(svg.getDocumentElement().getTextContent().contains(query.startsWith("target=gw") ? "gw (192.0.2.2)"
                    : "www <&> (" + (panels == 1 ? "2001:db8::1" : "192.0.2.1") + ")"));
        }
    }

    @Test
    void theListLinksEveryTargetOnceEscaped() {
        String html = PlotPage.render(SERIES, "").body();
        assertTrue(html.contains("<a href=\"/plot?target=www+%3C%26%3E\">www &lt;&amp;&gt;</a>"), html);
        assertTrue(html.contains("<a href=\"/plot?target=gw\">gw</a>"), html);
        assertEquals(2, html.split("<li>").length - 1);
    }

    @Test
    void theNotFoundReasonNamesTheTarget() {
        assertEquals("no target named \"nobody\" is probed\n", PlotPage.render(SERIES, "target=nobody").body());
    }
}
