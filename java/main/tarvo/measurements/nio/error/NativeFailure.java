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

    /** The Winsock error of a failed socket call, or 0. */
    private final int socketError;

    /**
     * A failure without a socket call's error.
     *
     * @param message the reason in the platform's words
     * @param code the system's error number, or 0 when the system gave none
     */
    public NativeFailure(String message, int code) {
        this(message, code, 0);
    }

    /**
     * Made by the library.
     *
     * @param message the reason in the platform's words
     * @param code the system's error number, or 0 when the system gave none
     * @param socketError the Winsock error of the socket call that failed, or 0 for any other failure
     */
    public NativeFailure(String message, int code, int socketError) {
        super(message);
        this.code = code;
        this.socketError = socketError;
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

    /**
     * For a failed socket call (a raw socket the system refused, an address it would not bind), its
     * error as Winsock numbers it, on every platform: on Linux the library's Winsock layer maps the
     * errno (EPERM and EACCES to 10013, EADDRNOTAVAIL to 10049), so one set of numbers serves both;
     * 0 for any other failure.
     *
     * @return the Winsock error, or 0
     */
    public int socketError() {
        return socketError;
    }
}
