package tarvo.measurements.nio.error;

/** A measurement call the native library refused or could not complete. */
public class MeasurementException extends Exception {
    private static final long serialVersionUID = 1L;

    /**
     * Made by the library, with its message.
     *
     * @param message what was refused or failed
     */
    public MeasurementException(String message) {
        super(message);
    }
}
