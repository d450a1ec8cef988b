package tarvo.measurements.nio.probe;

/**
 * SIGQUIT as ping answers it: the statistics so far, and the run goes on. The VM keeps SIGQUIT
 * for its thread dump and gives it to no Java handler, so the probe's own small library
 * (libtarvonio-probe, beside libtarvonio) takes it over and writes a byte to a pipe for each
 * one, which a thread of ours waits on.
 */
final class QuitSignal {
    static final String LIBRARY = "tarvonio-probe";

    private QuitSignal() {
    }

    /**
     * From now on, runs action on a daemon thread of its own for each SIGQUIT. Without the
     * library SIGQUIT stays the VM's, and false is returned.
     */
    static boolean install(Runnable action) {
        try {
            System.loadLibrary(LIBRARY);
            if (!catchQuit()) return false;
        } catch (UnsatisfiedLinkError | SecurityException e) {
            return false;
        }
        Thread waiter = new Thread(() -> {
            while (awaitQuit()) action.run();
        }, "probe-sigquit");
        waiter.setDaemon(true);
        waiter.start();
        return true;
    }

    private static native boolean catchQuit();

    /** Blocks until the next SIGQUIT; false when the pipe fails. */
    private static native boolean awaitQuit();
}
