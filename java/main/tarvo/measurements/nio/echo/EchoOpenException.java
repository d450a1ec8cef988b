package tarvo.measurements.nio.echo;

import tarvo.measurements.nio.error.MeasurementInitializationException;

/**
 * A stack that a run needed could not be opened: it is already open in this process, or the
 * library failed to open it (then the library's exception, with its reason, is the cause).
 */
public final class EchoOpenException extends MeasurementInitializationException {
    /** The form this class serializes in. */
    private static final long serialVersionUID = 1L;

    /** The stack's short name. */
    private final String stack;

    EchoOpenException(String stack, String message, Throwable cause) {
        super(message);
        this.stack = stack;
        if (cause != null) initCause(cause);
    }

    /**
     * Which stack did not open.
     *
     * @return its short name, as {@link EchoStack#word()} gives it
     */
    public String stack() {
        return stack;
    }
}
