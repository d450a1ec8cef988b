package tarvo.measurements.nio.monitor;

/**
 * SIGHUP as daemons answer it: read the configuration again. The VM treats SIGHUP as a request to
 * shut down, so the monitor's own small library (libtarvonio-monitor, beside libtarvonio) takes
 * it over and writes a byte to a pipe for each one, which a thread of ours waits on.
 */
final class HangupSignal {
    static final String LIBRARY = "tarvonio-monitor";

    private HangupSignal() {
    }

    /**
     * From now on, runs action on a daemon thread of its own for each SIGHUP (several that come
     * while it runs may be run once). Without the library SIGHUP stays the VM's, and false is
     * returned.
     */
    static boolean install(Runnable action) {
        try {
            System.loadLibrary(LIBRARY);
            if (!catchHangup()) return false;
        } catch (UnsatisfiedLinkError | SecurityException e) {
            return false;
        }
        Thread waiter = new Thread(() -> {
            while (awaitHangup()) action.run();
        }, "monitor-sighup");
        waiter.setDaemon(true);
        waiter.start();
        return true;
    }

    private static native boolean catchHangup();

    /** Blocks until the next SIGHUP; false when the pipe fails. */
    private static native boolean awaitHangup();
}
