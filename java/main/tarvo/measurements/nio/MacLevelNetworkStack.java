package tarvo.measurements.nio;

import java.util.logging.Logger;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * The MAC-level stack: whole Ethernet frames (with a PPPoE session header on a PPPoE link)
 * out and in through the capture driver. {@link #init} installs and starts the driver service
 * from resources/tarvopacket.sys under the working directory, chooses the adapter itself
 * (the addresses passed play no part) and learns the gateway's MAC address; frames built
 * with {@link tarvo.measurements.nio.packet.builder.MacLevelIPHeaderBuilder} then carry the
 * link header to match. {@link #close} stops the driver service.
 *
 * <p>The send stamp is all 64 bits of the microsecond clock, most significant byte first.
 * A send reports 0 as its send time, and -1 when the driver refused the frame, so the round
 * trip comes from the stamp echoed back. Frames received start at the Ethernet destination
 * address; the stack sees every frame on the link unless a filter from
 * {@link #setPacketFilter} narrows it ({@link tarvo.measurements.nio.filter.PacketFilters} builds the
 * common ones).
 *
 * <p>IPv6 goes the same way: {@code init} also learns the adapter's IPv6 addresses, its IPv6
 * default router and that router's MAC address ({@link #getIpv6RouterMac}), and frames built
 * with {@link tarvo.measurements.nio.packet.builder.MacLevelIPv6HeaderBuilder} carry EtherType
 * 0x86DD to it (on a PPPoE link, PPP protocol 0x0057 to the access concentrator). The adapter is
 * chosen by its IPv4 side alone.
 */
public class MacLevelNetworkStack extends StackBase {
    static {
        NativeLibrary.load();
    }

    /** An object of the one native stack of this class; it starts closed unless another object opened it. */
    public MacLevelNetworkStack() {
        super(Logger.getLogger(MacLevelNetworkStack.class.getName()));
    }

    /** Opens the stack on the adapter it chooses; the addresses, null or empty included, are not used. */
    @Override
    public native void init(String[] addresses) throws MeasurementException;

    @Override
    public native void close();

    @Override
    public native void receive(long timeoutMillis, PacketBuffer buffer, PacketCallback callback)
            throws MeasurementException;

    /**
     * Schedules a copy of the frame. A timestampOffset other than -1 takes the 8-byte stamp and must
     * lie within 0..length-8; a checksumFlag other than -1 refreshes the checksums after stamping
     * of a frame that is plainly IPv4 (the IPv4 and transport checksums) or plainly IPv6 (the
     * ICMPv6, UDP or TCP one): EtherType 0x0800 or 0x86DD, or a PPPoE session carrying PPP
     * protocol 0x0021 or 0x0057, with a packet of that version behind it.
     */
    @Override
    public native void registerPacket(long timeOffsetMillis, byte[] packet, int timestampOffset, int checksumFlag)
            throws MeasurementException;

    /** Sends the schedule; every entry is 0, or -1 for a frame the driver refused. */
    @Override
    public native long[] send() throws MeasurementException;

    /** Sends one frame of at least 14 bytes at once; answers 0, or -1 when the driver refused it. */
    @Override
    public native long sendPacket(byte[] packet, int timestampOffset, int checksumFlag) throws MeasurementException;

    @Override
    public native long sendTimedPacket(byte[] packet, int delayMillis, int extra) throws MeasurementException;

    /**
     * Installs a classic BPF program in the driver, one row of four ints (code, jt, jf, k) per
     * instruction, run over frames from their Ethernet destination address. Refused before
     * {@code init}, for an empty array, for a null or a row that is not four ints, and for a
     * program the driver rejects; the filter in force then stays.
     *
     * @param filter the program, one row of four ints per instruction
     * @throws MeasurementException when the stack is not open, the program is empty or malformed, or
     *         the driver refuses it (with a {@link tarvo.measurements.nio.error.NativeFailure} cause)
     */
    public native void setPacketFilter(int[][] filter) throws MeasurementException;

    /** Puts the open device into promiscuous mode for receiving; receive does it by itself. */
    public native void openListener();

    /**
     * Whether the adapter chosen by the last init runs PPPoE.
     *
     * @return true on a PPPoE link
     */
    public native boolean isPPPoE();

    /**
     * The MAC address of the adapter chosen by the last init; six zero bytes before the first.
     *
     * @return six bytes, a fresh array
     */
    public native byte[] getSourceMac();

    /**
     * The gateway's MAC address as the last init learned it; six zero bytes before the first.
     *
     * @return six bytes, a fresh array
     */
    public native byte[] getDestMac();

    /**
     * Where IPv6 frames go: the MAC address of the IPv6 default router of the adapter the last
     * init chose, from the system's neighbour table or a Neighbor Solicitation (Linux believes
     * only an advertisement that names the adapter and comes from that router); on a PPPoE link
     * the access concentrator's, as {@link #getDestMac}. Frames built with
     * {@link tarvo.measurements.nio.packet.builder.MacLevelIPv6HeaderBuilder} carry it.
     *
     * @return six bytes, a fresh array; an empty array when none was learned (no IPv6 default
     *         router, no answer), and before the first init
     */
    public native byte[] getIpv6RouterMac();

    /**
     * The IPv6 default router of the adapter the last init chose, as the system's routing table
     * gives it (the lowest metric's, on Linux).
     *
     * @return its address in RFC 5952's form, or null when it has none or before the first init
     */
    public native String getIpv6Router();

    /**
     * The IPv6 addresses of the adapter the last init chose, link-local ones included, in the
     * system's order.
     *
     * @return RFC 5952 texts, a fresh array; empty when it has none or before the first init
     */
    public native String[] getIpv6Addresses();

    /**
     * Always an empty array: the session header stays inside the library.
     *
     * @return an empty array
     */
    public native byte[] getPPPoEHeader();

    @Override
    public native void registerPacketMicros(long offsetMicros, byte[] packet, int timestampOffset, int checksumFlag)
            throws MeasurementException;

    @Override
    public native void clearSchedule();

    @Override
    native long singleTransmitTime(long serial);
}
