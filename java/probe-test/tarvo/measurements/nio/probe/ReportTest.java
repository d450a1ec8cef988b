package tarvo.measurements.nio.probe;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Instant;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.echo.EchoStack;
import tarvo.measurements.nio.echo.EchoSummary;
import tarvo.measurements.nio.echo.ProbeFixtures;

/** The report's forms, and the summary's arithmetic they show, against fixed runs. */
class ReportTest {
    private static final long START = 5_000_000;
    private static final Instant WALL = Instant.parse("2024-03-01T12:00:00.000100Z");

    private static Options options(int count, int intervalMillis) {
        Options options = new Options();
        options.target = "peer";
        options.count = count;
        options.intervalMillis = intervalMillis;
        return options;
    }

    private static ProbeFixtures run(EchoStack stack) {
        return new ProbeFixtures("peer", "192.0.2.2", "192.0.2.1", 4660, stack, WALL, START);
    }

    private static Report report(Options options, EchoResults results) {
        return new Report(options, results, null, null);
    }

    /**
     * Six probes 10 ms apart: 1, 2 and 4 answered (2 twice), 3 failed with "message too
     * long", 5 lost, 6 never sent because Ctrl-C cancelled the batch.
     */
    private static EchoResults fixedBatch() {
        return run(EchoStack.RAW)
                .reply(1, 0, START + 10, null, START + 110, 63, 64)
                .reply(2, 10, START + 10_020, null, START + 10_320, 63, 64)
                .sendFailed(3, 20, 10040)
                .reply(4, 30, START + 30_005, null, START + 30_205, 63, 64)
                .lost(5, 40, START + 40_040, null)
                .notSent(6, 50)
                .duplicates(1).localDrops(2).elapsedMillis(40).cancelled(true).build();
    }

    @Test
    void countsAsPingAndSeparatesFailuresFromProbesNeverSent() {
        EchoResults results = fixedBatch();
        EchoSummary summary = results.summary();
        assertEquals(5, summary.transmitted(), "sent or failed");
        assertEquals(4, summary.sent());
        assertEquals(1, summary.sendFailures());
        assertEquals(1, summary.notSent());
        assertEquals(3, summary.received());
        assertEquals(1, summary.lost());
        Report report = report(options(6, 10), results);
        assertEquals("40", report.lossPercent(), "2 of 5 transmitted without a reply");
        assertEquals(1, report.errors());
        assertEquals(0, report.exitStatus());
    }

    @Test
    void roundTripsAndLatenessAsPingAndBeyond() {
        EchoSummary summary = fixedBatch().summary();
        assertArrayEquals(new long[] {100, 300, 200}, summary.rttMicros(), "first reply of each, in sequence order");
        assertEquals(100, summary.minRttMicros().getAsLong());
        assertEquals(200.0, summary.avgRttMicros().getAsDouble());
        assertEquals(300, summary.maxRttMicros().getAsLong());
        assertEquals(Math.sqrt(20_000.0 / 3), summary.mdevRttMicros().getAsDouble(), 1e-9);
        assertEquals(200, summary.rttPercentileMicros(50).getAsLong());
        assertEquals(300, summary.rttPercentileMicros(90).getAsLong());
        assertEquals(300, summary.rttPercentileMicros(99).getAsLong());
        assertEquals(150.0, summary.jitterMicros().getAsDouble(), "(|300-100| + |200-300|) / 2");
        assertArrayEquals(new long[] {10, 20, 5, 40}, summary.latenessMicros());
    }

    @ParameterizedTest(name = "p{1} of 1..{0} is {2}")
    @CsvSource({"1, 50, 1", "1, 99, 1", "2, 50, 1", "2, 51, 2", "10, 90, 9", "100, 99, 99", "100, 50, 50",
            "101, 99, 100", "1000, 99, 990"})
    void percentilesByNearestRank(int n, int p, long expected) {
        ProbeFixtures run = run(EchoStack.RAW);
        // Shuffled, so that sorting is part of what is checked.
        for (int i = 0; i < n; i++) run.reply(i + 1, i, START, null, START + (i * 7919L) % n + 1, 64, 64);
        assertEquals(expected, run.build().summary().rttPercentileMicros(p).getAsLong());
    }

    @Test
    void theSummaryHasPingsLinesAndThenWhatPingDoesNotKnow() {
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
                ""), report(options(6, 10), fixedBatch()).summary(1500));
    }

    @Test
    void replyLinesAsPingWithTheLatenessBeside() {
        ProbeFixtures run = run(EchoStack.RAW);
        long sent = START + 1_000_250;
        assertEquals("64 bytes from 192.0.2.2: icmp_seq=2 ttl=63 time=12.3 ms late=0.250 ms",
                Report.replyLine(run.liveReply(2, 1000, sent, sent + 12_345, 63, 64), false));
        assertEquals("64 bytes from 192.0.2.2: icmp_seq=2 ttl=63 time=123 ms late=0.250 ms (DUP!)",
                Report.replyLine(run.liveReply(2, 1000, sent, sent + 123_456, 63, 64), true));
        // An answer after -W: the probe stays lost, the line says why it is not counted.
        assertEquals("64 bytes from 192.0.2.2: icmp_seq=2 ttl=63 time=1234 ms late=0.250 ms (after the timeout)",
                Report.lateLine(run.liveReply(2, 1000, sent, sent + 1_234_000, 63, 64)));
        assertEquals("From 192.0.2.2 icmp_seq=7 Time to live exceeded (after the timeout)",
                Report.lateLine(run.complaint(7, 60, START, START + 1_500_000, "192.0.2.2", 11, 0)));
    }

    @ParameterizedTest(name = "{0} us as {1} ms")
    @CsvSource({"0, 0.000", "45, 0.045", "999, 0.999", "1000, 1.00", "9994, 9.99", "9995, 10.0", "99949, 99.9",
            "99950, 100", "123456, 123", "-250, -0.250"})
    void roundTripsPrintedAsPingPrintsThem(long micros, String text) {
        assertEquals(text, Report.pingMillis(micros));
    }

    /**
     * Where the kernel told a probe's transmit time, its round trip runs from there to the
     * reply's arrival; elsewhere from the stamp, as before. Lateness stays the send time's.
     */
    @Test
    void theRoundTripRunsFromTheKernelsTransmitTimeWhereThereIsOne() {
        Options options = options(3, 10);
        EchoResults results = run(EchoStack.RAW).transmitTimesTold(true)
                .reply(1, 0, START + 5, START + 30, START + 105, 64, 64)
                .reply(2, 10, START + 10_010, null, START + 10_090, 64, 64)
                .lost(3, 20, START + 20_000, START + 20_020).build();
        assertTrue(Report.header(options, results, null, null).endsWith(", raw stack, kernel transmit times"));
        assertArrayEquals(new long[] {75, 80}, results.summary().rttMicros());
        String json = report(options, results).json(1500);
        for (String field : List.of("\"transmit_times\": true",
                "\"sent_at\": \"2024-03-01T12:00:00.000105Z\", \"tx_at\": \"2024-03-01T12:00:00.000130Z\","
                        + " \"late_us\": 5",
                "\"rtt_us\": 75, \"rtt_from\": \"kernel\"", "\"rtt_us\": 80, \"rtt_from\": \"stamp\"",
                "\"status\": \"lost\", \"sent_at\": \"2024-03-01T12:00:00.020100Z\","
                        + " \"tx_at\": \"2024-03-01T12:00:00.020120Z\"")) {
            assertTrue(json.contains(field), field + "\nmissing from\n" + json);
        }
        EchoResults untold = run(EchoStack.RAW).reply(1, 0, START + 5, null, START + 105, 64, 64).build();
        assertEquals("PROBE peer (192.0.2.2) from 192.0.2.1: 56(84) bytes of data, 3 probes every 0.01 s, id 4660,"
                + " raw stack, no kernel transmit times", Report.header(options, untold, null, null));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
            a reply came                           | reply failed    | 0
            probes left, no reply came             | lost lost       | 1
            only ICMP errors came                  | exceeded unreachable | 1
            an ICMP error and a failed send        | unreachable failed | 1
            every send failed                      | failed failed   | 2
            Ctrl-C before anything was sent        | unsent unsent   | 1
            Ctrl-C after a failure, none sent else | failed unsent   | 2
            """)
    void exitStatusAsPing(String what, String outcomes, int status) {
        ProbeFixtures run = run(EchoStack.RAW);
        int seq = 0;
        for (String outcome : outcomes.split(" ")) {
            seq++;
            long sent = START + seq * 10;
            switch (outcome) {
                case "reply" -> run.reply(seq, 0, sent, null, sent + 80, 64, 64);
                case "lost" -> run.lost(seq, 0, sent, null);
                case "exceeded" -> run.error(seq, 0, sent, sent + 90, "192.0.2.9", 11, 0);
                case "unreachable" -> run.error(seq, 0, sent, sent + 90, "192.0.2.9", 3, 1);
                case "failed" -> run.sendFailed(seq, 0, 10065);
                default -> run.notSent(seq, 0);
            }
        }
        assertEquals(status, report(options(2, 0), run.build()).exitStatus(), what);
    }

    @Test
    void jsonCarriesEveryFieldOfTheReadme() {
        String json = report(options(6, 10), fixedBatch()).json(1500);
        for (String field : List.of("\"tool\": \"tarvonio probe\"", "\"version\": \"" + Report.VERSION + "\"",
                "\"start\": \"2024-03-01T12:00:00.000100Z\"", "\"target\": \"peer\"",
                "\"target_address\": \"192.0.2.2\"", "\"source\": \"192.0.2.1\"", "\"stack\": \"raw\"",
                "\"options\": {\"count\": 6, \"interval_ms\": 10, \"timeout_ms\": 1000, \"size\": 56, \"ttl\": 64,"
                        + " \"tos\": 0, \"dont_fragment\": true, \"identifier\": 4660}",
                "\"stack\": \"raw\",\n  \"adapter\": null,\n  \"gateway\": null,",
                "\"interrupted\": true",
                "{\"seq\": 1, \"scheduled_ms\": 0, \"status\": \"reply\", \"sent_at\": \"2024-03-01T12:00:00.000110Z\", \"tx_at\": null,"
                        + " \"late_us\": 10, \"error\": null, \"reply_at\": \"2024-03-01T12:00:00.000210Z\","
                        + " \"rtt_us\": 100, \"rtt_from\": \"stamp\", \"reply_ttl\": 63, \"reply_bytes\": 64,"
                        + " \"error_from\": null, \"icmp_type\": null, \"icmp_code\": null}",
                "{\"seq\": 3, \"scheduled_ms\": 20, \"status\": \"send failed\", \"sent_at\": null, \"tx_at\": null, \"late_us\": null,"
                        + " \"error\": {\"code\": 10040, \"text\": \"message too long: the packet is larger than the"
                        + " path MTU (10040)\"}, \"reply_at\": null, \"rtt_us\": null, \"rtt_from\": null",
                "{\"seq\": 5, \"scheduled_ms\": 40, \"status\": \"lost\", \"sent_at\": \"2024-03-01T12:00:00.040140Z\"",
                "{\"seq\": 6, \"scheduled_ms\": 50, \"status\": \"not sent\", \"sent_at\": null, \"tx_at\": null, \"late_us\": null,"
                        + " \"error\": null",
                "\"transmitted\": 5,", "\"sent\": 4,", "\"errors\": 1,", "\"icmp_errors\": 0,", "\"not_sent\": 1,",
                "\"received\": 3,", "\"lost\": 1,", "\"duplicates\": 1,", "\"local_drops\": 2,", "\"loss_percent\": 40,",
                "\"time_ms\": 40,",
                "\"rtt_us\": {\"min\": 100, \"avg\": 200, \"max\": 300, \"mdev\": 81.6, \"p50\": 200, \"p90\": 300,"
                        + " \"p99\": 300, \"jitter\": 150}",
                "\"late_us\": {\"min\": 5, \"avg\": 18.8, \"max\": 40}",
                "\"send_errors\": [\"send failed once (icmp_seq 3): message too long",
                "\"exit_status\": 0\n  }\n}\n")) {
            assertTrue(json.contains(field), field + "\nmissing from\n" + json);
        }
    }

    /**
     * ICMP errors count as ping counts them: transmitted, not received, among the errors
     * with the failed sends; in the JSON with who sent them and their type and code.
     */
    @Test
    void icmpErrorsAreCountedAsPingCountsThemAndNamedInTheJson() {
        EchoResults results = run(EchoStack.RAW)
                .error(1, 0, START + 7, START + 400, "192.0.2.2", 11, 0)
                .error(2, 10, START + 10_003, START + 10_500, "192.0.2.2", 3, 0)
                .sendFailed(3, 20, 10065)
                .lost(4, 30, START + 30_001, null).elapsedMillis(30).build();
        Report report = report(options(4, 10), results);
        String summary = report.summary(-1);
        assertTrue(summary.contains("\n4 packets transmitted, 0 received, +3 errors, 100% packet loss, time 30ms\n"
                + "late min/avg/max = 0.001/0.004/0.007 ms"), summary);
        assertEquals(1, report.exitStatus());
        String json = report.json(-1);
        for (String field : List.of(
                "{\"seq\": 1, \"scheduled_ms\": 0, \"status\": \"time exceeded\", \"sent_at\": \"2024-03-01T12:00:00.000107Z\","
                        + " \"tx_at\": null, \"late_us\": 7, \"error\": null, \"reply_at\": null, \"rtt_us\": null,"
                        + " \"rtt_from\": null, \"reply_ttl\": null, \"reply_bytes\": null, \"error_from\": \"192.0.2.2\","
                        + " \"icmp_type\": 11, \"icmp_code\": 0}",
                "\"status\": \"unreachable\"", "\"error_from\": \"192.0.2.2\", \"icmp_type\": 3, \"icmp_code\": 0}",
                "\"status\": \"send failed\"", "\"error_from\": null, \"icmp_type\": null, \"icmp_code\": null}",
                "\"sent\": 3,", "\"errors\": 1,", "\"icmp_errors\": 2,", "\"received\": 0,", "\"lost\": 1,",
                "\"loss_percent\": 100,", "\"rtt_us\": null,", "\"exit_status\": 1\n")) {
            assertTrue(json.contains(field), field + "\nmissing from\n" + json);
        }
    }

    @ParameterizedTest(name = "type {0} code {1}: {2}")
    @CsvSource(delimiter = '|', textBlock = """
            11 | 0  | Time to live exceeded
            11 | 1  | Frag reassembly time exceeded
            11 | 2  | Time exceeded, Bad Code: 2
            3  | 0  | Destination Net Unreachable
            3  | 1  | Destination Host Unreachable
            3  | 2  | Destination Protocol Unreachable
            3  | 3  | Destination Port Unreachable
            3  | 4  | Frag needed and DF set
            3  | 5  | Source Route Failed
            3  | 6  | Destination Net Unknown
            3  | 7  | Destination Host Unknown
            3  | 8  | Source Host Isolated
            3  | 9  | Destination Net Prohibited
            3  | 10 | Destination Host Prohibited
            3  | 11 | Destination Net Unreachable for Type of Service
            3  | 12 | Destination Host Unreachable for Type of Service
            3  | 13 | Packet filtered
            3  | 14 | Precedence Violation
            3  | 15 | Precedence Cutoff
            3  | 16 | Dest Unreachable, Bad Code: 16
            """)
    void icmpErrorLinesInPingsWords(int type, int code, String words) {
        assertEquals("From 192.0.2.2 icmp_seq=7 " + words,
                Report.errorLine(run(EchoStack.RAW).complaint(7, 60, START, START + 500, "192.0.2.2", type, code)));
    }

    /** ICMPv6's errors in iputils ping's words (ping -6), each code as it prints it. */
    @ParameterizedTest(name = "ICMPv6 type {0} code {1}: {2}")
    @CsvSource(delimiter = '|', textBlock = """
            3 | 0 | Time exceeded: Hop limit
            3 | 1 | Time exceeded: Defragmentation failure
            3 | 2 | Time exceeded: code 2
            1 | 0 | Destination unreachable: No route
            1 | 1 | Destination unreachable: Administratively prohibited
            1 | 2 | Destination unreachable: Beyond scope of source address
            1 | 3 | Destination unreachable: Address unreachable
            1 | 4 | Destination unreachable: Port unreachable
            1 | 5 | Destination unreachable: Unknown code 5
            1 | 6 | Destination unreachable: Unknown code 6
            2 | 0 | Packet too big: mtu=1280
            2 | 1 | Packet too big: mtu=1280, code=1
            """)
    void icmpv6ErrorLinesInPing6sWords(int type, int code, String words) {
        ProbeFixtures v6 = new ProbeFixtures("peer", "2001:db8::2", "2001:db8::1", 4660, EchoStack.RAW, WALL, START);
        assertEquals("From 2001:db8::fe icmp_seq=7 " + words, Report.errorLine(v6.complaint(7, 60, START, START + 500,
                "2001:db8::fe", type, code, type == 2 ? 1280 : 0)));
    }

    /** A run to an IPv6 target: its header counts 48 bytes of headers, its JSON the RFC 5952 texts. */
    @Test
    void anIpv6RunsHeaderAndJson() {
        Options options = options(2, 10);
        options.target = "2001:DB8::2";
        EchoResults results = new ProbeFixtures("2001:DB8::2", "2001:db8::2", "2001:db8::1", 4660, EchoStack.RAW, WALL,
                START).reply(1, 0, START + 5, null, START + 105, 64, 64)
                .error(2, 10, START + 10_010, START + 10_090, "2001:db8::fe", 3, 0).build();
        assertEquals("PROBE 2001:DB8::2 (2001:db8::2) from 2001:db8::1: 56(104) bytes of data, 2 probes every 0.01 s,"
                + " id 4660, raw stack, no kernel transmit times", Report.header(options, results, null, null));
        String json = report(options, results).json(1500);
        for (String field : List.of("\"target\": \"2001:DB8::2\"", "\"target_address\": \"2001:db8::2\"",
                "\"source\": \"2001:db8::1\"", "\"status\": \"time exceeded\"",
                "\"error_from\": \"2001:db8::fe\", \"icmp_type\": 3, \"icmp_code\": 0}")) {
            assertTrue(json.contains(field), field + "\nmissing from\n" + json);
        }
        EchoResults failed = new ProbeFixtures("2001:db8::2", "2001:db8::2", "2001:db8::1", 4660, EchoStack.RAW, WALL,
                START).sendFailed(1, 0, 10040).elapsedMillis(0).build();
        assertTrue(report(options, failed).summary(1500).contains("the MTU of 2001:db8::1's interface is 1500, so -s 1452"
                + " at most"), "the IPv6 header's 40 bytes off the MTU");
    }

    @Test
    void fragmentationNeededNamesTheNextHopsMtuAsPingDoes() {
        assertEquals("From 192.0.2.2 icmp_seq=2 Frag needed and DF set (mtu = 1400)",
                Report.errorLine(run(EchoStack.RAW).complaint(2, 10, START, START + 500, "192.0.2.2", 3, 4, 1400)));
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
     * The MAC-level stack tells no send times: a send time is known from the reply that
     * echoes its stamp, or not at all, and it tells no local drops. Four frames 10 ms apart:
     * 1 and 2 answered, 3 lost, 4 larger than the MTU.
     */
    @Test
    void theMacStacksSendTimesComeFromTheStampsItsRepliesEcho() {
        Options options = options(4, 10);
        options.stack = Options.Stack.MAC;
        long first = START + 15;
        long second = START + 10_040;
        EchoResults results = run(EchoStack.MAC_LEVEL).link("02:00:00:00:00:01", "02:00:00:00:00:02")
                .reply(1, 0, first, null, first + 120, 63, 64)
                .reply(2, 10, second, null, second + 80, 63, 64)
                .lost(3, 20, null, null)
                .sendFailed(4, 30, 87).elapsedMillis(20).build();
        Report report = new Report(options, results, "eth0", "02:00:00:00:00:02");
        assertEquals(0, report.exitStatus());
        assertTrue(Report.header(options, results, "eth0", "02:00:00:00:00:02")
                .endsWith(", mac stack on eth0, gateway 02:00:00:00:00:02, no kernel transmit times"));
        String summary = report.summary(1500);
        assertTrue(summary.contains("\nlate min/avg/max = 0.015/0.028/0.040 ms (send time less scheduled time)\n"
                + "send failed once (icmp_seq 4): invalid parameter: the frame is larger than the adapter's MTU (87);"
                + " the MTU of 192.0.2.1's interface is 1500, so -s 1472 at most\n"
                + "dropped on this machine: not told by the MAC-level stack\n"), summary);

        String json = report.json(1500);
        for (String field : List.of("\"stack\": \"mac\",\n  \"adapter\": \"eth0\",\n  \"gateway\": \"02:00:00:00:00:02\",",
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
        EchoResults results = run(EchoStack.RAW).reply(1, 0, START, null, START + 10, 64, 64)
                .lost(2, 0, START + 1, null).lost(3, 0, START + 2, null).build();
        assertEquals("66.6667", report(options(3, 0), results).lossPercent());
    }

    @Test
    void aFailedSendWithoutAReasonIsSaidSo() {
        EchoResults results = run(EchoStack.RAW).sendFailed(1, 0, null).sendFailed(2, 10, null).build();
        Report report = report(options(2, 10), results);
        assertEquals(List.of("send failed 2 times (icmp_seq 1-2): the library gave no reason"), report.sendErrorLines(1500));
        assertTrue(report.json(1500).contains("\"error\": {\"code\": null, \"text\": \"the library gave no reason\"}"));
        assertEquals(2, report.exitStatus());
    }
}
