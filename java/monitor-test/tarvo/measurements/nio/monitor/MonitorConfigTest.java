package tarvo.measurements.nio.monitor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.net.InetSocketAddress;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tarvo.measurements.nio.echo.EchoFamily;
import tarvo.measurements.nio.echo.EchoStack;

class MonitorConfigTest {
    @Test
    void settingsHoldForTheTargetsAfterThemAndATargetLineMaySetItsOwn() throws Exception {
        MonitorConfig config = MonitorConfig.parse("""
                # a comment
                listen [::1]:9999
                target first 192.0.2.1
                interval 250ms   # from here on
                timeout 2s
                ttl 16
                target gw 192.0.2.2 site=hel1 tos=0xb8 room="hall \\"B\\"" # labels and a setting
                target v6 2001:db8::1 family=ipv6 payload=100 stack=pelkar interval=10us
                """, "test.conf");
        assertEquals(new InetSocketAddress("::1", 9999), config.listen());
        MonitorConfig.Settings defaults = MonitorConfig.Settings.DEFAULT;
        assertEquals(List.of(
                new MonitorConfig.Target("first", "192.0.2.1", defaults, List.of()),
                new MonitorConfig.Target("gw", "192.0.2.2",
                        new MonitorConfig.Settings(250, 2000, 56, 16, 0xb8, EchoFamily.FIRST, EchoStack.RAW),
                        List.of(new MonitorConfig.Label("site", "hel1"), new MonitorConfig.Label("room", "hall \"B\""))),
                new MonitorConfig.Target("v6", "2001:db8::1",
                        new MonitorConfig.Settings(0.01, 2000, 100, 16, 0, EchoFamily.IPV6, EchoStack.PELKAR), List.of())),
                config.targets());
    }

    @Test
    void theDefaultsListenOnLoopbackOnly() throws Exception {
        MonitorConfig config = MonitorConfig.parse("target a 127.0.0.1\n", "x");
        assertEquals(new InetSocketAddress("127.0.0.1", MonitorConfig.DEFAULT_PORT), config.listen());
        assertEquals(new MonitorConfig.Settings(1000, 1000, 56, 64, 0, EchoFamily.FIRST, EchoStack.RAW),
                config.targets().get(0).settings());
    }

    static Stream<Arguments> invalid() {
        return Stream.of(
                Arguments.of("interval", "c:1: interval takes one value"),
                Arguments.of("interval 1", "c:1: interval is not a time such as 1s, 500ms or 250us: 1"),
                Arguments.of("interval 5us", "c:1: interval out of 10us..3600s: 5us"),
                Arguments.of("timeout 1500us", "c:1: timeout not whole milliseconds up to 3600s: 1500us"),
                Arguments.of("ttl 0", "c:1: ttl out of 1..255: 0"),
                Arguments.of("tos x", "c:1: tos is not a number: x"),
                Arguments.of("payload 11", "c:1: payload out of 12..2020: 11"),
                Arguments.of("family ipx", "c:1: family is first, ipv4, ipv6 or both: ipx"),
                Arguments.of("colour red", "c:1: unknown setting colour"),
                Arguments.of("listen 9386", "c:1: listen is HOST:PORT: 9386"),
                Arguments.of("listen ::1:9386", "c:1: an IPv6 listen address goes in brackets: ::1:9386"),
                Arguments.of("\ntarget a", "c:2: a target line is: target NAME HOST [key=value]..."),
                Arguments.of("target a 192.0.2.1\ntarget a 192.0.2.2", "c:2: target a is named twice"),
                Arguments.of("target a 192.0.2.1\ntarget b 192.0.2.1", "c:2: 192.0.2.1 is probed by a already, with the same settings"),
                Arguments.of("target a 192.0.2.1 site", "c:1: not key=value: site"),
                Arguments.of("target a 192.0.2.1 site=a site=b", "c:1: site given twice"),
                Arguments.of("target a 192.0.2.1 1site=a", "c:1: not a label name (letters, digits, _; not __ first): 1site"),
                Arguments.of("target a 192.0.2.1 __x=a", "c:1: not a label name (letters, digits, _; not __ first): __x"),
                Arguments.of("target a 192.0.2.1 address=b", "c:1: label name address is the monitor's own"),
                Arguments.of("target a 192.0.2.1 site=\"open", "c:1: a quote is not closed"),
                Arguments.of("target a 192.0.2.1 site=\"\\t\"", "c:1: unknown escape \\t"));
    }

    @ParameterizedTest
    @MethodSource("invalid")
    void invalidLinesSayWhereAndWhy(String text, String message) {
        assertEquals(message, assertThrows(MonitorConfig.Invalid.class, () -> MonitorConfig.parse(text, "c")).getMessage());
    }

    @Test
    void theSameHostWithOtherSettingsIsAnotherTarget() throws Exception {
        assertEquals(2, MonitorConfig.parse("target a 192.0.2.1\ntarget b 192.0.2.1 ttl=2\n", "c").targets().size());
    }
}
