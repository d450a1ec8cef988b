package tarvo.measurements.nio.echo;

import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;

/**
 * The one thread of a run that calls its listener and its log receiver: in the order the calls
 * were handed over, one at a time, never on the thread that sends a batch (which runs at real-time
 * priority and must not wait for a listener) nor on the one that reads the answers. Handing a call
 * over takes no lock, so the sending thread can do it between two packets.
 *
 * <p>A call that throws does not stop the others: the first RuntimeException and the first Error
 * are kept, and the run throws them when it ends (the Error first).
 */
final class EchoDispatcher {
    /** Calls waiting beyond which those that may be left out are: a flood of duplicates must not fill the heap. */
    static final int MOST_WAITING = 10_000;

    private final ConcurrentLinkedQueue<Runnable> calls = new ConcurrentLinkedQueue<>();
    private final AtomicInteger waiting = new AtomicInteger();
    private final Thread thread;
    private volatile boolean finishing;
    private volatile RuntimeException failure;
    private volatile Error error;

    EchoDispatcher() {
        thread = new Thread(this::deliver, "tarvonio-echo-listener");
        thread.setDaemon(true);
        thread.start();
    }

    /** Hands a call over from any thread; it runs after every call handed over before it. */
    void tell(Runnable call) {
        waiting.incrementAndGet();
        calls.add(call);
        LockSupport.unpark(thread);
    }

    /** As {@link #tell}, unless {@value #MOST_WAITING} calls are waiting already: then the call is left out. */
    void tellUnlessBehind(Runnable call) {
        if (waiting.get() < MOST_WAITING) tell(call);
    }

    /** Runs a call now, on this dispatcher's own thread, keeping what it throws as a handed-over call's. */
    void attempt(Runnable call) {
        try {
            call.run();
        } catch (RuntimeException e) {
            if (failure == null) failure = e;
        } catch (Error e) {
            if (error == null) error = e;
        }
    }

    /** Returns once the thread has ended: after {@link #finish()}, every call handed over before has been made. */
    void join() {
        if (!isOwnThread()) EchoRun.join(thread);
    }

    /** Whether the caller is this dispatcher's own thread. */
    boolean isOwnThread() {
        return Thread.currentThread() == thread;
    }

    /**
     * Returns once every call handed over so far has run, and ends the thread; calls handed over
     * later are dropped. On the dispatcher's own thread (a listener that ends the run) it only
     * asks the thread to end.
     */
    void finish() {
        finishing = true;
        LockSupport.unpark(thread);
        if (isOwnThread()) return;
        EchoRun.join(thread);
    }

    /** The first Error a call threw, else the first RuntimeException; null when none threw. */
    Throwable failure() {
        Error thrown = error;
        return thrown != null ? thrown : failure;
    }

    private void deliver() {
        while (true) {
            Runnable call = calls.poll();
            if (call == null) {
                if (finishing && calls.isEmpty()) return;
                LockSupport.park(this);
                continue;
            }
            waiting.decrementAndGet();
            attempt(call);
        }
    }
}
