package tarvo.measurements.nio.probe.trace;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.List;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.echo.EchoFamily;
import tarvo.measurements.nio.trace.TraceMethod;

/** scripts/trace's command line in traceroute's and mtr's words. */
class TraceOptionsTest {
    @Test
    void traceroutesAndMtrsOptions() throws Exception {
        TraceOptions o = TraceOptions.parse("-6", "-I", "-f", "2", "-m", "12", "-q", "5", "-w", "0.25", "--flow", "7",
                "--report", "-c", "4", "-i", "0.5", "--json", "-n", "2001:db8::1");
        assertEquals(EchoFamily.IPV6, o.family);
        assertEquals(TraceMethod.ICMP, o.method);
        assertEquals(List.of(2, 12, 5, 250L, 7, 4, 500.0), List.of(o.firstHop, o.maxHop, o.probes, o.timeoutMillis, o.flow,
                o.rounds, o.intervalMillis));
        assertTrue(o.report && o.json);
        assertEquals("2001:db8::1", o.target);
        TraceOptions defaults = TraceOptions.parse("192.0.2.9");
        assertEquals(TraceMethod.UDP, defaults.method);
        assertEquals(List.of(1, 30, 3, 1000L), List.of(defaults.firstHop, defaults.maxHop, defaults.probes,
                defaults.timeoutMillis));
        assertEquals(1, TraceOptions.parse("--report", "x").probes);
        assertEquals(TraceMethod.ICMP, TraceOptions.parse("-M", "icmp", "x").method);
        assertEquals(TraceMethod.UDP, TraceOptions.parse("-I", "-M", "udp", "x").method);
    }

    @Test
    void whatCannotRun() {
        for (String[] args : List.of(new String[] {}, new String[] {"-m"}, new String[] {"-q", "11", "x"},
                new String[] {"-f", "5", "-m", "4", "x"}, new String[] {"-M", "tcp", "x"}, new String[] {"-x", "x"},
                new String[] {"a", "b"}, new String[] {"--flow", "65536", "x"}, new String[] {"-w", "soon", "x"})) {
            assertThrows(TraceOptions.UsageException.class, () -> TraceOptions.parse(args), String.join(" ", args));
        }
    }

    @Test
    void usageAndMultipathWithReportExitTwo() {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        PrintStream o = new PrintStream(out, true, StandardCharsets.UTF_8);
        PrintStream e = new PrintStream(err, true, StandardCharsets.UTF_8);
        assertEquals(2, TraceTool.run(new String[] {"-q", "0", "x"}, o, e));
        assertTrue(err.toString(StandardCharsets.UTF_8).startsWith("trace: -q takes 1 to 10: 0\nusage: trace"));
        assertEquals(0, TraceTool.run(new String[] {"--help"}, o, e));
        assertTrue(out.toString(StandardCharsets.UTF_8).startsWith("usage: trace [options] TARGET\n"));
        err.reset();
        assertEquals(2, TraceTool.run(new String[] {"--multipath", "--report", "x"}, o, e));
        assertEquals("trace: --multipath draws one graph: it does not go with --report\n",
                err.toString(StandardCharsets.UTF_8));
    }
}
