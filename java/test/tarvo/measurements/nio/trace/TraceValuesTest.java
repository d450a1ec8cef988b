package tarvo.measurements.nio.trace;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.List;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.OptionalLong;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.echo.EchoStatus;
import tarvo.measurements.nio.echo.TraceProbes;

/** Traceroute's marks and lines, and what a hop gathers from its probes. */
class TraceValuesTest {
    private static TraceProbe answer(String from, EchoStatus status, int type, int code, long rtt, boolean destination) {
        return new TraceProbe(7, 19, status, Optional.of(from), OptionalLong.of(rtt), true, OptionalInt.of(60),
                OptionalInt.of(type), OptionalInt.of(code), OptionalInt.of(1), List.of(), destination);
    }

    private static TraceProbe lost() {
        return new TraceProbe(7, 20, EchoStatus.LOST, Optional.empty(), OptionalLong.empty(), false, OptionalInt.empty(),
                OptionalInt.empty(), OptionalInt.empty(), OptionalInt.empty(), List.of(), false);
    }

    @Test
    void unreachablesCarryTraceroutesMarks() {
        record Case(String from, int type, int code, boolean destination, String mark) {
        }
        for (Case c : List.of(new Case("192.0.2.9", 3, 0, false, "!N"), new Case("192.0.2.9", 3, 1, false, "!H"),
                new Case("192.0.2.9", 3, 2, false, "!P"), new Case("192.0.2.9", 3, 4, false, "!F"),
                new Case("192.0.2.9", 3, 13, false, "!X"), new Case("192.0.2.9", 3, 15, false, "!C"),
                new Case("192.0.2.9", 3, 8, false, "!N"), new Case("192.0.2.9", 3, 11, false, "!N"),
                new Case("192.0.2.9", 3, 12, false, "!H"), new Case("192.0.2.9", 3, 14, false, "!V"),
                new Case("192.0.2.9", 3, 16, false, "!<16>"),
                new Case("203.0.113.1", 3, 3, true, ""), new Case("2001:db8::9", 1, 0, false, "!N"),
                new Case("2001:db8::9", 1, 1, false, "!X"), new Case("2001:db8::9", 1, 3, false, "!H"),
                new Case("2001:db8::9", 1, 2, false, "!H"),
                new Case("2001:db8::9", 2, 0, false, "!F"), new Case("2001:db8::1", 1, 4, true, ""))) {
            TraceProbe probe = answer(c.from(), EchoStatus.UNREACHABLE, c.type(), c.code(), 100, c.destination());
            assertEquals(c.mark(), probe.annotation(), c.toString());
            assertEquals(true, probe.ends(), c.toString());
        }
        TraceProbe exceeded = answer("192.0.2.9", EchoStatus.TIME_EXCEEDED, 11, 0, 100, false);
        assertEquals("", exceeded.annotation());
        assertEquals(false, exceeded.ends());
    }

    @Test
    void aHopsLineAndResponders() {
        TraceHop hop = TraceHop.of(7, List.of(answer("192.0.2.9", EchoStatus.TIME_EXCEEDED, 11, 0, 1234, false), lost(),
                answer("198.51.100.3", EchoStatus.UNREACHABLE, 3, 1, 2500, false),
                answer("192.0.2.9", EchoStatus.TIME_EXCEEDED, 11, 0, 999, false)));
        assertEquals(" 7  192.0.2.9  1.234 ms * 198.51.100.3  2.500 ms !H 192.0.2.9  0.999 ms", hop.toString());
        assertEquals(2, hop.responders().size());
        assertEquals("192.0.2.9", hop.responders().get(0).address());
        assertEquals(List.of(1234L, 999L), hop.responders().get(0).rttMicros());
        assertEquals(4, hop.sent());
        assertEquals(3, hop.answered());
        assertEquals(25.0, hop.lossPercent());
        assertEquals(true, hop.ends());
    }

    @Test
    void anMplsStackAsTracerouteShowsIt() {
        TraceProbe labelled = new TraceProbe(4, 10, EchoStatus.TIME_EXCEEDED, Optional.of("198.51.100.9"),
                OptionalLong.of(2001), true, OptionalInt.of(61), OptionalInt.of(11), OptionalInt.of(0), OptionalInt.of(1),
                List.of(new MplsLabel(24001, 0, false, 1), new MplsLabel(16, 5, true, 1)), false);
        assertEquals(" 4  198.51.100.9 <MPLS:L=24001,E=0,S=0,T=1/L=16,E=5,S=1,T=1>  2.001 ms",
                TraceHop.of(4, List.of(labelled)).toString());
        // As traceroute -e: the stack beside the address, both again only when either changes.
        TraceProbe other = new TraceProbe(4, 11, EchoStatus.TIME_EXCEEDED, Optional.of("198.51.100.9"),
                OptionalLong.of(1500), true, OptionalInt.of(61), OptionalInt.of(11), OptionalInt.of(0), OptionalInt.of(1),
                List.of(new MplsLabel(24002, 0, true, 1)), false);
        assertEquals(" 4  198.51.100.9 <MPLS:L=24001,E=0,S=0,T=1/L=16,E=5,S=1,T=1>  2.001 ms *  2.001 ms"
                + " 198.51.100.9 <MPLS:L=24002,E=0,S=1,T=1>  1.500 ms",
                TraceHop.of(4, List.of(labelled, lost(), labelled, other)).toString());
    }

    @Test
    void mplsEntriesAsTheyTravel() {
        MplsLabel label = MplsLabel.of(100 << 12 | 5 << 9 | 1 << 8 | 254);
        assertEquals(new MplsLabel(100, 5, true, 254), label);
        assertEquals("MPLS Label=100 CoS=5 TTL=254 S=1", label.toString());
    }

    /** mtr's report: a hop's further responders each on a line of its own, under the first, as mtr -r prints them. */
    @Test
    void aReportsFurtherRespondersAsMtrPrintsThem() {
        TraceProbes.Tally whole = new TraceProbes.Tally();
        TraceProbes.Tally first = new TraceProbes.Tally();
        TraceProbes.Tally second = new TraceProbes.Tally();
        for (long rtt : new long[] {100, 300}) {
            whole.answered(rtt);
            (rtt == 100 ? first : second).answered(rtt);
        }
        TraceHopStatistics hop = new TraceHopStatistics(2, whole.statistics("hop 2", ""), OptionalLong.of(300),
                List.of(first.statistics("198.18.1.2", "198.18.1.2"), second.statistics("198.18.2.2", "198.18.2.2")));
        String[] lines = new TraceSnapshot("203.0.113.1", "203.0.113.1", 2, List.of(hop)).toString().split("\n");
        assertEquals(3, lines.length, String.join("\n", lines));
        assertEquals("  2.|-- 198.18.1.2", lines[1].substring(0, 18));
        assertEquals("        198.18.2.2", lines[2].stripTrailing());
    }
}
