package tarvo.measurements.nio.probe;

import java.io.PrintStream;
import java.util.concurrent.LinkedBlockingQueue;

/**
 * Lines printed as things happen, by a thread of their own: the echo run's listener thread
 * that reports them must not wait for a terminal, or the run's later calls would queue up
 * behind it.
 */
final class LiveOutput {
    /** A line, or with whole false text that does not end one (-f's marks). */
    private record Line(PrintStream stream, String text, boolean whole) {
    }

    private static final Line END = new Line(null, null, true);

    private final PrintStream out;
    private final PrintStream err;
    private final boolean replies;
    private final LinkedBlockingQueue<Line> queue = new LinkedBlockingQueue<>();
    private final Thread printer = new Thread(this::print, "probe-output");

    /** Reply lines go to out unless quiet; error lines always go to err. */
    LiveOutput(PrintStream out, PrintStream err, boolean replies) {
        this.out = out;
        this.err = err;
        this.replies = replies;
        printer.setDaemon(true);
        printer.start();
    }

    /** A line of out that quiet does not hold back: the header. */
    void line(String text) {
        queue.add(new Line(out, text, true));
    }

    void reply(String text) {
        if (replies) queue.add(new Line(out, text, true));
    }

    /** Marks within a line of out, which quiet holds back as it does replies. */
    void marks(String text) {
        if (replies) queue.add(new Line(out, text, false));
    }

    void error(String text) {
        queue.add(new Line(err, text, true));
    }

    /** Returns once every line given so far has been printed; nothing may be given after. */
    void finish() {
        queue.add(END);
        boolean interrupted = false;
        while (printer.isAlive()) {
            try {
                printer.join();
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    private void print() {
        while (true) {
            Line line;
            try {
                line = queue.take();
            } catch (InterruptedException e) {
                continue;
            }
            if (line == END) return;
            if (line.whole()) {
                line.stream().println(line.text());
            } else {
                line.stream().print(line.text());
                line.stream().flush();
            }
        }
    }
}
