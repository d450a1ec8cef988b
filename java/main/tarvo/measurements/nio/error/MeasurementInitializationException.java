package tarvo.measurements.nio.error;

/** A stack that is not open, already open, or could not be opened. */
public class MeasurementInitializationException extends MeasurementException {
    private static final long serialVersionUID = 1L;

    /**
     * Made by the library, with its message.
     *
     * @param message what was refused or failed
     */
    public MeasurementInitializationException(String message) {
        super(message);
    }
}
