package tarvonio.fixtures;

import java.util.ArrayList;
import java.util.List;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/** The records of the library's own logger, as "LEVEL|text". */
public class NativeLogRecords extends Handler {
    public static final List<String> lines = new ArrayList<>();
    private static final Logger LOGGER = Logger.getLogger("tarvo.measurements.nio.native");
    private static final NativeLogRecords HANDLER = new NativeLogRecords();

    public static synchronized void install() {
        lines.clear();
        LOGGER.removeHandler(HANDLER);
        LOGGER.setLevel(Level.ALL);
        LOGGER.setUseParentHandlers(false);
        LOGGER.addHandler(HANDLER);
        HANDLER.setLevel(Level.ALL);
    }

    public static synchronized String all() {
        return String.join("\n", lines);
    }

    @Override
    public synchronized void publish(LogRecord record) {
        lines.add(record.getLevel().getName() + "|" + record.getMessage());
    }

    @Override
    public void flush() {
    }

    @Override
    public void close() {
    }
}
