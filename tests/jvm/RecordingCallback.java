package tarvonio.fixtures;

import java.util.ArrayList;
import java.util.List;
import tarvo.measurements.nio.PacketCallback;

/** Records callbacks as "batch" and "packet:<len>"; answers true from call stopAt on. */
public class RecordingCallback implements PacketCallback {
    public final List<String> events;
    public final List<long[]> times = new ArrayList<>();
    public int stopAt = Integer.MAX_VALUE;
    public int throwAt = -1;
    private int calls;

    public RecordingCallback() {
        this(new ArrayList<>());
    }

    public RecordingCallback(List<String> events) {
        this.events = events;
    }

    @Override
    public boolean callback() {
        events.add("batch");
        return next();
    }

    @Override
    public boolean callback(byte[] packet, long packetReceiveTime, long packetMicrosecReceiveTime) {
        events.add("packet:" + packet.length);
        times.add(new long[] {packetReceiveTime, packetMicrosecReceiveTime});
        return next();
    }

    private boolean next() {
        calls++;
        if (calls == throwAt) throw new IllegalStateException("callback failed");
        return calls >= stopAt;
    }

    public String eventText() {
        return String.join(",", events);
    }
}
