package tarvo.measurements.nio.hostile;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static tarvo.measurements.nio.hostile.Hostile.echoRequest;
import static tarvo.measurements.nio.hostile.Hostile.within;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.PacketList;
import tarvo.measurements.nio.error.MeasurementInitializationException;

/** Addresses a raw stack cannot open on, and address arrays of every size. */
@Tag("live")
class BadAddressTest {
    private final Hostile.Raw raw = new Hostile.Raw();
    private final Hostile.Pelkar pelkar = new Hostile.Pelkar();

    @AfterEach
    void closeBoth() {
        raw.onLog = null;
        raw.close();
        pelkar.close();
    }

    @Test
    void anAddressThatIsNotThisHostsIsRefusedAtBind() {
        within(20, () -> {
            List<String> lines = new ArrayList<>();
            raw.onLog = lines::add;
            int descriptors = Hostile.openSockets();
            // inet_addr makes the first three the broadcast address, which Winsock will not bind.
            for (String address : new String[] {"localhost", "", "300.1.1.1", "255.255.255.255", "224.0.0.1",
                    "127.255.255.255", "192.0.2.1"}) {
                lines.clear();
                MeasurementInitializationException refused =
                        assertThrows(MeasurementInitializationException.class, () -> raw.init(new String[] {address}));
                assertEquals("Uninitialized network stack", refused.getMessage());
                assertTrue(lines.contains("SEVERE|bind failed for recvsock " + address), address + ": " + lines);
            }
            assertEquals(descriptors, Hostile.openSockets());
            raw.init(new String[] {"0.0.0.0"});
            raw.close();
            raw.init(new String[] {"127.0.0.2"});
        });
    }

    @Test
    void addressArraysOfAnyLengthFromOneUpWork() {
        within(20, () -> {
            String[] many = new String[200_000];
            Arrays.fill(many, "not even an address");
            many[0] = Hostile.LOOPBACK;
            raw.init(many);
            assertTrue(raw.sendPacket(echoRequest(1, 8), -1, -1) > 0);
            raw.close();
            for (String[] none : new String[][] {null, {}, {null}, {null, Hostile.LOOPBACK}}) {
                assertThrows(MeasurementInitializationException.class, () -> raw.init(none));
            }
        });
    }

    @Test
    void aFailedInitAfterACloseLeavesTheOtherStacksSocketsAlone() {
        within(20, () -> {
            raw.init(Hostile.LOOPBACK);
            raw.close();
            pelkar.init(Hostile.LOOPBACK);
            for (int i = 0; i < 3; i++) {
                assertThrows(MeasurementInitializationException.class, () -> raw.init(new String[] {"192.0.2.1"}));
            }
            assertTrue(pelkar.sendPacket(echoRequest(2, 8), -1, -1) > 0);
            PacketList list = new PacketList();
            pelkar.receive(300, list, null);
            assertEquals(2, list.size(), "pelkar's sockets still work");
        });
    }
}
