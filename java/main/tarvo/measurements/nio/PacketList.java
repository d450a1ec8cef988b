package tarvo.measurements.nio;

import java.util.ArrayList;
import java.util.List;

/**
 * A ready {@link PacketBuffer} that keeps every packet handed to it. {@link #clear()}
 * is called by the library after each batch callback, so a caller that batches
 * reads the packets in its callback; one that does not reads them after receive.
 */
public class PacketList implements PacketBuffer {
    private final List<ReceivedPacket> packets = new ArrayList<>();

    /** An empty list. */
    public PacketList() {
    }

    @Override
    public void addPacket(byte[] packet, int length, long packetReceiveTime, long packetMicrosecReceiveTime) {
        packets.add(new ReceivedPacket(packet, packetReceiveTime, packetMicrosecReceiveTime));
    }

    @Override
    public void clear() {
        packets.clear();
    }

    /**
     * The packets kept since the last clear, in arrival order.
     *
     * @return the list itself, not a copy: it changes with later packets and clears
     */
    public List<ReceivedPacket> packets() {
        return packets;
    }

    /**
     * How many packets are kept.
     *
     * @return the number of packets since the last clear
     */
    public int size() {
        return packets.size();
    }
}
