package tarvo.measurements.nio.monitor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.echo.MonitorFixtures;

class MetricsPageTest {
    private static String page(List<TargetFigures> series, Map<String, Long> drops) {
        MetricsPage.Body body = new MetricsPage().render(series, new MetricsPage.Process(drops, 2, 1));
        return new String(body.bytes(), 0, body.length(), StandardCharsets.UTF_8);
    }

    /** The page's lines that start with prefix. */
    private static List<String> lines(String page, String prefix) {
        List<String> found = new ArrayList<>();
        for (String line : page.split("\n")) {
            if (line.startsWith(prefix)) found.add(line);
        }
        return found;
    }

    @Test
    void everyOutcomeLandsInItsCounterAndTheRoundTripsInTheirBuckets() {
        TargetFigures gw = new TargetFigures("gw", "192.0.2.1", Exposition.labels("site", "a\"b"), "raw");
        gw.result(MonitorFixtures.reply("192.0.2.1", 10, 3));      // on the first bound: le 0.00001
        gw.result(MonitorFixtures.reply("192.0.2.1", 11, 7));      // just above it: le 0.00002
        gw.result(MonitorFixtures.reply("192.0.2.1", 20_000_000, 2_000_000));  // above every bound: +Inf only
        gw.result(MonitorFixtures.lost("192.0.2.1", 5));
        gw.result(MonitorFixtures.error("192.0.2.1", 11, 0, 5));
        gw.result(MonitorFixtures.error("192.0.2.1", 11, 0, 5));
        gw.result(MonitorFixtures.error("192.0.2.1", 3, 4, 5));
        gw.result(MonitorFixtures.sendFailed("192.0.2.1", 10065));
        gw.result(MonitorFixtures.notSent("192.0.2.1"));           // never left: counted nowhere
        gw.late();
        gw.duplicate();
        gw.duplicate();
        TargetFigures v6 = new TargetFigures("v6", "2001:db8::1", "", "pelkar");
        String page = page(List.of(gw, v6), Map.of("raw", 4L));
        String labels = "{target=\"gw\",address=\"192.0.2.1\",family=\"ipv4\",stack=\"raw\",site=\"a\\\"b\"";
        String v6Labels = "{target=\"v6\",address=\"2001:db8::1\",family=\"ipv6\",stack=\"pelkar\"";

        assertEquals(List.of("tarvo_echo_probes_sent_total" + labels + "} 7", "tarvo_echo_probes_sent_total" + v6Labels + "} 0"),
                lines(page, "tarvo_echo_probes_sent_total{"));
        assertEquals(List.of("tarvo_echo_replies_total" + labels + "} 3"), lines(page, "tarvo_echo_replies_total{target=\"gw\""));
        assertEquals(List.of("tarvo_echo_lost_total" + labels + "} 1"), lines(page, "tarvo_echo_lost_total{target=\"gw\""));
        assertEquals(List.of("tarvo_echo_icmp_errors_total" + labels + ",type=\"11\",code=\"0\"} 2",
                "tarvo_echo_icmp_errors_total" + labels + ",type=\"3\",code=\"4\"} 1"), lines(page, "tarvo_echo_icmp_errors_total{"));
        assertEquals(List.of("tarvo_echo_send_errors_total" + labels + ",error=\"10065\"} 1"),
                lines(page, "tarvo_echo_send_errors_total{"));
        assertEquals(List.of("tarvo_echo_late_replies_total" + labels + "} 1"), lines(page, "tarvo_echo_late_replies_total{target=\"gw\""));
        assertEquals(List.of("tarvo_echo_duplicate_replies_total" + labels + "} 2"),
                lines(page, "tarvo_echo_duplicate_replies_total{target=\"gw\""));

        List<String> rtt = lines(page, "tarvo_echo_rtt_seconds_bucket" + labels);
        assertEquals(Buckets.RTT.length + 1, rtt.size());
        assertEquals("tarvo_echo_rtt_seconds_bucket" + labels + ",le=\"0.00001\"} 1", rtt.get(0));
        assertEquals("tarvo_echo_rtt_seconds_bucket" + labels + ",le=\"0.00002\"} 2", rtt.get(1));
        assertEquals("tarvo_echo_rtt_seconds_bucket" + labels + ",le=\"10\"} 2", rtt.get(Buckets.RTT.length - 1));
        assertEquals("tarvo_echo_rtt_seconds_bucket" + labels + ",le=\"+Inf\"} 3", rtt.get(Buckets.RTT.length));
        assertEquals(List.of("tarvo_echo_rtt_seconds_sum" + labels + "} 20.000021"), lines(page, "tarvo_echo_rtt_seconds_sum" + labels));
        assertEquals(List.of("tarvo_echo_rtt_seconds_count" + labels + "} 3"), lines(page, "tarvo_echo_rtt_seconds_count" + labels));
        // Every probe that left has a lateness: the replies, the loss and the errors.
        assertEquals(List.of("tarvo_echo_send_lateness_seconds_count" + labels + "} 7"),
                lines(page, "tarvo_echo_send_lateness_seconds_count" + labels));
        assertEquals(List.of("tarvo_echo_send_lateness_seconds_sum" + labels + "} 2.00003"),
                lines(page, "tarvo_echo_send_lateness_seconds_sum" + labels));
        assertEquals(List.of("tarvo_echo_last_rtt_seconds" + labels + "} 20"), lines(page, "tarvo_echo_last_rtt_seconds{"));
        assertEquals(List.of("tarvo_echo_local_drops_total{stack=\"raw\"} 4"), lines(page, "tarvo_echo_local_drops_total{"));
        assertEquals(List.of("tarvo_monitor_targets 2"), lines(page, "tarvo_monitor_targets "));
        assertEquals(List.of("tarvo_monitor_reloads_total{result=\"success\"} 2", "tarvo_monitor_reloads_total{result=\"failure\"} 1"),
                lines(page, "tarvo_monitor_reloads_total{"));
    }

    @Test
    void everyFamilyIsDeclaredOnceBeforeItsSamples() {
        TargetFigures a = new TargetFigures("a", "192.0.2.1", "", "raw");
        a.result(MonitorFixtures.reply("192.0.2.1", 100, 1));
        String page = page(List.of(a, new TargetFigures("b", "192.0.2.2", "", "raw")), Map.of());
        List<String> declared = new ArrayList<>();
        String current = null;
        for (String line : page.split("\n")) {
            if (line.startsWith("# TYPE ")) {
                current = line.split(" ")[2];
                assertTrue(!declared.contains(current), "declared twice: " + current);
                declared.add(current);
            } else if (!line.startsWith("# HELP ")) {
                String name = line.split("[{ ]")[0];
                assertTrue(current != null && (name.equals(current) || name.matches(current + "_(bucket|sum|count)")),
                        name + " outside its family " + current);
            }
        }
        assertEquals(13, declared.size());
        assertTrue(page.endsWith("\n"));
    }
}
