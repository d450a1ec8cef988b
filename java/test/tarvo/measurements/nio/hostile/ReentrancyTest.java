package tarvo.measurements.nio.hostile;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static tarvo.measurements.nio.hostile.Hostile.doing;
import static tarvo.measurements.nio.hostile.Hostile.echoRequest;
import static tarvo.measurements.nio.hostile.Hostile.perPacket;
import static tarvo.measurements.nio.hostile.Hostile.within;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import tarvo.measurements.nio.PacketList;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.MeasurementInitializationException;

/** Calls into a stack from inside its own log lines and callbacks. */
@Tag("live")
class ReentrancyTest {
    private final Hostile.Raw raw = new Hostile.Raw();

    @AfterEach
    void closeAndDrain() throws Exception {
        raw.onLog = null;
        raw.close();
        // The schedule outlives close: empty it for the next case.
        raw.init(Hostile.LOOPBACK);
        raw.send();
        raw.close();
    }

    @Test
    void aLogLineThatRegistersOrSendsDuringABatchLeavesTheBatchAlone() {
        within(20, () -> {
            raw.init(Hostile.LOOPBACK);
            List<long[]> nested = new ArrayList<>();
            raw.onLog = doing(() -> {
                raw.onLog = null;
                for (int i = 0; i < 50; i++) raw.registerPacket(0, echoRequest(100 + i, 8), -1, -1);
                nested.add(raw.send());
                raw.registerPacket(0, echoRequest(200, 8), -1, -1);
            });
            raw.registerPacket(0, Hostile.unsendable(), -1, -1);
            raw.registerPacket(5, echoRequest(1, 8), -1, -1);
            long[] times = raw.send();
            assertEquals(2, times.length, "one send time per packet of the batch");
            assertEquals(-1, times[0]);
            assertTrue(times[1] > 0);
            assertEquals(1, nested.size());
            assertEquals(50, nested.get(0).length, "the nested batch sent what the log line registered");
            assertEquals(1, raw.send().length, "registered after the nested batch: the next batch");
        });
    }

    @Test
    void aLogLineThatThrowsEndsEachEntryWithItsException() {
        within(20, () -> {
            raw.init(Hostile.LOOPBACK);
            raw.onLog = line -> {
                throw new IllegalStateException("log refused: " + line);
            };
            // send: the packet being sent goes, the rest of the batch gets -1.
            raw.registerPacket(0, Hostile.unsendable(), -1, -1);
            raw.registerPacket(0, echoRequest(2, 8), -1, -1);
            IllegalStateException thrown = assertThrows(IllegalStateException.class, raw::send);
            assertEquals("log refused: SEVERE|send failed with error: 10040", thrown.getMessage());
            assertEquals(0, raw.send().length, "the batch was taken whole");

            // receive: a datagram beyond the receive buffer is logged, and the call ends at once.
            raw.onLog = null;
            raw.sendPacket(echoRequest(3, 3000), -1, -1);
            raw.onLog = line -> {
                throw new IllegalStateException(line);
            };
            long start = System.nanoTime();
            thrown = assertThrows(IllegalStateException.class, () -> raw.receive(10_000, new PacketList(), null));
            assertEquals("SEVERE|Socket Error : 10040", thrown.getMessage());
            assertTrue(System.nanoTime() - start < 5_000_000_000L);

            // close: the stack is closed all the same.
            assertThrows(IllegalStateException.class, raw::close);
            assertThrows(MeasurementInitializationException.class, () -> raw.sendPacket(echoRequest(4, 8), -1, -1));
        });
    }

    @Test
    void anInitWhoseLogLineThrowsLeavesTheStackClosedAndNothingOpen() {
        within(20, () -> {
            int descriptors = Hostile.openSockets();
            for (int i = 0; i < 5; i++) {
                raw.onLog = line -> {
                    throw new IllegalArgumentException(line);
                };
                IllegalArgumentException thrown =
                        assertThrows(IllegalArgumentException.class, () -> raw.init(new String[] {Hostile.LOOPBACK}));
                assertEquals("INFO|Initializing Listener with Address 127.0.0.1", thrown.getMessage());
                raw.onLog = null;
                assertThrows(MeasurementInitializationException.class, () -> raw.send());
            }
            assertEquals(descriptors, Hostile.openSockets(), "every failed init released its sockets");
            raw.init(Hostile.LOOPBACK);
            assertTrue(raw.sendPacket(echoRequest(5, 8), -1, -1) > 0);
        });
    }

    @Test
    void anInitFromInsideInitIsRefused() {
        within(20, () -> {
            List<String> inner = new ArrayList<>();
            raw.onLog = doing(() -> {
                raw.onLog = null;
                try {
                    raw.init(Hostile.LOOPBACK);
                } catch (MeasurementInitializationException e) {
                    inner.add(e.getMessage());
                }
            });
            raw.init(Hostile.LOOPBACK);
            assertEquals(List.of("Network Stack must close before re initialization"), inner);
            assertTrue(raw.sendPacket(echoRequest(6, 8), -1, -1) > 0, "the outer init opened the stack");
        });
    }

    @Test
    void aCallbackThatReceivesAgainIsRefusedAndTheRunningReceiveGoesOn() {
        within(20, () -> {
            raw.init(Hostile.LOOPBACK);
            List<String> refusals = new ArrayList<>();
            List<Integer> replies = new ArrayList<>();
            raw.sendPacket(echoRequest(7, 8), -1, -1);
            raw.sendPacket(echoRequest(8, 8), -1, -1);
            raw.receive(5_000, null, perPacket(packet -> {
                try {
                    raw.receive(1_000, new PacketList(), null);
                } catch (MeasurementException e) {
                    refusals.add(e.getMessage());
                }
                if (Hostile.isReply(packet)) replies.add(packet.length);
                return replies.size() == 2;
            }));
            assertEquals(2, replies.size(), "the outer receive delivered both replies");
            assertFalse(refusals.isEmpty());
            for (String refusal : refusals) assertEquals("Native : receive already in progress", refusal);
        });
    }

    @Test
    void aCallbackThatClosesEndsTheReceiveAtOnce() {
        within(20, () -> {
            raw.init(Hostile.LOOPBACK);
            raw.sendPacket(echoRequest(9, 8), -1, -1);
            long start = System.nanoTime();
            raw.receive(Long.MAX_VALUE, null, perPacket(packet -> {
                raw.close();
                return false;
            }));
            assertTrue(System.nanoTime() - start < 2_000_000_000L, "ended by the close, not by a deadline");
            assertThrows(MeasurementInitializationException.class, () -> raw.sendPacket(echoRequest(10, 8), -1, -1));
        });
    }

    @Test
    void aCallbackThatReopensTheStackLeavesTheOldReceiveOnItsOwnSocket() {
        within(20, () -> {
            raw.init(Hostile.LOOPBACK);
            raw.sendPacket(echoRequest(11, 8), -1, -1);
            int[] calls = {0};
            raw.receive(Long.MAX_VALUE, null, perPacket(packet -> {
                if (calls[0]++ == 0) {
                    raw.close();
                    raw.init(Hostile.LOOPBACK);
                    raw.sendPacket(echoRequest(12, 8), -1, -1);
                }
                return false;
            }));
            assertEquals(1, calls[0], "the old receive read nothing from the new socket");
            PacketList list = new PacketList();
            raw.receive(300, list, null);
            assertEquals(2, list.size(), "the new socket got the request and the reply");
        });
    }

    @Test
    void aCallbackMaySendOnItsOwnStack() {
        within(20, () -> {
            raw.init(Hostile.LOOPBACK);
            raw.sendPacket(echoRequest(13, 8), -1, -1);
            List<long[]> batches = new ArrayList<>();
            raw.receive(3_000, null, perPacket(packet -> {
                if (batches.isEmpty()) {
                    raw.registerPacket(0, echoRequest(14, 8), -1, -1);
                    raw.registerPacket(10, echoRequest(15, 8), -1, -1);
                    batches.add(raw.send());
                }
                return Hostile.isReply(packet) && (packet[26] & 0xFF) == 15;
            }));
            assertEquals(1, batches.size());
            assertEquals(2, batches.get(0).length);
            assertArrayEquals(new boolean[] {true, true},
                    new boolean[] {batches.get(0)[0] > 0, batches.get(0)[1] > 0});
        });
    }
}
