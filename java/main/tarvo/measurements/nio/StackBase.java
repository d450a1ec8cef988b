package tarvo.measurements.nio;

import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The Java body the three stack classes share: what the library tells each object about its own
 * calls (kept here, read through the {@link NetworkStack} getters) and the log method. The
 * natives stay in each class, since their JNI names are the contract.
 */
abstract class StackBase implements NetworkStack {
    /** What the library told about the last send call made through this object. */
    private record LastSend(long batchStartMicros, long[] transmitTimes, int[] sendErrors, long singleSend) {
    }

    private static final LastSend NONE = new LastSend(Long.MIN_VALUE, new long[0], new int[0], 0);

    private final Logger logger;
    private volatile LastSend last = NONE;
    private volatile boolean transmitTimesAtInit;
    private final Object dropsLock = new Object();
    private long drops;

    StackBase(Logger logger) {
        this.logger = logger;
    }

    /** {@inheritDoc} */
    @Override
    public long[] transmitTimes() {
        LastSend send = last;
        if (send.singleSend() != 0) {
            // A single send's stamp is read only when someone asks for it.
            long time = singleTransmitTime(send.singleSend());
            LastSend resolved = new LastSend(send.batchStartMicros(), new long[] {time}, send.sendErrors(), 0);
            synchronized (this) {
                if (last == send) last = resolved;
            }
            return resolved.transmitTimes().clone();
        }
        return send.transmitTimes().clone();
    }

    /** {@inheritDoc} */
    @Override
    public boolean transmitTimesTold() {
        return transmitTimesAtInit;
    }

    /** {@inheritDoc} */
    @Override
    public int[] sendErrors() {
        return last.sendErrors().clone();
    }

    /** {@inheritDoc} */
    @Override
    public long receiveDrops() {
        synchronized (dropsLock) {
            return drops;
        }
    }

    /** {@inheritDoc} */
    @Override
    public long batchStartMicros() {
        return last.batchStartMicros();
    }

    /**
     * Called on the sending thread right after a send made through this object failed, before the
     * call returns: during a {@link #send()} batch that thread runs at real-time priority and the
     * next packet waits, so an override must be short and must not block (hand the news to another
     * thread). Does nothing by default.
     *
     * @param packetIndex the packet's place in the call: registration order in a batch, 0 for a single send
     * @param error the system's error code of the failed send, as {@link #sendErrors()} gives it
     */
    protected void onSendFailure(int packetIndex, int error) {
    }

    /** The kernel's transmit time of a single send the library is still holding, by its serial. */
    abstract long singleTransmitTime(long serial);

    // ---------------------------------------------------------------- told by the library

    /** When an init through this object has opened the stack. */
    private void transmitStampsAtInit(boolean told) {
        transmitTimesAtInit = told;
    }

    /** At the end of each send() through this object. */
    private void batchSent(long startMicros, long[] transmitTimes, int[] errors) {
        last = new LastSend(startMicros, transmitTimes, errors, 0);
    }

    /**
     * At the end of each single send through this object: serial names the send whose transmit
     * time the library can still tell, 0 when it will tell none.
     */
    private void sentOne(long serial, int error) {
        LastSend before = last;
        last = new LastSend(before.batchStartMicros(), serial == 0 ? new long[] {-1} : new long[0],
                new int[] {error}, serial);
    }

    /** Right after a send through this object failed. */
    private void sendFailedNow(int packetIndex, int error) {
        onSendFailure(packetIndex, error);
    }

    /** At the end of each receive through this object: packets the receive queue dropped since the last told. */
    private void receiveDropped(long count) {
        synchronized (dropsLock) {
            long sum = drops + count;
            drops = sum < drops ? Long.MAX_VALUE : sum;
        }
    }

    /**
     * Called by the library with a java.util.logging level name; writes to this class's logger.
     *
     * @param level the level's name, such as "INFO" or "SEVERE"
     * @param message the line, without its line end
     */
    public void log(String level, String message) {
        logger.log(Level.parse(level), message);
    }
}
