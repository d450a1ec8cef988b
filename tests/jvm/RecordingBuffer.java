package tarvonio.fixtures;

import java.util.ArrayList;
import java.util.List;
import tarvo.measurements.nio.PacketBuffer;

/** Records what the receive loop hands over; events read "add:<len>" and "clear". */
public class RecordingBuffer implements PacketBuffer {
    public final List<String> events = new ArrayList<>();
    public final List<byte[]> packets = new ArrayList<>();
    public final List<long[]> times = new ArrayList<>();
    public int throwOnAdd = -1;
    private final List<String> shared;

    public RecordingBuffer() {
        this(null);
    }

    public RecordingBuffer(List<String> shared) {
        this.shared = shared;
    }

    @Override
    public void addPacket(byte[] packet, int length, long packetReceiveTime, long packetMicrosecReceiveTime) {
        if (packet.length != length) throw new AssertionError("length " + length + " of " + packet.length);
        if (packets.size() == throwOnAdd) throw new IllegalStateException("buffer full");
        packets.add(packet);
        times.add(new long[] {packetReceiveTime, packetMicrosecReceiveTime});
        record("add:" + length);
    }

    @Override
    public void clear() {
        record("clear");
    }

    void record(String event) {
        events.add(event);
        if (shared != null) shared.add(event);
    }

    public String eventText() {
        return String.join(",", shared != null ? shared : events);
    }
}
