package tarvo.measurements.nio.error;

/**
 * Why the library failed underneath, in the platform's words: the cause of the exception that
 * reports the failure (for example "raw socket: Operation not permitted (needs root or
 * CAP_NET_RAW)" under a {@code MeasurementInitializationException: Uninitialized network stack}).
 * Misuse, such as a second init or a closed stack, carries no cause. It is never thrown on its
 * own, only attached, so it is a checked exception that no caller has to catch.
 */
public final class NativeFailure extends Exception {
    /** The form this class serializes in. */
    private static final long serialVersionUID = 1L;

    /** The system's error number, or 0. */
    private final int code;

    /**
     * Made by the library.
     *
     * @param message the reason in the platform's words
     * @param code the system's error number, or 0 when the system gave none
     */
    public NativeFailure(String message, int code) {
        super(message);
        this.code = code;
    }

    /**
     * The system's error number: errno for sockets on Linux, the Winsock or Windows error code on Windows, the
     * capture layer's Windows-style code for the driver and devices on both; 0 when the system gave none.
     *
     * @return the error number
     */
    public int code() {
        return code;
    }
}
