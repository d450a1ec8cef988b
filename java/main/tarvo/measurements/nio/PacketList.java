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

    @Override
    public void addPacket(byte[] packet, int length, long packetReceiveTime, long packetMicrosecReceiveTime) {
        packets.add(new ReceivedPacket(packet, packetReceiveTime, packetMicrosecReceiveTime));
    }

    @Override
    public void clear() {
        packets.clear();
    }

    public List<ReceivedPacket> packets() {
        return packets;
    }

    public int size() {
        return packets.size();
    }
}
