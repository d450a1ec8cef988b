package tarvonio.fixtures;

/** An exception that has its cause from its constructor on, so that initCause refuses another. */
public class CausedException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public CausedException(String message) {
        super(message, new IllegalStateException("its own"));
    }
}
