package tarvonio.fixtures;

import java.util.ArrayList;
import java.util.List;

/** A stack-like object whose log lines the test reads back as "LEVEL|text". */
public class LoggingObject {
    public static final List<String> lines = new ArrayList<>();
    public static RuntimeException failNext;

    public void log(String level, String message) {
        if (failNext != null) {
            RuntimeException failure = failNext;
            failNext = null;
            throw failure;
        }
        lines.add(level + "|" + message);
    }

    public static void reset() {
        lines.clear();
        failNext = null;
    }

    public static int count() {
        return lines.size();
    }

    public static String line(int i) {
        return lines.get(i);
    }

    public static void failNextLog() {
        failNext = new IllegalStateException("log refused");
    }
}
