package tarvo.measurements.nio;

import java.util.logging.Logger;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * The stack without privilege: ICMP echo only, through the system's own echo service (on Linux
 * the kernel's ICMP datagram sockets, open to the groups of {@code net.ipv4.ping_group_range};
 * on Windows {@code IcmpSendEcho2} and {@code Icmp6SendEcho2}). Opened on addresses as
 * {@link RawNetworkStack} is, and it takes the same packets: an IPv4 header and an ICMP echo
 * request, or an IPv6 header and an ICMPv6 echo request. The header is not sent: the system
 * builds its own, from the destination, TTL (hop limit), TOS (traffic class) and, for IPv4, the
 * DF bit read from it; the rest of it and the checksums are the system's. The system also
 * writes the identifier, {@link #identifier(boolean)}: replies carry that one, whatever the
 * packet had. Anything but an echo request fails to send with 10022 (WSAEINVAL).
 *
 * <p>What comes back reads as from the raw stacks: a header the library writes (sender, the
 * address it came to, TTL or hop limit and TOS or traffic class as the system tells them), then
 * the reply. An ICMP error the system tells about one of our requests (Time Exceeded,
 * Destination Unreachable, Packet Too Big) comes as the error it stands for: from the router
 * that sent it, its type, code and MTU, quoting our request as far as the router quoted it
 * behind a header naming our address and the request's destination. The send stamp is the low
 * 32 bits of the microsecond clock, least significant byte first, as on the raw stacks.
 */
public class UnprivilegedNetworkStack extends StackBase {
    static {
        NativeLibrary.load();
    }

    /** An object of the one native stack of this class; it starts closed unless another object opened it. */
    public UnprivilegedNetworkStack() {
        super(Logger.getLogger(UnprivilegedNetworkStack.class.getName()));
    }

    @Override
    public native void init(String[] addresses) throws MeasurementException;

    @Override
    public native void close();

    @Override
    public native void receive(long timeoutMillis, PacketBuffer buffer, PacketCallback callback)
            throws MeasurementException;

    /**
     * Packets added to a buffer beyond this count trigger the batch callback (default 10).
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

    /**
     * The identifier the system gave the echo requests of a family, which their replies carry.
     *
     * @param ipv6 IPv6's, else IPv4's
     * @return 0 to 65535, or -1 while the stack is not open on that family
     */
    public native int identifier(boolean ipv6);
}
