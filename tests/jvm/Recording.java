package tarvonio.fixtures;

import java.util.ArrayList;
import java.util.List;

/** A buffer and a callback that write into one event list, so their order shows. */
public class Recording {
    public final List<String> events = new ArrayList<>();
    public final RecordingBuffer buffer = new RecordingBuffer(events);
    public final RecordingCallback callback = new RecordingCallback(events);

    public String eventText() {
        return String.join(",", events);
    }
}
