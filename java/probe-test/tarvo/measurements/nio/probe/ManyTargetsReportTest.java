package tarvo.measurements.nio.probe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Instant;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.echo.EchoRunResults;
import tarvo.measurements.nio.echo.EchoStack;
import tarvo.measurements.nio.echo.ProbeFixtures;

/** The end of a run of several targets or without an end: fping's lines, the exit rules, NDJSON. */
class ManyTargetsReportTest {
    private static final long START = 5_000_000;
    private static final Instant WALL = Instant.parse("2024-03-01T12:00:00.000100Z");

    private static ProbeFixtures target(String name, String address, int identifier) {
        return new ProbeFixtures(name, address, "192.0.2.1", identifier, EchoStack.RAW, WALL, START);
    }

    private static Options options(String line) throws Options.UsageException {
        return Options.parse(line.split(" +"));
    }

    /** Three probes each: peer answers all, 192.0.2.3 the first only, 192.0.2.9 nothing. */
    private static EchoRunResults threeTargets() {
        EchoResults peer = target("peer", "192.0.2.2", 1)
                .reply(1, 0, START + 10, null, START + 110, 63, 64)
                .reply(2, 10, START + 10_010, null, START + 10_310, 63, 64)
                .reply(3, 20, START + 20_010, null, START + 20_210, 63, 64).elapsedMillis(20).build();
        EchoResults some = target("192.0.2.3", "192.0.2.3", 2)
                .reply(1, 3, START + 3_010, null, START + 4_244, 63, 64)
                .lost(2, 13, START + 13_010, null).lost(3, 23, START + 23_010, null).elapsedMillis(23).build();
        EchoResults none = target("192.0.2.9", "192.0.2.9", 3)
                .lost(1, 6, START + 6_010, null).lost(2, 16, START + 16_010, null).lost(3, 26, START + 26_010, null)
                .elapsedMillis(26).build();
        return ProbeFixtures.together(false, peer, some, none);
    }

    @Test
    void fpingsLinePerTargetInTheOrderGiven() throws Exception {
        Options options = options("-c 3 -i 0.01 peer 192.0.2.3 192.0.2.9");
        assertEquals(String.join("\n", "",
                "peer      : xmt/rcv/%loss = 3/3/0%, min/avg/max = 0.100/0.200/0.300",
                "192.0.2.3 : xmt/rcv/%loss = 3/1/66%, min/avg/max = 1.23/1.23/1.23",
                "192.0.2.9 : xmt/rcv/%loss = 3/0/100%",
                "dropped on this machine: 0", ""), Probe.fpingSummary(options, threeTargets()));
    }

    @ParameterizedTest(name = "[{0}] exits {1}")
    @CsvSource(delimiter = '|', textBlock = """
            -c 3 peer 192.0.2.3 192.0.2.9 | 1
            -c 3 peer 192.0.2.3           | 0
            -c 3 peer                     | 0
            -c 3 192.0.2.3                | 0
            -c 3 192.0.2.9                | 1
            -c 3 -w 5 peer 192.0.2.3      | 1
            -c 3 -w 5 peer                | 0
            -c 1 -w 5 192.0.2.3           | 0
            -c 2 -w 5 192.0.2.3           | 1
            """)
    void pingsRuleForOneTargetAndFpingsForSeveral(String line, int status) throws Exception {
        Options options = options(line);
        EchoRunResults all = threeTargets();
        List<EchoResults> chosen = all.targets().stream().filter(t -> options.targets.contains(t.target())).toList();
        EchoRunResults run = ProbeFixtures.together(false, chosen.toArray(EchoResults[]::new));
        assertEquals(status, Probe.exitStatus(options, run));
    }

    @Test
    void nothingSentAtAllIsAnError() throws Exception {
        EchoRunResults run = ProbeFixtures.together(false,
                target("peer", "192.0.2.2", 1).sendFailed(1, 0, 10065).build(),
                target("192.0.2.3", "192.0.2.3", 2).sendFailed(1, 0, 10065).build());
        assertEquals(2, Probe.exitStatus(options("-c 1 peer 192.0.2.3"), run));
    }

    @ParameterizedTest(name = "[{0}]: {1}")
    @CsvSource(delimiter = '|', textBlock = """
            -c 5 -i 0.2         | 5 probes every 0.2 s
            -c 5 -i 0           | 5 probes all at once
            ''                  | probes every 1 s until interrupted
            -i 0.05             | probes every 0.05 s until interrupted
            -w 2.5 -i 0.1       | probes every 0.1 s for 2.5 s
            -w 10 -c 3          | probes every 1 s for 10 s or until 3 replies
            -w 10 -c 3 a b      | probes every 1 s for 10 s or until 3 replies each
            -f -c 9             | 9 probes all at once
            -f                  | probes every 0.000031 s until interrupted
            """)
    void theHeaderSaysHowManyHowFarApartAndUntilWhen(String line, String plan) throws Exception {
        assertEquals(plan, Report.plan(Options.parse(line.isEmpty() ? new String[0] : line.split(" +"))));
    }

    @Test
    void aStreamTellsEachResultOnALineOfItsOwn() {
        ProbeFixtures run = target("peer", "192.0.2.2", 1);
        long sent = START + 1_000_250;
        assertEquals("{\"type\": \"probe\", \"target\": \"peer\", \"target_address\": \"192.0.2.2\", \"seq\": 2,"
                + " \"scheduled_ms\": 1000, \"status\": \"reply\", \"sent_at\": \"2024-03-01T12:00:01.000350Z\","
                + " \"tx_at\": null, \"late_us\": 250, \"error\": null, \"reply_at\": \"2024-03-01T12:00:01.012695Z\","
                + " \"rtt_us\": 12345, \"rtt_from\": \"stamp\", \"reply_ttl\": 63, \"reply_bytes\": 64,"
                + " \"error_from\": null, \"icmp_type\": null, \"icmp_code\": null}",
                JsonLines.result(JsonLines.Kind.PROBE, "peer", "192.0.2.2", run.liveReply(2, 1000, sent, sent + 12_345, 63, 64),
                        Options.Stack.RAW, micros -> WALL.plusNanos((micros - START) * 1000)));
    }

    @Test
    void aStreamEndsWithOneSummaryObject() throws Exception {
        Options options = options("--json -c 3 -i 0.01 peer 192.0.2.3 192.0.2.9");
        String summary = JsonLines.summary(options, threeTargets(), true, 1);
        assertTrue(summary.startsWith("{\"type\": \"summary\", \"tool\": \"tarvonio probe\", \"version\": "), summary);
        for (String field : List.of(
                "\"start\": \"2024-03-01T12:00:00.000100Z\", \"source\": \"192.0.2.1\", \"stack\": \"raw\", \"options\":"
                        + " {\"count\": 3, \"interval_ms\": 10, \"timeout_ms\": 1000, \"deadline_ms\": null, \"size\": 56,"
                        + " \"ttl\": 64, \"tos\": 0, \"dont_fragment\": true}, \"interrupted\": true, \"targets\": [",
                "{\"target\": \"peer\", \"target_address\": \"192.0.2.2\", \"identifier\": 1, \"transmitted\": 3,"
                        + " \"sent\": 3, \"errors\": 0, \"icmp_errors\": 0, \"not_sent\": 0, \"received\": 3, \"lost\": 0,"
                        + " \"late\": 0, \"duplicates\": 0, \"loss_percent\": 0, \"time_ms\": 20, \"rtt_us\": {\"min\": 100,"
                        + " \"avg\": 200, \"max\": 300, \"mdev\": 81.6, \"p50\": 200, \"p90\": 300, \"p99\": 300,"
                        + " \"jitter\": 150}, \"late_us\": {\"min\": 10, \"avg\": 10, \"max\": 10}}",
                "{\"target\": \"192.0.2.9\", \"target_address\": \"192.0.2.9\", \"identifier\": 3, \"transmitted\": 3,"
                        + " \"sent\": 3, \"errors\": 0, \"icmp_errors\": 0, \"not_sent\": 0, \"received\": 0, \"lost\": 3,"
                        + " \"late\": 0, \"duplicates\": 0, \"loss_percent\": 100, \"time_ms\": 26, \"rtt_us\": null,",
                "\"total\": {\"transmitted\": 9, \"sent\": 9, \"errors\": 0, \"icmp_errors\": 0, \"not_sent\": 0,"
                        + " \"received\": 4, \"lost\": 5, \"late\": 0, \"duplicates\": 0, \"loss_percent\": 55.5556,",
                "\"local_drops\": 0, \"exit_status\": 1}")) {
            assertTrue(summary.contains(field), field + "\nmissing from\n" + summary);
        }
        assertEquals(-1, summary.indexOf('\n'), "one line");
    }
}
