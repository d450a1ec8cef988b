package tarvo.measurements.nio;

import tarvo.measurements.nio.error.MeasurementException;

/**
 * The calls common to the measurement stacks. Every object of one stack class
 * shares that class's one native stack; call it from one thread at a time.
 * Times are microseconds on one monotonic clock unless a name says otherwise.
 */
public interface NetworkStack extends AutoCloseable {
    /** Opens the stack on the first address (dotted quad); fails if it is open already. */
    void init(String[] addresses) throws MeasurementException;

    /** Closes the stack; nothing happens when it is not open. Packets registered stay registered. */
    @Override
    void close();

    /**
     * Waits for packets until less than 100 ms of the timeout remain and hands each to the
     * buffer, the callback, or the buffer with a batch callback. A callback answering true
     * ends the wait early.
     */
    void receive(long timeoutMillis, PacketBuffer buffer, PacketCallback callback) throws MeasurementException;

    /**
     * Schedules a copy of the packet for the next {@link #send()}, to leave timeOffsetMillis
     * after the start of that batch. A timestampOffset of -1 means no send stamp; a
     * checksumFlag of -1 leaves the checksums as they are after stamping.
     */
    void registerPacket(long timeOffsetMillis, byte[] packet, int timestampOffset, int checksumFlag)
            throws MeasurementException;

    /** Sends every registered packet on its offset and returns their send times in registration order. */
    long[] send() throws MeasurementException;

    /** Sends one packet at once; returns its send time, or -1 when the send failed. */
    long sendPacket(byte[] packet, int timestampOffset, int checksumFlag) throws MeasurementException;

    /** Sleeps delayMillis, then sends the packet unchanged; the third argument is not used. */
    long sendTimedPacket(byte[] packet, int delayMillis, int extra) throws MeasurementException;

    /**
     * The kernel's transmit times of the packets of the last {@link #send()}, {@link #sendPacket} or
     * {@link #sendTimedPacket} made through this object, one per packet in sending order, in
     * microseconds on the clock of the send times. A transmit time is the kernel's software stamp
     * taken as it handed the packet to the interface's driver: later than the send time by the
     * kernel's own path, and what a capture on the sending interface would show. It is -1 where
     * the kernel told none: on Windows, on a kernel that cannot key stamps per send (Linux before
     * 6.13), for a send that failed or was not made, a stamp still missing 1 ms after the last
     * send of the call or lost to a full queue, and a time that a clock step would have put
     * before its send or more than a second after it. This default knows of no call and returns an
     * empty array.
     */
    default long[] transmitTimes() {
        return new long[0];
    }

    /**
     * Whether the last {@link #init} of this object's stack got the kernel to tell transmit times:
     * when false, every entry of {@link #transmitTimes()} is -1 until the next init. This default
     * says false.
     */
    default boolean transmitTimesTold() {
        return false;
    }

    default void init(String address) throws MeasurementException {
        init(new String[] {address});
    }

    default long sendTimedPacket(byte[] packet, int delayMillis) throws MeasurementException {
        return sendTimedPacket(packet, delayMillis, 0);
    }
}
