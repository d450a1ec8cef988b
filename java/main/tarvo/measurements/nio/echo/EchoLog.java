package tarvo.measurements.nio.echo;

/**
 * Where the log lines of the stacks that a run opens itself go: handed, in the order logged, to
 * the run's listener thread, so a receiver never runs on the thread that sends a batch. Nothing
 * of the run's results is read from them.
 */
@FunctionalInterface
public interface EchoLog {
    /**
     * One line that the library logged through a stack the run opened.
     *
     * @param stack the stack's short name ({@link EchoStack#word()})
     * @param level a {@code java.util.logging} level name
     * @param message the line
     */
    void line(String stack, String level, String message);
}
