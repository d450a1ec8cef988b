package tarvo.measurements.nio.probe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.LinkedHashMap;
import java.util.Map;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The command line as ping users type it, and its refusals, none of which opens a stack. */
class CommandLineTest {
    /** Everything parse decides, as key=value words. */
    private static Map<String, String> described(Options options) {
        Map<String, String> fields = new LinkedHashMap<>();
        fields.put("target", options.target);
        fields.put("targets", String.join(",", options.targets));
        fields.put("source", String.valueOf(options.source));
        fields.put("count", Integer.toString(options.count));
        fields.put("interval", Integer.toString(options.intervalMillis));
        fields.put("schedule", Double.toString(options.scheduleIntervalMillis()));
        fields.put("timeout", Integer.toString(options.timeoutMillis));
        fields.put("deadline", Integer.toString(options.deadlineMillis));
        fields.put("size", Integer.toString(options.size));
        fields.put("ttl", Integer.toString(options.ttl));
        fields.put("tos", Integer.toString(options.tos));
        fields.put("df", Boolean.toString(options.dontFragment));
        fields.put("stack", options.stack.word);
        fields.put("plot", String.valueOf(options.plot));
        fields.put("quiet", Boolean.toString(options.quiet));
        fields.put("json", Boolean.toString(options.json));
        fields.put("O", Boolean.toString(options.outstanding));
        fields.put("D", Boolean.toString(options.timestamps));
        fields.put("n", Boolean.toString(options.numeric));
        fields.put("a", Boolean.toString(options.audible));
        fields.put("f", Boolean.toString(options.flood));
        fields.put("family", options.family.name());
        return fields;
    }

    private static String[] words(String line) {
        return line.isBlank() ? new String[0] : line.trim().split(" +");
    }

    @ParameterizedTest(name = "[{0}] gives {1}")
    @CsvSource(delimiter = '|', textBlock = """
            ''                                  | target=127.0.0.1 targets=127.0.0.1 source=null count=0 interval=1000 timeout=1000 deadline=0 size=56 ttl=64 tos=0 df=true stack=raw quiet=false json=false O=false D=false n=false a=false f=false family=ANY
            -6                                  | target=::1 targets=::1 family=IPV6
            -4                                  | target=127.0.0.1 family=IPV4
            -6 -6 -c 2 2001:db8::1 localhost    | targets=2001:db8::1,localhost family=IPV6
            -4c 2 localhost                     | family=IPV4 count=2
            -6 -s 2000 -I 2001:db8::1           | size=2000 source=2001:db8::1
            localhost                           | target=localhost targets=localhost
            -c 3 -i 0.2 -W 1.5 127.0.0.2        | count=3 interval=200 timeout=1500 target=127.0.0.2
            -c3 -i.5 -W2                        | count=3 interval=500 timeout=2000
            -c 1 -i 0 -W 0.001                  | interval=0 timeout=1
            127.0.0.1 127.0.0.2 -c 2 localhost  | targets=127.0.0.1,127.0.0.2,localhost target=127.0.0.1 count=2
            --target 127.0.0.2 --target=127.0.0.3 | targets=127.0.0.2,127.0.0.3
            -w 5 127.0.0.1                      | deadline=5000 count=0 interval=1000
            -w 0.25 -c 3 --deadline 700         | deadline=700 count=3
            -ODna                               | O=true D=true n=true a=true f=false quiet=false
            -f                                  | f=true interval=0 count=0 schedule=0.031
            -f -c 100                           | f=true interval=0 count=100 schedule=0.0
            -f -W 0.1                           | schedule=0.01
            -f -W 10 -w 3                       | schedule=0.306
            -fi 0.002 -q                        | f=true interval=2 quiet=true schedule=2.0
            -i 0.5 -f                           | f=true interval=500 schedule=500.0
            -i 0.001 -W 32.767                  | interval=1 timeout=32767
            -i 60 -W 3600                       | interval=60000 timeout=3600000
            -i 0.001 -c 65535                   | interval=1 count=65535
            --count 4 --interval 5 --timeout 300 | count=4 interval=5 timeout=300
            --count=4 --interval=0 --size=12    | count=4 interval=0 size=12
            -s 2020 -t 1 -Q 0x10                | size=2020 ttl=1 tos=16
            -t 255 -Q 184 --ttl 7 --tos 0xB8    | ttl=7 tos=184
            -M dont -t 3                        | df=false ttl=3
            -Mdont -M do                        | df=true
            -qc 2                               | quiet=true count=2
            -q --json                           | quiet=true json=true
            --quiet                             | quiet=true
            -I lo 127.0.0.1                     | source=lo target=127.0.0.1
            --source 127.0.0.1 --target 127.0.0.3 | source=127.0.0.1 target=127.0.0.3
            --stack pelkar                      | stack=pelkar
            --stack=mac                         | stack=mac
            --plot run.svg -c 2                 | plot=run.svg count=2
            --plot=/tmp/a.svg                   | plot=/tmp/a.svg
            -c 2                                | plot=null
            --stack unprivileged                | stack=unprivileged
            -- 127.0.0.4                        | target=127.0.0.4
            """)
    void acceptsPingsOptionsAndTheLongOnes(String line, String expected) throws Exception {
        Map<String, String> actual = described(Options.parse(words(line)));
        for (String pair : expected.split(" ")) {
            String[] keyValue = pair.split("=", 2);
            assertEquals(keyValue[1], actual.get(keyValue[0]), keyValue[0] + " of [" + line + "]");
        }
    }

    private static ProbeRun run(String line) {
        return ProbeRun.of(words(line));
    }

    @ParameterizedTest(name = "[{0}] exits 2")
    @CsvSource(delimiter = '|', textBlock = """
            -c 0                 | -c must be a whole number from 1 to 65535, not '0'
            -c 65536             | -c must be a whole number from 1 to 65535, not '65536'
            --count 1.5          | --count must be a whole number from 1 to 65535, not '1.5'
            -c                   | -c needs a value
            --count              | --count needs a value
            -i 0.0005            | -i must be seconds from 0 to 60 in steps of 0.001, not '0.0005'
            -i 61                | -i must be seconds from 0 to 60 in steps of 0.001, not '61'
            -i -1                | -i must be seconds from 0 to 60 in steps of 0.001, not '-1'
            -i 1e3               | -i must be seconds from 0 to 60 in steps of 0.001, not '1e3'
            -W 0                 | -W must be seconds from 0.001 to 3600 in steps of 0.001, not '0'
            --interval 0.5       | --interval must be a whole number from 0 to 60000, not '0.5'
            --timeout 0          | --timeout must be a whole number from 1 to 3600000, not '0'
            -s 11                | -s must be a whole number from 12 to 2020, not '11'
            --size 2021          | --size must be a whole number from 12 to 2020, not '2021'
            -t 0                 | -t must be a whole number from 1 to 255, not '0'
            -t 256               | -t must be a whole number from 1 to 255, not '256'
            -Q 256               | -Q must be a byte, 0..255 or 0x00..0xff, not '256'
            -Q 0x100             | -Q must be a byte, 0..255 or 0x00..0xff, not '0x100'
            -M want              | -M must be do or dont, not 'want'
            -x                   | unknown option -x (see --help)
            -qx                  | unknown option -x (see --help)
            --bogus              | unknown option --bogus (see --help)
            --json=yes           | --json takes no value
            -i 0                 | -i 0 sends all probes at once, which needs -c and no -w
            -c 3 -i 0 -w 1       | -i 0 sends all probes at once, which needs -c and no -w
            -i 0.001 -W 32.768   | without -c, or with -w, -W must be shorter than 32768 times -i: no more than 32767 probes of a target wait at a time
            -c 5 -w 9 -i 0.001 -W 40 | without -c, or with -w, -W must be shorter than 32768 times -i: no more than 32767 probes of a target wait at a time
            -f -i 0              | -i 0 sends all probes at once, which needs -c and no -w
            -w 0                 | -w must be seconds from 0.001 to 86400 in steps of 0.001, not '0'
            -w 86400.001         | -w must be seconds from 0.001 to 86400 in steps of 0.001, not '86400.001'
            --deadline 0         | --deadline must be a whole number from 1 to 86400000, not '0'
            -w                   | -w needs a value
            --target 127.0.0.1 localhost | the target is given twice: --target 127.0.0.1 and localhost
            --stack tcp          | --stack must be raw, pelkar, mac or unprivileged, not 'tcp'
            --plot               | --plot needs a value
            --plot=              | --plot needs a file name
            --stack mac          | --stack mac needs a TARGET: an address behind the gateway of an Ethernet adapter
            --stack mac -c 3 -I lo | --stack mac needs a TARGET: an address behind the gateway of an Ethernet adapter
            --stack mac -s 15 192.0.2.2 | --stack mac needs -s 16 at least: the first 16 data bytes carry its send stamp and the probe's authenticator
            -4 -6                | only one -4 or -6 option may be specified
            -64                  | only one -4 or -6 option may be specified
            -c 1 -4 ::1          | ::1 is an IPv6 address, not IPv4 as the run asks
            -c 1 -6 127.0.0.1    | 127.0.0.1 is an IPv4 address, not IPv6 as the run asks
            -6 -s 2001           | -s must be a whole number from 12 to 2000 with -6 (the replies come behind a 40-byte IPv6 header), not '2001'
            -c 1 -s 2001 ::1     | probes to ::1 carry at most 2000 payload bytes (their replies come behind a 40-byte IPv6 header): 2001
            -c 1 fe80::1%lo      | fe80::1%lo is not an IPv6 address (a form of RFC 4291, without a zone index)
            -c 1 2001:db8::g     | 2001:db8::g is not an IPv6 address (a form of RFC 4291, without a zone index)
            -I 2001:db8::g ::1   | -I must be an IPv4 address like 192.0.2.1, an IPv6 address or an interface name, not '2001:db8::g'
            1.2.3                | 1.2.3 is not an IPv4 address (four numbers 0..255 without leading zeros)
            010.0.0.1            | 010.0.0.1 is not an IPv4 address (four numbers 0..255 without leading zeros)
            127.0.0.256          | 127.0.0.256 is not an IPv4 address (four numbers 0..255 without leading zeros)
            -I 1.2.3 127.0.0.1   | -I must be an IPv4 address like 192.0.2.1, an IPv6 address or an interface name, not '1.2.3'
            -I nosuch0 127.0.0.1 | -I nosuch0: no such interface
            -6 -I 192.0.2.1 ::1  | -I 192.0.2.1 is an IPv4 address, and -6 probes IPv6
            -4 -I 2001:db8::1 127.0.0.1 | -I 2001:db8::1 is an IPv6 address, and -4 probes IPv4
            """)
    void refusesWithOneLineAndStatus2(String line, String message) {
        ProbeRun run = run(line);
        assertEquals(2, run.status());
        assertEquals("probe: " + message + "\n", run.err());
        assertEquals("", run.out());
    }

    @ParameterizedTest(name = "[{0}] exits 0")
    @CsvSource(delimiter = '|', value = {"--help | usage: probe [options] [TARGET...]",
            "-h -c 0 | usage: probe [options] [TARGET...]", "-V | probe from tarvonio, version"})
    void helpAndVersionNeedNothingElse(String line, String firstLine) {
        ProbeRun run = run(line);
        assertEquals(0, run.status());
        // The version comes from the binding jar's manifest (checked whole by the probe_version test).
        String expected = line.equals("-V") ? firstLine + " " + Report.VERSION : firstLine;
        assertEquals(expected, run.out().lines().findFirst().orElse(""));
        assertEquals("", run.err());
    }

    @org.junit.jupiter.api.Test
    void helpNamesTheExitStatusesAndExplainsTheStacks() {
        String help = run("--help").out();
        // Which rule decides the status: ping's for one target, fping's for several.
        assertTrue(help.contains("Exit status: with one TARGET as ping's: 0 when at least one reply came (with -c and\n"
                + "-w: COUNT replies), 1 when none did; with several TARGETs as fping's: 0 when every\n"
                + "target answered"), help);
        assertTrue(help.contains("130 after a second"), help);
        assertTrue(help.contains("pelkar") && help.contains("independent instances of one raw-socket stack"), help);
        // What --stack mac needs: a gateway, a target behind it, its driver, a source.
        for (String needs : new String[] {"Ethernet-frame stack", "adapter that has a gateway",
                "needs an explicit TARGET behind that", "resources/tarvopacket.sys", "takes the source from -I or from"}) {
            assertTrue(help.contains(needs), needs + " in\n" + help);
        }
    }
}
