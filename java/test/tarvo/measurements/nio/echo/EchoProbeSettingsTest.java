package tarvo.measurements.nio.echo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.error.MeasurementException;

/** What a run refuses of IPv6 before it opens or sends anything: no socket is needed for any of it. */
class EchoProbeSettingsTest {
    @Test
    void aFamilyAskedForRefusesAnAddressOfTheOther() {
        assertEquals("::1 is a loopback address", assertThrows(MeasurementException.class,
                () -> EchoProbe.to("::1").stack(EchoStack.MAC_LEVEL).count(1).run()).getMessage()
                .replaceFirst(".*; ", ""));
        assertEquals("2001:db8::1 is an IPv6 address, not IPv4 as the run asks", assertThrows(MeasurementException.class,
                () -> EchoProbe.to("2001:db8::1").family(EchoFamily.IPV4).count(1).run()).getMessage());
    }

    @Test
    void ipv6ProbesCarryAtMost2000PayloadBytesAndHopLimitIsTtl() {
        IllegalArgumentException tooLong = assertThrows(IllegalArgumentException.class,
                () -> EchoProbe.to("192.0.2.1", "2001:db8::1").payloadBytes(2001).count(1).runAll());
        assertEquals("probes to 2001:db8::1 carry at most 2000 payload bytes (their replies come behind a 40-byte IPv6"
                + " header): 2001", tooLong.getMessage());
        assertEquals("hop limit out of 1..255: 0",
                assertThrows(IllegalArgumentException.class, () -> EchoProbe.to("::1").hopLimit(0)).getMessage());
        assertEquals("source is not an IPv4 or IPv6 address: fe80::1%eth0",
                assertThrows(IllegalArgumentException.class, () -> EchoProbe.to("::1").source("fe80::1%eth0")).getMessage());
        EchoProbe.to("::1").source("2001:db8::1").source("192.0.2.1").source(null);
        // A name probed on both families may be two targets: run() is for one.
        assertThrows(IllegalStateException.class, () -> EchoProbe.to("::1").family(EchoFamily.BOTH).run());
    }
}
