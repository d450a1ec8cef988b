package tarvo.measurements.nio;

import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The Java body the four stack classes share: what the library tells each object about its own
 * calls (kept here, read through the {@link NetworkStack} getters) and the log method. The
 * natives stay in each class, since their JNI names are the contract.
 */
abstract class StackBase implements NetworkStack {
    /** What the library told about the last send() made through this object. */
    private record LastSend(long batchStartMicros, long[] transmitTimes, int[] sendErrors, long[] sendStamps) {
    }

    private static final LastSend NONE = new LastSend(Long.MIN_VALUE, new long[0], new int[0], new long[0]);

    /** A single send's transmit time, once read. */
    private record Resolved(long serial, long time) {
    }

    private final Logger logger;
    private volatile LastSend last = NONE;
    /** While the last call through this object was a batch. */
    private static final long BATCH = Long.MIN_VALUE;

    /**
     * Written by the library after each single send through this object, with no call into Java
     * (that would cost a single send a tenth of its time): above 0 the serial its transmit time is
     * known by, 0 when it was sent and none will be told, below 0 the failed send's error negated;
     * {@link #BATCH} while the last call was a batch.
     */
    private volatile long singleSend = BATCH;
    private volatile Resolved resolved = new Resolved(0, -1);
    private volatile boolean transmitTimesAtInit;
    private final Object dropsLock = new Object();
    private long drops;

    StackBase(Logger logger) {
        this.logger = logger;
    }

    /** {@inheritDoc} */
    @Override
    public long[] transmitTimes() {
        long serial = singleSend;
        if (serial == BATCH) return last.transmitTimes().clone();
        if (serial <= 0) return new long[] {-1};
        // A single send's stamp is read only when someone asks for it.
        Resolved known = resolved;
        if (known.serial() != serial) {
            known = new Resolved(serial, singleTransmitTime(serial));
            resolved = known;
        }
        return new long[] {known.time()};
    }

    /** {@inheritDoc} */
    @Override
    public boolean transmitTimesTold() {
        return transmitTimesAtInit;
    }

    /** {@inheritDoc} */
    @Override
    public int[] sendErrors() {
        long single = singleSend;
        if (single == BATCH) return last.sendErrors().clone();
        return new int[] {single < 0 ? (int) -single : 0};
    }

    /** {@inheritDoc} */
    @Override
    public long[] sendStamps() {
        return singleSend == BATCH ? last.sendStamps().clone() : new long[0];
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
    private void batchSent(long startMicros, long[] transmitTimes, int[] errors, long[] stamps) {
        last = new LastSend(startMicros, transmitTimes, errors, stamps);
        singleSend = BATCH;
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
