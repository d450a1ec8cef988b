package tarvo.measurements.nio.hostile;

import static org.junit.jupiter.api.Assertions.assertTrue;
import static tarvo.measurements.nio.hostile.Hostile.echoRequest;
import static tarvo.measurements.nio.hostile.Hostile.within;

import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.RawNetworkStack;

/**
 * Who reads a stack's queue of transmit stamps: a receive on the stack, made while a batch sends,
 * must leave the batch its stamps, also after single sends whose stamps the kernel dropped.
 */
@Tag("live")
class StampReadersTest {
    private final RawNetworkStack raw = new RawNetworkStack();

    @AfterEach
    void closeIt() {
        raw.close();
    }

    private static int missing(long[] times) {
        int missing = 0;
        for (long time : times) {
            if (time < 0) missing++;
        }
        return missing;
    }

    @Test
    void aReceiveDuringABatchLeavesTheBatchItsTransmitTimesAfterSingleSendsNobodyAskedAbout() {
        within(60, () -> {
            raw.init(Hostile.LOOPBACK);
            if (!raw.transmitTimesTold()) return;
            // More single sends than the kernel's queue holds stamps of, none asked about: the
            // last ones' stamps are dropped by the kernel and never come.
            for (int i = 0; i < 20_000; i++) raw.sendPacket(echoRequest(1, 16), Hostile.STAMP_OFFSET, 0);
            // Reads the queue as it stands.
            raw.registerPacketMicros(0, echoRequest(2, 16), Hostile.STAMP_OFFSET, 0);
            raw.send();

            AtomicBoolean stop = new AtomicBoolean();
            PacketCallback ignore = new PacketCallback() {
                @Override
                public boolean callback() {
                    return false;
                }

                @Override
                public boolean callback(byte[] packet, long receiveMillis, long receiveMicros) {
                    return false;
                }
            };
            Thread receiver = new Thread(() -> {
                while (!stop.get()) {
                    try {
                        raw.receive(101, null, ignore);
                    } catch (Exception e) {
                        return;
                    }
                }
            });
            receiver.start();
            try {
                int packets = 3000;
                for (int i = 0; i < packets; i++) {
                    raw.registerPacketMicros(i * 20L, echoRequest(3 + i, 16), Hostile.STAMP_OFFSET, 0);
                }
                raw.send();
                int lost = missing(raw.transmitTimes());
                // Generous: a loaded machine may lose a few to a full queue, never most of them.
                assertTrue(lost < packets / 10, lost + " of " + packets + " transmit times missing");
            } finally {
                stop.set(true);
                receiver.join();
            }
        });
    }
}
