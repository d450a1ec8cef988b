package tarvonio.fixtures;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

/** A stack-like object that records, with each log line, its thread's /proc/thread-self/stat. */
public class SchedulingLoggingObject {
    public static final List<String> lines = new ArrayList<>();
    public static final List<String> stats = new ArrayList<>();
    public static boolean failNext;

    public void log(String level, String message) throws IOException {
        lines.add(level + "|" + message);
        stats.add(new String(Files.readAllBytes(Paths.get("/proc/thread-self/stat"))));
        if (failNext) {
            failNext = false;
            throw new IllegalStateException("log refused");
        }
    }

    public static void reset() {
        lines.clear();
        stats.clear();
        failNext = false;
    }

    public static int count() {
        return lines.size();
    }

    public static String line(int i) {
        return lines.get(i);
    }

    public static String stat(int i) {
        return stats.get(i);
    }
}
