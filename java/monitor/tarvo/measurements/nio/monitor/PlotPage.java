package tarvo.measurements.nio.monitor;

import java.net.URLDecoder;
import java.net.URLEncoder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import tarvo.measurements.nio.plot.LatencyPlot;
import tarvo.measurements.nio.plot.PlotSeries;

/**
 * The /plot page: /plot?target=NAME draws the target's recent round trips as the probe's --plot
 * does, a panel per family it is probed on (&amp;family=ipv4 or ipv6 for one); without a target,
 * a list of the targets with links.
 */
final class PlotPage {
    static final String SVG = "image/svg+xml";
    static final String TEXT = "text/plain; charset=utf-8";
    static final String HTML = "text/html; charset=utf-8";

    /** A page to send: its status, content type and text. */
    record Reply(int status, String type, String body) {
    }

    private PlotPage() {
    }

    static Reply render(List<TargetFigures> series, String rawQuery) {
        String target = null;
        String family = null;
        if (rawQuery != null) {
            for (String pair : rawQuery.split("&")) {
                int equals = pair.indexOf('=');
                String key = decode(equals < 0 ? pair : pair.substring(0, equals));
                String value = equals < 0 ? "" : decode(pair.substring(equals + 1));
                if (key.equals("target")) target = value;
                else if (key.equals("family")) family = value;
            }
        }
        if (target == null || target.isEmpty()) return new Reply(200, HTML, list(series));
        if (family != null && !family.equals("ipv4") && !family.equals("ipv6")) {
            return new Reply(400, TEXT, "family is ipv4 or ipv6, not \"" + family + "\"\n");
        }
        List<PlotSeries> panels = new ArrayList<>();
        boolean named = false;
        for (TargetFigures figures : series) {
            if (!figures.name.equals(target)) continue;
            named = true;
            if (family != null && !figures.family.equals(family)) continue;
            panels.add(new PlotSeries(figures.name + " (" + figures.address + ")", figures.plot()));
        }
        if (!named) return new Reply(404, TEXT, "no target named \"" + target + "\" is probed\n");
        if (panels.isEmpty()) return new Reply(404, TEXT, "target \"" + target + "\" is not probed on " + family + "\n");
        return new Reply(200, SVG, LatencyPlot.svg(panels));
    }

    private static String list(List<TargetFigures> series) {
        Set<String> names = new LinkedHashSet<>();
        for (TargetFigures figures : series) names.add(figures.name);
        StringBuilder html = new StringBuilder("<html><head><title>tarvonio monitor: latency</title></head><body>"
                + "<h1>Latency pictures</h1><ul>\n");
        for (String name : names) {
            html.append("<li><a href=\"/plot?target=").append(html(URLEncoder.encode(name, StandardCharsets.UTF_8)))
                    .append("\">").append(html(name)).append("</a></li>\n");
        }
        return html.append("</ul></body></html>\n").toString();
    }

    private static String decode(String text) {
        try {
            return URLDecoder.decode(text, StandardCharsets.UTF_8);
        } catch (IllegalArgumentException e) {
            return text;
        }
    }

    private static String html(String text) {
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\"", "&quot;");
    }
}
