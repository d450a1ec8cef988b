package tarvo.measurements.nio;

import java.util.logging.Level;
import java.util.logging.Logger;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * The raw socket stack: caller-built IPv4 packets out, ICMP for the bound address in.
 * Needs root or CAP_NET_RAW. The send stamp is the low 32 bits of the microsecond clock,
 * least significant byte first.
 */
public class RawNetworkStack implements NetworkStack {
    private static final Logger LOGGER = Logger.getLogger(RawNetworkStack.class.getName());

    static {
        NativeLibrary.load();
    }

    /** An object of the one native stack of this class; it starts closed unless another object opened it. */
    public RawNetworkStack() {
    }

    @Override
    public native void init(String[] addresses) throws MeasurementException;

    @Override
    public native void close();

    @Override
    public native void receive(long timeoutMillis, PacketBuffer buffer, PacketCallback callback)
            throws MeasurementException;

    /**
     * Packets added to a buffer beyond this count trigger the batch callback (default 10). It may be
     * set before init and holds for every later receive.
     *
     * @param size the count
     */
    public native void setCallbackBufferSize(int size);

    @Override
    public native void registerPacket(long timeOffsetMillis, byte[] packet, int timestampOffset, int checksumFlag)
            throws MeasurementException;

    @Override
    public native long[] send() throws MeasurementException;

    @Override
    public native long sendPacket(byte[] packet, int timestampOffset, int checksumFlag) throws MeasurementException;

    @Override
    public native long sendTimedPacket(byte[] packet, int delayMillis, int extra) throws MeasurementException;

    private volatile long[] lastTransmitTimes = new long[0];
    private volatile boolean transmitTimesAtInit;

    /** {@inheritDoc} */
    @Override
    public long[] transmitTimes() {
        return lastTransmitTimes.clone();
    }

    /** {@inheritDoc} */
    @Override
    public boolean transmitTimesTold() {
        return transmitTimesAtInit;
    }

    /** Called by the library when an init through this object has opened the stack. */
    private void transmitStampsAtInit(boolean told) {
        transmitTimesAtInit = told;
    }

    /** Called by the library at the end of each send call made through this object. */
    private void transmitted(long[] times) {
        lastTransmitTimes = times;
    }

    private void transmitted(long time) {
        lastTransmitTimes = new long[] {time};
    }

    /**
     * Called by the library with a java.util.logging level name; writes to this class's logger.
     *
     * @param level the level's name, such as "INFO" or "SEVERE"
     * @param message the line, without its line end
     */
    public void log(String level, String message) {
        LOGGER.log(Level.parse(level), message);
    }
}
