package tarvo.measurements.nio;

import java.util.logging.Logger;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * A second raw socket stack, independent of {@link RawNetworkStack}: its own sockets, state and
 * schedule, and both families as {@link RawNetworkStack} has them.
 * Needs root or CAP_NET_RAW. The send stamp is the low 32 bits of the microsecond clock,
 * least significant byte first.
 */
public class PelkarNetworkStack extends StackBase {
    static {
        NativeLibrary.load();
    }

    /** An object of the one native stack of this class; it starts closed unless another object opened it. */
    public PelkarNetworkStack() {
        super(Logger.getLogger(PelkarNetworkStack.class.getName()));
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

    @Override
    public native void registerPacketMicros(long offsetMicros, byte[] packet, int timestampOffset, int checksumFlag)
            throws MeasurementException;

    @Override
    public native void clearSchedule();

    @Override
    native long singleTransmitTime(long serial);
}
