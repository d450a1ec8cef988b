package tarvo.measurements.nio;

import java.util.logging.Logger;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * The raw socket stack: caller-built IPv4 packets out, ICMP for the bound address in; opened on an
 * IPv6 address too (see {@link NetworkStack#init(String[])}), caller-built IPv6 packets out and
 * ICMPv6 for that address in. A packet goes out by the version its first four bits name: 6 through
 * the IPv6 socket, header and all, to the destination at its bytes 24 to 39 (at least 40 bytes,
 * or the call is refused); anything else through the IPv4 socket. A packet of a family the stack
 * was not opened on fails to send with 10047 (WSAEAFNOSUPPORT). An ICMPv6 message arrives behind
 * a 40-byte IPv6 header the library writes from what the system tells of it (source, destination,
 * hop limit, traffic class, flow label on Linux, payload length, next header 58), so that both
 * families read the same way: a header, then ICMP.
 * Needs root or CAP_NET_RAW. The send stamp is the low 32 bits of the microsecond clock,
 * least significant byte first.
 */
public class RawNetworkStack extends StackBase {
    static {
        NativeLibrary.load();
    }

    /** An object of the one native stack of this class; it starts closed unless another object opened it. */
    public RawNetworkStack() {
        super(Logger.getLogger(RawNetworkStack.class.getName()));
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
