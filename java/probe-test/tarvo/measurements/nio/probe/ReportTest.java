package tarvo.measurements.nio.probe;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Instant;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The report's arithmetic and its forms, against a fixed batch. */
class ReportTest {
    private static final long START = 5_000_000;
    private static final Instant WALL = Instant.parse("2024-03-01T12:00:00.000100Z");
    private static final long NONE = Report.NONE;

    private static Options options(int count, int intervalMillis) {
        Options options = new Options();
        options.target = "peer";
        options.count = count;
        options.intervalMillis = intervalMillis;
        return options;
    }

    private static Report report(Options options) {
        Report report = new Report(options, "192.0.2.2", "192.0.2.1", 4660);
        report.started(START, WALL);
        return report;
    }

    /** A reply echoing the stamp of a probe sent at sentMicros, read at receiveMicros. */
    private static String reply(Report report, int seq, long sentMicros, long receiveMicros) {
        return report.arrived(new Echo.Reply(seq, 63, 64, sentMicros & 0xFFFFFFFFL), receiveMicros);
    }

    /**
     * Six probes 10 ms apart: 1, 2 and 4 answered (2 twice), 3 failed with "message too
     * long", 5 lost, 6 never sent because Ctrl-C cancelled the batch.
     */
    private static Report fixedBatch() {
        Report report = report(options(6, 10));
        long[] sent = {START + 10, START + 10_020, NONE, START + 30_005, START + 40_040, NONE};
        assertNotNull(reply(report, 1, sent[0], sent[0] + 100));
        assertNotNull(reply(report, 2, sent[1], sent[1] + 300));
        assertNotNull(reply(report, 4, sent[3], sent[3] + 200));
        assertNotNull(reply(report, 2, sent[1], sent[1] + 900));
        report.batchSent(sent, List.of(10040), true);
        report.localDrops(2);
        return report;
    }

    @Test
    void countsAsPingAndSeparatesFailuresFromProbesNeverSent() {
        Report report = fixedBatch();
        assertEquals(5, report.transmitted(), "sent or failed");
        assertEquals(4, report.sent());
        assertEquals(1, report.failed());
        assertEquals(1, report.notSent());
        assertEquals(3, report.received());
        assertEquals(1, report.lost());
        assertEquals("40", report.lossPercent(), "2 of 5 transmitted without a reply");
        assertEquals(40, report.elapsedMillis(), "to the last probe that left");
        assertEquals(0, report.exitStatus());
    }

    @Test
    void roundTripsAndLatenessAsPingAndBeyond() {
        Report report = fixedBatch();
        long[] trips = report.roundTrips();
        assertArrayEquals(new long[] {100, 300, 200}, trips, "first reply of each, in sequence order");
        assertEquals(100, Report.min(trips));
        assertEquals(200.0, Report.mean(trips));
        assertEquals(300, Report.max(trips));
        assertEquals(Math.sqrt(20_000.0 / 3), Report.mdev(trips), 1e-9);
        assertEquals(200, Report.percentile(trips, 50));
        assertEquals(300, Report.percentile(trips, 90));
        assertEquals(300, Report.percentile(trips, 99));
        assertEquals(150.0, Report.jitter(trips), "(|300-100| + |200-300|) / 2");
        assertArrayEquals(new long[] {10, 20, 5, 40}, report.lateness());
    }

    @ParameterizedTest(name = "p{1} of 1..{0} is {2}")
    @CsvSource({"1, 50, 1", "1, 99, 1", "2, 50, 1", "2, 51, 2", "10, 90, 9", "100, 99, 99", "100, 50, 50",
            "101, 99, 100", "1000, 99, 990"})
    void percentilesByNearestRank(int n, int p, long expected) {
        long[] values = new long[n];
        // Shuffled, so that sorting is part of what is checked.
        for (int i = 0; i < n; i++) values[i] = (i * 7919L) % n + 1;
        assertEquals(expected, Report.percentile(values, p));
    }

    @Test
    void theSummaryHasPingsLinesAndThenWhatPingDoesNotKnow() {
        Report report = fixedBatch();
        assertEquals(String.join("\n",
                "interrupted: 1 of 6 probes not sent",
                "",
                "--- peer probe statistics ---",
                "5 packets transmitted, 3 received, +1 duplicates, +1 errors, 40% packet loss, time 40ms",
                "rtt min/avg/max/mdev = 0.100/0.200/0.300/0.082 ms",
                "rtt p50/p90/p99 = 0.200/0.300/0.300 ms, jitter 0.150 ms",
                "late min/avg/max = 0.005/0.019/0.040 ms (send time less scheduled time)",
                "send failed once (icmp_seq 3): message too long: the packet is larger than the path MTU (10040); the MTU of"
                        + " 192.0.2.1's interface is 1500, so -s 1472 at most",
                "dropped on this machine: 2 packets at the receive queue before the probe read them; up to that"
                        + " many of the lost replies never reached it, the network did not lose them",
                ""), report.summary(1500));
    }

    @Test
    void replyLinesAsPingWithTheLatenessBeside() {
        Report report = report(options(3, 1000));
        long sent = START + 1_000_250;
        assertEquals("64 bytes from 192.0.2.2: icmp_seq=2 ttl=63 time=12.3 ms late=0.250 ms",
                reply(report, 2, sent, sent + 12_345));
        assertEquals("64 bytes from 192.0.2.2: icmp_seq=2 ttl=63 time=123 ms late=0.250 ms (DUP!)",
                reply(report, 2, sent, sent + 123_456));
        assertEquals(1, report.received());
    }

    @ParameterizedTest(name = "{0} us as {1} ms")
    @CsvSource({"0, 0.000", "45, 0.045", "999, 0.999", "1000, 1.00", "9994, 9.99", "9995, 10.0", "99949, 99.9",
            "99950, 100", "123456, 123", "-250, -0.250"})
    void roundTripsPrintedAsPingPrintsThem(long micros, String text) {
        assertEquals(text, Report.pingMillis(micros));
    }

    @Test
    void theStampIsTakenModulo2To32AndStaleRepliesAreNotOurs() {
        long start = 0x1_FFFF_FF00L;
        Report report = new Report(options(2, 0), "192.0.2.2", "192.0.2.1", 1);
        report.started(start, WALL);
        long sent = 0x1_FFFF_FFF0L;
        assertNotNull(report.arrived(new Echo.Reply(1, 64, 64, sent & 0xFFFFFFFFL), 0x2_0000_0050L));
        // A reply from an earlier run of the same process: its stamp is from before this batch.
        assertNull(report.arrived(new Echo.Reply(2, 64, 64, (start - 2_000_000) & 0xFFFFFFFFL), start + 50));
        report.batchSent(new long[] {sent, start + 3}, List.of(), false);
        assertArrayEquals(new long[] {0x60}, report.roundTrips());
        assertEquals(1, report.lost());
    }

    /**
     * Where the kernel told a probe's transmit time, its round trip runs from there to the
     * reply's arrival; elsewhere from the stamp, as before. Lateness stays the send time's.
     */
    @Test
    void theRoundTripRunsFromTheKernelsTransmitTimeWhereThereIsOne() {
        Report report = report(options(3, 10));
        report.transmitTimesTold(true);
        assertTrue(report.header().endsWith(", raw stack, kernel transmit times"), report.header());
        reply(report, 1, START + 5, START + 105);
        reply(report, 2, START + 10_010, START + 10_090);
        report.batchSent(new long[] {START + 5, START + 10_010, START + 20_000},
                new long[] {START + 30, -1, START + 20_020}, List.of(), false);
        assertArrayEquals(new long[] {75, 80}, report.roundTrips());
        assertArrayEquals(new long[] {5, 10, 0}, report.lateness());
        String json = report.json(1500);
        for (String field : List.of("\"transmit_times\": true",
                "\"sent_at\": \"2024-03-01T12:00:00.000105Z\", \"tx_at\": \"2024-03-01T12:00:00.000130Z\","
                        + " \"late_us\": 5",
                "\"rtt_us\": 75, \"rtt_from\": \"kernel\"", "\"rtt_us\": 80, \"rtt_from\": \"stamp\"",
                "\"status\": \"lost\", \"sent_at\": \"2024-03-01T12:00:00.020100Z\","
                        + " \"tx_at\": \"2024-03-01T12:00:00.020120Z\"")) {
            assertTrue(json.contains(field), field + "\nmissing from\n" + json);
        }
        report.transmitTimesTold(false);
        assertTrue(report.header().endsWith(", raw stack, no kernel transmit times"), report.header());
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
            a reply came                           | 10 -1  | 10040       | false | 0
            probes left, no reply came             | 10 20  |             | false | 1
            every send failed                      | -1 -1  | 10040 10040 | false | 2
            Ctrl-C before anything was sent        | -1 -1  |             | true  | 1
            Ctrl-C after a failure, none sent else | -1 -1  | 10065       | true  | 2
            """)
    void exitStatusAsPing(String what, String times, String failures, boolean interrupted, int status) {
        Report report = report(options(2, 0));
        long[] sent = java.util.Arrays.stream(times.split(" ")).mapToLong(t -> t.equals("-1") ? NONE
                : START + Long.parseLong(t)).toArray();
        List<Integer> codes = failures == null ? List.of()
                : java.util.Arrays.stream(failures.split(" ")).map(Integer::valueOf).toList();
        if (sent[0] != NONE && status == 0) reply(report, 1, sent[0], sent[0] + 80);
        report.batchSent(sent, codes, interrupted);
        assertEquals(status, report.exitStatus(), what);
    }

    @Test
    void jsonCarriesEveryFieldOfTheReadme() {
        String json = fixedBatch().json(1500);
        for (String field : List.of("\"tool\": \"tarvonio probe\"", "\"version\": \"" + Report.VERSION + "\"",
                "\"start\": \"2024-03-01T12:00:00.000100Z\"", "\"target\": \"peer\"",
                "\"target_address\": \"192.0.2.2\"", "\"source\": \"192.0.2.1\"", "\"stack\": \"raw\"",
                "\"options\": {\"count\": 6, \"interval_ms\": 10, \"timeout_ms\": 1000, \"size\": 56, \"ttl\": 64,"
                        + " \"tos\": 0, \"dont_fragment\": true, \"identifier\": 4660}",
                "\"stack\": \"raw\",\n  \"adapter\": null,\n  \"gateway\": null,",
                "\"interrupted\": true",
                "{\"seq\": 1, \"scheduled_ms\": 0, \"status\": \"reply\", \"sent_at\": \"2024-03-01T12:00:00.000110Z\", \"tx_at\": null,"
                        + " \"late_us\": 10, \"error\": null, \"reply_at\": \"2024-03-01T12:00:00.000210Z\","
                        + " \"rtt_us\": 100, \"rtt_from\": \"stamp\", \"reply_ttl\": 63, \"reply_bytes\": 64}",
                "{\"seq\": 3, \"scheduled_ms\": 20, \"status\": \"send failed\", \"sent_at\": null, \"tx_at\": null, \"late_us\": null,"
                        + " \"error\": {\"code\": 10040, \"text\": \"message too long: the packet is larger than the"
                        + " path MTU (10040)\"}, \"reply_at\": null, \"rtt_us\": null, \"rtt_from\": null",
                "{\"seq\": 5, \"scheduled_ms\": 40, \"status\": \"lost\", \"sent_at\": \"2024-03-01T12:00:00.040140Z\"",
                "{\"seq\": 6, \"scheduled_ms\": 50, \"status\": \"not sent\", \"sent_at\": null, \"tx_at\": null, \"late_us\": null,"
                        + " \"error\": null",
                "\"transmitted\": 5,", "\"sent\": 4,", "\"errors\": 1,", "\"not_sent\": 1,", "\"received\": 3,",
                "\"lost\": 1,", "\"duplicates\": 1,", "\"local_drops\": 2,", "\"loss_percent\": 40,",
                "\"time_ms\": 40,",
                "\"rtt_us\": {\"min\": 100, \"avg\": 200, \"max\": 300, \"mdev\": 81.6, \"p50\": 200, \"p90\": 300,"
                        + " \"p99\": 300, \"jitter\": 150}",
                "\"late_us\": {\"min\": 5, \"avg\": 18.8, \"max\": 40}",
                "\"send_errors\": [\"send failed once (icmp_seq 3): message too long",
                "\"exit_status\": 0\n  }\n}\n")) {
            assertTrue(json.contains(field), field + "\nmissing from\n" + json);
        }
    }

    @ParameterizedTest(name = "{0} as {1}")
    @CsvSource(delimiter = '|', textBlock = """
            1           | 1
            1 2 3       | 1-3
            1 3 4 5 9   | 1 3-5 9
            7 8 10 11   | 7-8 10-11
            """)
    void failedSequencesAsRuns(String seqs, String runs) {
        assertEquals(runs, Report.ranges(java.util.Arrays.stream(seqs.split(" ")).map(Integer::valueOf).toList()));
    }

    /**
     * The MAC-level stack reports 0 for every frame it sent and -1 for a refused one, and
     * stamps all 64 bits: a send time is known from the reply that echoes it, or not at all.
     * Four frames 10 ms apart: 1 and 2 answered, 3 lost, 4 larger than the MTU.
     */
    @Test
    void theMacStacksSendTimesComeFromTheStampsItsRepliesEcho() {
        Options options = options(4, 10);
        options.stack = Options.Stack.MAC;
        Report report = report(options);
        long first = START + 15;
        long second = START + 10_040;
        assertEquals("64 bytes from 192.0.2.2: icmp_seq=1 ttl=63 time=0.120 ms late=0.015 ms",
                report.arrived(new Echo.Reply(1, 63, 64, first, Echo.FRAME_STAMP_BITS), first + 120));
        assertNotNull(report.arrived(new Echo.Reply(2, 63, 64, second, Echo.FRAME_STAMP_BITS), second + 80));
        assertNull(report.arrived(new Echo.Reply(3, 63, 64, START - 5_000, Echo.FRAME_STAMP_BITS), START + 90),
                "a stamp from before the batch: a reply to an earlier run");
        report.batchSent(new long[] {0, 0, 0, -1}, List.of(87), false);

        assertEquals(3, report.sent());
        assertEquals(1, report.failed());
        assertEquals(1, report.lost());
        assertArrayEquals(new long[] {120, 80}, report.roundTrips());
        assertArrayEquals(new long[] {15, 40}, report.lateness(), "known for the answered frames only");
        assertEquals(20, report.elapsedMillis(), "the lost third counts at its scheduled 20 ms");
        assertEquals(0, report.exitStatus());
        String summary = report.summary(1500);
        assertTrue(summary.contains("\nlate min/avg/max = 0.015/0.028/0.040 ms (send time less scheduled time)\n"
                + "send failed once (icmp_seq 4): invalid parameter: the frame is larger than the adapter's MTU (87);"
                + " the MTU of 192.0.2.1's interface is 1500, so -s 1472 at most\n"
                + "dropped on this machine: not told by the MAC-level stack\n"), summary);

        String json = report.json(1500);
        for (String field : List.of("\"stack\": \"mac\"",
                "{\"seq\": 1, \"scheduled_ms\": 0, \"status\": \"reply\", \"sent_at\": \"2024-03-01T12:00:00.000115Z\", \"tx_at\": null,"
                        + " \"late_us\": 15, \"error\": null, \"reply_at\": \"2024-03-01T12:00:00.000235Z\", \"rtt_us\": 120",
                "{\"seq\": 3, \"scheduled_ms\": 20, \"status\": \"lost\", \"sent_at\": null, \"tx_at\": null, \"late_us\": null,"
                        + " \"error\": null",
                "{\"seq\": 4, \"scheduled_ms\": 30, \"status\": \"send failed\", \"sent_at\": null, \"tx_at\": null, \"late_us\": null,"
                        + " \"error\": {\"code\": 87, \"text\": \"invalid parameter: the frame is larger than the"
                        + " adapter's MTU (87)\"}",
                "\"sent\": 3,", "\"local_drops\": null,", "\"late_us\": {\"min\": 15, \"avg\": 27.5, \"max\": 40}")) {
            assertTrue(json.contains(field), field + "\nmissing from\n" + json);
        }
    }

    @Test
    void lossIsGivenAsPingGivesIt() {
        Report report = report(options(3, 0));
        report.batchSent(new long[] {START, START + 1, START + 2}, List.of(), false);
        reply(report, 1, START, START + 10);
        assertEquals("66.6667", report.lossPercent());
    }
}
